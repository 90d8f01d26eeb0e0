// A logical processor of the emulated machine: MSRs (the MTRR set and a few architectural ones),
// CPUID leaves, CR0/CR3/CR4, the interrupt flag and counters of WBINVD, PAUSE and HLT. The TSC is
// the machine's (on the clock) plus this processor's offset, which a write of IA32_TSC sets.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace sim {

namespace msr {
constexpr uint32_t IA32_TSC = 0x10, IA32_APIC_BASE = 0x1B, IA32_MTRRCAP = 0xFE, IA32_MISC_ENABLE = 0x1A0,
                   IA32_MTRR_PHYSBASE0 = 0x200, IA32_PAT = 0x277, IA32_MTRR_DEF_TYPE = 0x2FF, IA32_EFER = 0xC0000080;
constexpr uint64_t EFER_SCE = 1u << 0, EFER_LME = 1u << 8, EFER_LMA = 1u << 10, EFER_NXE = 1u << 11;
constexpr uint64_t APIC_BASE_BSP = 1u << 8, APIC_BASE_EXTD = 1u << 10, APIC_BASE_EN = 1u << 11;
// The eleven fixed-range MTRRs: one 64 KB, two 16 KB and eight 4 KB registers.
constexpr uint32_t FIXED_MTRRS[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr uint64_t MTRRCAP_FIX = 1u << 8, MTRRCAP_WC = 1u << 10;
}  // namespace msr

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct Cpu {
  // A processor in long mode with caches on, its MTRRs disabled and empty as after reset (a board
  // sets them up as its earlier boot phase leaves them).
  Cpu(uint32_t apicId, bool bsp, unsigned variableMtrrs, unsigned physicalAddressBits, unsigned logicalCount);

  uint32_t apicId;
  bool bsp;
  std::map<uint32_t, uint64_t> msrs;   // the MSRs this processor implements
  std::set<uint32_t> readOnlyMsrs;     // writes to these fault (as on hardware, they are not applied)
  // (leaf, sub-leaf); leaves without sub-leaves are stored with sub-leaf ANY_SUBLEAF.
  static constexpr uint32_t ANY_SUBLEAF = 0xFFFFFFFF;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid;
  uint64_t cr0 = 0x80010033;  // PG, WP, NE, ET, MP, PE; CD and NW clear
  uint64_t cr3 = 0x1000;
  uint64_t cr4 = 0x000006A0;  // PAE, PGE, OSFXSR, OSXMMEXCPT
  bool interruptsEnabled = true;
  uint64_t wbinvdCount = 0;
  uint64_t pauseCount = 0;
  uint64_t haltCount = 0;
  uint64_t cr3Writes = 0;
  int64_t tscOffset = 0;

  // As the CPUID instruction answers: a leaf above the highest basic or extended one gives the
  // highest basic leaf's data; a leaf in range that the processor does not define reads zero.
  CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf) const;
  // The leaf's data when it is in range, zero otherwise: what feature checks look at.
  CpuidResult Features(uint32_t leaf, uint32_t subLeaf = 0) const;
  unsigned VariableMtrrCount() const { return static_cast<unsigned>(msrs.at(msr::IA32_MTRRCAP) & 0xFF); }
};

}  // namespace sim
