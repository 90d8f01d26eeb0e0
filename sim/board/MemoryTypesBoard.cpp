#include "sim/board/MemoryTypesBoard.h"

#include "sim/services/MpServices.h"

namespace sim {

namespace {

constexpr uint64_t GiB = 1ULL << 30, MiB = 1ULL << 20;
constexpr uint64_t UC = 0, WC = 1, WP = 5, WB = 6;

struct EarlyMtrr {
  uint64_t base, length, type;
};
constexpr EarlyMtrr EARLY_MTRRS[] = {
    {0, 1 * GiB, WB},                  // DRAM below the PCI hole (TOLUD 1 GiB)
    {1 * GiB, 256 * MiB, WC},          // the integrated graphics aperture (GMADR)
    {0xFF000000, 16 * MiB, WP},        // the flash
    {4 * GiB, 4 * GiB, WB},            // DRAM above 4 GiB, as far as the earlier phase covered it
    {8 * GiB, 8 * GiB, WB},
};

}  // namespace

void BuildMemoryTypesMachine(Machine& m) {
  if (PciFunction* hostBridge = m.Pcie(0).Find(0, 0, 0)) {
    hostBridge->Set(0xA8, 4, static_cast<uint32_t>(DEFAULT_BOARD_TOUUD) | 1);  // bit 0: lock
    hostBridge->Set(0xAC, 4, static_cast<uint32_t>(DEFAULT_BOARD_TOUUD >> 32));
  }
  const uint64_t addressMask = ((1ULL << m.Config().physicalAddressBits) - 1) & ~0xFFFULL;
  for (Cpu& cpu : m.Cpus()) {
    if (cpu.msrs.at(msr::IA32_MTRR_DEF_TYPE) & (1u << 11)) continue;  // the earlier phase set them
    cpu.msrs[msr::IA32_MTRR_DEF_TYPE] = UC | 0xC00;
    // [0, 640 KiB) WB, the legacy video window UC, the option ROM and BIOS area WP.
    const uint64_t wb = 0x0606060606060606ULL, wp = 0x0505050505050505ULL;
    for (unsigned i = 0; i < 11; ++i) cpu.msrs[msr::FIXED_MTRRS[i]] = i < 2 ? wb : i == 2 ? 0 : wp;
    unsigned slot = 0;
    for (const EarlyMtrr& r : EARLY_MTRRS) {
      if (slot >= cpu.VariableMtrrCount()) break;
      cpu.msrs[msr::IA32_MTRR_PHYSBASE0 + 2 * slot] = r.base | r.type;
      cpu.msrs[msr::IA32_MTRR_PHYSBASE0 + 2 * slot + 1] = (~(r.length - 1) & addressMask) | 0x800;
      ++slot;
    }
  }
}

BoardProtocol MpServicesBoardProtocol() {
  static MpServices mp;  // on whichever machine the boot has bound
  return {"EFI_MP_SERVICES_PROTOCOL (processor driver)", EFI_MP_SERVICES_PROTOCOL_GUID, mp.Protocol(), ""};
}

}  // namespace sim
