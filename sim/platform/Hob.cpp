// The HOB list the earlier boot phases hand over: the PHIT HOB first, then the HOBs the board
// added, then the end-of-list HOB, published in the configuration table under the HOB-list GUID.
// The list lies in boot-services data pages below 4 GiB.
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Hob.h"

namespace sim {
namespace {

// The 8-byte HOB header, two 32-bit fields and five 64-bit addresses: 8 + 8 + 40 = 56.
constexpr uint16_t kPhitLength = 56;
constexpr uint32_t kPhitVersion = 0x0009;
constexpr size_t kInitialCapacity = 4 * EFI_PAGE_SIZE;

// Copies exactly sizeof(T) bytes with no bounds check, so the buffer must already reach at +
// sizeof(T). T sets the field width; callers name it where the argument's own type might differ.
template <typename T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Zero-filling leaves the reserved header field and any padding at zero. The length is cut to 16
// bits here, so callers must keep it within that range.
std::vector<uint8_t> Header(uint16_t type, size_t length) {
  std::vector<uint8_t> hob(length, 0);
  Put<uint16_t>(hob, 0, type);
  Put<uint16_t>(hob, 2, static_cast<uint16_t>(length));
  return hob;
}

}  // namespace

// Writes the whole list afresh from `hobs`, so each Add method appends its HOB first and then
// calls this.
void Platform::Impl::RebuildHobList() {
  size_t total = kPhitLength + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto& h : hobs) total += h.size();
  // Rewritten in place while it fits (a cached pointer then sees the longer list); a list that
  // outgrows its pages moves to new ones and the old pages stay mapped.
  auto* base = static_cast<uint8_t*>(hobList);
  if (base == nullptr || total > hobCapacity) {
    // Doubling leaves room to grow in place: a total of 9000 asks for 18000 bytes, which becomes
    // five pages (20480), while a total of 64 gets the initial 16384.
    size_t capacity = total * 2 < kInitialCapacity ? kInitialCapacity : total * 2;
    base = static_cast<uint8_t*>(InternalPages(capacity, EfiBootServicesData));
    if (base == nullptr) throw std::bad_alloc();
    hobCapacity = EFI_SIZE_TO_PAGES(capacity) * EFI_PAGE_SIZE;
  }
  uint64_t start = reinterpret_cast<uint64_t>(base);
  // The end HOB fills the last 8 bytes of the total; with no added HOBs that is start + 56, right
  // after the PHIT.
  uint64_t endHob = start + total - sizeof(EFI_HOB_GENERIC_HEADER);

  std::vector<uint8_t> phit = Header(EFI_HOB_TYPE_HANDOFF, kPhitLength);
  Put<uint32_t>(phit, 8, kPhitVersion);
  Put<uint32_t>(phit, 12, options.bootMode);
  Put<uint64_t>(phit, 16, start + hobCapacity);  // EfiMemoryTop
  Put<uint64_t>(phit, 24, start);                // EfiMemoryBottom
  Put<uint64_t>(phit, 32, start + hobCapacity);  // EfiFreeMemoryTop
  Put<uint64_t>(phit, 40, start + total);        // EfiFreeMemoryBottom
  Put<uint64_t>(phit, 48, endHob);         // EfiEndOfHobList
  size_t off = 0;
  std::memcpy(base, phit.data(), phit.size());
  off += phit.size();
  for (const auto& h : hobs) {
    std::memcpy(base + off, h.data(), h.size());
    off += h.size();
  }
  std::vector<uint8_t> end = Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  std::memcpy(base + off, end.data(), end.size());

  // Must be compared before hobList is overwritten. A rewrite in place keeps the address, so the
  // table entry already points at the new contents.
  bool moved = hobList != base;
  hobList = base;
  if (options.hobList && moved) InstallConfigurationTable(&HOB_LIST_GUID, hobList, false);
}

void Platform::AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data) {
  // Rounds up to a multiple of 8: 5 data bytes after the 24-byte header give 29, stored as 32 with
  // three zero bytes behind the data.
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~size_t{7};
  if (length > 0xFFF8) throw std::length_error("GUID HOB data too long for a 16-bit HOB length");
  std::vector<uint8_t> hob = Header(EFI_HOB_TYPE_GUID_EXTENSION, length);
  std::memcpy(hob.data() + 8, &name, sizeof name);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(hob.data() + 24, data.data(), data.size());
  impl_->hobs.push_back(std::move(hob));
  impl_->RebuildHobList();
}

void Platform::AddFvHob(uint64_t base, uint64_t length) {
  std::vector<uint8_t> hob = Header(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME));
  Put(hob, 8, base);
  Put(hob, 16, length);
  impl_->hobs.push_back(std::move(hob));
  impl_->RebuildHobList();
}

void Platform::AddFv2Hob(uint64_t base, uint64_t length, const EFI_GUID& fvName, const EFI_GUID& fileName) {
  std::vector<uint8_t> hob = Header(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
  Put(hob, 8, base);
  Put(hob, 16, length);
  Put(hob, 24, fvName);
  Put(hob, 40, fileName);
  impl_->hobs.push_back(std::move(hob));
  impl_->RebuildHobList();
}

void Platform::AddFv3Hob(uint64_t base, uint64_t length, uint32_t authenticationStatus, bool extractedFv,
                         const EFI_GUID& fvName, const EFI_GUID& fileName) {
  std::vector<uint8_t> hob = Header(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3));
  Put(hob, 8, base);
  Put(hob, 16, length);
  Put(hob, 24, authenticationStatus);
  Put<uint8_t>(hob, 28, extractedFv ? 1 : 0);
  // The names follow a one-byte flag, so offsetof accounts for the alignment padding after it.
  Put(hob, offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName), fvName);
  Put(hob, offsetof(EFI_HOB_FIRMWARE_VOLUME3, FileName), fileName);
  impl_->hobs.push_back(std::move(hob));
  impl_->RebuildHobList();
}

// The bytes go in unchanged, header included. Readers step by the length field, so it must equal
// the span's size for them to reach the next HOB.
void Platform::AddRawHob(std::span<const uint8_t> bytes) {
  impl_->hobs.emplace_back(bytes.begin(), bytes.end());
  impl_->RebuildHobList();
}

// Adding a HOB can move the list, so fetch the pointer again afterwards.
const void* Platform::HobList() const { return impl_->hobList; }

}  // namespace sim
