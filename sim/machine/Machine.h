// The board's hardware behind the hardware-access table: port I/O and MMIO buses with device
// models, the PM timer and TSC on the virtual clock, CMOS, two PCI Express configuration
// windows, the chipset register files and the processors. Driver code reaches it only through
// Table(); the table's operations act on the current CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/Clock.h"
#include "sim/core/Trace.h"
#include "sim/machine/Bus.h"
#include "sim/machine/Cpu.h"
#include "sim/machine/Devices.h"
#include "sim/machine/Pci.h"
#include "support/hw/HwAccess.h"

namespace sim {

struct MachineConfig {
  unsigned cpuCount = 4;            // the boot processor and three application processors
  unsigned variableMtrrs = 10;
  unsigned physicalAddressBits = 39;
  uint64_t pmTimerQuantumNs = 10'000;  // virtual time each PM-timer read costs
  uint64_t tscHz = 2'000'000'000;
  uint64_t tscQuantumNs = 100;       // virtual time each TSC read costs
  // PAUSEs in a row with no other hardware access that make a dead loop (a CPU that spins
  // forever, as firmware does to stop a boot).
  uint64_t deadLoopPauses = 1'000'000;
  RtcTime rtcTime;  // what the real-time clock reads at virtual time 0
};

class Machine {
 public:
  // Fixed addresses of this board.
  static constexpr uint16_t POST_PORT = 0x80, CMOS_PORT = 0x70, PM_IO_BASE = 0x1800, PM_TIMER_PORT = 0x1808;
  static constexpr uint64_t PCIE_BASE = 0xC0000000, PCIE_BASE_1 = 0xD0000000, SIDEBAND_BASE = 0xE0000000,
                            SIDEBAND_SIZE = 16ull << 20, PMC_BASE = 0xFE000000, PMC_SIZE = 64ull << 10,
                            TRACE_HUB_BASE = 0xFE100000, TRACE_HUB_SIZE = 2ull << 20;

  Machine(Clock& clock, Trace& trace, MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The hardware table acting on this machine. One machine serves the table at a time: the
  // call makes this machine the one the table's operations reach.
  const HW_ACCESS_TABLE* Table();
  static Machine* Active();

  // Bus accesses as the hardware table performs them. Unclaimed reads return all ones.
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  IoBus& Io() { return io_; }
  MmioBus& Mmio() { return mmio_; }
  uint64_t UnclaimedAccesses() const { return unclaimed_; }

  // Processor operations on the current CPU. Undefined MSRs read 0 and ignore writes, and like
  // writes to read-only MSRs and writes the processor refuses (MTRR/PAT with reserved bits or
  // memory types; EFER, MISC_ENABLE and APIC_BASE with reserved bits or features CPUID does not
  // report), they are traced as kind "fault" (a #GP on hardware) and change nothing. IA32_TSC
  // reads the TSC; writing it sets this processor's count.
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf);
  // CR0, CR3 and CR4 writes a 64-bit processor refuses fault as above and are not applied:
  // CR0 with bits 63:32, NW without CD, or paging or protection off (its reserved bits read 0);
  // CR3 with bits at or above the physical address width; CR4 with reserved bits or bits of
  // features CPUID does not report, PAE cleared or LA57 changed in long mode.
  void WriteCr0(uint64_t value);
  void WriteCr3(uint64_t value);
  void WriteCr4(uint64_t value);
  uint64_t ReadTsc();
  void Halt();
  void Pause();

  // A CPU that will never continue: a dead loop of PAUSEs, or HLT with interrupts masked. The
  // handler is called with the reason (it must not return, e.g. it long-jumps back to whoever
  // runs the boot); without one, a dead loop ends the process with the reason on stderr and a
  // masked HLT just returns.
  using StopHandler = void (*)(void* context, const char* reason);
  void SetStopHandler(StopHandler handler, void* context) {
    stopHandler_ = handler;
    stopContext_ = context;
  }

  std::vector<Cpu>& Cpus() { return cpus_; }
  Cpu& CurrentCpu() { return cpus_[current_]; }
  size_t CurrentCpuIndex() const { return current_; }
  void SetCurrentCpu(size_t index);

  Clock& GetClock() { return clock_; }
  Trace& GetTrace() { return trace_; }
  Cmos& GetCmos() { return *cmos_; }
  PmIoBlock& PmIo() { return *pmIo_; }
  PostCodePort& PostCodes() { return *post_; }
  PciSegment& Pcie(unsigned rootBridge = 0) { return rootBridge == 0 ? *pcie0_ : *pcie1_; }
  RegisterFile& Sideband() { return *sideband_; }
  RegisterFile& Pmc() { return *pmc_; }
  RegisterFile& TraceHub() { return *traceHub_; }
  const MachineConfig& Config() const { return config_; }

 private:
  Clock& clock_;
  Trace& trace_;
  MachineConfig config_;
  IoBus io_;
  MmioBus mmio_;
  uint64_t unclaimed_ = 0;
  uint64_t pausesInARow_ = 0;
  StopHandler stopHandler_ = nullptr;
  void* stopContext_ = nullptr;
  char stopReason_[160] = {};
  void Stop();
  void CrFault(const char* reg, uint64_t value, const char* refusal);
  std::vector<Cpu> cpus_;
  size_t current_ = 0;
  std::shared_ptr<PostCodePort> post_;
  std::shared_ptr<Cmos> cmos_;
  std::shared_ptr<PmIoBlock> pmIo_;
  std::shared_ptr<PciSegment> pcie0_, pcie1_;
  std::shared_ptr<RegisterFile> sideband_, pmc_, traceHub_;
};

}  // namespace sim
