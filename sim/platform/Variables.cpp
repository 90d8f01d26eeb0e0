// The variable store: GetVariable, GetNextVariableName, SetVariable, QueryVariableInfo, with three
// storage classes (volatile, non-volatile, hardware error records) and a JSON file that carries
// the non-volatile variables from one simulated boot to the next.
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/platform/PlatformImpl.h"

namespace sim {
namespace {

// The attributes a stored variable can carry.
constexpr uint32_t kStorable = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
// Who may see a variable: a write that names neither deletes it.
constexpr uint32_t kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Bits a caller may pass. The last three are never stored: append is stripped before storing, and
// a write with either authenticated bit is refused as unsupported. A bit outside this mask, such
// as 0x1000, gives EFI_INVALID_PARAMETER instead.
constexpr uint32_t kKnown = kStorable | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
// A hardware error record must carry all three of these bits. SetVariable, QueryVariableInfo and
// LoadVariables test it with the same mask comparison, so a change here moves all three together.
constexpr uint32_t kHwErrRequired =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Maps attributes to the storage that pays for the variable: 0 volatile, 1 non-volatile, 2
// hardware error record. The record bit has to be tested first, because a record is non-volatile
// as well and would otherwise be charged to class 1.
int ClassOf(uint32_t attributes) {
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return 2;
  if (attributes & EFI_VARIABLE_NON_VOLATILE) return 1;
  return 0;
}

// The runtime table holds plain function pointers with no object argument, so these four free
// functions get the object from Live() and pass their arguments on unchanged.
EFI_STATUS EFIAPI SvcGetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                 UINTN* DataSize, void* Data) {
  SIM_GATE(GetVariable, false);
  return Live().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SvcGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  SIM_GATE(GetNextVariableName, false);
  return Live().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SvcSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, const void* Data) {
  SIM_GATE(SetVariable, false);
  return Live().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SvcQueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                       UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  SIM_GATE(QueryVariableInfo, false);
  return Live().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                  MaximumVariableSize);
}

}  // namespace

// Fills in just the four variable entries; the rest of the table is left as the caller set it.
void InstallVariableServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetVariable = SvcGetVariable;
  rt.GetNextVariableName = SvcGetNextVariableName;
  rt.SetVariable = SvcSetVariable;
  rt.QueryVariableInfo = SvcQueryVariableInfo;
}

// The key is the exact name together with the GUID, so the same name may exist once per vendor.
// The pointer goes into the vector and is dead after an insert or erase. Hidden variables are
// found too: the callers apply the rule about runtime access after ExitBootServices.
Variable* Platform::Impl::FindVariable(std::u16string_view name, const EFI_GUID& guid) {
  for (auto& v : variables)
    if (v.name == name && CompareGuid(&v.guid, &guid)) return &v;
  return nullptr;
}

// Names are stored without their terminator, so it is added back here at two bytes per character.
// "Abc" with 100 bytes of data costs headerSize + 8 + 100.
uint64_t Platform::Impl::Footprint(const Variable& v) const {
  return options.variableLimits.headerSize + (v.name.size() + 1) * 2 + v.data.size();
}

// Summed afresh from the list on each call, so there is no running total to correct when a write
// is rolled back.
uint64_t Platform::Impl::Used(int cls) const {
  uint64_t n = 0;
  for (const auto& v : variables)
    if (ClassOf(v.attributes) == cls) n += Footprint(v);
  return n;
}

// The class numbers are those of ClassOf. This limits the sum of footprints in one storage,
// headers included.
static uint64_t Capacity(const VariableLimits& l, int cls) {
  return cls == 2 ? l.hwErrStorage : cls == 1 ? l.nvStorage : l.volatileStorage;
}
// Limits one variable's name and data, without the header. Volatile and non-volatile variables
// share one limit.
static uint64_t MaxSize(const VariableLimits& l, int cls) {
  return cls == 2 ? l.maxHwErrVariableSize : l.maxVariableSize;
}

EFI_STATUS Platform::Impl::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                       void* data) {
  // The data pointer is not tested here, so a caller can pass null with a size of 0 to ask how
  // large the value is.
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string n = ReadString16(name);
  if (n.empty()) return EFI_NOT_FOUND;
  Variable* v = FindVariable(n, *guid);
  // After exit a variable without runtime access gives the same status as a missing one, so the
  // caller cannot tell them apart.
  if (v == nullptr || (exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS))) return EFI_NOT_FOUND;
  if (*size < v->data.size()) {
    *size = v->data.size();
    if (attributes != nullptr) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached once the stated size is large enough, which means a null pointer can no longer be a
  // size query.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attributes != nullptr) *attributes = v->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  if (size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The size counts bytes; an odd last byte is dropped, so the scan for the terminator stays
  // inside the buffer.
  size_t chars = *size / 2;
  size_t len = 0;
  while (len < chars && name[len] != 0) ++len;
  if (len == chars) return EFI_INVALID_PARAMETER;  // no terminator inside the buffer
  std::u16string current(name, len);
  // Before exit everything is visible, afterwards just what has runtime access. The same test
  // serves for the variable the caller continues from and for the one it gets next.
  auto visible = [&](const Variable& v) { return !exited || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS); };
  size_t start = 0;
  // An empty name starts the walk at the first entry, and the GUID passed in is then not looked
  // at. Otherwise name and GUID must match a visible variable; one deleted since the last call
  // gives EFI_INVALID_PARAMETER. The order is that of the vector.
  if (!current.empty()) {
    size_t i = 0;
    while (i < variables.size() && !(variables[i].name == current && CompareGuid(&variables[i].guid, guid))) ++i;
    if (i == variables.size() || !visible(variables[i])) return EFI_INVALID_PARAMETER;
    start = i + 1;
  }
  while (start < variables.size() && !visible(variables[start])) ++start;
  if (start == variables.size()) return EFI_NOT_FOUND;
  const Variable& v = variables[start];
  UINTN need = (v.name.size() + 1) * 2;
  // Only the size is changed here. Name and GUID still hold the previous position, so the caller
  // can repeat the call from there with a larger buffer.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.data(), v.name.size() * 2);
  name[v.name.size()] = 0;
  *guid = v.guid;
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                       const void* data) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string n = ReadString16(name);
  // Unknown bits are refused before the deletion test, so a write that names no access but carries
  // one of them deletes nothing.
  if (n.empty() || (size != 0 && data == nullptr) || (attributes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  // Signed writes would need the variable's authority; the store does not verify them.
  if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  const bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  // Append describes this one write and not the variable, so it must go before the attributes are
  // compared with the existing ones or stored.
  const uint32_t stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // There are two ways to delete: name no access attribute, or pass no data without append. An
  // append of no data is not a deletion and returns success further down.
  const bool remove = (attributes & kAccess) == 0 || (size == 0 && !append);
  Variable* existing = FindVariable(n, *guid);
  // After ExitBootServices a boot-service-only variable is not there for the caller: it cannot be
  // deleted, and a write (which would need runtime access, so other attributes) is refused
  // rather than creating a second variable of the same name.
  if (existing != nullptr && exited && !(existing->attributes & EFI_VARIABLE_RUNTIME_ACCESS))
    return remove ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;

  if (remove) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    // A write without access attributes deletes whatever the others say; a write of no data
    // with access attributes must name the variable's own.
    if ((attributes & kAccess) != 0 && stored != existing->attributes) return EFI_INVALID_PARAMETER;
    // After exit volatile variables are read-only, for deletion as for writing.
    if (exited && !(existing->attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_WRITE_PROTECTED;
    const bool nv = existing->attributes & EFI_VARIABLE_NON_VOLATILE;
    // The pointer is turned into an index before the erase, since the erase invalidates both
    // pointer and iterator. The index is what lets a failed save put the variable back in its old
    // place and keep the enumeration order.
    const auto at = variables.begin() + (existing - variables.data());
    const size_t position = static_cast<size_t>(at - variables.begin());
    Variable removed = std::move(*existing);
    variables.erase(at);
    // The file is written from the list as it stands, so the erase has to come first and be undone
    // on failure. A volatile deletion does not touch the file.
    if (nv && !PersistIfConfigured()) {
      variables.insert(variables.begin() + static_cast<long>(position), std::move(removed));
      return EFI_DEVICE_ERROR;
    }
    trace.Add("variable", Utf8(n) + " deleted");
    return EFI_SUCCESS;
  }

  // Deletions have returned by now, so what follows concerns writes that name at least one access
  // attribute.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (attributes & kHwErrRequired) != kHwErrRequired)
    return EFI_INVALID_PARAMETER;
  // Runtime access is tested first: a boot-service-only write after exit is invalid, while a
  // volatile one that has runtime access is write-protected.
  if (exited) {
    if (!(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_WRITE_PROTECTED;
  }
  const int cls = ClassOf(stored);
  const auto& limits = options.variableLimits;
  const uint64_t nameBytes = (n.size() + 1) * 2;
  // Size is compared alone first, so that a huge size cannot wrap around in the sum. With a limit
  // of 120, "Big2" takes 10 name bytes and 111 bytes of data make 121, which is refused.
  if (size > MaxSize(limits, cls) || nameBytes + size > MaxSize(limits, cls)) return EFI_INVALID_PARAMETER;
  // A rewrite cannot change attributes; the variable has to be deleted first. This also means the
  // old and new value belong to the same class, which the space count below relies on.
  if (existing != nullptr && stored != existing->attributes) return EFI_INVALID_PARAMETER;
  if (append && size == 0) return EFI_SUCCESS;

  std::vector<uint8_t> value;
  if (append && existing != nullptr) value = existing->data;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Size is at least 1 here and data is not null: an empty write was either a deletion or the
  // empty append above.
  value.insert(value.end(), bytes, bytes + size);
  // The earlier check saw just the new bytes. An append is measured again with the old value in
  // front: 8 name bytes, 100 old and 13 new make 121, over a limit of 120.
  if (nameBytes + value.size() > MaxSize(limits, cls)) return EFI_INVALID_PARAMETER;
  // The old value's space is given back before the new one is charged, so a rewrite in a nearly
  // full store needs room for just the growth.
  uint64_t used = Used(cls) - (existing != nullptr ? Footprint(*existing) : 0);
  Variable candidate{n, *guid, stored, std::move(value)};
  if (used + Footprint(candidate) > Capacity(limits, cls)) return EFI_OUT_OF_RESOURCES;
  // The store changes only when the variable file (if any) could be written too.
  if (existing != nullptr)
    std::swap(existing->data, candidate.data);
  else
    variables.push_back(std::move(candidate));
  // After the swap the candidate holds the old data, so a second swap undoes a rewrite. A new
  // variable was put last, so pop_back undoes that. The trace entry is added after this point, so
  // a failed write leaves none.
  if ((stored & EFI_VARIABLE_NON_VOLATILE) && !PersistIfConfigured()) {
    if (existing != nullptr)
      std::swap(existing->data, candidate.data);
    else
      variables.pop_back();
    return EFI_DEVICE_ERROR;
  }
  trace.Add("variable", Utf8(n));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                             UINT64* maxSize) {
  if (maxStorage == nullptr || remaining == nullptr || maxSize == nullptr) return EFI_INVALID_PARAMETER;
  // The second test refuses a query that names none of the storable bits, such as append alone.
  if ((attributes & ~kKnown) != 0 || (attributes & kStorable) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (attributes & kHwErrRequired) != kHwErrRequired)
    return EFI_INVALID_PARAMETER;
  if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  if (exited && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  const int cls = ClassOf(attributes);
  const auto& limits = options.variableLimits;
  // Platform::SetVariable and LoadVariables do not check the limits, so the used space can exceed
  // the capacity. The result is then 0, where a plain unsigned subtraction would wrap to a huge
  // number.
  uint64_t capacity = Capacity(limits, cls), used = Used(cls);
  *maxStorage = capacity;
  *remaining = used >= capacity ? 0 : capacity - used;
  *maxSize = MaxSize(limits, cls);
  return EFI_SUCCESS;
}

// With no file configured this counts as success, so callers treat false as a failed write and
// roll back.
bool Platform::Impl::PersistIfConfigured() {
  return options.variableFile.empty() || owner.SaveVariables(options.variableFile);
}

// ---- Platform calls.

void Platform::SetVariable(std::u16string_view name, const EFI_GUID& guid, uint32_t attributes,
                           std::vector<uint8_t> data) {
  // This path skips the attribute rules, the limits, the exit state and the trace that the runtime
  // service applies. Empty data erases the variable, which keeps the rule that a stored variable
  // has data.
  auto& p = *impl_;
  Variable* v = p.FindVariable(name, guid);
  // Worked out before the list changes, because v may not be used after the erase. The old
  // attributes count too: a variable that turns volatile or is erased has to leave the file as
  // well.
  bool nv = (attributes & EFI_VARIABLE_NON_VOLATILE) || (v != nullptr && (v->attributes & EFI_VARIABLE_NON_VOLATILE));
  if (data.empty()) {
    if (v != nullptr) p.variables.erase(p.variables.begin() + (v - p.variables.data()));
  } else if (v != nullptr) {
    v->attributes = attributes;
    v->data = std::move(data);
  } else {
    p.variables.push_back({std::u16string(name), guid, attributes, std::move(data)});
  }
  // The result is not passed on: the change stays in memory even when the file could not be
  // written.
  if (nv) p.PersistIfConfigured();
}

// Callers get a copy of the list, so later writes do not show in it.
std::vector<Variable> Platform::Variables() const { return impl_->variables; }

std::optional<Variable> Platform::FindVariable(std::u16string_view name, const EFI_GUID& guid) const {
  if (Variable* v = impl_->FindVariable(name, guid)) return *v;
  return std::nullopt;
}

// Writes the format LoadVariables reads: an object whose "variables" array has one record per
// non-volatile variable, in list order, with the data as two hex digits per byte, high half first.
// Byte 0xDE becomes "DE".
bool Platform::SaveVariables(const std::string& path) const {
  nlohmann::json list = nlohmann::json::array();
  static const char kHex[] = "0123456789ABCDEF";
  for (const auto& v : impl_->variables) {
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    std::string hex;
    for (uint8_t b : v.data) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    list.push_back({{"name", Utf8(v.name)}, {"guid", GuidText(v.guid)}, {"attributes", v.attributes}, {"data", hex}});
  }
  // Opened after the list is complete; opening discards the file's previous contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << nlohmann::json{{"variables", list}}.dump(1) << '\n';
  return static_cast<bool>(out);
}

bool Platform::LoadVariables(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The last argument turns off exceptions: malformed text gives a discarded value, which the next
  // line refuses.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array())
    return false;
  // Records are collected here first. A bad one returns before the store is touched, so a file
  // loads whole or not at all.
  std::vector<Variable> loaded;
  for (const auto& e : doc["variables"]) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("guid") ||
        !e["guid"].is_string() || !e.contains("attributes") || !e["attributes"].is_number_unsigned() ||
        !e.contains("data") || !e["data"].is_string())
      return false;
    Variable v;
    v.name = Utf16(e["name"].get<std::string>());
    // A NUL inside the name would cut it short for every caller that reads it back.
    if (v.name.empty() || v.name.find(u'\0') != std::u16string::npos) return false;
    if (!ParseGuid(e["guid"].get<std::string>(), &v.guid)) return false;
    // Only attributes SetVariable could have stored for a non-volatile variable: no unknown or
    // authenticated-write bits, boot-service access (a write without any access deletes, and
    // runtime access needs it), and a hardware error record with runtime access too.
    uint64_t attributes = e["attributes"].get<uint64_t>();
    // Tested in 64 bits, before the cast: bit 32 plus the values 1 and 2 would otherwise shrink to
    // a valid 3.
    if ((attributes & ~static_cast<uint64_t>(kStorable)) != 0 || !(attributes & EFI_VARIABLE_NON_VOLATILE)) return false;
    if (!(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return false;
    if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (attributes & kHwErrRequired) != kHwErrRequired)
      return false;
    v.attributes = static_cast<uint32_t>(attributes);
    const std::string hex = e["data"].get<std::string>();
    // No data is refused because the store holds no empty variables; writing nothing is a
    // deletion.
    if (hex.size() % 2 != 0 || hex.empty()) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
      auto nib = [](char c) {
        // Gives -1 for anything but a hex digit. Lower case is accepted although SaveVariables
        // writes upper case.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      int hi = nib(hex[i]), lo = nib(hex[i + 1]);
      if (hi < 0 || lo < 0) return false;
      v.data.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    loaded.push_back(std::move(v));
  }
  auto& vars = impl_->variables;
  // The file replaces the non-volatile part of the store; volatile variables stay.
  std::erase_if(vars, [](const Variable& v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  for (auto& v : loaded) {
    // A match is either a volatile variable that stayed or an earlier record of the same file. The
    // later one overwrites it in place, so name and GUID remain unique.
    if (Variable* dup = impl_->FindVariable(v.name, v.guid))
      *dup = std::move(v);
    else
      vars.push_back(std::move(v));
  }
  return true;
}

}  // namespace sim
