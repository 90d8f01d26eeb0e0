#include "sim/machine/Cpu.h"

namespace sim {

Cpu::Cpu(uint32_t apicId_, bool bsp_, unsigned variableMtrrs, unsigned physicalAddressBits, unsigned logicalCount)
    : apicId(apicId_), bsp(bsp_) {
  msrs[msr::IA32_MTRRCAP] = msr::MTRRCAP_FIX | msr::MTRRCAP_WC | (variableMtrrs & 0xFF);
  readOnlyMsrs.insert(msr::IA32_MTRRCAP);
  msrs[msr::IA32_MTRR_DEF_TYPE] = 0;
  for (uint32_t m : msr::FIXED_MTRRS) msrs[m] = 0;
  for (unsigned i = 0; i < variableMtrrs; ++i) {
    msrs[msr::IA32_MTRR_PHYSBASE0 + 2 * i] = 0;
    msrs[msr::IA32_MTRR_PHYSBASE0 + 2 * i + 1] = 0;
  }
  msrs[msr::IA32_APIC_BASE] = 0xFEE00000 | msr::APIC_BASE_EN | (bsp ? msr::APIC_BASE_BSP : 0u);
  msrs[msr::IA32_EFER] = msr::EFER_LME | msr::EFER_LMA | msr::EFER_NXE;  // long mode, NX pages on
  // Fast strings and automatic thermal control on; performance monitoring available, BTS and
  // PEBS unavailable (read-only).
  msrs[msr::IA32_MISC_ENABLE] = (1u << 0) | (1u << 3) | (1u << 7) | (1u << 11) | (1u << 12);
  msrs[msr::IA32_PAT] = 0x0007040600070406ULL;

  cpuid[{0, ANY_SUBLEAF}] = {0x1, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
  // Family 6; features: FPU, TSC, MSR, PAE, APIC, MTRR, PGE, PAT, CLFLUSH, SSE, SSE2, HTT.
  cpuid[{1, ANY_SUBLEAF}] = {0x000906A3, (apicId << 24) | ((logicalCount & 0xFF) << 16) | (8u << 8), 0x00000201,
                             0x178BB3F1 | (1u << 28)};
  cpuid[{0x80000000, ANY_SUBLEAF}] = {0x80000008, 0, 0, 0};
  cpuid[{0x80000001, ANY_SUBLEAF}] = {0, 0, 0x00000121, 0x2C100800};  // LAHF, LZCNT; NX, 1 GB pages, RDTSCP, LM
  cpuid[{0x80000008, ANY_SUBLEAF}] = {(48u << 8) | (physicalAddressBits & 0xFF), 0, 0, 0};
}

namespace {
CpuidResult Stored(const std::map<std::pair<uint32_t, uint32_t>, CpuidResult>& cpuid, uint32_t leaf, uint32_t subLeaf) {
  if (auto it = cpuid.find({leaf, subLeaf}); it != cpuid.end()) return it->second;
  if (auto it = cpuid.find({leaf, Cpu::ANY_SUBLEAF}); it != cpuid.end()) return it->second;
  return {};
}
}  // namespace

CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subLeaf) const {
  const uint32_t maxBasic = Stored(cpuid, 0, 0).eax, maxExtended = Stored(cpuid, 0x80000000, 0).eax;
  const bool inRange = leaf < 0x80000000 ? leaf <= maxBasic : leaf <= maxExtended;
  return Stored(cpuid, inRange ? leaf : maxBasic, subLeaf);
}

CpuidResult Cpu::Features(uint32_t leaf, uint32_t subLeaf) const {
  const uint32_t max = Stored(cpuid, leaf < 0x80000000 ? 0 : 0x80000000, 0).eax;
  return leaf <= max ? Stored(cpuid, leaf, subLeaf) : CpuidResult{};
}

}  // namespace sim
