// The processors of the default board as the earlier boot phase leaves them to DXE.
#include "sim/board/BoardMemory.h"
#include "sim/machine/Machine.h"

#include <stdexcept>

namespace sim {
namespace {

enum class MemoryType : uint64_t { UC = 0, WC = 1, WT = 4, WP = 5, WB = 6 };

constexpr uint64_t Bytes8(MemoryType t) { return static_cast<uint64_t>(t) * 0x0101010101010101ULL; }

constexpr uint64_t MTRR_VALID = 1u << 11, MTRR_ENABLE = 1u << 11, MTRR_FIXED_ENABLE = 1u << 10;

}  // namespace

void SetEarlyPhaseCpuState(Machine& machine) {
  using namespace board_memory;
  const uint64_t addressMask = (1ULL << machine.Config().physicalAddressBits) - 1;
  struct Range {
    uint64_t base, size;
    MemoryType type;
  };
  // Power-of-two ranges on their own alignment, one variable MTRR each.
  const Range variable[] = {
      {0, TOLUD, MemoryType::WB},
      {4 * GiB, 4 * GiB, MemoryType::WB},
      {8 * GiB, 8 * GiB, MemoryType::WB},
      {16 * GiB, TOUUD - 16 * GiB, MemoryType::WB},
      {FLASH_BASE, FLASH_SIZE, MemoryType::WP},
  };
  struct Fixed {
    uint32_t msr;
    MemoryType type;
  };
  const Fixed fixed[] = {
      {0x250, MemoryType::WB},                           // 0x00000-0x7FFFF
      {0x258, MemoryType::WB},                           // 0x80000-0x9FFFF
      {0x259, MemoryType::UC},                           // 0xA0000-0xBFFFF, legacy video
      {0x268, MemoryType::WP}, {0x269, MemoryType::WP},  // 0xC0000-0xFFFFF, option ROMs and the
      {0x26A, MemoryType::WP}, {0x26B, MemoryType::WP},  // legacy BIOS area
      {0x26C, MemoryType::WP}, {0x26D, MemoryType::WP},
      {0x26E, MemoryType::WP}, {0x26F, MemoryType::WP},
  };
  const size_t current = machine.CurrentCpuIndex();
  const size_t faults = machine.GetTrace().Of("fault").size();
  for (size_t cpu = 0; cpu < machine.Cpus().size(); ++cpu) {
    machine.SetCurrentCpu(cpu);
    if (machine.Cpus()[cpu].VariableMtrrCount() < std::size(variable))
      throw std::invalid_argument("the board's memory layout needs 5 variable MTRRs");
    for (const Fixed& f : fixed) machine.WriteMsr(f.msr, Bytes8(f.type));
    for (size_t i = 0; i < std::size(variable); ++i) {
      const Range& r = variable[i];
      machine.WriteMsr(msr::IA32_MTRR_PHYSBASE0 + 2 * static_cast<uint32_t>(i), r.base | static_cast<uint64_t>(r.type));
      machine.WriteMsr(msr::IA32_MTRR_PHYSBASE0 + 2 * static_cast<uint32_t>(i) + 1,
                       (~(r.size - 1) & addressMask & ~0xFFFULL) | MTRR_VALID);
    }
    machine.WriteMsr(msr::IA32_MTRR_DEF_TYPE, MTRR_ENABLE | MTRR_FIXED_ENABLE | static_cast<uint64_t>(MemoryType::UC));
  }
  machine.SetCurrentCpu(current);
  // The machine refuses values a processor would not take; the board's own must all be taken.
  if (machine.GetTrace().Of("fault").size() != faults)
    throw std::logic_error("the processor refused the board's starting MTRRs");
}

}  // namespace sim
