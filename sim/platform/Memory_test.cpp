// Pages, pools, the memory map and fault injection, through the boot-services table.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/platform/Platform.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

struct MemoryTest : ::testing::Test {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();

  // The map as GetMemoryMap returns it, read with the descriptor size it reports.
  std::vector<EFI_MEMORY_DESCRIPTOR> Map(UINTN* keyOut = nullptr) {
    UINTN size = 0, key, descriptorSize;
    UINT32 version;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_GE(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
    std::vector<uint8_t> raw(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(raw.data()), &key, &descriptorSize,
                               &version),
              EFI_SUCCESS);
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
    std::vector<EFI_MEMORY_DESCRIPTOR> out(size / descriptorSize);
    for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], raw.data() + i * descriptorSize, sizeof out[i]);
    if (keyOut != nullptr) *keyOut = key;
    return out;
  }
  const EFI_MEMORY_DESCRIPTOR* Find(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, uint64_t base) {
    for (const auto& d : map)
      if (d.PhysicalStart == base) return &d;
    return nullptr;
  }
};

TEST_F(MemoryTest, MaxAddressPagesLieBelowTheLimitAreUsableAndShowInTheMap) {
  for (uint64_t limit : {0xFFFFFFFFull, 0x3FFFFFFFull, 0x00FFFFFFull}) {
    EFI_PHYSICAL_ADDRESS address = limit;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 3, &address), EFI_SUCCESS) << std::hex << limit;
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_LE(address + 3 * EFI_PAGE_SIZE - 1, limit);
    auto* bytes = reinterpret_cast<volatile uint8_t*>(address);
    bytes[0] = 0x5A;
    bytes[3 * EFI_PAGE_SIZE - 1] = 0xA5;
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[3 * EFI_PAGE_SIZE - 1], 0xA5);
    auto map = Map();
    const EFI_MEMORY_DESCRIPTOR* d = Find(map, address);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Type, EfiACPIMemoryNVS);
    EXPECT_EQ(d->NumberOfPages, 3u);
  }
}

TEST_F(MemoryTest, AllocateAddressTakesFreePagesOnlyAndFreePagesSplitsARange) {
  EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &base), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS taken = base + EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_NOT_FOUND);

  ASSERT_EQ(bs->FreePages(base + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  auto map = Map();
  ASSERT_NE(Find(map, base), nullptr);
  EXPECT_EQ(Find(map, base)->NumberOfPages, 1u);
  ASSERT_NE(Find(map, base + 3 * EFI_PAGE_SIZE), nullptr);
  EXPECT_EQ(Find(map, base + 3 * EFI_PAGE_SIZE)->NumberOfPages, 1u);
  EXPECT_EQ(platform.OutstandingPages(), 2u);
  // The driver's ranges alone: the two pieces left, not the platform's HOB-list pages.
  auto mine = platform.AllocatedPages();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].PhysicalStart, base);
  EXPECT_EQ(mine[1].PhysicalStart, base + 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(mine[1].NumberOfPages, 1u);
  EXPECT_EQ(mine[1].Type, EfiBootServicesData);
  EXPECT_GT(map.size(), mine.size());
  // The same, asked range by range: a start inside a range, or of a platform's own range, is none.
  EXPECT_EQ(platform.AllocatedPageRanges(), 2u);
  EXPECT_EQ(platform.AllocatedPagesAt(base), 1u);
  EXPECT_EQ(platform.AllocatedPagesAt(base + 3 * EFI_PAGE_SIZE), 1u);
  EXPECT_EQ(platform.AllocatedPagesAt(base + EFI_PAGE_SIZE), 0u);
  for (const EFI_MEMORY_DESCRIPTOR& d : map)
    if (d.PhysicalStart != base && d.PhysicalStart != base + 3 * EFI_PAGE_SIZE && d.Type != EfiConventionalMemory)
      EXPECT_EQ(platform.AllocatedPagesAt(d.PhysicalStart), 0u) << std::hex << d.PhysicalStart;

  EFI_PHYSICAL_ADDRESS hole = base + EFI_PAGE_SIZE;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &hole), EFI_SUCCESS);
  EXPECT_EQ(hole, base + EFI_PAGE_SIZE);
  map = Map();
  ASSERT_NE(Find(map, hole), nullptr);
  EXPECT_EQ(Find(map, hole)->Type, EfiRuntimeServicesData);
  EXPECT_NE(Find(map, hole)->Attribute & EFI_MEMORY_RUNTIME, 0u);

  // Freeing pages twice, or pages never handed out, is a mistake and frees nothing.
  ASSERT_EQ(bs->FreePages(hole, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(hole, 2), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(base, 2), EFI_NOT_FOUND);  // runs into the freed hole
  EXPECT_EQ(platform.Mistakes().size(), 2u);
  EXPECT_EQ(platform.OutstandingPages(), 2u);
  // The platform's own HOB-list pages are not the driver's to free.
  auto hob = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(platform.HobList());
  EXPECT_EQ(bs->FreePages(hob, 1), EFI_NOT_FOUND);
}

// A range freed whole is handed out again for the next allocation of its size that it suits,
// filled afresh; one the request's limit excludes, or a fixed address over it, is not in the way.
TEST_F(MemoryTest, FreedRangesAreHandedOutAgainOnlyWhereTheyFit) {
  EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &low), EFI_SUCCESS);
  std::memset(reinterpret_cast<void*>(low), 0x11, 2 * EFI_PAGE_SIZE);
  ASSERT_EQ(bs->FreePages(low, 2), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS again = 0xFFFFFFFF, other = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &other), EFI_SUCCESS);  // not its size
  EXPECT_NE(other, low);
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &again), EFI_SUCCESS);
  EXPECT_EQ(again, low);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(again)[100], 0xAF);
  EXPECT_EQ(platform.OutstandingPages(), 3u);
  bool shown = false;
  for (const EFI_MEMORY_DESCRIPTOR& d : Map())
    shown |= d.PhysicalStart == again && d.Type == EfiBootServicesData && d.NumberOfPages == 2;
  EXPECT_TRUE(shown);

  // Above 4 GiB, freed: not taken for a request below 4 GiB.
  EFI_PHYSICAL_ADDRESS high = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &high), EFI_SUCCESS);
  ASSERT_GT(high, 0xFFFFFFFFu);
  ASSERT_EQ(bs->FreePages(high, 1), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &below), EFI_SUCCESS);
  EXPECT_LE(below, 0xFFFFFFFFu - EFI_PAGE_SIZE + 1);
  // A fixed address on a freed range gets it.
  EFI_PHYSICAL_ADDRESS fixed = high;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &fixed), EFI_SUCCESS);
  EXPECT_EQ(fixed, high);
  for (EFI_PHYSICAL_ADDRESS a : {again, fixed}) EXPECT_EQ(bs->FreePages(a, a == again ? 2 : 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(other, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(below, 1), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingPages(), 0u);
}

TEST_F(MemoryTest, BadArgumentsChangeNothing) {
  UINTN keyBefore;
  auto before = Map(&keyBefore);
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
  void* pool = nullptr;
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiMaxMemoryType, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, UINT64_MAX / 2, &a), EFI_OUT_OF_RESOURCES);
  a = 0x1001;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &a), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(0x1001, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  UINTN size = 1 << 20, key, ds;
  UINT32 v;
  EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &ds, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &ds, &v), EFI_INVALID_PARAMETER);
  UINTN keyAfter;
  auto after = Map(&keyAfter);
  EXPECT_EQ(keyAfter, keyBefore);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(platform.OutstandingPools(), 0u);
  EXPECT_EQ(platform.Faults().AllocationCount(), 2u);  // the over-large and the misplaced request were numbered
}

TEST_F(MemoryTest, PoolMistakesAreReportedNotFatal) {
  void* buffer = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 24, &buffer), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 0u);
  std::memset(buffer, 0, 24);
  EXPECT_EQ(platform.OutstandingPools(), 1u);
  EXPECT_EQ(platform.PoolType(buffer), EfiRuntimeServicesData);
  EXPECT_FALSE(platform.PoolType(static_cast<uint8_t*>(buffer) + 8).has_value());
  void* second = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &second), EFI_SUCCESS);
  auto pools = platform.Pools();
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_LT(pools[0].buffer, pools[1].buffer);
  const sim::PoolBuffer& first = pools[0].buffer == buffer ? pools[0] : pools[1];
  EXPECT_EQ(first.buffer, buffer);
  EXPECT_EQ(first.size, 24u);
  EXPECT_EQ(first.type, EfiRuntimeServicesData);
  EXPECT_EQ((&first == &pools[0] ? pools[1] : pools[0]).size, 0u);
  EXPECT_EQ(bs->FreePool(second), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_FALSE(platform.PoolType(buffer).has_value());
  EXPECT_TRUE(platform.Pools().empty());
  EXPECT_TRUE(platform.Mistakes().empty());

  int local = 0;
  EXPECT_EQ(bs->FreePool(buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(platform.Mistakes().size(), 3u);
  EXPECT_NE(platform.Mistakes()[0].find("already freed"), std::string::npos);
  EXPECT_NE(platform.Mistakes()[1].find("never allocated"), std::string::npos);
  EXPECT_EQ(platform.trace().Of("mistake").size(), 3u);
  EXPECT_EQ(platform.OutstandingPools(), 0u);

  // An address the heap hands out again is a live buffer again, and is freed once cleanly.
  for (int round = 0; round < 64; ++round) {
    void* again = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &again), EFI_SUCCESS);
    EXPECT_EQ(platform.PoolType(again), EfiBootServicesData);
    EXPECT_EQ(platform.OutstandingPools(), 1u);
    ASSERT_EQ(bs->FreePool(again), EFI_SUCCESS);
  }
  EXPECT_EQ(platform.Mistakes().size(), 3u);
  EXPECT_EQ(platform.OutstandingPools(), 0u);
}

TEST_F(MemoryTest, TheNthAllocationFailsAndTheNextSucceeds) {
  auto& faults = platform.Faults();
  uint64_t base = faults.AllocationCount();
  faults.FailAllocation(base + 2);
  void* a = nullptr;
  void* b = reinterpret_cast<void*>(1);
  EFI_PHYSICAL_ADDRESS c = 0;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, reinterpret_cast<void*>(1));  // untouched
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &c), EFI_SUCCESS);
  EXPECT_EQ(faults.AllocationCount(), base + 3);
  EXPECT_EQ(faults.Injected(), 1u);
  EXPECT_EQ(platform.OutstandingPools(), 1u);

  // By type and by size, every time.
  faults.FailAllocationsOfType(EfiACPIReclaimMemory);
  faults.FailAllocationsOfSize(2 * EFI_PAGE_SIZE, EFI_DEVICE_ERROR);
  EFI_PHYSICAL_ADDRESS d = 0xFFFFFFFF;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &d), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 1, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &d), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 2 * EFI_PAGE_SIZE, &a), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &d), EFI_SUCCESS);
  faults.Clear();
  EXPECT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 1, &a), EFI_SUCCESS);

  // Counted from now: the third allocation after the call fails, once.
  faults.FailAllocationFromNow(3);
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 4; ++i) results.push_back(bs->AllocatePool(EfiBootServicesData, 8, &a));
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
}

TEST_F(MemoryTest, AServiceCanBeMadeToFailForChosenCalls) {
  auto& faults = platform.Faults();
  faults.FailService("LocateProtocol", EFI_DEVICE_ERROR, /*skip=*/1, /*times=*/2);
  const EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int iface = 0;
  platform.InstallProtocol(guid, &iface);
  void* out = nullptr;
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 4; ++i) results.push_back(bs->LocateProtocol(&guid, nullptr, &out));
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  EXPECT_EQ(faults.Calls("LocateProtocol"), 4u);
  EXPECT_EQ(faults.Injected(), 2u);
  EXPECT_THROW(faults.FailService("NoSuchService", EFI_DEVICE_ERROR), std::invalid_argument);
}

TEST_F(MemoryTest, TheMemoryLimitBoundsWhatIsOutstanding) {
  sim::Platform* current = sim::Platform::Current();
  EXPECT_EQ(current, &platform);
  EFI_PHYSICAL_ADDRESS a;
  void* p;
  uint64_t limit = platform.options().memoryLimit;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, limit + 1, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, limit / EFI_PAGE_SIZE + 1, &a),
            EFI_OUT_OF_RESOURCES);
}

// The map describes all memory: every allocation with its type, the pages behind pool buffers,
// runtime MMIO, and the rest of system memory as free memory; nothing overlaps.
TEST_F(MemoryTest, TheMapDescribesAllMemoryFreePoolsAndRuntimeMmio) {
  sim::Platform& p = platform;
  EFI_DXE_SERVICES* dxe = p.DxeServices();
  ASSERT_EQ(p.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xC0000000, 0x10000000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  ASSERT_EQ(p.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFE000000, 0x10000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  ASSERT_EQ(dxe->SetMemorySpaceAttributes(0xC0000000, 0x10000000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  struct Pool {
    EFI_MEMORY_TYPE type;
    UINTN size;
    void* buffer = nullptr;
  } pools[] = {{EfiBootServicesData, 16}, {EfiBootServicesData, 16}, {EfiRuntimeServicesData, 16},
               {EfiACPIReclaimMemory, 9000}, {EfiLoaderData, 0}};
  for (auto& pool : pools) ASSERT_EQ(bs->AllocatePool(pool.type, pool.size, &pool.buffer), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS nvs = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &nvs), EFI_SUCCESS);

  auto map = Map();
  auto at = [&](uint64_t address) -> const EFI_MEMORY_DESCRIPTOR* {
    for (const auto& d : map)
      if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) return &d;
    return nullptr;
  };
  for (size_t i = 1; i < map.size(); ++i)
    ASSERT_LE(map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE, map[i].PhysicalStart) << i;
  for (const auto& pool : pools) {
    const EFI_MEMORY_DESCRIPTOR* d = at(reinterpret_cast<uint64_t>(pool.buffer));
    ASSERT_NE(d, nullptr) << pool.type;
    EXPECT_EQ(d->Type, pool.type);
    EXPECT_GE(d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE, reinterpret_cast<uint64_t>(pool.buffer) + pool.size);
    EXPECT_EQ((d->Attribute & EFI_MEMORY_RUNTIME) != 0, pool.type == EfiRuntimeServicesData) << pool.type;
  }
  ASSERT_NE(at(nvs), nullptr);
  EXPECT_EQ(at(nvs)->Type, EfiACPIMemoryNVS);
  ASSERT_NE(at(0xC0001000), nullptr);
  EXPECT_EQ(at(0xC0001000)->Type, EfiMemoryMappedIO);
  EXPECT_EQ(at(0xC0001000)->PhysicalStart, 0xC0000000u);
  EXPECT_EQ(at(0xC0001000)->NumberOfPages, 0x10000u);
  EXPECT_EQ(at(0xC0001000)->Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(at(0xFE000000), nullptr);  // MMIO the operating system need not map
  EXPECT_EQ(at(0xD0000000), nullptr);  // no memory there at all
  ASSERT_NE(at(0x12340000), nullptr);
  EXPECT_EQ(at(0x12340000)->Type, EfiConventionalMemory);
  // Free and used system memory add up to all of it.
  uint64_t described = 0, system = 0;
  for (const auto& d : map)
    if (d.Type != EfiMemoryMappedIO) described += d.NumberOfPages * EFI_PAGE_SIZE;
  for (const auto& g : p.MemorySpaceMap())
    if (g.GcdMemoryType == EfiGcdMemoryTypeSystemMemory) system += g.Length;
  EXPECT_EQ(described, system);

  // Freed buffers leave the map as free memory.
  for (auto& pool : pools) ASSERT_EQ(bs->FreePool(pool.buffer), EFI_SUCCESS);
  map = Map();
  EXPECT_EQ(at(reinterpret_cast<uint64_t>(pools[2].buffer))->Type, EfiConventionalMemory);
}

// Every allocation adds to the map, so a caller that sizes its buffer without room for what its
// own allocation adds is told the buffer is too small; two descriptors of slack are enough.
TEST_F(MemoryTest, TheReportedSizeGrowsWithTheAllocationOfTheMapBuffer) {
  for (UINTN slack : {0, 2}) {
    UINTN size = 0, key, descriptorSize;
    UINT32 version;
    ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    const UINTN asked = size + slack * descriptorSize;
    void* buffer = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, asked, &buffer), EFI_SUCCESS);
    size = asked;
    EFI_STATUS s = bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer), &key, &descriptorSize, &version);
    if (slack == 0) {
      EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL) << slack;
      EXPECT_GT(size, asked) << slack;
    } else {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(bs->ExitBootServices(platform.CoreImageHandle(), key), EFI_SUCCESS);
    }
    if (!platform.BootServicesExited()) ASSERT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  }
}

// The memory services hand out system memory only, and the GCD knows it as such: its attributes
// can be set within its capabilities, and nothing is handed out in the board's MMIO hole.
TEST_F(MemoryTest, AllocationsLieInGcdSystemMemory) {
  EFI_DXE_SERVICES* dxe = platform.DxeServices();
  EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF, any = 0;
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &low), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &any), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &pool), EFI_SUCCESS);
  for (uint64_t address : {low, any, reinterpret_cast<uint64_t>(pool)}) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(dxe->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS) << std::hex << address;
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory) << std::hex << address;
    EXPECT_EQ(d.Attributes, EFI_MEMORY_WB);
    EXPECT_EQ(d.Capabilities & EFI_MEMORY_WC, EFI_MEMORY_WC);
  }
  const uint64_t page = low & ~(EFI_PAGE_SIZE - 1);
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(page, EFI_PAGE_SIZE, EFI_MEMORY_WC | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(page, EFI_PAGE_SIZE, EFI_MEMORY_UCE), EFI_UNSUPPORTED);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(page, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_WC | EFI_MEMORY_XP);
  // The MMIO hole below 4 GiB is no memory: fixed allocations there fail, and a search below
  // 4 GiB never lands in it.
  for (EFI_PHYSICAL_ADDRESS fixed : {0x90000000ull, 0xC0000000ull, 0xFFFF0000ull, 0xA0000ull}) {
    EFI_PHYSICAL_ADDRESS a = fixed;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &a), EFI_NOT_FOUND) << std::hex << fixed;
  }
  EFI_PHYSICAL_ADDRESS lowest = 0x1FFFFF;  // below 2 MiB: the search runs down through system memory
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &lowest), EFI_SUCCESS);
  EXPECT_LE(lowest + EFI_PAGE_SIZE - 1, 0x1FFFFFu);
  EXPECT_TRUE(lowest < 0xA0000 || lowest >= 0x100000) << std::hex << lowest;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

#ifdef SIM_ASAN
// Pool buffers live on pages of their own, yet the sanitizer still catches a driver that writes
// past the end of one or uses one after freeing it.
TEST(PlatformMemoryDeathTest, PoolOverrunsAndUseAfterFreeAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (UINTN size : {1u, 24u, 4096u, 5000u}) {
    EXPECT_DEATH(
        {
          sim::Platform platform;
          void* p = nullptr;
          platform.BootServices()->AllocatePool(EfiBootServicesData, size, &p);
          static_cast<volatile uint8_t*>(p)[size] = 1;
        },
        "use-after-poison")
        << size;
  }
  EXPECT_DEATH(
      {
        sim::Platform platform;
        void* p = nullptr;
        platform.BootServices()->AllocatePool(EfiRuntimeServicesData, 64, &p);
        platform.BootServices()->FreePool(p);
        static_cast<volatile uint8_t*>(p)[0] = 1;
      },
      "use-after-poison");
}
#endif

// A write as a driver image's code makes it: built without the sanitizer's instrumentation.
__attribute__((no_sanitize("address"), noinline)) void UninstrumentedWrite(volatile uint8_t* p) { *p = 1; }
void InstrumentedWrite(volatile uint8_t* p) { *p = 1; }

// Freed pages fault when touched, whether they were given back or kept for reuse, and whether
// the code that touches them is under the sanitizer's watch or not (the PE images dxesim runs).
TEST(PlatformMemoryDeathTest, FreedPagesFaultWhenTouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto write : {InstrumentedWrite, UninstrumentedWrite})
    for (UINTN freed : {1u, 2u}) {  // the whole range (kept), or a part of it (given back)
      EXPECT_DEATH(
          {
            sim::Platform platform;
            EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
            platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &a);
            platform.BootServices()->FreePages(a + (2 - freed) * EFI_PAGE_SIZE, freed);
            write(static_cast<volatile uint8_t*>(reinterpret_cast<void*>(a)) + EFI_PAGE_SIZE + 8);
          },
          "")
          << freed << (write == UninstrumentedWrite ? " (uninstrumented)" : "");
    }
}

TEST(PlatformMemory, SystemMemoryThatOverlapsOrIsNotPageAlignedIsRefused) {
  for (std::vector<sim::AddressRange> bad : {
           std::vector<sim::AddressRange>{{0x100000, 0x200000}, {0x200000, 0x100000}},  // overlapping
           std::vector<sim::AddressRange>{{0x100800, 0x100000}},                         // not page-aligned
           std::vector<sim::AddressRange>{{0x100000, 0}},                                // empty
       }) {
    sim::PlatformOptions options;
    options.systemMemory = bad;
    EXPECT_THROW(sim::Platform{options}, std::invalid_argument);
    EXPECT_EQ(sim::Platform::Current(), nullptr);
  }
  sim::PlatformOptions options;
  options.systemMemory = {{0x100000, 0x100000}};  // one megabyte at 1 MiB, nothing else
  sim::Platform platform(options);
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_GE(a, 0x100000u);
  EXPECT_LT(a, 0x200000u);
}

TEST(PlatformMemory, DestructionReleasesEveryPage) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  {
    sim::Platform platform;
    ASSERT_EQ(platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &address),
              EFI_SUCCESS);
  }
  // The range is free again: a fixed mapping there succeeds.
  void* p = mmap(reinterpret_cast<void*>(address), 2 * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(p, reinterpret_cast<void*>(address));
  if (p != MAP_FAILED) munmap(p, 2 * EFI_PAGE_SIZE);
}

}  // namespace
