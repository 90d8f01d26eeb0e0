#include "sim/machine/Devices.h"

#include <cstdio>

namespace sim {

void PostCodePort::IoWrite(uint16_t, unsigned width, uint32_t value) {
  value &= static_cast<uint32_t>(AllOnes(width));
  last_ = value;
  log_.push_back({value, width});
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(width * 2), value);
  trace_.Add("post", text);
}

// Offsets are from port 0x70. A multi-byte access acts on its first port only, as the index
// and data registers are single bytes.
uint32_t Cmos::IoRead(uint16_t offset, unsigned) {
  switch (offset) {
    case 0: return standardIndex_;
    case 1: return standard_[standardIndex_ & 0x7F];
    case 2: return extendedIndex_;
    case 3: return extended_[extendedIndex_ & 0x7F];
  }
  return 0xFF;
}

void Cmos::IoWrite(uint16_t offset, unsigned, uint32_t value) {
  uint8_t v = static_cast<uint8_t>(value);
  switch (offset) {
    case 0: standardIndex_ = v; break;
    case 1: standard_[standardIndex_ & 0x7F] = v; break;
    case 2: extendedIndex_ = v; break;
    case 3: extended_[extendedIndex_ & 0x7F] = v; break;
  }
}

uint64_t PmIoBlock::Ticks() const {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clock_.Nanoseconds()) * TIMER_HZ / 1000000000u);
}

uint32_t PmIoBlock::TimerValue() const { return static_cast<uint32_t>(Ticks()) & 0xFFFFFF; }

// TMR_STS is set once bit 23 of the count has changed since it was last cleared.
uint16_t PmIoBlock::Pm1Status() const {
  uint16_t status = static_cast<uint16_t>((bytes_[PM1_STATUS_OFFSET] | bytes_[PM1_STATUS_OFFSET + 1] << 8) & ~TMR_STS);
  if ((Ticks() >> 23) != tmrClearedAt_) status |= TMR_STS;
  return status;
}

// The timer is one 32-bit register (bits 24-31 read as zero): a byte or word read at any of its
// four ports returns that part of the count, as on hardware.
uint32_t PmIoBlock::IoRead(uint16_t offset, unsigned width) {
  bool timer = offset < TIMER_OFFSET + 4 && offset + width > TIMER_OFFSET;
  uint32_t count = 0;
  if (timer) {
    count = TimerValue();
    ++timerReads_;
    clock_.Advance(quantumNs_);
  }
  // Bytes past the block's last port are not the block's: they read as an unclaimed port.
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    unsigned at = offset + i;
    uint8_t b = at >= bytes_.size()                              ? 0xFF
                : at >= TIMER_OFFSET && at < TIMER_OFFSET + 4 ? static_cast<uint8_t>(count >> (8 * (at - TIMER_OFFSET)))
                : at < PM1_STATUS_OFFSET + 2                  ? static_cast<uint8_t>(Pm1Status() >> (8 * (at - PM1_STATUS_OFFSET)))
                                                              : bytes_[at];
    value |= static_cast<uint32_t>(b) << (8 * i);
  }
  return value;
}

void PmIoBlock::IoWrite(uint16_t offset, unsigned width, uint32_t value) {
  // The timer's bytes are read-only; the rest of a write that overlaps them still lands.
  for (unsigned i = 0; i < width; ++i) {
    unsigned at = offset + i;
    if (at >= bytes_.size()) break;  // past the block's last port
    if (at >= TIMER_OFFSET && at < TIMER_OFFSET + 4) continue;
    const uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    if (at < PM1_STATUS_OFFSET + 2) {  // write 1 to clear; 0 leaves the bit
      bytes_[at] &= static_cast<uint8_t>(~v);
      if (at == PM1_STATUS_OFFSET && (v & TMR_STS)) tmrClearedAt_ = Ticks() >> 23;
      continue;
    }
    bytes_[at] = v;
  }
}

uint64_t RegisterFile::Get(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = bytes_.find(offset + i);
    value |= static_cast<uint64_t>(it == bytes_.end() ? fill_ : it->second) << (8 * i);
  }
  return value;
}

void RegisterFile::Set(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t RegisterFile::MmioRead(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (auto& b : behaviours_)
    if (b->Read(*this, offset, width, value)) return value & AllOnes(width);
  if (offset + width > size_) return AllOnes(width);
  return Get(offset, width);
}

void RegisterFile::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  for (auto& b : behaviours_)
    if (b->Write(*this, offset, width, value)) return;
  if (offset + width > size_) return;
  Set(offset, width, value);
}

}  // namespace sim
