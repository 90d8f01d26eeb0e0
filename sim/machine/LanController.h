// The PCH's integrated LAN controller at 0:31.6 and the PHY behind it. Configuration space: an
// Ethernet function with a 128 KiB memory BAR and a power-management capability at 0xC8 (PMCSR
// at 0xCC: power state, PME enable, PME status write-1-to-clear). Its register block decodes
// only with memory decoding on and the function in D0; otherwise reads are all ones and writes
// are dropped (counted in UndecodedAccesses()).
//
// Registers: CTRL 0x00 (bits 16/17 override and drive the PHY's power), CTRL_EXT 0x18 (bit 2
// power cycle done, bit 11 forces the PHY off SMBus), MDIC 0x20 (bits 0-15 data, 16-20
// register, 21-25 PHY address, 26-27 operation 1 write / 2 read, 28 ready), EXTCNF_CTRL 0xF00
// (bit 5 software ownership of the PHY: granted unless another agent holds it).
//
// The PHY (address 2, register 3 its revision) reads 0 while asleep; driving its power through
// CTRL bits 16 then 17 cycles it: CTRL_EXT bit 2 sets after the cycle time and the PHY answers
// after its wake time. An MDI operation completes (ready) after the MDI latency, and never
// while the PHY sits on SMBus. Every MDI operation is logged; one made without ownership is also
// traced as kind "fault".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/core/Clock.h"
#include "sim/core/Trace.h"
#include "sim/machine/Bus.h"

namespace sim {

class Machine;
class PciFunction;

struct LanConfig {
  uint64_t registerBase = 0x50400000;  // as the earlier phases assigned BAR0; 0 = unassigned
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x1A1E;
  uint32_t classCode = 0x020000;
  uint16_t pmcsr = 0x0003;  // D3hot as left by the earlier phases
  uint16_t phyRevision = 0x01A3;
  bool phyAsleep = true;
  bool ownershipHeld = false;  // another agent owns the PHY: software ownership is never granted
  bool onSmbus = false;        // MDI operations time out until CTRL_EXT bit 11 is set
  uint32_t ctrl = 0;           // initial CTRL
  uint64_t mdiLatencyNs = 20'000;
  uint64_t powerCycleNs = 15'000'000;
  uint64_t phyWakeNs = 3'000'000;  // after the cycle is done
};

class LanController : public MmioDevice {
 public:
  static constexpr uint64_t BLOCK_SIZE = 128 * 1024;
  static constexpr uint64_t CTRL = 0x00, CTRL_EXT = 0x18, MDIC = 0x20, EXTCNF_CTRL = 0xF00;

  LanController(Clock& clock, Trace& trace, PciFunction& function, LanConfig config);

  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;

  struct MdiOperation {
    bool write;
    unsigned phy;
    unsigned reg;
    uint16_t data;  // written, or answered
    bool completed;
  };
  const std::vector<MdiOperation>& MdiLog() const { return mdiLog_; }
  uint64_t Accesses() const { return accesses_; }  // decoded register accesses
  uint64_t UndecodedAccesses() const { return undecoded_; }
  uint64_t UnownedMdiOperations() const { return unowned_; }
  bool Owned() const { return owned_; }
  uint32_t Ctrl() const { return ctrl_; }
  uint16_t PhyRegister(unsigned phy, unsigned reg) const;
  PciFunction& Function() { return function_; }

 private:
  bool Decodes() const;
  bool PhyAwake() const;
  bool CycleDone() const;
  Clock& clock_;
  Trace& trace_;
  PciFunction& function_;
  LanConfig config_;
  uint32_t ctrl_;
  uint32_t ctrlExt_ = 0;
  uint32_t mdic_ = 0;
  uint64_t mdicWrittenNs_ = 0;
  bool mdicPending_ = false;
  bool owned_ = false;
  bool onSmbus_;
  bool asleep_;
  bool cycling_ = false;
  uint64_t cycleStartNs_ = 0;
  std::map<uint64_t, uint32_t> other_;
  std::map<unsigned, uint16_t> phy_;  // (address << 5) | register
  std::vector<MdiOperation> mdiLog_;
  uint64_t accesses_ = 0, undecoded_ = 0, unowned_ = 0;
};

// Adds the function at 0:31.6 to the machine's first segment and maps its register block at the
// assigned base (the bus then shares the model).
std::shared_ptr<LanController> AddLanController(Machine& machine, LanConfig config = {});

}  // namespace sim
