#include "sim/machine/Machine.h"
#include "sim/core/Hex.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

// The machine the hardware table's thunks act on. Host side only: driver code never sees it.
Machine* gActive = nullptr;

Machine& M() {
  if (!gActive) {
    std::fprintf(stderr, "dxesim: hardware access with no machine bound\n");
    std::abort();
  }
  return *gActive;
}

UINT8 EFIAPI ThunkIoRead8(UINT16 p) { return static_cast<UINT8>(M().IoRead(p, 1)); }
UINT16 EFIAPI ThunkIoRead16(UINT16 p) { return static_cast<UINT16>(M().IoRead(p, 2)); }
UINT32 EFIAPI ThunkIoRead32(UINT16 p) { return M().IoRead(p, 4); }
void EFIAPI ThunkIoWrite8(UINT16 p, UINT8 v) { M().IoWrite(p, 1, v); }
void EFIAPI ThunkIoWrite16(UINT16 p, UINT16 v) { M().IoWrite(p, 2, v); }
void EFIAPI ThunkIoWrite32(UINT16 p, UINT32 v) { M().IoWrite(p, 4, v); }
UINT8 EFIAPI ThunkMmioRead8(UINT64 a) { return static_cast<UINT8>(M().MmioRead(a, 1)); }
UINT16 EFIAPI ThunkMmioRead16(UINT64 a) { return static_cast<UINT16>(M().MmioRead(a, 2)); }
UINT32 EFIAPI ThunkMmioRead32(UINT64 a) { return static_cast<UINT32>(M().MmioRead(a, 4)); }
UINT64 EFIAPI ThunkMmioRead64(UINT64 a) { return M().MmioRead(a, 8); }
void EFIAPI ThunkMmioWrite8(UINT64 a, UINT8 v) { M().MmioWrite(a, 1, v); }
void EFIAPI ThunkMmioWrite16(UINT64 a, UINT16 v) { M().MmioWrite(a, 2, v); }
void EFIAPI ThunkMmioWrite32(UINT64 a, UINT32 v) { M().MmioWrite(a, 4, v); }
void EFIAPI ThunkMmioWrite64(UINT64 a, UINT64 v) { M().MmioWrite(a, 8, v); }
UINT64 EFIAPI ThunkReadMsr(UINT32 i) { return M().ReadMsr(i); }
void EFIAPI ThunkWriteMsr(UINT32 i, UINT64 v) { M().WriteMsr(i, v); }
void EFIAPI ThunkCpuid(UINT32 leaf, UINT32 sub, UINT32* a, UINT32* b, UINT32* c, UINT32* d) {
  CpuidResult r = M().Cpuid(leaf, sub);
  if (a) *a = r.eax;
  if (b) *b = r.ebx;
  if (c) *c = r.ecx;
  if (d) *d = r.edx;
}
UINT64 EFIAPI ThunkReadCr0() { return M().CurrentCpu().cr0; }
void EFIAPI ThunkWriteCr0(UINT64 v) { M().WriteCr0(v); }
UINT64 EFIAPI ThunkReadCr3() { return M().CurrentCpu().cr3; }
void EFIAPI ThunkWriteCr3(UINT64 v) {
  M().CurrentCpu().cr3 = v;
  ++M().CurrentCpu().cr3Writes;
}
UINT64 EFIAPI ThunkReadCr4() { return M().CurrentCpu().cr4; }
void EFIAPI ThunkWriteCr4(UINT64 v) { M().CurrentCpu().cr4 = v; }
void EFIAPI ThunkWbinvd() { ++M().CurrentCpu().wbinvdCount; }
void EFIAPI ThunkEnableInterrupts() { M().CurrentCpu().interruptsEnabled = true; }
void EFIAPI ThunkDisableInterrupts() { M().CurrentCpu().interruptsEnabled = false; }
// RFLAGS: bit 1 always reads 1; bit 9 is the interrupt flag.
UINT64 EFIAPI ThunkReadFlags() { return 0x2 | (M().CurrentCpu().interruptsEnabled ? 0x200u : 0u); }
void EFIAPI ThunkPause() { M().Pause(); }
UINT64 EFIAPI ThunkReadTsc() { return M().ReadTsc(); }
void EFIAPI ThunkHalt() { M().Halt(); }

constinit const HW_ACCESS_TABLE kMachineTable = {
    ThunkIoRead8,       ThunkIoRead16,     ThunkIoRead32,     ThunkIoWrite8,          ThunkIoWrite16,
    ThunkIoWrite32,     ThunkMmioRead8,    ThunkMmioRead16,   ThunkMmioRead32,        ThunkMmioRead64,
    ThunkMmioWrite8,    ThunkMmioWrite16,  ThunkMmioWrite32,  ThunkMmioWrite64,       ThunkReadMsr,
    ThunkWriteMsr,      ThunkCpuid,        ThunkReadCr0,      ThunkWriteCr0,          ThunkReadCr3,
    ThunkWriteCr3,      ThunkReadCr4,      ThunkWriteCr4,     ThunkWbinvd,            ThunkEnableInterrupts,
    ThunkDisableInterrupts, ThunkReadFlags, ThunkPause, ThunkReadTsc, ThunkHalt,
};

}  // namespace

Machine::Machine(Clock& clock, Trace& trace, MachineConfig config)
    : clock_(clock), trace_(trace), config_(config) {
  if (config_.cpuCount == 0) throw std::invalid_argument("a machine needs at least one CPU");
  // Variable pairs from 0x200 must end below the first fixed-range MTRR (0x250).
  if (config_.variableMtrrs > 40) throw std::invalid_argument("more than 40 variable MTRRs overlap the fixed ones");
  if (config_.physicalAddressBits < 32 || config_.physicalAddressBits > 52)
    throw std::invalid_argument("physical address width outside 32-52 bits");
  for (unsigned i = 0; i < config_.cpuCount; ++i)
    cpus_.emplace_back(i, i == 0, config_.variableMtrrs, config_.physicalAddressBits, config_.cpuCount);

  post_ = std::make_shared<PostCodePort>(trace_);
  cmos_ = std::make_shared<Cmos>();
  pmIo_ = std::make_shared<PmIoBlock>(clock_);
  pmIo_->SetQuantum(config_.pmTimerQuantumNs);
  io_.Map(CMOS_PORT, 4, cmos_, "cmos");
  io_.Map(POST_PORT, 1, post_, "post-code");
  io_.Map(PM_IO_BASE, 0x80, pmIo_, "pm-io");

  pcie0_ = std::make_shared<PciSegment>(0);
  pcie1_ = std::make_shared<PciSegment>(0);
  sideband_ = std::make_shared<RegisterFile>(SIDEBAND_SIZE, 0xFF);
  pmc_ = std::make_shared<RegisterFile>(PMC_SIZE, 0);
  traceHub_ = std::make_shared<RegisterFile>(TRACE_HUB_SIZE, 0);
  mmio_.Map(PCIE_BASE, PciSegment::WINDOW_SIZE, pcie0_, "pcie-0");
  mmio_.Map(PCIE_BASE_1, PciSegment::WINDOW_SIZE, pcie1_, "pcie-1");
  mmio_.Map(SIDEBAND_BASE, SIDEBAND_SIZE, sideband_, "sideband");
  mmio_.Map(PMC_BASE, PMC_SIZE, pmc_, "pmc");
  mmio_.Map(TRACE_HUB_BASE, TRACE_HUB_SIZE, traceHub_, "trace-hub");
}

Machine::~Machine() {
  if (gActive == this) gActive = nullptr;
}

const HW_ACCESS_TABLE* Machine::Table() {
  gActive = this;
  return &kMachineTable;
}

Machine* Machine::Active() { return gActive; }

uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  pausesInARow_ = 0;
  if (const auto* r = io_.Find(port))
    return r->device->IoRead(static_cast<uint16_t>(port - r->base), width) & static_cast<uint32_t>(AllOnes(width));
  ++unclaimed_;
  return static_cast<uint32_t>(AllOnes(width));
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  pausesInARow_ = 0;
  if (const auto* r = io_.Find(port))
    return r->device->IoWrite(static_cast<uint16_t>(port - r->base), width, value & static_cast<uint32_t>(AllOnes(width)));
  ++unclaimed_;
}

uint64_t Machine::MmioRead(uint64_t address, unsigned width) {
  pausesInARow_ = 0;
  if (const auto* r = mmio_.Find(address)) return r->device->MmioRead(address - r->base, width) & AllOnes(width);
  ++unclaimed_;
  return AllOnes(width);
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  pausesInARow_ = 0;
  if (const auto* r = mmio_.Find(address)) return r->device->MmioWrite(address - r->base, width, value & AllOnes(width));
  ++unclaimed_;
}

uint64_t Machine::ReadMsr(uint32_t index) {
  pausesInARow_ = 0;
  Cpu& cpu = CurrentCpu();
  auto it = cpu.msrs.find(index);
  if (it == cpu.msrs.end()) {
    trace_.Add("fault", "rdmsr " + Hex(index) + " on CPU " + std::to_string(current_) + ": not implemented");
    return 0;
  }
  return it->second;
}

namespace {

// Memory types an MTRR may hold: UC, WC, WT, WP, WB (2, 3 and 7 and up are reserved).
bool MtrrType(uint64_t type) { return type == 0 || type == 1 || (type >= 4 && type <= 6); }

// Whether the processor accepts `value` in the MTRR or PAT MSR `index`: a reserved bit set, an
// address bit at or above the physical address width, or a reserved memory type is a #GP on
// hardware and the write is not applied. Other MSRs take any value.
bool MsrValueAccepted(const Cpu& cpu, unsigned physicalAddressBits, uint32_t index, uint64_t value) {
  const uint64_t addressBits = physicalAddressBits >= 64 ? ~0ULL : (1ULL << physicalAddressBits) - 1;
  if (index == msr::IA32_MTRR_DEF_TYPE) return (value & ~0xCFFULL) == 0 && MtrrType(value & 0xFF);
  for (uint32_t fixed : msr::FIXED_MTRRS)
    if (index == fixed) {
      for (int i = 0; i < 8; ++i)
        if (!MtrrType((value >> (8 * i)) & 0xFF)) return false;
      return true;
    }
  if (index == msr::IA32_PAT) {
    for (int i = 0; i < 8; ++i) {
      uint64_t type = (value >> (8 * i)) & 0xFF;
      if (!(MtrrType(type) || type == 7)) return false;  // PAT adds UC- (7)
    }
    return true;
  }
  if (index >= msr::IA32_MTRR_PHYSBASE0 && index < msr::IA32_MTRR_PHYSBASE0 + 2 * cpu.VariableMtrrCount()) {
    if ((index - msr::IA32_MTRR_PHYSBASE0) % 2 == 0)
      return (value & ~(addressBits & ~0xFFFULL) & ~0xFFULL) == 0 && MtrrType(value & 0xFF);
    return (value & ~(addressBits & ~0xFFFULL) & ~0x800ULL) == 0;  // mask and the valid bit
  }
  return true;
}

}  // namespace

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  pausesInARow_ = 0;
  Cpu& cpu = CurrentCpu();
  auto it = cpu.msrs.find(index);
  const char* refusal = it == cpu.msrs.end()          ? ": not implemented"
                        : cpu.readOnlyMsrs.count(index) ? ": read-only"
                        : !MsrValueAccepted(cpu, config_.physicalAddressBits, index, value)
                            ? ": reserved bits or memory type"
                            : nullptr;
  if (refusal) {
    trace_.Add("fault", "wrmsr " + Hex(index) + " = " + Hex(value) + " on CPU " + std::to_string(current_) + refusal);
    return;
  }
  it->second = value;
}

// The processor runs in 64-bit mode: setting a bit of 63:32, NW without CD, or clearing PG or PE
// raises #GP, and the register keeps its value. ET reads as 1 whatever is written.
void Machine::WriteCr0(uint64_t value) {
  const char* refusal = (value >> 32) != 0                          ? "bits 63:32 set"
                        : (value & (1u << 29)) && !(value & (1u << 30)) ? "NW without CD"
                        : !(value & (1u << 31)) || !(value & 1u)         ? "paging or protection off in 64-bit mode"
                                                                       : nullptr;
  if (refusal) {
    trace_.Add("fault", "mov cr0, " + Hex(value) + " on CPU " + std::to_string(current_) + ": " + refusal);
    return;
  }
  CurrentCpu().cr0 = value | (1u << 4);
}

CpuidResult Machine::Cpuid(uint32_t leaf, uint32_t subLeaf) { return CurrentCpu().Cpuid(leaf, subLeaf); }

uint64_t Machine::ReadTsc() {
  pausesInARow_ = 0;
  unsigned __int128 ticks = static_cast<unsigned __int128>(clock_.Nanoseconds()) * config_.tscHz / 1000000000u;
  clock_.Advance(config_.tscQuantumNs);
  return static_cast<uint64_t>(ticks);
}

// HLT with interrupts masked stops the processor for good; with interrupts on, the next
// interrupt would wake it, so it costs a little time and returns.
void Machine::Halt() {
  Cpu& cpu = CurrentCpu();
  ++cpu.haltCount;
  clock_.Advance(1000);
  if (cpu.interruptsEnabled) {
    trace_.Add("halt", "CPU " + std::to_string(current_) + " halted until an interrupt");
    return;
  }
  if (stopHandler_) {
    std::snprintf(stopReason_, sizeof stopReason_, "CPU %zu halted with interrupts masked", current_);
    Stop();
  }
  trace_.Add("halt", "CPU " + std::to_string(current_) + " halted with interrupts masked (no stop handler)");
}

void Machine::Pause() {
  ++CurrentCpu().pauseCount;
  if (++pausesInARow_ < config_.deadLoopPauses) return;
  pausesInARow_ = 0;
  std::snprintf(stopReason_, sizeof stopReason_,
                "CPU %zu spins in a dead loop (%llu PAUSEs with no other hardware access)", current_,
                static_cast<unsigned long long>(config_.deadLoopPauses));
  Stop();
}

// The handler may long-jump out: no object with a destructor may be alive in this frame or the
// callers' frames inside the machine, hence the fixed reason buffer.
void Machine::Stop() {
  trace_.Add("stop", stopReason_);
  if (stopHandler_) {
    stopHandler_(stopContext_, stopReason_);
    return;
  }
  std::fprintf(stderr, "dxesim: %s; no handler to end the boot\n", stopReason_);
  std::abort();
}

void Machine::SetCurrentCpu(size_t index) {
  if (index >= cpus_.size()) throw std::out_of_range("no CPU " + std::to_string(index));
  current_ = index;
}

}  // namespace sim
