/*
 * Accesses arrive as an offset from the device's base and are answered from stored bytes plus
 * values derived on demand from the virtual clock. The real-time clock keeps no running fields: it
 * holds one base in seconds, converts to calendar fields on a register read, and converts back on
 * a write. The PM timer is also computed from the clock's nanoseconds, and reading it is what
 * moves that clock forward. Register files offer an access to their behaviours first and fall back
 * to sparse byte storage.
 */
#include "sim/machine/Devices.h"

#include <cstdio>

#include "sim/core/Calendar.h"

namespace sim {

// The mask comes first so that the read-back value, the log and the trace text agree. The text has
// two hex digits per byte written: 0x1A5 with width 1 is kept and traced as 0xA5.
void PostCodePort::IoWrite(uint16_t, unsigned width, uint32_t value) {
  value &= static_cast<uint32_t>(AllOnes(width));
  last_ = value;
  log_.push_back({value, width});
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(width * 2), value);
  trace_.Add("post", text);
}

namespace {

int64_t ToSeconds(const RtcTime& t) {
  return ((DaysFromCivil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

RtcTime FromSeconds(int64_t s) {
  // Rounds toward minus infinity, so the rest stays in 0-86399 for times before 1970. For s = -1
  // the day is -1 and the rest 86399, which is 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  return {static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d), static_cast<uint8_t>(rest / 3600),
          static_cast<uint8_t>(rest / 60 % 60), static_cast<uint8_t>(rest % 60)};
}

uint8_t ToBcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
unsigned FromBcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xF); }

}  // namespace

Cmos::Cmos(const Clock* clock, RtcTime start) : clock_(clock), base_(ToSeconds(start)) {
  standard_[REG_A] = 0x26;                 // 32.768 kHz time base, 1024 Hz periodic rate
  standard_[REG_B] = REG_B_24HOUR;         // 24-hour, BCD, updating
}

int64_t Cmos::Seconds() const {
  if (standard_[REG_B] & REG_B_SET) return frozen_;
  return base_ + static_cast<int64_t>(clock_ != nullptr ? clock_->Nanoseconds() / 1'000'000'000u : 0);
}

RtcTime Cmos::Time() const { return FromSeconds(Seconds()); }

uint8_t Cmos::ReadRegister(uint8_t index) const {
  const bool binary = standard_[REG_B] & REG_B_BINARY;
  auto encode = [&](unsigned v) { return binary ? static_cast<uint8_t>(v) : ToBcd(v); };
  const RtcTime t = Time();
  switch (index) {
    case SECONDS: return encode(t.second);
    case MINUTES: return encode(t.minute);
    case HOURS: {
      if (standard_[REG_B] & REG_B_24HOUR) return encode(t.hour);
      // Midnight and noon both read as 12 and differ only in bit 7, the PM flag. In BCD, hour 0
      // reads 0x12, hour 12 reads 0x92 and hour 23 reads 0x91.
      const unsigned h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
      return static_cast<uint8_t>(encode(h12) | (t.hour >= 12 ? 0x80 : 0));
    }
    case WEEKDAY: return encode(WeekdayFromDays(DaysFromCivil(t.year, t.month, t.day)) + 1);  // 1 = Sunday
    case DAY: return encode(t.day);
    case MONTH: return encode(t.month);
    case YEAR: return encode(t.year % 100);
    case CENTURY: return encode(t.year / 100);
    case REG_A: return standard_[REG_A] & 0x7F;  // never in an update
    case REG_C: return 0;
    case REG_D: return REG_D_VRT;
    default: return standard_[index];
  }
}

void Cmos::WriteRegister(uint8_t index, uint8_t value) {
  const bool binary = standard_[REG_B] & REG_B_BINARY;
  auto decode = [&](uint8_t v) { return binary ? unsigned{v} : FromBcd(v); };
  // A write to a time register replaces one field of the current time, and the whole is then
  // stored again as seconds. The other fields therefore keep the values they have at this moment.
  RtcTime t = Time();
  switch (index) {
    case SECONDS: t.second = static_cast<uint8_t>(decode(value)); break;
    case MINUTES: t.minute = static_cast<uint8_t>(decode(value)); break;
    case HOURS:
      if (standard_[REG_B] & REG_B_24HOUR) {
        t.hour = static_cast<uint8_t>(decode(value));
      } else {
        // The remainder turns 12 into 0 before the PM flag adds its 12 hours: 0x12 becomes hour 0
        // and 0x92 becomes hour 12.
        const unsigned h = decode(value & 0x7F) % 12;
        t.hour = static_cast<uint8_t>(h + ((value & 0x80) ? 12 : 0));
      }
      break;
    case DAY: t.day = static_cast<uint8_t>(decode(value)); break;
    case MONTH: t.month = static_cast<uint8_t>(decode(value)); break;
    // Only the last two digits change; the century is kept from the current time. In 2026, BCD
    // 0x30 gives 2030.
    case YEAR: t.year = static_cast<uint16_t>(t.year / 100 * 100 + decode(value) % 100); break;
    case CENTURY: t.year = static_cast<uint16_t>(decode(value) * 100 + t.year % 100); break;
    case WEEKDAY: return;  // follows the date
    case REG_A: standard_[REG_A] = value & 0x7F; return;
    case REG_B: {
      const bool wasSet = standard_[REG_B] & REG_B_SET;
      // The time must be captured before register B is stored, because Seconds() returns frozen_
      // as soon as SET is in the register.
      if (!wasSet && (value & REG_B_SET)) frozen_ = Seconds();
      // Rebases the clock so that it resumes from the held time and the time spent under SET is
      // not counted. Held at 1000 and released at virtual second 40, base_ becomes 960 and
      // Seconds() still gives 1000.
      if (wasSet && !(value & REG_B_SET))
        base_ = frozen_ - static_cast<int64_t>(clock_ != nullptr ? clock_->Nanoseconds() / 1'000'000'000u : 0);
      standard_[REG_B] = value;
      return;
    }
    case REG_C: case REG_D: return;  // read-only
    default: standard_[index] = value; return;
  }
  // A date the calendar does not have (day 31 of a 30-day month) runs on into the next month.
  if (t.month < 1 || t.month > 12 || t.day < 1) return;
  const int64_t s = ToSeconds(t);
  // The new time goes to whichever value Seconds() is using. For a running clock the elapsed
  // virtual seconds are taken off, so that Seconds() gives s right now.
  if (standard_[REG_B] & REG_B_SET)
    frozen_ = s;
  else
    base_ = s - static_cast<int64_t>(clock_ != nullptr ? clock_->Nanoseconds() / 1'000'000'000u : 0);
}

// Offsets are from port 0x70. A multi-byte access acts on its first port only, as the index
// and data registers are single bytes.
uint32_t Cmos::IoRead(uint16_t offset, unsigned) {
  switch (offset) {
    case 0: return standardIndex_;
    // Bit 7 stays in the stored index and reads back at offset 0, but takes no part in the
    // selection: index 0x8B reaches register 0x0B.
    case 1: return ReadRegister(standardIndex_ & 0x7F);
    case 2: return extendedIndex_;
    case 3: return extended_[extendedIndex_ & 0x7F];
  }
  return 0xFF;
}

void Cmos::IoWrite(uint16_t offset, unsigned, uint32_t value) {
  uint8_t v = static_cast<uint8_t>(value);
  switch (offset) {
    case 0: standardIndex_ = v; break;
    case 1: WriteRegister(standardIndex_ & 0x7F, v); break;
    case 2: extendedIndex_ = v; break;
    case 3: extended_[extendedIndex_ & 0x7F] = v; break;
  }
}

uint64_t PmIoBlock::Ticks() const {
  // The product needs 128 bits: in 64 it would overflow after about 86 minutes of virtual time.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clock_.Nanoseconds()) * TIMER_HZ / 1000000000u);
}

uint32_t PmIoBlock::TimerValue() const { return static_cast<uint32_t>(Ticks()) & 0xFFFFFF; }

// TMR_STS is set once bit 23 of the count has changed since it was last cleared.
uint16_t PmIoBlock::Pm1Status() const {
  uint16_t status = static_cast<uint16_t>((bytes_[PM1_STATUS_OFFSET] | bytes_[PM1_STATUS_OFFSET + 1] << 8) & ~TMR_STS);
  // The unwrapped tick count shifted by 23 grows by one at each change of bit 23, about every 2.34
  // seconds. Comparing it with the value at the last clear gives the status without any event
  // having to set it.
  if ((Ticks() >> 23) != tmrClearedAt_) status |= TMR_STS;
  return status;
}

// The timer is one 32-bit register (bits 24-31 read as zero): a byte or word read at any of its
// four ports returns that part of the count, as on hardware.
uint32_t PmIoBlock::IoRead(uint16_t offset, unsigned width) {
  bool timer = offset < TIMER_OFFSET + 4 && offset + width > TIMER_OFFSET;
  uint32_t count = 0;
  if (timer) {
    // The count is sampled once, before the clock advances, so all bytes of one read belong to the
    // same value and the quantum shows only in the next read.
    count = TimerValue();
    ++timerReads_;
    clock_.Advance(quantumNs_);
  }
  // Bytes past the block's last port are not the block's: they read as an unclaimed port.
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    unsigned at = offset + i;
    // Each byte picks its own source, so a read may straddle registers. A word read at offset 9
    // returns bits 8-23 of the count.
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
      // Pm1Status() ignores the stored bit 0, so clearing TMR_STS means recording the current
      // period; the status sets again once that number moves on.
      if (at == PM1_STATUS_OFFSET && (v & TMR_STS)) tmrClearedAt_ = Ticks() >> 23;
      continue;
    }
    bytes_[at] = v;
  }
}

// Assembles the value little-endian without creating entries for absent bytes. With fill 0xFF and
// only byte 0 written as 0x12, a 4-byte read gives 0xFFFFFF12.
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
  // Behaviours are asked in the order they were added and the first to return true ends the
  // access. They come before the size check, so one may answer an offset beyond the file's size.
  for (auto& b : behaviours_)
    if (b->Read(*this, offset, width, value)) return value & AllOnes(width);
  if (offset + width > size_) return AllOnes(width);
  return Get(offset, width);
}

void RegisterFile::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  for (auto& b : behaviours_)
    if (b->Write(*this, offset, width, value)) return;
  // An access that runs even partly past the end is dropped whole, just as such a read returns all
  // ones.
  if (offset + width > size_) return;
  Set(offset, width, value);
}

}  // namespace sim
