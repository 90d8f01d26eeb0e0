// The fixed-function devices of the board: the POST-code port, CMOS, the ACPI power-management
// I/O block with its PM timer, and generic MMIO register files that can host behaviour models.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/core/Clock.h"
#include "sim/core/Trace.h"
#include "sim/machine/Bus.h"

namespace sim {

// Port 0x80. Each write is kept (value and width) and traced as kind "post".
class PostCodePort : public IoDevice {
 public:
  struct Write {
    uint32_t value;
    unsigned width;
  };
  explicit PostCodePort(Trace& trace) : trace_(trace) {}
  uint32_t IoRead(uint16_t, unsigned width) override { return last_ & static_cast<uint32_t>(AllOnes(width)); }
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override;
  const std::vector<Write>& Log() const { return log_; }

 private:
  Trace& trace_;
  std::vector<Write> log_;
  uint32_t last_ = 0;
};

// A wall-clock date and time, as a real-time clock keeps it.
struct RtcTime {
  uint16_t year = 2026;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Ports 0x70-0x73: the standard bank (index 0x70, bit 7 is the NMI mask; data 0x71) and the
// extended bank (index 0x72, data 0x73), 128 bytes each. The standard bank's first registers are
// the MC146818 real-time clock: seconds, minutes, hours, day of week, day, month and year
// (0x00-0x09, BCD or binary and 12- or 24-hour as register B says) and the century (0x32) count
// on the virtual clock from the time it was given, and stop while register B's SET bit is set;
// writes set the clock (the day of week follows the date). Register A's update-in-progress bit
// reads 0 (the update takes no virtual time), C (interrupt flags; no interrupt is modelled)
// reads 0 and D reads VRT (valid RAM and time); C, D and that bit are read-only.
class Cmos : public IoDevice {
 public:
  static constexpr uint8_t SECONDS = 0x00, MINUTES = 0x02, HOURS = 0x04, WEEKDAY = 0x06, DAY = 0x07, MONTH = 0x08,
                           YEAR = 0x09, REG_A = 0x0A, REG_B = 0x0B, REG_C = 0x0C, REG_D = 0x0D, CENTURY = 0x32;
  static constexpr uint8_t REG_B_SET = 0x80, REG_B_BINARY = 0x04, REG_B_24HOUR = 0x02, REG_D_VRT = 0x80;

  // Without a clock the time stands still.
  explicit Cmos(const Clock* clock = nullptr, RtcTime start = {});
  uint32_t IoRead(uint16_t offset, unsigned width) override;
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override;
  // Plain storage (the clock registers are not kept here).
  uint8_t& Standard(uint8_t index) { return standard_[index & 0x7F]; }
  uint8_t& Extended(uint8_t index) { return extended_[index & 0x7F]; }
  // The clock's time now.
  RtcTime Time() const;

 private:
  int64_t Seconds() const;  // seconds since 1970 now
  uint8_t ReadRegister(uint8_t index) const;
  void WriteRegister(uint8_t index, uint8_t value);
  const Clock* clock_;
  int64_t base_;          // seconds since 1970 at virtual time 0 (while running)
  int64_t frozen_ = 0;    // the time while SET holds it
  std::array<uint8_t, 128> standard_{};
  std::array<uint8_t, 128> extended_{};
  uint8_t standardIndex_ = 0;
  uint8_t extendedIndex_ = 0;
};

// The ACPI power-management I/O block (0x1800-0x187F on this board). Offset 8 is the PM timer:
// 24 bits counting at 3,579,545 Hz, derived from the virtual clock. Every timer read advances
// the clock by the quantum, so a firmware busy-wait on the timer always ends. Offset 0 is PM1
// status (16 bits): its bits are write-1-to-clear, and TMR_STS (bit 0) sets each time bit 23 of
// the timer changes. The other registers (PM1 enable at 0x1802, control at 0x1804, the block at
// 0x1830, ...) are plain bytes.
class PmIoBlock : public IoDevice {
 public:
  static constexpr uint16_t TIMER_OFFSET = 8, PM1_STATUS_OFFSET = 0;
  static constexpr uint16_t TMR_STS = 1u << 0;
  static constexpr uint64_t TIMER_HZ = 3579545;

  explicit PmIoBlock(Clock& clock) : clock_(clock) {}
  uint32_t IoRead(uint16_t offset, unsigned width) override;
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override;

  // The counter's value at the current virtual time (no advance).
  uint32_t TimerValue() const;
  void SetQuantum(uint64_t nanoseconds) { quantumNs_ = nanoseconds; }
  uint64_t Quantum() const { return quantumNs_; }
  uint64_t TimerReads() const { return timerReads_; }
  // Plain storage: for PM1 status, the bits a hardware event has set (TMR_STS is the timer's).
  uint8_t& Byte(uint16_t offset) { return bytes_[offset & 0x7F]; }
  // PM1 status as software reads it.
  uint16_t Pm1Status() const;

 private:
  uint64_t Ticks() const;  // timer ticks since virtual time 0, not wrapped
  Clock& clock_;
  uint64_t quantumNs_ = 1000;
  uint64_t timerReads_ = 0;
  uint64_t tmrClearedAt_ = 0;  // Ticks() >> 23 when TMR_STS was last cleared
  std::array<uint8_t, 128> bytes_{};
};

class RegisterFile;

// Device behaviour hosted by a register file. A hook returns true when it handled the access;
// unhandled accesses fall through to the file's plain storage.
class RegisterBehaviour {
 public:
  virtual ~RegisterBehaviour() = default;
  virtual bool Read(RegisterFile&, uint64_t offset, unsigned width, uint64_t& value) { return false; }
  virtual bool Write(RegisterFile&, uint64_t offset, unsigned width, uint64_t value) { return false; }
};

// A sparse MMIO register file: bytes never written read as the fill byte. The chipset sideband
// space, the power-management controller and the trace hub are register files on this board.
class RegisterFile : public MmioDevice {
 public:
  explicit RegisterFile(uint64_t size, uint8_t fill = 0) : size_(size), fill_(fill) {}
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;

  // Plain storage, bypassing the behaviours.
  uint64_t Get(uint64_t offset, unsigned width) const;
  void Set(uint64_t offset, unsigned width, uint64_t value);
  void Set32(uint64_t offset, uint32_t value) { Set(offset, 4, value); }
  uint64_t Size() const { return size_; }
  void AddBehaviour(std::shared_ptr<RegisterBehaviour> behaviour) { behaviours_.push_back(std::move(behaviour)); }

 private:
  uint64_t size_;
  uint8_t fill_;
  std::map<uint64_t, uint8_t> bytes_;
  std::vector<std::shared_ptr<RegisterBehaviour>> behaviours_;
};

}  // namespace sim
