// The default board's memory layout as drivers find it: the GCD's MMIO windows and the MTRRs the
// earlier boot phase leaves on every processor.
#include "sim/board/BoardMemory.h"

#include <gtest/gtest.h>

#include "sim/board/DefaultBoard.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {
namespace {

// The memory type a processor gives an address from its MTRRs: the fixed ranges below 1 MiB
// when enabled, else the matching variable ranges (UC wins, WT over WB), else the default.
int EffectiveType(Machine& m, uint64_t address) {
  const uint64_t def = m.ReadMsr(msr::IA32_MTRR_DEF_TYPE);
  // With bit 11 clear the MTRRs are off and all memory is uncached, type 0.
  if (!(def & (1u << 11))) return 0;
  if ((def & (1u << 10)) && address < 0x100000) {
    uint32_t index;
    unsigned slot;
    if (address < 0x80000) {
      // One register covers the first 512 KiB in eight 64 KiB slots, so address bits 16 to 18 pick
      // the slot.
      index = 0x250, slot = static_cast<unsigned>(address >> 16);
    } else if (address < 0xC0000) {
      // Two registers of 128 KiB each, in 16 KiB slots. For 0xBF000 the offset is 0x3F000, which
      // gives register 0x259 and slot 7.
      index = 0x258 + static_cast<uint32_t>((address - 0x80000) >> 17), slot = static_cast<unsigned>(((address - 0x80000) >> 14) & 7);
    } else {
      // Eight registers of 32 KiB each, in 4 KiB slots. For 0xFF000 the offset is 0x3F000, which
      // gives register 0x26F and slot 7.
      index = 0x268 + static_cast<uint32_t>((address - 0xC0000) >> 15), slot = static_cast<unsigned>(((address - 0xC0000) >> 12) & 7);
    }
    return static_cast<int>((m.ReadMsr(index) >> (8 * slot)) & 0xFF);
  }
  // -1 stands for no match yet, because 0 is itself a valid type (UC).
  int type = -1;
  for (unsigned i = 0; i < (m.ReadMsr(msr::IA32_MTRRCAP) & 0xFF); ++i) {
    const uint64_t base = m.ReadMsr(0x200 + 2 * i), mask = m.ReadMsr(0x201 + 2 * i);
    // A range matches when the address equals the base in every bit the mask sets. Clearing the
    // low 12 bits keeps the type in the base and the valid flag in the mask out of the comparison.
    // For the flash, 0xFFFFF000 and 0xFF000000 differ only below bit 24, where the mask is clear.
    if (!(mask & (1u << 11)) || ((address ^ base) & mask & ~0xFFFULL) != 0) continue;
    const int t = static_cast<int>(base & 0xFF);
    type = type < 0 ? t : (t == 0 || type == 0) ? 0 : (t == 4 || type == 4) ? 4 : t;
  }
  return type < 0 ? static_cast<int>(def & 0xFF) : type;
}

TEST(BoardMemoryTest, EveryCpuStartsWithTheEarlyPhaseMtrrs) {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace, DefaultMachineConfig()};
  BuildDefaultMachine(machine);
  EXPECT_TRUE(trace.Of("fault").empty());
  constexpr int UC = 0, WP = 5, WB = 6;
  // The addresses sit on both sides of the range edges: 0x47FFFF000 is the last DRAM page and
  // 0x480000000 the first page above it, which falls to the uncached default.
  struct Case {
    uint64_t address;
    int type;
  } cases[] = {
      {0x0, WB},           {0x9F000, WB},         {0xA0000, UC},          {0xBF000, UC},
      {0xC0000, WP},       {0xFF000, WP},         {0x100000, WB},         {0x7FFFF000, WB},
      {0x80000000, UC},    {0xC0000000, UC},      {0xFE000000, UC},       {0xFF000000, WP},
      {0xFFFFF000, WP},    {0x100000000, WB},     {0x3FFFFF000, WB},      {0x400000000, WB},
      {0x47FFFF000, WB},   {0x480000000, UC},     {0x7FFFFFF000, UC},
  };
  for (size_t cpu = 0; cpu < machine.Cpus().size(); ++cpu) {
    machine.SetCurrentCpu(cpu);
    EXPECT_EQ(machine.ReadMsr(msr::IA32_MTRR_DEF_TYPE), 0xC00u) << "CPU " << cpu;  // E, FE, default UC
    for (const auto& c : cases)
      EXPECT_EQ(EffectiveType(machine, c.address), c.type) << "CPU " << cpu << " at 0x" << std::hex << c.address;
    // Processors must agree on their MTRRs, so each one is compared with processor 0. A register
    // that was never stored on this processor makes at() throw, which also fails the test.
    for (const auto& [index, value] : machine.Cpus()[0].msrs)
      if (index >= 0x200 && index <= msr::IA32_MTRR_DEF_TYPE)
        EXPECT_EQ(machine.Cpus()[cpu].msrs.at(index), value) << "CPU " << cpu << " MSR 0x" << std::hex << index;
  }
  // 4 GiB + 14 GiB = 18 GiB = 0x480000000, the edge used as a literal in the cases above.
  EXPECT_EQ(board_memory::TOUUD, 0x480000000u);
}

TEST(BoardMemoryTest, TheGcdHoldsTheMmioWindowsBesideSystemMemory) {
  Platform platform;
  ConfigureDefaultPlatform(platform);
  EFI_DXE_SERVICES* dxe = platform.DxeServices();
  // Besides DRAM and the windows, 0x90000000 checks a gap above TOLUD that nobody declared: it
  // must stay nonexistent, with no attributes.
  struct Case {
    uint64_t address;
    EFI_GCD_MEMORY_TYPE type;
    uint64_t attributes;
  } cases[] = {
      {0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
      {board_memory::TOLUD - 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
      {Machine::PCIE_BASE + 0x10A8, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {Machine::PCIE_BASE_1, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {Machine::SIDEBAND_BASE + 0x860000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {Machine::PMC_BASE + 0x80, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {Machine::TRACE_HUB_BASE, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFF800000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_WP},
      {0x90000000, EfiGcdMemoryTypeNonExistent, 0},
      {board_memory::TOUUD, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
  };
  for (const auto& c : cases) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    // The later checks read the descriptor, so a failed lookup has to stop the test here.
    ASSERT_EQ(dxe->GetMemorySpaceDescriptor(c.address, &d), EFI_SUCCESS) << std::hex << c.address;
    EXPECT_EQ(d.GcdMemoryType, c.type) << std::hex << c.address;
    EXPECT_EQ(d.Attributes, c.attributes) << std::hex << c.address;
  }
  // The board driver's runtime mapping of the configuration window, as on the board.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(Machine::PCIE_BASE, &d), EFI_SUCCESS);
  // The runtime bit is added to the current attributes, so the window stays uncached.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(Machine::PCIE_BASE, PciSegment::WINDOW_SIZE, d.Attributes | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  // Write-back is not among the window's capabilities, so the request must be refused.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(Machine::PCIE_BASE, PciSegment::WINDOW_SIZE, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  bool runtimeWindow = false;
  // The window must appear as one runtime entry with exactly its base and size. Looking after the
  // refused request also shows that the runtime mark survived it.
  for (const auto& m : platform.RuntimeMemoryMap())
    runtimeWindow |= m.Type == EfiMemoryMappedIO && m.PhysicalStart == Machine::PCIE_BASE &&
                     m.NumberOfPages * EFI_PAGE_SIZE == PciSegment::WINDOW_SIZE;
  EXPECT_TRUE(runtimeWindow);
}

}  // namespace
}  // namespace sim
