/*
 * Keeps a list of SMBIOS structures behind EFI_SMBIOS_PROTOCOL and publishes it as a table with a
 * 3.0 and a 2.1 entry point. Protocol calls reach the service through From, which checks the
 * pointer against the live instances. The list is the source of truth: each successful add, string
 * update or removal changes it and then calls Publish, which rebuilds the table and both entry
 * points. The entry points stay at one address while the table may move. SmbiosDump reads a
 * published entry point back into a self-contained image.
 */
#include "sim/services/Smbios.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sim/platform/Platform.h"
#include "sim/platform/PlatformImpl.h"

namespace sim {

namespace {

constexpr uint32_t kSignature = 0x53424D53;  // "SMBS"
constexpr size_t kEntryPoint30Size = 0x18;
constexpr size_t kEntryPoint21Size = 0x1F;
// Smallest allocation for the published table, so that early additions do not each move it.
constexpr size_t kInitialTableCapacity = 16 * 1024;

// From casts a protocol pointer straight back to this record, which works just as long as the
// protocol stays at offset 0.
struct Instance {
  EFI_SMBIOS_PROTOCOL protocol;  // first: the protocol pointer is the record
  uint32_t signature;
  SmbiosService::Impl* owner;
};

std::string HandleText(uint16_t h) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%04X", h);
  return t;
}

// Returns the byte that brings the sum of the range to 0 modulo 256. The checksum field lies
// inside the range and must be 0 beforehand. For example, bytes adding up to 0x1F3 leave 0xF3, and
// the result is 0x0D, since 0xF3 + 0x0D = 0x100.
uint8_t Checksum(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

// Copies the value in the host's byte order, and works at offsets that are not aligned for T.
template <typename T>
void Put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

// The size of the structure at `record` (formatted area and string-set), or 0 when it is
// malformed: shorter than its header, a string-set that starts with an empty string, or no
// double NUL within the size limit.
size_t StructureSize(const uint8_t* record) {
  // This byte gives the length of the formatted area alone. The record carries no total size, so
  // the end of the strings has to be searched for.
  size_t length = record[1];
  if (length < sizeof(EFI_SMBIOS_TABLE_HEADER)) return 0;
  // A structure without strings ends in two NULs right after the formatted area, so a length of 4
  // gives a size of 6. One NUL followed by text would be an empty first string and is refused.
  if (record[length] == 0) return record[length + 1] == 0 ? length + 2 : 0;
  // With a length of 4 and the string "AB", the NULs are at 6 and 7 and the size is 8. The bound
  // keeps both the bytes read and the result within MAX_STRUCTURE_SIZE.
  for (size_t at = length; at + 1 < SmbiosService::MAX_STRUCTURE_SIZE; ++at)
    if (record[at] == 0 && record[at + 1] == 0) return at + 2;
  return 0;
}

// Holds the protocol pointer of each Impl from its constructor to its destructor. From uses it to
// recognise a pointer before reading through it.
std::set<const EFI_SMBIOS_PROTOCOL*>& LiveInstances() {
  static std::set<const EFI_SMBIOS_PROTOCOL*> live;
  return live;
}

// Declared ahead because Impl's constructor puts these four functions in the protocol table, while
// their bodies need the complete Impl.
EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE* SmbiosHandle,
                      EFI_SMBIOS_TABLE_HEADER* Record);
EFI_STATUS EFIAPI UpdateString(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, UINTN* StringNumber,
                               CHAR8* String);
EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TYPE* Type,
                          EFI_SMBIOS_TABLE_HEADER** Record, EFI_HANDLE* ProducerHandle);

}  // namespace

struct SmbiosService::Impl {
  // The protocol's address is registered and the instance points back to this object, so an Impl
  // must stay where it was built.
  Impl(Platform& p, SmbiosOptions o) : platform(p), options(o) {
    instance.protocol = {sim::Add, sim::UpdateString, sim::Remove, sim::GetNext, o.majorVersion, o.minorVersion};
    instance.signature = kSignature;
    instance.owner = this;
    LiveInstances().insert(&instance.protocol);
  }
  ~Impl() { LiveInstances().erase(&instance.protocol); }

  Platform& platform;
  SmbiosOptions options;
  Instance instance{};
  // Kept in order of addition, which is also the order of the table and of GetNext. Each structure
  // is allocated separately, so pointers to it survive growth of the vector.
  std::vector<std::unique_ptr<Structure>> structures;
  uint8_t* table = nullptr;  // published copy
  size_t tableCapacity = 0;
  uint8_t* entryPoints = nullptr;  // the 3.0 entry point at 0, the 2.1 one at 0x20
  // Whether the 2.1 entry point is currently in the configuration table. Publish compares against
  // it so that the table is touched just when the answer changes.
  bool published21 = false;
  struct FailRule {
    EFI_STATUS status;
    uint64_t skip;
    uint64_t times;
  };
  std::vector<FailRule> addFailures;

  Structure* Find(uint16_t handle) {
    for (auto& s : structures)
      if (s->handle == handle) return s.get();
    return nullptr;
  }

  std::vector<uint8_t> TableBytes() const {
    std::vector<uint8_t> t;
    for (const auto& s : structures) t.insert(t.end(), s->bytes.begin(), s->bytes.end());
    // The closing structure: type, length 4, handle with the low byte first, and two NULs for an
    // empty string-set. It is not in the list, so counts and sizes taken from the list must allow
    // for it.
    const uint8_t end[] = {SMBIOS_TYPE_END_OF_TABLE, 4, END_OF_TABLE_HANDLE & 0xFF, END_OF_TABLE_HANDLE >> 8, 0, 0};
    t.insert(t.end(), std::begin(end), std::end(end));
    return t;
  }

  // Rewrites the published table and both entry points.
  void Publish() {
    // Must run after every change to the list, and needs entryPoints to be allocated already.
    std::vector<uint8_t> bytes = TableBytes();
    if (bytes.size() > tableCapacity) {
      // A table that outgrows its pages moves to new ones; the old pages stay the platform's.
      size_t capacity = std::max(kInitialTableCapacity, bytes.size() * 2);
      // Doubling leaves room to grow before the next move. A table of 20000 bytes asks for 40000,
      // which rounds up to 10 pages, or 40960 bytes of capacity.
      table = static_cast<uint8_t*>(platform.impl().InternalPages(capacity, EfiRuntimeServicesData));
      if (table == nullptr) throw std::bad_alloc();
      tableCapacity = EFI_SIZE_TO_PAGES(capacity) * EFI_PAGE_SIZE;
    }
    std::memcpy(table, bytes.data(), bytes.size());
    const uint64_t address = reinterpret_cast<uint64_t>(table);
    // Starts at the 6 bytes of the closing structure, which is the largest one when the list is
    // empty.
    size_t largest = 6;
    for (const auto& s : structures) largest = std::max(largest, s->bytes.size());

    uint8_t* ep3 = entryPoints;
    // Clearing first sets the checksum byte and the unused fields to 0. The checksum is then
    // computed last, over the finished entry point.
    std::memset(ep3, 0, kEntryPoint30Size);
    std::memcpy(ep3, "_SM3_", 5);
    ep3[6] = kEntryPoint30Size;
    ep3[7] = options.majorVersion;
    ep3[8] = options.minorVersion;
    ep3[9] = 0;     // docrev
    ep3[0x0A] = 1;  // entry point revision 3.0
    Put<uint32_t>(ep3, 0x0C, static_cast<uint32_t>(bytes.size()));
    Put<uint64_t>(ep3, 0x10, address);
    ep3[5] = Checksum(ep3, kEntryPoint30Size);

    uint8_t* ep2 = entryPoints + 0x20;
    std::memset(ep2, 0, kEntryPoint21Size);
    std::memcpy(ep2, "_SM_", 4);
    ep2[5] = kEntryPoint21Size;
    ep2[6] = options.majorVersion;
    ep2[7] = options.minorVersion;
    Put<uint16_t>(ep2, 0x08, static_cast<uint16_t>(std::min<size_t>(largest, 0xFFFF)));
    std::memcpy(ep2 + 0x10, "_DMI_", 5);
    // This cast and the next one can cut off high bits, as can the count below. That happens just
    // when the table is too large or too high for the 2.1 form, and then fits21 is false and the
    // entry point is not offered.
    Put<uint16_t>(ep2, 0x16, static_cast<uint16_t>(bytes.size()));
    Put<uint32_t>(ep2, 0x18, static_cast<uint32_t>(address));
    Put<uint16_t>(ep2, 0x1C, static_cast<uint16_t>(structures.size() + 1));
    // Binary-coded decimal has one digit per nibble, so version 3.2 becomes 0x32. A part of 10 or
    // more does not fit, and the field is then 0.
    const bool bcd = options.majorVersion < 10 && options.minorVersion < 10;
    ep2[0x1E] = bcd ? static_cast<uint8_t>(options.majorVersion << 4 | options.minorVersion) : 0;
    // The inner checksum covers 0x10 to 0x1E and lies within the range of the outer one, so it has
    // to be set first.
    ep2[0x15] = Checksum(ep2 + 0x10, kEntryPoint21Size - 0x10);
    ep2[4] = Checksum(ep2, kEntryPoint21Size);

    // The 32-bit entry point describes a table of at most 64 KiB below 4 GiB.
    const bool fits21 = bytes.size() <= 0xFFFF && address + bytes.size() <= 0x100000000ULL;
    const bool want21 = options.entryPoint21 && fits21;
    // The 2.1 entry point can come and go: it is withdrawn when the table outgrows the limits and
    // offered again once removals make it fit.
    if (want21 != published21) {
      platform.AddConfigurationTable(SMBIOS_TABLE_GUID, want21 ? ep2 : nullptr);
      published21 = want21;
    }
  }

  EFI_STATUS AddRecord(EFI_HANDLE producer, EFI_SMBIOS_HANDLE* handle, const uint8_t* record) {
    // Injected failures come before any validation, so malformed records count too. A rule still
    // skipping counts this add and lets later rules look at it. With skip 2 and times 1, the first
    // two adds go on, the third is refused and the rule is then spent.
    for (FailRule& r : addFailures) {
      if (r.times == 0) continue;
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      --r.times;
      platform.trace().Add("smbios", "add refused (injected)");
      return r.status;
    }
    const size_t size = StructureSize(record);
    // A caller may not add the end-of-table structure, because TableBytes appends one and readers
    // would stop at the first.
    if (size == 0 || record[0] == SMBIOS_TYPE_END_OF_TABLE) return EFI_INVALID_PARAMETER;
    uint16_t assigned = *handle;
    // The reserved value asks for the lowest free handle: with 0, 1 and 3 in use the result is 2.
    // Handles of removed structures are thus given out again.
    if (assigned == SMBIOS_HANDLE_PI_RESERVED) {
      assigned = 0;
      while (assigned < END_OF_TABLE_HANDLE && Find(assigned) != nullptr) ++assigned;
      if (assigned == END_OF_TABLE_HANDLE) return EFI_OUT_OF_RESOURCES;
    } else if (assigned >= END_OF_TABLE_HANDLE) {
      return EFI_INVALID_PARAMETER;
    } else if (Find(assigned) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
    auto s = std::make_unique<Structure>();
    s->handle = assigned;
    s->type = record[0];
    s->producer = producer;
    s->bytes.assign(record, record + size);
    // The assigned handle is written into the service's own copy. The caller's record is not
    // changed and learns nothing of it; the handle goes back through the parameter.
    Put<uint16_t>(s->bytes.data(), 2, assigned);
    platform.trace().Add("smbios", "add type " + std::to_string(s->type) + " handle " + HandleText(assigned) + " (" +
                                       std::to_string(size) + " bytes)");
    structures.push_back(std::move(s));
    *handle = assigned;
    Publish();
    return EFI_SUCCESS;
  }
};

namespace {

SmbiosService::Impl* From(const EFI_SMBIOS_PROTOCOL* This) {
  // Only a live instance's own protocol is dereferenced: any other pointer is refused unread.
  if (This == nullptr || LiveInstances().count(This) == 0) return nullptr;
  const auto* instance = reinterpret_cast<const Instance*>(This);
  return instance->signature == kSignature ? instance->owner : nullptr;
}

EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE* SmbiosHandle,
                      EFI_SMBIOS_TABLE_HEADER* Record) {
  SmbiosService::Impl* impl = From(This);
  if (impl == nullptr || SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  return impl->AddRecord(ProducerHandle, SmbiosHandle, reinterpret_cast<const uint8_t*>(Record));
}

EFI_STATUS EFIAPI UpdateString(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, UINTN* StringNumber,
                               CHAR8* String) {
  SmbiosService::Impl* impl = From(This);
  if (impl == nullptr || SmbiosHandle == nullptr || StringNumber == nullptr || String == nullptr)
    return EFI_INVALID_PARAMETER;
  SmbiosService::Structure* s = impl->Find(*SmbiosHandle);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  // The search for the NUL is bounded, so an unterminated string is refused below instead of being
  // read without end. An empty string is refused too, since it would end the string-set early.
  const size_t length = strnlen(String, SmbiosService::MAX_STRUCTURE_SIZE);
  if (length == 0 || length >= SmbiosService::MAX_STRUCTURE_SIZE) return EFI_UNSUPPORTED;
  std::vector<std::string> strings = SmbiosStrings(s->bytes);
  // Strings are numbered from 1, and an existing one can be replaced but no new one added.
  if (*StringNumber == 0 || *StringNumber > strings.size()) return EFI_NOT_FOUND;
  strings[*StringNumber - 1] = std::string(String, length);
  // The formatted area is kept as it is and the string-set rebuilt behind it, so the string
  // numbers stored in the area stay right even if the new text has another length.
  std::vector<uint8_t> bytes(s->bytes.begin(), s->bytes.begin() + s->bytes[1]);
  for (const std::string& t : strings) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    bytes.push_back(0);
  }
  // One more NUL closes the set. At least one string exists at this point, so the form with two
  // NULs and no strings does not arise.
  bytes.push_back(0);
  if (bytes.size() > SmbiosService::MAX_STRUCTURE_SIZE) return EFI_UNSUPPORTED;
  // Done after the size check, so a refused update leaves the structure as it was. The old buffer
  // is released here, which ends the use of any Record pointer GetNext gave out for this
  // structure.
  s->bytes = std::move(bytes);
  impl->platform.trace().Add("smbios",
                             "update handle " + HandleText(s->handle) + " string " + std::to_string(*StringNumber));
  impl->Publish();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle) {
  SmbiosService::Impl* impl = From(This);
  if (impl == nullptr) return EFI_INVALID_PARAMETER;
  auto& list = impl->structures;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->handle == SmbiosHandle; });
  if (it == list.end()) return EFI_INVALID_PARAMETER;
  // Destroys the structure and its bytes, so Record pointers to it end here as well. The handle is
  // free for the next add.
  list.erase(it);
  impl->platform.trace().Add("smbios", "remove handle " + HandleText(SmbiosHandle));
  impl->Publish();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TYPE* Type,
                          EFI_SMBIOS_TABLE_HEADER** Record, EFI_HANDLE* ProducerHandle) {
  SmbiosService::Impl* impl = From(This);
  if (impl == nullptr || SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  auto& list = impl->structures;
  size_t start = 0;
  // The reserved value starts the walk at the beginning. Any other handle continues behind that
  // structure by position, not by number: with 3, 0, 5 in the list, 3 leads to 0. If the named
  // structure has been removed meanwhile, the walk cannot go on.
  if (*SmbiosHandle != SMBIOS_HANDLE_PI_RESERVED) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->handle == *SmbiosHandle; });
    if (it == list.end()) return EFI_NOT_FOUND;
    start = static_cast<size_t>(it - list.begin()) + 1;
  }
  for (size_t i = start; i < list.size(); ++i) {
    // A null Type accepts every structure, and a given one skips all others. The Record handed out
    // below points into the service's own copy, not into the published table.
    if (Type != nullptr && list[i]->type != *Type) continue;
    *SmbiosHandle = list[i]->handle;
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(list[i]->bytes.data());
    if (ProducerHandle != nullptr) *ProducerHandle = list[i]->producer;
    return EFI_SUCCESS;
  }
  *SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
  // The handle was just reset to the reserved value, so another call with the same variable starts
  // over.
  return EFI_NOT_FOUND;
}

}  // namespace

SmbiosService::SmbiosService(Platform& platform, SmbiosOptions options)
    : impl_(std::make_unique<Impl>(platform, options)) {
  Impl& i = *impl_;
  // Publish writes into this page, so it must exist first. It holds both entry points and does not
  // move afterwards.
  i.entryPoints = static_cast<uint8_t*>(i.platform.impl().InternalPages(EFI_PAGE_SIZE, EfiRuntimeServicesData));
  if (i.entryPoints == nullptr) throw std::bad_alloc();
  i.Publish();
  // Registered once, after the first Publish has filled it. Later calls rewrite the same address,
  // so the registration stays valid even when the table moves.
  if (i.options.entryPoint30) i.platform.AddConfigurationTable(SMBIOS3_TABLE_GUID, i.entryPoints);
}
// Defined here because destroying the unique_ptr needs the complete Impl.
SmbiosService::~SmbiosService() = default;

EFI_SMBIOS_PROTOCOL* SmbiosService::Protocol() { return &impl_->instance.protocol; }

EFI_HANDLE SmbiosService::Install() {
  return impl_->platform.InstallProtocol(EFI_SMBIOS_PROTOCOL_GUID, &impl_->instance.protocol);
}

// The pointers are borrowed from the list, and each one is good until its structure is removed or
// the service is destroyed.
std::vector<const SmbiosService::Structure*> SmbiosService::Structures() const {
  std::vector<const Structure*> out;
  for (const auto& s : impl_->structures) out.push_back(s.get());
  return out;
}

const SmbiosService::Structure* SmbiosService::Find(uint16_t handle) const { return impl_->Find(handle); }

std::vector<uint8_t> SmbiosService::Table() const { return impl_->TableBytes(); }

// Publish fills in the 3.0 entry point even when the option is off, so the option and not the
// memory decides the answer.
const uint8_t* SmbiosService::EntryPoint30() const {
  return impl_->options.entryPoint30 ? impl_->entryPoints : nullptr;
}
const uint8_t* SmbiosService::EntryPoint21() const { return impl_->published21 ? impl_->entryPoints + 0x20 : nullptr; }

std::vector<uint8_t> SmbiosService::Dump(bool entryPoint21) const {
  const uint8_t* ep3 = EntryPoint30();
  const uint8_t* ep2 = EntryPoint21();
  // Takes the 2.1 entry point if it was asked for and is published, otherwise the 3.0 one,
  // otherwise whatever 2.1 offers. If neither exists, the null pointer gives an empty dump.
  return SmbiosDump(entryPoint21 && ep2 != nullptr ? ep2 : ep3 != nullptr ? ep3 : ep2);
}

std::vector<uint8_t> SmbiosDump(const uint8_t* entryPoint) {
  if (entryPoint == nullptr) return {};
  // The first 0x20 bytes have room for either entry point (0x18 or 0x1F bytes), and the table
  // follows at offset 0x20.
  std::vector<uint8_t> dump(0x20, 0);
  const uint8_t* table = nullptr;
  size_t length = 0;
  if (std::memcmp(entryPoint, "_SM3_", 5) == 0) {
    uint64_t address;
    uint32_t size;
    std::memcpy(&address, entryPoint + 0x10, 8);
    std::memcpy(&size, entryPoint + 0x0C, 4);
    table = reinterpret_cast<const uint8_t*>(address);
    length = size;
    std::memcpy(dump.data(), entryPoint, kEntryPoint30Size);
    // The memory address is replaced by the table's offset in the dump. That breaks the copied
    // checksum, so its byte is cleared and computed again.
    Put<uint64_t>(dump.data(), 0x10, 0x20);
    dump[5] = 0;
    dump[5] = Checksum(dump.data(), kEntryPoint30Size);
  } else if (std::memcmp(entryPoint, "_SM_", 4) == 0) {
    uint32_t address;
    uint16_t size;
    std::memcpy(&address, entryPoint + 0x18, 4);
    std::memcpy(&size, entryPoint + 0x16, 2);
    table = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    length = size;
    std::memcpy(dump.data(), entryPoint, kEntryPoint21Size);
    // The address field lies in the range of both checksums, so both are redone, the inner one
    // first because the outer one covers it.
    Put<uint32_t>(dump.data(), 0x18, 0x20);
    dump[0x15] = 0;
    dump[0x15] = Checksum(dump.data() + 0x10, kEntryPoint21Size - 0x10);
    dump[4] = 0;
    dump[4] = Checksum(dump.data(), kEntryPoint21Size);
  } else {
    return {};
  }
  dump.insert(dump.end(), table, table + length);
  return dump;
}

// Rules add up and are tried in the order given. AddRecord uses up skip and times as adds arrive.
void SmbiosService::FailAdds(EFI_STATUS status, uint64_t skip, uint64_t times) {
  impl_->addFailures.push_back({status, skip, times});
}

std::vector<std::string> SmbiosStrings(const std::vector<uint8_t>& structure) {
  std::vector<std::string> out;
  if (structure.size() < 2) return out;
  // The strings start right after the formatted area, and an empty string ends the set. A length
  // of 4 followed by "AB", NUL, "CD", NUL, NUL gives "AB" and "CD". If the closing NUL is missing,
  // the last string ends with the data.
  size_t at = structure[1];
  while (at < structure.size() && structure[at] != 0) {
    size_t end = at;
    while (end < structure.size() && structure[end] != 0) ++end;
    out.emplace_back(reinterpret_cast<const char*>(structure.data() + at), end - at);
    at = end + 1;
  }
  return out;
}

}  // namespace sim
