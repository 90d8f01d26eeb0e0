// Pages, pools and the memory map. Pages are host mappings of their own (mmap), so an address
// handed out below a maximum really lies below it in this process; pool buffers come from the
// pool arena, each on pages of its own, under the sanitizer's watch. Both are filled with a
// pattern, not zero, as real firmware memory is not cleared. Memory is handed out only inside the
// GCD's system memory.
//
// The memory map describes all of it: every page allocation, the pages behind every pool buffer
// (no page holds buffers of two pool types), the runtime MMIO of the GCD, and the rest of system
// memory as EfiConventionalMemory. A buffer allocation therefore always changes the map, as it
// may on any firmware: a caller must leave room for the descriptors its own allocation adds.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/platform/PlatformImpl.h"
#include "sim/core/Hex.h"

// SIM_POISON_SPARES (set for the fuzz build, which is always under AddressSanitizer): spare page
// ranges are poisoned rather than protected. Only there does nothing but instrumented code touch
// them; elsewhere the driver images run on the platform uninstrumented, and only protection makes
// their accesses fault.
#ifndef SIM_POISON_SPARES
#define SIM_POISON_SPARES 0
#endif
#if SIM_POISON_SPARES
#include <sanitizer/asan_interface.h>
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

constexpr uint8_t kFill = 0xAF;
// Descriptors are spaced wider than the record so that callers must use DescriptorSize.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
constexpr uint64_t kLowestMappable = 0x10000;

bool ValidMemoryType(EFI_MEMORY_TYPE t) {
  if (t >= 0x70000000u) return true;  // OEM and OS-loader ranges
  if (t >= EfiMaxMemoryType) return false;
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType;
}

void* MapAt(uint64_t addr, size_t bytes) {
  void* p = mmap(reinterpret_cast<void*>(addr), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uint64_t>(p) != addr) {  // a kernel that treats the flag as a hint
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

void* MapAnywhere(size_t bytes, int extra) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

uint64_t PageFloor(uint64_t a) { return a & ~(EFI_PAGE_SIZE - 1); }

bool RuntimeType(uint32_t type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

}  // namespace

bool Platform::Impl::InSystemMemory(uint64_t base, uint64_t bytes) const {
  if (bytes == 0 || base + bytes < base) return false;
  for (const auto& d : gcd) {
    if (d.BaseAddress + d.Length <= base) continue;
    if (d.BaseAddress >= base + bytes) break;
    if (d.GcdMemoryType != EfiGcdMemoryTypeSystemMemory) return false;
  }
  return true;
}

void* Platform::Impl::MapInSystemMemory(void* p, size_t bytes) const {
  if (p != nullptr && !InSystemMemory(reinterpret_cast<uint64_t>(p), bytes)) {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

// Address space for the pool arena: committed only as pages are used.
void* Platform::Impl::ReservePoolArena(uint64_t bytes) {
  return MapInSystemMemory(MapAnywhere(bytes, MAP_NORESERVE), bytes);
}

// A mapping in system memory whose last byte is at most `max`.
void* Platform::Impl::MapBelow(uint64_t max, size_t bytes) const {
  if (bytes == 0 || bytes - 1 > max) return nullptr;
  auto fits = [&](void* p) { return p != nullptr && reinterpret_cast<uint64_t>(p) + (bytes - 1) <= max; };
  if (max >= 0x7FFFFFFFFFFFull) {
    if (void* p = MapInSystemMemory(MapAnywhere(bytes, 0), bytes); p != nullptr) {
      if (fits(p)) return p;
      munmap(p, bytes);
    }
  }
  if (void* p = MapInSystemMemory(MapAnywhere(bytes, MAP_32BIT), bytes); p != nullptr) {  // below 2 GiB
    if (fits(p)) return p;
    munmap(p, bytes);
  }
  // Below what those gave: search downwards from the limit through the system memory ranges, in
  // steps of 1 MiB (finer in a small range) or of the request.
  int tries = 0;
  for (auto d = gcd.rbegin(); d != gcd.rend() && tries < 4096; ++d) {
    if (d->GcdMemoryType != EfiGcdMemoryTypeSystemMemory || d->BaseAddress > max) continue;
    const uint64_t top = std::min(d->BaseAddress + d->Length - 1, max);
    if (top - d->BaseAddress + 1 < bytes) continue;
    const uint64_t lowest = std::max(d->BaseAddress, kLowestMappable);
    const uint64_t span = top - d->BaseAddress + 1;
    const uint64_t step = std::max<uint64_t>({bytes, PageFloor(std::min<uint64_t>(1u << 20, span / 64)), EFI_PAGE_SIZE});
    for (uint64_t candidate = PageFloor(top + 1 - bytes); candidate >= lowest && tries < 4096; ++tries) {
      if (void* p = MapAt(candidate, bytes)) return p;
      if (candidate < step) break;
      candidate -= step;
    }
  }
  return nullptr;
}

namespace {

EFI_STATUS EFIAPI SvcAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  SIM_GATE(AllocatePages, true);
  return Live().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI SvcFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  SIM_GATE(FreePages, true);
  return Live().FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI SvcGetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                  UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  SIM_GATE(GetMemoryMap, true);
  return Live().GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI SvcAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  SIM_GATE(AllocatePool, true);
  return Live().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI SvcFreePool(void* Buffer) {
  SIM_GATE(FreePool, true);
  return Live().FreePool(Buffer);
}

}  // namespace

void InstallMemoryServices(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePages = SvcAllocatePages;
  bs.FreePages = SvcFreePages;
  bs.GetMemoryMap = SvcGetMemoryMap;
  bs.AllocatePool = SvcAllocatePool;
  bs.FreePool = SvcFreePool;
}

EFI_STATUS Platform::Impl::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                         EFI_PHYSICAL_ADDRESS* memory) {
  if (type >= MaxAllocateType || !ValidMemoryType(memoryType) || memory == nullptr || count == 0)
    return EFI_INVALID_PARAMETER;
  uint64_t bytes = count <= (UINT64_MAX >> 12) ? count * EFI_PAGE_SIZE : UINT64_MAX;
  EFI_STATUS injected;
  if (faults.OnAllocation(memoryType, bytes, &injected)) return injected;
  if (bytes > options.memoryLimit || bytesOutstanding + bytes > options.memoryLimit)
    return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  void* p = nullptr;
  if (type == AllocateAddress) {
    uint64_t addr = *memory;
    if ((addr & (EFI_PAGE_SIZE - 1)) != 0 || !InSystemMemory(addr, bytes)) return EFI_NOT_FOUND;
    DropSparesIn(addr, bytes);
    p = MapAt(addr, bytes);
    if (p == nullptr) return EFI_NOT_FOUND;
  } else if (type == AllocateMaxAddress) {
    p = TakeSpare(bytes, *memory);
    if (p == nullptr) p = MapBelow(*memory, bytes);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  } else {
    p = TakeSpare(bytes, ~0ULL);
    if (p == nullptr) p = MapInSystemMemory(MapAnywhere(bytes, 0), bytes);
    if (p == nullptr) p = MapBelow(~0ULL, bytes);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  std::memset(p, kFill, bytes);
  uint64_t base = reinterpret_cast<uint64_t>(p);
  pages[base] = {count, memoryType};
  bytesOutstanding += bytes;
  ++mapKey;
  *memory = base;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
  if (count == 0 || (memory & (EFI_PAGE_SIZE - 1)) != 0 || count > (UINT64_MAX >> 12)) return EFI_INVALID_PARAMETER;
  uint64_t bytes = count * EFI_PAGE_SIZE;
  auto it = pages.upper_bound(memory);
  bool found = false;
  if (it != pages.begin()) {
    --it;
    uint64_t base = it->first, end = base + it->second.pages * EFI_PAGE_SIZE;
    found = memory >= base && memory + bytes >= memory && memory + bytes <= end;
  }
  if (found && internalPages.count(it->first) != 0) found = false;
  if (!found) {
    Mistake("FreePages of pages not allocated: " + Hex(memory) + " x " + std::to_string(count));
    return EFI_NOT_FOUND;
  }
  uint64_t base = it->first, end = base + it->second.pages * EFI_PAGE_SIZE;
  EFI_MEMORY_TYPE type = it->second.type;
  pages.erase(it);
  if (memory > base) pages[base] = {(memory - base) / EFI_PAGE_SIZE, type};
  if (memory + bytes < end) pages[memory + bytes] = {(end - memory - bytes) / EFI_PAGE_SIZE, type};
  if (memory == base && memory + bytes == end)
    KeepSpare(memory, bytes);
  else
    munmap(reinterpret_cast<void*>(memory), bytes);
  bytesOutstanding -= bytes;
  ++mapKey;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> Platform::Impl::PageDescriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  map.reserve(pages.size());
  for (const auto& [base, r] : pages) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = base;
    d.NumberOfPages = r.pages;
    d.Attribute = SYSTEM_MEMORY_CAPABILITIES;
    if (RuntimeType(r.type)) d.Attribute |= EFI_MEMORY_RUNTIME;
    map.push_back(d);
  }
  return map;
}

std::vector<EFI_MEMORY_DESCRIPTOR> Platform::Impl::MemoryMap() const {
  struct Used {
    uint64_t base, end;
    uint32_t type;
  };
  std::vector<Used> used;
  used.reserve(pages.size() + livePools);
  for (const auto& [base, r] : pages) used.push_back({base, base + r.pages * EFI_PAGE_SIZE, r.type});
  for (const auto& [p, r] : pools) {
    if (!r.live) continue;
    const uint64_t start = reinterpret_cast<uint64_t>(p);
    used.push_back({start, start + PoolArena::Pages(r.size) * EFI_PAGE_SIZE, r.type});
  }
  std::sort(used.begin(), used.end(), [](const Used& a, const Used& b) { return a.base < b.base; });

  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  auto emit = [&](uint32_t type, uint64_t base, uint64_t end, uint64_t attribute) {
    if (end <= base) return;
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = base;
    d.NumberOfPages = (end - base) / EFI_PAGE_SIZE;
    d.Attribute = attribute;
    map.push_back(d);
  };
  size_t next = 0;
  for (const auto& g : gcd) {
    const uint64_t gBase = g.BaseAddress, gEnd = g.BaseAddress + g.Length;
    const uint64_t caps = g.Capabilities & ~EFI_MEMORY_RUNTIME;
    switch (g.GcdMemoryType) {
      case EfiGcdMemoryTypeSystemMemory: {
        // Allocations inside this range, clipped to it, and free memory between them.
        while (next < used.size() && used[next].end <= gBase) ++next;
        uint64_t at = gBase;
        for (size_t i = next; i < used.size() && used[i].base < gEnd; ++i) {
          const uint64_t b = std::max(used[i].base, gBase), e = std::min(used[i].end, gEnd);
          if (b < at) continue;  // cannot happen: allocations never overlap
          emit(EfiConventionalMemory, at, b, caps);
          emit(used[i].type, b, e, caps | (RuntimeType(used[i].type) ? EFI_MEMORY_RUNTIME : 0));
          at = e;
        }
        emit(EfiConventionalMemory, at, gEnd, caps);
        break;
      }
      case EfiGcdMemoryTypeMemoryMappedIo:
        if (g.Attributes & EFI_MEMORY_RUNTIME) emit(EfiMemoryMappedIO, gBase, gEnd, caps | EFI_MEMORY_RUNTIME);
        break;
      case EfiGcdMemoryTypeReserved:
        emit(EfiReservedMemoryType, gBase, gEnd, caps);
        break;
      default:
        break;
    }
  }
  return map;
}

EFI_STATUS Platform::Impl::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptorSize,
                                        UINT32* version) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  auto descriptors = MemoryMap();
  UINTN need = descriptors.size() * kDescriptorSize;
  if (descriptorSize != nullptr) *descriptorSize = kDescriptorSize;
  if (version != nullptr) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || key == nullptr || descriptorSize == nullptr || version == nullptr) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(map);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    std::memset(out + i * kDescriptorSize, 0, kDescriptorSize);
    std::memcpy(out + i * kDescriptorSize, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *size = need;
  *key = mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (!ValidMemoryType(type) || buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (faults.OnAllocation(type, size, &injected)) return injected;
  if (size > options.memoryLimit || bytesOutstanding + size > options.memoryLimit) return EFI_OUT_OF_RESOURCES;
  // On pages of its own, so that the memory map can give them the pool type.
  void* p = poolArena.Allocate(size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(p, kFill, size);
  if (auto it = pools.find(p); it != pools.end()) {
    it->second = {size, type, true};
  } else if (!spareRecords.empty()) {
    auto record = std::move(spareRecords.back());
    spareRecords.pop_back();
    record.key() = p;
    record.mapped() = {size, type, true};
    pools.insert(std::move(record));
  } else {
    pools[p] = {size, type, true};
  }
  ++livePools;
  bytesOutstanding += size;
  ++mapKey;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::FreePool(void* buffer) {
  if (buffer == nullptr) {
    Mistake("FreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  auto it = pools.find(buffer);
  if (it == pools.end() || !it->second.live) {
    if (it != pools.end())
      Mistake("FreePool of a buffer already freed: " + Hex(reinterpret_cast<uint64_t>(buffer)));
    else
      Mistake("FreePool of a pointer never allocated: " + Hex(reinterpret_cast<uint64_t>(buffer)));
    return EFI_INVALID_PARAMETER;
  }
  bytesOutstanding -= it->second.size;
  it->second.live = false;
  --livePools;
  poolArena.Free(buffer, it->second.size);
  ++mapKey;
  return EFI_SUCCESS;
}

void* Platform::Impl::InternalPages(size_t bytes, EFI_MEMORY_TYPE type) {
  size_t count = EFI_SIZE_TO_PAGES(bytes);
  void* p = MapBelow(0xFFFFFFFFull, count * EFI_PAGE_SIZE);
  if (p == nullptr) return nullptr;
  uint64_t base = reinterpret_cast<uint64_t>(p);
  pages[base] = {count, type};
  internalPages[base] = true;
  ++mapKey;
  return p;
}

namespace {

// A spare range is made inaccessible: in the fuzz build by poisoning it (a report names the
// access, and no system call is made), otherwise by protection (the access faults).
bool Inaccessible(void* p, uint64_t bytes) {
#if SIM_POISON_SPARES
  ASAN_POISON_MEMORY_REGION(p, bytes);
  return true;
#else
  return mprotect(p, bytes, PROT_NONE) == 0;
#endif
}
bool Accessible(void* p, uint64_t bytes) {
#if SIM_POISON_SPARES
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
  return true;
#else
  return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
#endif
}

}  // namespace

void* Platform::Impl::TakeSpare(uint64_t bytes, uint64_t max) {
  auto [first, last] = spares.equal_range(bytes);
  for (auto it = first; it != last; ++it) {
    const uint64_t base = it->second;
    if (base + (bytes - 1) > max || !InSystemMemory(base, bytes)) continue;
    spares.erase(it);
    spareBytes -= bytes;
    void* p = reinterpret_cast<void*>(base);
    if (!Accessible(p, bytes)) {
      munmap(p, bytes);
      return nullptr;
    }
    return p;
  }
  return nullptr;
}

void Platform::Impl::KeepSpare(uint64_t base, uint64_t bytes) {
  void* p = reinterpret_cast<void*>(base);
  if (bytes > kSpareLimit || !Inaccessible(p, bytes)) {
    Accessible(p, bytes);
    munmap(p, bytes);
    return;
  }
  spares.emplace(bytes, base);
  spareBytes += bytes;
  while (spareBytes > kSpareLimit) {  // the largest go first
    auto largest = std::prev(spares.end());
    Accessible(reinterpret_cast<void*>(largest->second), largest->first);  // no poison left behind
    munmap(reinterpret_cast<void*>(largest->second), largest->first);
    spareBytes -= largest->first;
    spares.erase(largest);
  }
}

void Platform::Impl::DropSparesIn(uint64_t base, uint64_t bytes) {
  for (auto it = spares.begin(); it != spares.end();) {
    if (it->second < base + bytes && base < it->second + it->first) {
      Accessible(reinterpret_cast<void*>(it->second), it->first);
      munmap(reinterpret_cast<void*>(it->second), it->first);
      spareBytes -= it->first;
      it = spares.erase(it);
    } else {
      ++it;
    }
  }
}

void Platform::Impl::FreeAllMemory() {
  for (const auto& [base, r] : pages) munmap(reinterpret_cast<void*>(base), r.pages * EFI_PAGE_SIZE);
  pages.clear();
  DropSparesIn(0, ~0ULL);
  internalPages.clear();
  poolArena.Release();
  pools.clear();
  livePools = 0;
  bytesOutstanding = 0;
}

std::optional<EFI_MEMORY_TYPE> Platform::PoolType(const void* buffer) const {
  auto it = impl_->pools.find(const_cast<void*>(buffer));
  if (it == impl_->pools.end() || !it->second.live) return std::nullopt;
  return it->second.type;
}

std::vector<PoolBuffer> Platform::Pools() const {
  std::vector<PoolBuffer> live;
  for (const auto& [p, r] : impl_->pools)
    if (r.live) live.push_back({p, r.size, r.type});
  std::sort(live.begin(), live.end(), [](const PoolBuffer& a, const PoolBuffer& b) { return a.buffer < b.buffer; });
  return live;
}

}  // namespace sim
