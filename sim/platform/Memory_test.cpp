// Pages, pools, the memory map and fault injection, through the boot-services table.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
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
