// Runtime services other than variables: the wall clock on the virtual clock, the wakeup timer
// (absent), the virtual address map and ConvertPointer, the monotonic count, ResetSystem and the
// capsule services (absent).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/core/Calendar.h"
#include "sim/core/Hex.h"
#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

// Provides the clock, address-map, monotonic-count, reset and capsule entries of the runtime
// services table, working on the state of the live platform. Time is the boot time plus the
// virtual clock plus an offset that SetTime stores. An address change goes from Platform through
// the table into the checks here, then to Impl, which signals the event group; ConvertPointer
// translates only while that signal runs. The map can be set once, after boot services have been
// exited.
constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;
constexpr int64_t kNsPerSecond = 1'000'000'000;

bool Leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Accepts 29 February only in leap years: 2000 passes, 1900 does not.
bool ValidTime(const EFI_TIME& t) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  // The month was checked above, which keeps the index within 0 to 11.
  unsigned days = kDays[t.Month - 1] + (t.Month == 2 && Leap(t.Year) ? 1 : 0);
  if (t.Day < 1 || t.Day > days || t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999'999'999)
    return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  // Only the two low bits may be set.
  return (t.Daylight & ~3) == 0;
}

// Time zone and daylight are left out of the sum, so the result is plain wall-clock time. SetTime
// and GetTime both rely on that.
int64_t EpochNs(const EFI_TIME& t) {
  int64_t days = DaysFromCivil(t.Year, t.Month, t.Day);
  return ((days * 24 + t.Hour) * 60 + t.Minute) * 60 * kNsPerSecond + int64_t{t.Second} * kNsPerSecond + t.Nanosecond;
}

EFI_STATUS EFIAPI SvcGetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
  SIM_GATE(GetTime, false);
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  auto& p = Live();
  int64_t ns = EpochNs(p.options.bootTime) + static_cast<int64_t>(p.clock.Nanoseconds()) + p.timeOffsetNs;
  // Rounds towards the earlier day for negative values too: ns = -1 gives day -1, and the rest is
  // then one nanosecond short of a full day, 23:59:59. Plain division would give day 0 and a
  // negative rest.
  int64_t days = ns >= 0 ? ns / (86400 * kNsPerSecond) : -((-ns + 86400 * kNsPerSecond - 1) / (86400 * kNsPerSecond));
  int64_t rest = ns - days * 86400 * kNsPerSecond;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(m);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(rest / (3600 * kNsPerSecond));
  // A rest of 3725 seconds reads as 01:02:05: 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5.
  t.Minute = static_cast<UINT8>(rest / (60 * kNsPerSecond) % 60);
  t.Second = static_cast<UINT8>(rest / kNsPerSecond % 60);
  // The clock counts whole seconds, as a PC real-time clock does: Resolution 1 Hz, Nanosecond 0.
  t.Nanosecond = 0;
  // Handed back as SetTime stored it; it does not shift the hours.
  t.TimeZone = p.setTimeZone.TimeZone;
  t.Daylight = p.setTimeZone.Daylight;
  *Time = t;
  if (Capabilities != nullptr) *Capabilities = {1, 50'000'000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcSetTime(EFI_TIME* Time) {
  SIM_GATE(SetTime, false);
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  auto& p = Live();
  // Solves the sum in SvcGetTime for the offset, so that a read at this moment gives the time just
  // set. The virtual clock itself is not moved.
  p.timeOffsetNs = EpochNs(*Time) - EpochNs(p.options.bootTime) - static_cast<int64_t>(p.clock.Nanoseconds());
  p.setTimeZone.TimeZone = Time->TimeZone;
  p.setTimeZone.Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcGetWakeupTime(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time) {
  SIM_GATE(GetWakeupTime, false);
  // Bad pointers are reported before the missing timer is.
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcSetWakeupTime(BOOLEAN Enable, EFI_TIME* Time) {
  SIM_GATE(SetWakeupTime, false);
  return EFI_UNSUPPORTED;
}

// Physical ranges [base, end), sorted and with touching ones joined.
std::vector<std::pair<uint64_t, uint64_t>> Joined(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& r : ranges) {
    // Sorting puts a touching or overlapping range right after its neighbour: [0,10), [10,20),
    // [30,40) become [0,20), [30,40). The larger end is kept because a range may lie wholly inside
    // the one before.
    if (!out.empty() && r.first <= out.back().second)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

// The range must fit inside a single entry, so the list has to be joined first; otherwise a range
// across two touching entries would count as uncovered.
bool Covers(const std::vector<std::pair<uint64_t, uint64_t>>& joined, uint64_t base, uint64_t end) {
  for (const auto& r : joined)
    if (r.first <= base && end <= r.second) return true;
  return false;
}

EFI_STATUS EFIAPI SvcSetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                          EFI_MEMORY_DESCRIPTOR* VirtualMap) {
  SIM_GATE(SetVirtualAddressMap, false);
  auto& p = Live();
  if (!p.exited || p.virtualMapSet) return EFI_UNSUPPORTED;
  // The size comparison stands before the remainder, so a DescriptorSize of 0 is rejected without
  // dividing by it.
  if (VirtualMap == nullptr || DescriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || MemoryMapSize % DescriptorSize != 0)
    return EFI_INVALID_PARAMETER;
  // Each runtime descriptor brings its own virtual address.
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  const auto* bytes = reinterpret_cast<const uint8_t*>(VirtualMap);
  // Steps by the caller's DescriptorSize, which may exceed the struct, and copies out only the
  // known part.
  for (UINTN off = 0; off + DescriptorSize <= MemoryMapSize; off += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + off, sizeof d);
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // Dividing the remaining space avoids a multiplication that could wrap. After this, the end
    // addresses computed below fit in 64 bits.
    if (d.NumberOfPages == 0 || d.NumberOfPages > (UINT64_MAX - d.PhysicalStart) / EFI_PAGE_SIZE ||
        d.NumberOfPages > (UINT64_MAX - d.VirtualStart) / EFI_PAGE_SIZE)
      return EFI_INVALID_PARAMETER;
    runtime.push_back(d);
  }
  // Every range the caller maps must be runtime memory of the firmware's map, and every runtime
  // range of that map must be mapped.
  std::vector<std::pair<uint64_t, uint64_t>> firmware, mapped;
  for (const auto& d : p.MemoryMap())
    if (d.Attribute & EFI_MEMORY_RUNTIME) firmware.push_back({d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE});
  for (const auto& d : runtime) mapped.push_back({d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE});
  const auto firmwareJoined = Joined(firmware), mappedJoined = Joined(mapped);
  // Comparing with joined ranges lets the caller split or merge them: two one-page entries may
  // cover one two-page firmware range.
  for (const auto& r : mapped)
    if (!Covers(firmwareJoined, r.first, r.second)) return EFI_NOT_FOUND;
  for (const auto& r : firmware)
    if (!Covers(mappedJoined, r.first, r.second)) return EFI_NO_MAPPING;
  return p.SetVirtualAddressMap(std::move(runtime));
}

EFI_STATUS EFIAPI SvcConvertPointer(UINTN DebugDisposition, void** Address) {
  SIM_GATE(ConvertPointer, false);
  auto& p = Live();
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  // Null is settled before the phase is checked, so an optional null pointer succeeds even outside
  // an address change.
  if (*Address == nullptr) return (DebugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (!p.inVirtualChange) return EFI_UNSUPPORTED;
  const uint64_t before = reinterpret_cast<uint64_t>(*Address);
  for (const auto& d : p.virtualMap) {
    // Subtracting the start first avoids computing an end address; the first byte after the range
    // is already outside.
    if (before < d.PhysicalStart || before - d.PhysicalStart >= d.NumberOfPages * EFI_PAGE_SIZE) continue;
    // Keeps the offset within the range: 0x1234 in a range at 0x1000 mapped to 0x9000 becomes
    // 0x9234.
    const uint64_t after = before - d.PhysicalStart + d.VirtualStart;
    *Address = reinterpret_cast<void*>(after);
    p.conversions.push_back({before, after, EFI_SUCCESS});
    return EFI_SUCCESS;
  }
  // Not runtime memory: the operating system maps nothing there, so there is nothing to convert to.
  p.conversions.push_back({before, before, EFI_NOT_FOUND});
  return EFI_NOT_FOUND;
}

// Counts up before handing out, so successive calls return different values.
EFI_STATUS EFIAPI SvcGetNextHighMonotonicCount(UINT32* HighCount) {
  SIM_GATE(GetNextHighMonotonicCount, false);
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  *HighCount = ++Live().highMonotonic;
  return EFI_SUCCESS;
}

void EFIAPI SvcResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void* ResetData) {
  auto& p = Live();
  EFI_STATUS ignored;
  // The service returns nothing, so the gate's status has nowhere to go and the reset carries on.
  p.Gate(Svc::ResetSystem, false, &ignored);
  // The handler may end the boot by jumping out of this call, past the destructors of any
  // local object: the record is built in place and nothing of this frame owns memory then.
  p.reset = ResetRecord{ResetType, ResetStatus, {}};
  // Data above 65536 bytes is left out whole, not cut short; the record then has empty data.
  if (ResetData != nullptr && DataSize != 0 && DataSize <= 65536) {
    const auto* b = static_cast<const uint8_t*>(ResetData);
    p.reset->data.assign(b, b + DataSize);
  }
  static const char* kTypes[] = {"cold", "warm", "shutdown", "platform-specific"};
  // The range check guards the table index. The temporary strings are gone by the end of this
  // statement, before the handler can jump away.
  p.trace.Add("reset", std::string(ResetType <= EfiResetPlatformSpecific ? kTypes[ResetType] : "unknown") + " " +
                           Hex(ResetStatus));
  if (p.resetHandler) p.resetHandler(*p.reset);
}

EFI_STATUS EFIAPI SvcUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  SIM_GATE(UpdateCapsule, false);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  SIM_GATE(QueryCapsuleCapabilities, false);
  return EFI_UNSUPPORTED;
}

}  // namespace

// Sets only the entries implemented here and leaves the other fields of rt as they are.
void InstallRuntimeServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetTime = SvcGetTime;
  rt.SetTime = SvcSetTime;
  rt.GetWakeupTime = SvcGetWakeupTime;
  rt.SetWakeupTime = SvcSetWakeupTime;
  rt.SetVirtualAddressMap = SvcSetVirtualAddressMap;
  rt.ConvertPointer = SvcConvertPointer;
  rt.GetNextHighMonotonicCount = SvcGetNextHighMonotonicCount;
  rt.ResetSystem = SvcResetSystem;
  rt.UpdateCapsule = SvcUpdateCapsule;
  rt.QueryCapsuleCapabilities = SvcQueryCapsuleCapabilities;
}

// The map and the flag must be in place before the signal, because the notified functions call
// ConvertPointer, which needs both. Setting virtualMapSet makes later attempts fail.
EFI_STATUS Platform::Impl::SetVirtualAddressMap(std::vector<EFI_MEMORY_DESCRIPTOR> runtime) {
  virtualMap = std::move(runtime);
  inVirtualChange = true;
  SignalGroup(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  inVirtualChange = false;
  virtualMapSet = true;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> Platform::RuntimeMemoryMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const auto& d : impl_->MemoryMap())
    if (d.Attribute & EFI_MEMORY_RUNTIME) out.push_back(d);
  return out;
}

// Goes through the service table, so the map meets the same checks as one passed by any other
// caller. The by-value parameter keeps the descriptors alive during the call.
EFI_STATUS Platform::VirtualAddressChange(std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap) {
  auto& p = *impl_;
  if (!p.exited || p.virtualMapSet) return EFI_UNSUPPORTED;
  return p.rt.SetVirtualAddressMap(virtualMap.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                   EFI_MEMORY_DESCRIPTOR_VERSION, virtualMap.empty() ? nullptr : virtualMap.data());
}

// The operating system hands back the whole memory map, with virtual addresses in its runtime
// descriptors.
EFI_STATUS Platform::VirtualAddressChange(int64_t offset) {
  auto map = impl_->MemoryMap();
  // A negative offset works through unsigned wrap-around: -0x1000 lowers the address by 0x1000.
  for (auto& d : map)
    if (d.Attribute & EFI_MEMORY_RUNTIME) d.VirtualStart = d.PhysicalStart + static_cast<uint64_t>(offset);
  return VirtualAddressChange(std::move(map));
}

EFI_STATUS Platform::VirtualAddressChangeAt(uint64_t base) {
  auto map = impl_->MemoryMap();
  // Packs the runtime ranges back to back in map order: with base 0x80000000, a two-page range
  // goes there and the next one to 0x80002000. Gaps vanish, so distances between ranges can differ
  // from the physical ones.
  for (auto& d : map) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    d.VirtualStart = base;
    base += d.NumberOfPages * EFI_PAGE_SIZE;
  }
  return VirtualAddressChange(std::move(map));
}

}  // namespace sim
