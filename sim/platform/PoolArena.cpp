/*
 * Hands out runs of whole pages from one reservation, made at the first allocation and kept until
 * Release. Allocate first takes a free run of exactly the needed page count, then untouched pages,
 * then splits a larger run. Freed runs pass through the quarantine ring before free_ sees them.
 * Free must get the allocated size, as it works out the page count from it again.
 */
#include "sim/platform/PoolArena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace sim {

PoolArena::~PoolArena() { Release(); }

void* PoolArena::Allocate(uint64_t bytes) {
  if (bytes > SIZE - REDZONE) return nullptr;
  if (base_ == nullptr) {
    if (reserve_ == nullptr) return nullptr;
    base_ = static_cast<uint8_t*>(reserve_(reserveContext_, SIZE));
    if (base_ == nullptr) return nullptr;
  }
  const uint64_t pages = Pages(bytes);
  uint64_t at;
  if (auto it = free_.find(pages); it != free_.end() && !it->second.empty()) {
    at = it->second.back();
    it->second.pop_back();
  } else if (next_ + pages <= SIZE / PAGE) {
    at = next_;
    next_ += pages;
  } else {
    // The reservation is used up: a larger free run, split.
    auto larger = free_.upper_bound(pages);
    while (larger != free_.end() && larger->second.empty()) ++larger;
    if (larger == free_.end()) return nullptr;
    at = larger->second.back();
    larger->second.pop_back();
    free_[larger->first - pages].push_back(at + pages);
  }
  uint8_t* p = base_ + at * PAGE;
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
  ASAN_POISON_MEMORY_REGION(p + bytes, pages * PAGE - bytes);
  return p;
}

void PoolArena::Free(void* buffer, uint64_t bytes) {
  const uint64_t pages = Pages(bytes);
  const uint64_t at = (static_cast<uint8_t*>(buffer) - base_) / PAGE;
  ASAN_POISON_MEMORY_REGION(buffer, pages * PAGE);
  if (quarantine_.size() < QUARANTINE) {
    quarantine_.push_back({at, pages});
    return;
  }
  // Until the ring fills, slot 0 is the oldest entry; after that quarantineNext_ marks it. With
  // 256 runs waiting, the 257th free releases slot 0 and takes its place.
  const Run oldest = quarantine_[quarantineNext_];
  quarantine_[quarantineNext_] = {at, pages};
  quarantineNext_ = (quarantineNext_ + 1) % QUARANTINE;
  free_[oldest.pages].push_back(oldest.base);
}

void PoolArena::Release() {
  if (base_ == nullptr) return;
  // The shadow of the used part goes back to addressable, or later mappings here would inherit
  // the poison.
  ASAN_UNPOISON_MEMORY_REGION(base_, next_ * PAGE);
  munmap(base_, SIZE);
  base_ = nullptr;
  next_ = 0;
  free_.clear();
  quarantine_.clear();
  quarantineNext_ = 0;
}

}  // namespace sim
