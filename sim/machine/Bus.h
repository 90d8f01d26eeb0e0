// Address decoding for the emulated machine: a port I/O bus and an MMIO bus, each a set of
// non-overlapping ranges claimed by device models. Devices see offsets from their range's base.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

// Width arguments are in bytes: 1, 2, 4 (and 8 on MMIO).
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t offset, unsigned width) = 0;
  virtual void IoWrite(uint16_t offset, unsigned width, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t offset, unsigned width) = 0;
  virtual void MmioWrite(uint64_t offset, unsigned width, uint64_t value) = 0;
};

constexpr uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

// A decoder over [base, base + length) ranges. Claiming a range that overlaps another throws
// std::invalid_argument: two models answering one address is a board description error.
template <typename Device>
class Bus {
 public:
  struct Range {
    uint64_t base;
    uint64_t length;
    std::shared_ptr<Device> device;
    std::string name;
  };

  void Map(uint64_t base, uint64_t length, std::shared_ptr<Device> device, std::string name);
  // The range holding `address`, or nullptr when no device claims it.
  const Range* Find(uint64_t address) const {
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address - it->second.base < it->second.length ? &it->second : nullptr;
  }
  const std::map<uint64_t, Range>& Ranges() const { return ranges_; }

 private:
  std::map<uint64_t, Range> ranges_;
};

template <typename Device>
void Bus<Device>::Map(uint64_t base, uint64_t length, std::shared_ptr<Device> device, std::string name) {
  if (length == 0 || base + length < base) throw std::invalid_argument("empty or wrapping range for " + name);
  auto next = ranges_.lower_bound(base);
  if (next != ranges_.end() && next->second.base < base + length)
    throw std::invalid_argument(name + " overlaps " + next->second.name);
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->second.base + prev->second.length > base) throw std::invalid_argument(name + " overlaps " + prev->second.name);
  }
  ranges_.emplace(base, Range{base, length, std::move(device), std::move(name)});
}

using IoBus = Bus<IoDevice>;
using MmioBus = Bus<MmioDevice>;

}  // namespace sim
