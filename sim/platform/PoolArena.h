// Where pool buffers live: one large host reservation, carved into page runs so that every
// buffer starts on a page of its own and no page holds two buffers (the memory map can then
// give each buffer's pages its pool type, and every allocation adds to the map). The sanitizer
// still watches the buffers: the rest of a buffer's last page (at least a small redzone) and
// every freed run are poisoned, and freed runs wait in a quarantine before they are reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class PoolArena {
 public:
  static constexpr uint64_t PAGE = 4096;

  PoolArena() = default;
  ~PoolArena();
  PoolArena(const PoolArena&) = delete;
  PoolArena& operator=(const PoolArena&) = delete;

  // The reservation, made on first use by `reserve` (bytes -> base, or null); `Allocate` returns
  // null when it cannot be made or is full.
  using Reserve = void* (*)(void* context, uint64_t bytes);
  void SetReserve(Reserve reserve, void* context) {
    reserve_ = reserve;
    reserveContext_ = context;
  }
  void* Allocate(uint64_t bytes);
  void Free(void* buffer, uint64_t bytes);
  // The pages a buffer of `bytes` takes.
  static uint64_t Pages(uint64_t bytes) { return (bytes + REDZONE + PAGE - 1) / PAGE; }
  // Gives the whole reservation back.
  void Release();

 private:
  static constexpr uint64_t REDZONE = 16;
  static constexpr uint64_t SIZE = 64ULL << 30;  // address space only: pages are committed when used
  static constexpr size_t QUARANTINE = 256;      // freed runs held back from reuse
  struct Run {
    uint64_t base, pages;
  };
  Reserve reserve_ = nullptr;
  void* reserveContext_ = nullptr;
  uint8_t* base_ = nullptr;
  uint64_t next_ = 0;  // pages handed out from the start, ever
  std::map<uint64_t, std::vector<uint64_t>> free_;  // reusable runs by page count
  std::vector<Run> quarantine_;                     // a ring of the latest freed runs
  size_t quarantineNext_ = 0;
};

}  // namespace sim
