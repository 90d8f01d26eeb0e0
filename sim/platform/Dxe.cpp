// The DXE services table's memory-space map (global coherency domain): descriptors covering the
// processor's address space, with capabilities and attributes per range: system memory from the
// platform options (where the memory services hand out pages), the board's MMIO windows as the
// board adds them, non-existent elsewhere. I/O space and the dispatcher services are
// not modelled: there is no firmware volume to dispatch from.
#include <cstring>
#include <stdexcept>

#include "sim/platform/PlatformImpl.h"
#include "sim/core/Hex.h"

namespace sim {
namespace {

// Exclusive end of the 48-bit address space; the last valid byte is one below it.
constexpr uint64_t kGcdTop = 1ULL << 48;

// Subtracts instead of adding so that a huge length cannot wrap round. With base 0x1000 below the
// top, length 0x1000 passes and 0x2000 fails. A zero length passes too, so callers reject it
// themselves.
bool RangeOk(uint64_t base, uint64_t length) { return base < kGcdTop && length <= kGcdTop - base; }

// The table holds plain function pointers without an object, so these wrappers find the running
// platform through Live() and hand the work to its Impl methods, which do the checking.
EFI_STATUS EFIAPI SvcAddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Caps) {
  SIM_GATE(AddMemorySpace, true);
  return Live().AddMemorySpace(Type, Base, Length, Caps);
}
EFI_STATUS EFIAPI SvcAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                         EFI_PHYSICAL_ADDRESS*, EFI_HANDLE, EFI_HANDLE) {
  SIM_GATE(AllocateMemorySpace, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcFreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  SIM_GATE(FreeMemorySpace, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcRemoveMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  SIM_GATE(RemoveMemorySpace, true);
  return Live().RemoveMemorySpace(Base, Length);
}
EFI_STATUS EFIAPI SvcGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  SIM_GATE(GetMemorySpaceDescriptor, true);
  return Live().GetMemorySpaceDescriptor(Base, Descriptor);
}
EFI_STATUS EFIAPI SvcSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  SIM_GATE(SetMemorySpaceAttributes, true);
  return Live().SetMemorySpaceAttributes(Base, Length, Attributes);
}
EFI_STATUS EFIAPI SvcGetMemorySpaceMap(UINTN* Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** Map) {
  SIM_GATE(GetMemorySpaceMap, true);
  return Live().GetMemorySpaceMap(Count, Map);
}
EFI_STATUS EFIAPI SvcAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  SIM_GATE(AddIoSpace, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS*,
                                     EFI_HANDLE, EFI_HANDLE) {
  SIM_GATE(AllocateIoSpace, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  SIM_GATE(FreeIoSpace, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcRemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  SIM_GATE(RemoveIoSpace, true);
  return EFI_UNSUPPORTED;
}
// A null Descriptor is told apart from a valid query, which finds nothing because there is no I/O
// map.
EFI_STATUS EFIAPI SvcGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor) {
  SIM_GATE(GetIoSpaceDescriptor, true);
  return Descriptor == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcGetIoSpaceMap(UINTN* Count, EFI_GCD_IO_SPACE_DESCRIPTOR** Map) {
  SIM_GATE(GetIoSpaceMap, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcDispatch() {
  SIM_GATE(Dispatch, true);
  return EFI_NOT_FOUND;  // no driver left to dispatch
}
EFI_STATUS EFIAPI SvcSchedule(EFI_HANDLE, const EFI_GUID*) {
  SIM_GATE(Schedule, true);
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcTrust(EFI_HANDLE, const EFI_GUID*) {
  SIM_GATE(Trust, true);
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcProcessFirmwareVolume(const void*, UINTN, EFI_HANDLE*) {
  SIM_GATE(ProcessFirmwareVolume, true);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Caps) {
  SIM_GATE(SetMemorySpaceCapabilities, true);
  return Live().SetMemorySpaceCapabilities(Base, Length, Caps);
}

}  // namespace

void InstallDxeServices(EFI_DXE_SERVICES& d) {
  d.AddMemorySpace = SvcAddMemorySpace;
  d.AllocateMemorySpace = SvcAllocateMemorySpace;
  d.FreeMemorySpace = SvcFreeMemorySpace;
  d.RemoveMemorySpace = SvcRemoveMemorySpace;
  d.GetMemorySpaceDescriptor = SvcGetMemorySpaceDescriptor;
  d.SetMemorySpaceAttributes = SvcSetMemorySpaceAttributes;
  d.GetMemorySpaceMap = SvcGetMemorySpaceMap;
  d.AddIoSpace = SvcAddIoSpace;
  d.AllocateIoSpace = SvcAllocateIoSpace;
  d.FreeIoSpace = SvcFreeIoSpace;
  d.RemoveIoSpace = SvcRemoveIoSpace;
  d.GetIoSpaceDescriptor = SvcGetIoSpaceDescriptor;
  d.GetIoSpaceMap = SvcGetIoSpaceMap;
  d.Dispatch = SvcDispatch;
  d.Schedule = SvcSchedule;
  d.Trust = SvcTrust;
  d.ProcessFirmwareVolume = SvcProcessFirmwareVolume;
  d.SetMemorySpaceCapabilities = SvcSetMemorySpaceCapabilities;
}

// Starts with one non-existent descriptor over the whole space and carves system memory out of it.
// From then on the map stays sorted and without gaps or overlaps, which splitting, merging and
// lookup rely on.
void Platform::Impl::InitGcd() {
  gcd.clear();
  gcd.push_back({0, kGcdTop, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  for (const AddressRange& r : options.systemMemory) {
    // AddMemorySpace catches overlaps but does not check alignment; the attribute call does, so a
    // misaligned range fails there. The add must come first, since attributes cannot be set on
    // non-existent space.
    if (EFI_ERROR(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, r.base, r.length, SYSTEM_MEMORY_CAPABILITIES)) ||
        EFI_ERROR(SetMemorySpaceAttributes(r.base, r.length, EFI_MEMORY_WB)))
      throw std::invalid_argument("sim::Platform: system memory range " + Hex(r.base) + " + " + Hex(r.length) +
                                  " overlaps another or is not page-aligned");
  }
}

// Makes `at` the start of a descriptor.
void Platform::Impl::SplitGcd(uint64_t at) {
  // A range may end exactly at the top, where no descriptor starts, so there is nothing to split.
  if (at >= kGcdTop) return;
  for (size_t i = 0; i < gcd.size(); ++i) {
    // Works on a copy because the insert may move the vector's elements. Splitting base 0, length
    // 0x3000 at 0x1000 leaves 0 + 0x1000 and inserts 0x1000 + 0x2000 after it. A point that
    // already starts a descriptor matches none and changes nothing.
    auto d = gcd[i];
    if (at > d.BaseAddress && at < d.BaseAddress + d.Length) {
      gcd[i].Length = at - d.BaseAddress;
      // Needs the old base, so it must come before the base is replaced.
      d.Length = d.BaseAddress + d.Length - at;
      d.BaseAddress = at;
      gcd.insert(gcd.begin() + static_cast<long>(i) + 1, d);
      return;
    }
  }
}

// Joins neighbours that differ only in position, undoing splits that turned out not to matter. The
// index stays put after a join, so a run of three or more equal descriptors collapses into one.
void Platform::Impl::MergeGcd() {
  for (size_t i = 0; i + 1 < gcd.size();) {
    auto& a = gcd[i];
    const auto& b = gcd[i + 1];
    if (a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities && a.Attributes == b.Attributes &&
        a.ImageHandle == b.ImageHandle && a.DeviceHandle == b.DeviceHandle) {
      a.Length += b.Length;
      gcd.erase(gcd.begin() + static_cast<long>(i) + 1);
    } else {
      ++i;
    }
  }
}

// Calls f on each whole descriptor that overlaps the half-open range, even if only partly. Callers
// therefore use it first to check, then split at both ends, and only then use it to change, so
// that nothing outside the range is altered. f must not add or remove descriptors, as the loop is
// walking the vector.
template <typename F>
static void ForRange(std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& gcd, uint64_t base, uint64_t length, F f) {
  for (auto& d : gcd)
    if (d.BaseAddress < base + length && base < d.BaseAddress + d.Length) f(d);
}

// Turns a wholly non-existent range into the given type. All checks come before the first split,
// so a refused call leaves the map as it was.
EFI_STATUS Platform::Impl::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t caps) {
  if (type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0)
    return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  bool free = true;
  ForRange(gcd, base, length, [&](auto& d) { free &= d.GcdMemoryType == EfiGcdMemoryTypeNonExistent; });
  if (!free) return EFI_ACCESS_DENIED;
  SplitGcd(base);
  SplitGcd(base + length);
  ForRange(gcd, base, length, [&](auto& d) {
    d.GcdMemoryType = type;
    d.Capabilities = caps;
    // New space starts with no attributes, whatever its capabilities; they need a separate
    // SetMemorySpaceAttributes call.
    d.Attributes = 0;
  });
  MergeGcd();
  // Ranges added while the platform is being built stay out of the trace.
  if (!constructing) trace.Add("gcd", "add " + Hex(base) + " " + Hex(length));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::RemoveMemorySpace(uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  EFI_STATUS s = EFI_SUCCESS;
  // A gap anywhere in the range wins over an owned descriptor, whichever comes first: the gap's
  // status overwrites, while the other is set only if nothing has failed yet.
  ForRange(gcd, base, length, [&](auto& d) {
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) s = EFI_NOT_FOUND;
    else if (d.ImageHandle != nullptr && s == EFI_SUCCESS) s = EFI_ACCESS_DENIED;
  });
  if (EFI_ERROR(s)) return s;
  SplitGcd(base);
  SplitGcd(base + length);
  // Keeps only the position and resets the rest, so that the merge can join the range to the empty
  // space around it.
  ForRange(gcd, base, length, [&](auto& d) { d = {d.BaseAddress, d.Length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr}; });
  MergeGcd();
  return EFI_SUCCESS;
}

// Non-existent space has descriptors too and is returned with success; since the map has no gaps,
// EFI_NOT_FOUND means an address at or above the top.
EFI_STATUS Platform::Impl::GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& d : gcd) {
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *out = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::Impl::SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  // OR-ing the two tests both for page alignment at once: base 0x1000 with length 0x1800 gives
  // 0x1800, whose low 12 bits are 0x800, so it is refused.
  if (length == 0 || ((base | length) & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  EFI_STATUS s = EFI_SUCCESS;
  ForRange(gcd, base, length, [&](auto& d) {
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) s = EFI_NOT_FOUND;
    else if ((d.Capabilities & attributes) != attributes && s == EFI_SUCCESS) s = EFI_UNSUPPORTED;
  });
  if (EFI_ERROR(s)) return s;
  SplitGcd(base);
  SplitGcd(base + length);
  // Replaces the attributes rather than adding to them, so a caller must pass the bits it wants to
  // keep.
  ForRange(gcd, base, length, [&](auto& d) { d.Attributes = attributes; });
  MergeGcd();
  if (!constructing) trace.Add("gcd", "attributes " + Hex(base) + " " + Hex(length) + " " + Hex(attributes));
  return EFI_SUCCESS;
}

// The mirror of the attribute check: capabilities may shrink, but not below what is in use. A
// range with attribute EFI_MEMORY_WB (0x8) refuses capabilities of EFI_MEMORY_UC (0x1) alone, as
// 0x1 & 0x8 loses the bit.
EFI_STATUS Platform::Impl::SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t caps) {
  if (length == 0 || ((base | length) & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  EFI_STATUS s = EFI_SUCCESS;
  ForRange(gcd, base, length, [&](auto& d) {
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) s = EFI_NOT_FOUND;
    else if ((caps & d.Attributes) != d.Attributes && s == EFI_SUCCESS) s = EFI_UNSUPPORTED;
  });
  if (EFI_ERROR(s)) return s;
  SplitGcd(base);
  SplitGcd(base + length);
  ForRange(gcd, base, length, [&](auto& d) { d.Capabilities = caps; });
  MergeGcd();
  return EFI_SUCCESS;
}

// Hands out a snapshot in pool memory that the caller owns and must free; later map changes do not
// show in it. Both outputs are written only on success.
EFI_STATUS Platform::Impl::GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  void* out = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &out)))
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(out, gcd.data(), gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  *map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(out);
  *count = gcd.size();
  return EFI_SUCCESS;
}

// Goes straight to the Impl method, past the gate in the service wrapper, but under the same range
// and overlap checks; the caller has to look at the returned status.
EFI_STATUS Platform::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
  return impl_->AddMemorySpace(type, base, length, capabilities);
}

}  // namespace sim
