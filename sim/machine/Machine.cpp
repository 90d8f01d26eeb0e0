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
void EFIAPI ThunkWriteCr3(UINT64 v) { M().WriteCr3(v); }
UINT64 EFIAPI ThunkReadCr4() { return M().CurrentCpu().cr4; }
void EFIAPI ThunkWriteCr4(UINT64 v) { M().WriteCr4(v); }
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
  cmos_ = std::make_shared<Cmos>(&clock_, config_.rtcTime);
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
  if (index == msr::IA32_TSC) return ReadTsc();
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

// Why the processor refuses `value` in MSR `index` (a #GP on hardware; the write is not applied),
// or null when it takes it; *stored is what the register then holds. MTRRs and PAT: reserved
// bits, address bits at or above the physical address width, reserved memory types. EFER:
// reserved bits or features CPUID does not report, LME changed while paging is on (LMA is the
// processor's and keeps its value). MISC_ENABLE: reserved bits (its read-only bits keep their
// value). APIC_BASE: reserved bits, x2APIC mode CPUID does not report or without the APIC
// enabled, or leaving x2APIC mode straight for xAPIC (the BSP flag keeps its value).
const char* MsrWriteRefusal(const Cpu& cpu, unsigned physicalAddressBits, uint32_t index, uint64_t value,
                            uint64_t* stored) {
  const uint64_t addressBits = physicalAddressBits >= 64 ? ~0ULL : (1ULL << physicalAddressBits) - 1;
  const uint64_t current = cpu.msrs.at(index);
  *stored = value;
  const char* reserved = "reserved bits or memory type";
  if (index == msr::IA32_MTRR_DEF_TYPE) return (value & ~0xCFFULL) == 0 && MtrrType(value & 0xFF) ? nullptr : reserved;
  for (uint32_t fixed : msr::FIXED_MTRRS)
    if (index == fixed) {
      for (int i = 0; i < 8; ++i)
        if (!MtrrType((value >> (8 * i)) & 0xFF)) return reserved;
      return nullptr;
    }
  if (index == msr::IA32_PAT) {
    for (int i = 0; i < 8; ++i) {
      uint64_t type = (value >> (8 * i)) & 0xFF;
      if (!(MtrrType(type) || type == 7)) return reserved;  // PAT adds UC- (7)
    }
    return nullptr;
  }
  if (index >= msr::IA32_MTRR_PHYSBASE0 && index < msr::IA32_MTRR_PHYSBASE0 + 2 * cpu.VariableMtrrCount()) {
    if ((index - msr::IA32_MTRR_PHYSBASE0) % 2 == 0)
      return (value & ~(addressBits & ~0xFFFULL) & ~0xFFULL) == 0 && MtrrType(value & 0xFF) ? nullptr : reserved;
    return (value & ~(addressBits & ~0xFFFULL) & ~0x800ULL) == 0 ? nullptr : reserved;  // mask and the valid bit
  }
  if (index == msr::IA32_EFER) {
    const uint32_t ext = cpu.Features(0x80000001).edx;
    uint64_t allowed = msr::EFER_LMA;
    if (ext & (1u << 11)) allowed |= msr::EFER_SCE;
    if (ext & (1u << 29)) allowed |= msr::EFER_LME;
    if (ext & (1u << 20)) allowed |= msr::EFER_NXE;
    if (value & ~allowed) return "reserved bits or a feature CPUID does not report";
    if ((value ^ current) & msr::EFER_LME) return "LME changed with paging on";
    *stored = (value & ~msr::EFER_LMA) | (current & msr::EFER_LMA);
    return nullptr;
  }
  if (index == msr::IA32_MISC_ENABLE) {
    constexpr uint64_t readOnly = (1u << 7) | (1u << 11) | (1u << 12);
    constexpr uint64_t writable = (1u << 0) | (1u << 3) | (1u << 22) | (1u << 23) | (1ULL << 34);
    if (value & ~(readOnly | writable)) return "reserved bits or a feature CPUID does not report";
    *stored = (value & writable) | (current & readOnly);
    return nullptr;
  }
  if (index == msr::IA32_APIC_BASE) {
    uint64_t allowed = msr::APIC_BASE_BSP | msr::APIC_BASE_EN | (addressBits & ~0xFFFULL);
    if (cpu.Features(1).ecx & (1u << 21)) allowed |= msr::APIC_BASE_EXTD;
    if (value & ~allowed) return "reserved bits or x2APIC mode CPUID does not report";
    if ((value & msr::APIC_BASE_EXTD) && !(value & msr::APIC_BASE_EN)) return "x2APIC mode with the APIC disabled";
    if ((current & msr::APIC_BASE_EXTD) && (value & msr::APIC_BASE_EN) && !(value & msr::APIC_BASE_EXTD))
      return "x2APIC mode left for xAPIC mode";
    *stored = (value & ~msr::APIC_BASE_BSP) | (current & msr::APIC_BASE_BSP);
    return nullptr;
  }
  return nullptr;
}

}  // namespace

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  pausesInARow_ = 0;
  Cpu& cpu = CurrentCpu();
  if (index == msr::IA32_TSC) {  // the processor's TSC from now on reads on from this value
    const unsigned __int128 ticks = static_cast<unsigned __int128>(clock_.Nanoseconds()) * config_.tscHz / 1000000000u;
    cpu.tscOffset = static_cast<int64_t>(value - static_cast<uint64_t>(ticks));
    return;
  }
  auto it = cpu.msrs.find(index);
  uint64_t stored = value;
  const char* refusal = it == cpu.msrs.end()            ? "not implemented"
                        : cpu.readOnlyMsrs.count(index) ? "read-only"
                                                        : MsrWriteRefusal(cpu, config_.physicalAddressBits, index, value, &stored);
  if (refusal) {
    trace_.Add("fault", "wrmsr " + Hex(index) + " = " + Hex(value) + " on CPU " + std::to_string(current_) + ": " + refusal);
    return;
  }
  it->second = stored;
}

// The processor runs in 64-bit mode: setting a bit of 63:32, NW without CD, or clearing PG or PE
// raises #GP, and the register keeps its value. ET reads as 1 whatever is written.
void Machine::WriteCr0(uint64_t value) {
  const char* refusal = (value >> 32) != 0                          ? "bits 63:32 set"
                        : (value & (1u << 29)) && !(value & (1u << 30)) ? "NW without CD"
                        : !(value & (1u << 31)) || !(value & 1u)         ? "paging or protection off in 64-bit mode"
                                                                       : nullptr;
  if (refusal) return CrFault("cr0", value, refusal);
  // Reserved bits (6-15, 17, 19-28) read back 0; ET is hardwired to 1.
  constexpr uint64_t defined = 0xE005003F;
  CurrentCpu().cr0 = (value & defined) | (1u << 4);
}

void Machine::CrFault(const char* reg, uint64_t value, const char* refusal) {
  trace_.Add("fault", std::string("mov ") + reg + ", " + Hex(value) + " on CPU " + std::to_string(current_) + ": " + refusal);
}

// In long mode without PCIDE every bit at or above the physical address width is reserved; with
// PCIDE bit 63 asks not to flush the translations and is not kept.
void Machine::WriteCr3(uint64_t value) {
  Cpu& cpu = CurrentCpu();
  const bool pcide = cpu.cr4 & (1u << 17);
  const unsigned width = config_.physicalAddressBits;
  const uint64_t reserved = ~((1ULL << width) - 1) & ~(pcide ? 1ULL << 63 : 0);
  if (value & reserved) return CrFault("cr3", value, "bits beyond the physical address width");
  cpu.cr3 = pcide ? value & ~(1ULL << 63) : value;
  ++cpu.cr3Writes;
}

// CR4 bits and the CPUID feature each needs: leaf, register (0 EAX .. 3 EDX), bit.
void Machine::WriteCr4(uint64_t value) {
  Cpu& cpu = CurrentCpu();
  struct Need {
    unsigned bit;
    uint32_t leaf;
    int reg;
    unsigned feature;
  };
  static constexpr Need kNeeds[] = {
      {0, 1, 3, 1},    {1, 1, 3, 1},    {2, 1, 3, 4},    {3, 1, 3, 2},    {4, 1, 3, 3},    {5, 1, 3, 6},
      {6, 1, 3, 7},    {7, 1, 3, 13},   {9, 1, 3, 24},   {10, 1, 3, 25},  {11, 7, 2, 2},   {12, 7, 2, 16},
      {13, 1, 2, 5},   {14, 1, 2, 6},   {16, 7, 1, 0},   {17, 1, 2, 17},  {18, 1, 2, 26},  {19, 7, 2, 23},
      {20, 7, 1, 7},   {21, 7, 1, 20},  {22, 7, 2, 3},   {23, 7, 2, 7},   {24, 7, 2, 31},  {25, 7, 3, 5},
  };
  uint64_t supported = 1u << 8;  // PCE needs no feature
  for (const Need& n : kNeeds) {
    const CpuidResult r = cpu.Features(n.leaf);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    if (regs[n.reg] & (1u << n.feature)) supported |= 1ULL << n.bit;
  }
  if (cpu.Features(7).edx & (1u << 20)) supported |= 1u << 23;  // CET through indirect-branch tracking
  constexpr uint64_t PAE = 1u << 5, LA57 = 1u << 12, PCIDE = 1u << 17, CET = 1u << 23;
  const bool longMode = cpu.msrs.at(msr::IA32_EFER) & msr::EFER_LMA;
  const char* refusal = (value & ~supported)                          ? "reserved bits or a feature CPUID does not report"
                        : longMode && !(value & PAE)                  ? "PAE cleared in long mode"
                        : longMode && ((value ^ cpu.cr4) & LA57)      ? "LA57 changed in long mode"
                        : (value & PCIDE) && !(cpu.cr4 & PCIDE) && (cpu.cr3 & 0xFFF) ? "PCIDE set with CR3 bits 11:0 not 0"
                        : (value & CET) && !(cpu.cr0 & (1u << 16))    ? "CET set with CR0.WP clear"
                                                                      : nullptr;
  if (refusal) return CrFault("cr4", value, refusal);
  cpu.cr4 = value;
}

CpuidResult Machine::Cpuid(uint32_t leaf, uint32_t subLeaf) { return CurrentCpu().Cpuid(leaf, subLeaf); }

uint64_t Machine::ReadTsc() {
  pausesInARow_ = 0;
  unsigned __int128 ticks = static_cast<unsigned __int128>(clock_.Nanoseconds()) * config_.tscHz / 1000000000u;
  const uint64_t value = static_cast<uint64_t>(ticks) + static_cast<uint64_t>(CurrentCpu().tscOffset);
  clock_.Advance(config_.tscQuantumNs);
  return value;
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
