// Platform construction and teardown, the service gate, fault injection, the configuration
// table, the miscellaneous boot services and the public builder and inspection calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

// At most one platform is live at a time. The UEFI service functions receive no context argument,
// so they reach their state through this pointer by way of Live().
Platform* gLive = nullptr;

// The enum value of a Svc is used as the index here, so the strings must stand in the order of its
// enumerators. Generating them from SIM_SERVICES saves keeping a second list by hand.
constexpr const char* kServiceNames[] = {
#define SIM_NAME(n) #n,
    SIM_SERVICES(SIM_NAME)
#undef SIM_NAME
};

}  // namespace

const char* ServiceName(Svc s) { return kServiceNames[static_cast<int>(s)]; }

// Exact, case-sensitive match. The result is the Svc value as an int, or -1 for an unknown name,
// which the fault injector turns into an exception.
int ServiceByName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(Svc::Count); ++i)
    if (name == kServiceNames[i]) return i;
  return -1;
}

// Aborts instead of returning null, so the service functions use the result without a check. The
// reference is good only while that platform lives.
Platform::Impl& Live() {
  if (gLive == nullptr) {
    std::fprintf(stderr, "sim::Platform: a firmware service was called with no platform live\n");
    std::abort();
  }
  return gLive->impl();
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Written digit by digit: every protocol install and configuration-table change traces a GUID,
// and snprintf was a tenth of a fuzz input's time.
std::string GuidText(const EFI_GUID& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  size_t at = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[at++] = kDigits[(value >> (4 * i)) & 0xF];
  };
  put(g.Data1, 8), ++at;
  put(g.Data2, 4), ++at;
  put(g.Data3, 4), ++at;
  put(g.Data4[0], 2), put(g.Data4[1], 2), ++at;
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  return text;
}

// Accepts only the bare 36-character form that GuidText writes, without braces, in either letter
// case. On failure *guid is left untouched, because the value is built in a local first.
bool ParseGuid(std::string_view text, EFI_GUID* guid) {
  if (text.size() != 36) return false;
  uint8_t nibbles[32];
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    // With dashes at these four places the other 32 characters must be hex digits, so nibbles is
    // filled exactly and field() never reads an unset entry.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (c != '-') return false;
      continue;
    }
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    nibbles[n++] = static_cast<uint8_t>(v);
  }
  // Joins count digits, most significant first: the digits 1, 2, A, B give 0x12AB.
  auto field = [&](size_t from, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  EFI_GUID g;
  g.Data1 = static_cast<UINT32>(field(0, 8));
  g.Data2 = static_cast<UINT16>(field(8, 4));
  g.Data3 = static_cast<UINT16>(field(12, 4));
  // The last 16 digits are taken in pairs in text order, so i = 0 reads nibbles 16 and 17 and i =
  // 7 reads 30 and 31. The fourth dash splits the text only, not the array.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(field(16 + 2 * i, 2));
  *guid = g;
  return true;
}

// Converts UTF-16 to UTF-8 and never fails: a surrogate without its partner comes out as U+FFFD.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate counts only when a low one follows. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The length test comes before text[i + 1] is read.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half has been used up here; without this step the loop would meet it again and add
      // a replacement character.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Converts UTF-8 to UTF-16. The lead byte tells how many continuation bytes follow; a byte that
// cannot lead, or a sequence that is cut short, yields U+FFFD and decoding goes on.
std::u16string Utf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c;
    size_t extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      // Either the text ends inside the sequence or the next byte is not of the form 10xxxxxx.
      if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    if (!ok) {
      out += u'\uFFFD';
      // Only the lead byte is skipped, so the bytes after it are decoded afresh: E2 41 gives
      // U+FFFD and then the letter A, which would otherwise be lost.
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      // Splits the value into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper ten
      // bits give D83D and lower ten bits DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Stops at the terminator or after max units, whichever comes first, and never reads s[max]. A
// null pointer reads as an empty string.
std::u16string ReadString16(const CHAR16* s, size_t max) {
  std::u16string out;
  if (s == nullptr) return out;
  for (size_t i = 0; i < max && s[i] != 0; ++i) out += s[i];
  return out;
}

// Returns the length in bytes, end node included, or 0 when the path is null, malformed or has no
// end node within max bytes. A 12-byte node followed by the 4-byte end node gives 16.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t max) {
  if (path == nullptr) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  size_t off = 0;
  // A whole 4-byte node header must fit before its type and length are read.
  while (off + 4 <= max) {
    size_t len = p[off + 2] | (p[off + 3] << 8);
    // The length includes the header, so less than 4 is malformed; a length of 0 would also keep
    // the loop on the same node for ever.
    if (len < 4 || off + len > max) return 0;
    // Only the end-entire node stops the walk. A node that merely ends one instance is stepped
    // over, so a path of several instances is measured whole.
    bool end = p[off] == END_DEVICE_PATH_TYPE && p[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    off += len;
    if (end) return off;
  }
  return 0;
}

namespace {
// Eight tables, so that eight bytes go in a step: the system table's CRC is recomputed at every
// configuration-table change, many times a fuzz input.
struct Crc32Tables {
  uint32_t entry[8][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[0][i] = c;
    }
    for (int t = 1; t < 8; ++t)
      for (uint32_t i = 0; i < 256; ++i) entry[t][i] = (entry[t - 1][i] >> 8) ^ entry[0][entry[t - 1][i] & 0xFF];
  }
};
const Crc32Tables kCrc32;
}  // namespace

uint32_t Crc32(const void* data, size_t size) {
  const auto& t = kCrc32.entry;
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; size >= 8; size -= 8, p += 8) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 4);
    low ^= crc;
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; size > 0; --size) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Takes the 16 bytes as they lie in memory, so keys compare by memory layout, which need not be
// the order of the text from GuidText.
std::array<uint8_t, 16> GuidKey(const EFI_GUID& g) {
  std::array<uint8_t, 16> k;
  std::memcpy(k.data(), &g, 16);
  return k;
}

// ---------------------------------------------------------------------------------------------
// Fault injection.

void FaultInjector::FailAllocation(uint64_t n, EFI_STATUS status) { allocRules_.push_back({0, n, status}); }
// Has no count: every allocation of this type fails until Clear, unless an earlier rule matches
// first.
void FaultInjector::FailAllocationsOfType(EFI_MEMORY_TYPE type, EFI_STATUS status) {
  allocRules_.push_back({1, type, status});
}
// Matches the exact byte count handed to OnAllocation, not a minimum, and also holds until Clear.
void FaultInjector::FailAllocationsOfSize(uint64_t bytes, EFI_STATUS status) {
  allocRules_.push_back({2, bytes, status});
}
// Lets skip calls pass and then fails the next times calls: skip 1 and times 2 let call 1 through,
// fail calls 2 and 3 and let call 4 through. An unknown name throws, so a misspelt rule cannot go
// unnoticed.
void FaultInjector::FailService(std::string_view name, EFI_STATUS status, uint64_t skip, uint64_t times) {
  int s = ServiceByName(name);
  if (s < 0) throw std::invalid_argument("no firmware service named " + std::string(name));
  callRules_.push_back({s, status, skip, times});
}
// Drops the rules only. The allocation count, the calls per service and the number of injected
// faults run on.
void FaultInjector::Clear() {
  allocRules_.clear();
  callRules_.clear();
}
uint64_t FaultInjector::Calls(std::string_view service) const {
  int s = ServiceByName(service);
  if (s < 0) throw std::invalid_argument("no firmware service named " + std::string(service));
  // The counters are not allotted until the first OnCall, so before that each known service reads
  // as 0.
  return static_cast<size_t>(s) < calls_.size() ? calls_[s] : 0;
}

// Rules are tried in the order they were added and the first match decides the status. *status is
// written only when true is returned.
bool FaultInjector::OnAllocation(EFI_MEMORY_TYPE type, uint64_t bytes, EFI_STATUS* status) {
  // Counted before the comparison and whether or not a rule matches. A kind 0 rule names a
  // position in this running count, not a number of allocations after the rule was added.
  ++count_;
  for (const auto& r : allocRules_) {
    bool hit = (r.kind == 0 && r.value == count_) || (r.kind == 1 && r.value == type) || (r.kind == 2 && r.value == bytes);
    if (hit) {
      *status = r.status;
      ++injected_;
      return true;
    }
  }
  return false;
}

bool FaultInjector::OnCall(int service, EFI_STATUS* status) {
  if (calls_.empty()) calls_.assign(static_cast<size_t>(Svc::Count), 0);
  ++calls_[service];
  for (auto& r : callRules_) {
    if (r.service != service) continue;
    // A rule still skipping uses up one skip and leaves the call to later rules. Once a rule
    // fires, later rules for that service do not see the call, so their skips stay as they are.
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // A spent rule stays in the list but no longer blocks the rules behind it.
    if (r.times == 0) continue;
    if (r.times != kForever) --r.times;
    *status = r.status;
    ++injected_;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Impl.

void Platform::Impl::Mistake(std::string text) {
  // The trace entry has to come first, since the next line moves the text away. Recording a
  // mistake does not stop the call that caused it.
  trace.Add("mistake", text);
  mistakes.push_back(std::move(text));
}

// The highest TPL a service may be called at, where the UEFI rules are strict: memory allocation
// and protocol handler services up to TPL_NOTIFY. A call above it still acts, but is reported.
static EFI_TPL MaxTpl(Svc s) {
  switch (s) {
    case Svc::AllocatePages: case Svc::FreePages: case Svc::GetMemoryMap: case Svc::AllocatePool:
    case Svc::FreePool: case Svc::InstallProtocolInterface: case Svc::ReinstallProtocolInterface:
    case Svc::UninstallProtocolInterface: case Svc::HandleProtocol: case Svc::RegisterProtocolNotify:
    case Svc::LocateHandle: case Svc::LocateDevicePath: case Svc::OpenProtocol: case Svc::CloseProtocol:
    case Svc::OpenProtocolInformation: case Svc::ProtocolsPerHandle: case Svc::LocateHandleBuffer:
    case Svc::LocateProtocol: case Svc::InstallMultipleProtocolInterfaces:
    case Svc::UninstallMultipleProtocolInterfaces:
      return TPL_NOTIFY;
    case Svc::ExitBootServices:
      return TPL_APPLICATION;
    default:
      // This is the highest level there is, so these services are never reported by the check in
      // Gate.
      return TPL_HIGH_LEVEL;
  }
}

// The memory allocation services that change the memory map (allocating or freeing) and the
// services that must allocate: none may run inside an exit-boot-services notification, whose
// caller has already fetched the map it passes.
static bool ChangesMemoryMap(Svc s) {
  switch (s) {
    case Svc::AllocatePages: case Svc::FreePages: case Svc::AllocatePool: case Svc::FreePool:
    case Svc::CreateEvent: case Svc::CreateEventEx:
    case Svc::InstallProtocolInterface: case Svc::ReinstallProtocolInterface: case Svc::RegisterProtocolNotify:
    case Svc::OpenProtocol: case Svc::OpenProtocolInformation: case Svc::ProtocolsPerHandle:
    case Svc::LocateHandleBuffer: case Svc::InstallMultipleProtocolInterfaces: case Svc::InstallConfigurationTable:
    case Svc::LoadImage: case Svc::ConnectController: case Svc::GetMemorySpaceMap: case Svc::GetIoSpaceMap:
    case Svc::AddMemorySpace: case Svc::AllocateMemorySpace:
      return true;
    default:
      return false;
  }
}

// Variable and time services are meant for TPL_CALLBACK and below; a call above it is reported as
// a warning, not a mistake: some listeners (the board's exit-boot-services status-code listener)
// make such calls by design.
static bool CallbackLevelService(Svc s) {
  switch (s) {
    case Svc::GetVariable: case Svc::GetNextVariableName: case Svc::SetVariable: case Svc::QueryVariableInfo:
    case Svc::GetTime: case Svc::SetTime: case Svc::GetWakeupTime: case Svc::SetWakeupTime:
      return true;
    default:
      return false;
  }
}

void Platform::Impl::Warning(std::string text) {
  trace.Add("warning", text);
  warnings.push_back(std::move(text));
}

// Returns true when the service must not act and should hand back *status; on false *status
// carries no result. The TPL and notification checks only record, while a boot service after exit
// and an injected fault stop the call.
bool Platform::Impl::Gate(Svc service, bool bootService, EFI_STATUS* status) {
  if (tpl > MaxTpl(service))
    Mistake(std::string(ServiceName(service)) + " called at TPL " + std::to_string(tpl));
  if (CallbackLevelService(service) && tpl > TPL_CALLBACK)
    Warning(std::string(ServiceName(service)) + " called at TPL " + std::to_string(tpl));
  if (inExitBootServicesNotify && ChangesMemoryMap(service))
    Mistake(std::string(ServiceName(service)) + " inside an exit-boot-services notification");
  // Tested before the fault rules, so a call refused here is not counted and does not use up a
  // skip or a time of a rule.
  if (bootService && exited) {
    Mistake(std::string("boot service ") + ServiceName(service) + " called after ExitBootServices");
    *status = EFI_UNSUPPORTED;
    return true;
  }
  return faults.OnCall(static_cast<int>(service), status);
}

void Platform::Impl::UpdateSystemTableCrc() {
  if (constructing) return;  // computed once when construction ends
  // The checksum covers the header that holds it, so the field must be zero while the sum is
  // taken. Whatever changes st must end with a call to this method.
  st.Hdr.CRC32 = 0;
  st.Hdr.CRC32 = Crc32(&st, sizeof st);
}

// Must follow every change to config: growing the vector can move its storage and leave the
// pointer in the system table stale.
void Platform::Impl::PublishConfig() {
  st.NumberOfTableEntries = config.size();
  st.ConfigurationTable = config.empty() ? nullptr : config.data();
  UpdateSystemTableCrc();
}

EFI_STATUS Platform::Impl::InstallConfigurationTable(const EFI_GUID* guidIn, void* table, bool traced) {
  if (guidIn == nullptr) return EFI_INVALID_PARAMETER;
  // A copy: the caller may pass the GUID of the entry itself, which a removal shifts away.
  const EFI_GUID guid = *guidIn;
  for (size_t i = 0; i < config.size(); ++i) {
    if (!CompareGuid(&config[i].VendorGuid, &guid)) continue;
    if (table == nullptr) {
      config.erase(config.begin() + static_cast<long>(i));
      if (traced && trace.Recording()) trace.Add("config", "remove " + GuidText(guid));
    } else {
      config[i].VendorTable = table;
      if (traced && trace.Recording()) trace.Add("config", "replace " + GuidText(guid));
    }
    PublishConfig();
    SignalGroup(guid, false);
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  config.push_back({guid, table});
  if (traced && trace.Recording()) trace.Add("config", "add " + GuidText(guid));
  PublishConfig();
  SignalGroup(guid, false);
  return EFI_SUCCESS;
}

namespace {

// Calls Gate directly because refused and fault-injected calls must reach configCalls too, with
// the status the caller got.
EFI_STATUS EFIAPI SvcInstallConfigurationTable(const EFI_GUID* Guid, void* Table) {
  auto& p = Live();
  // Read on entry, so the record shows the caller's level whatever happens during the call.
  const EFI_TPL tpl = p.tpl;
  const EFI_GUID asked = Guid != nullptr ? *Guid : EFI_GUID{};  // before a removal moves *Guid
  EFI_STATUS status;
  if (!p.Gate(Svc::InstallConfigurationTable, true, &status)) status = p.InstallConfigurationTable(Guid, Table, true);
  // Appended after the work is done, so an install made by a listener during this call would be
  // listed ahead of it.
  p.configCalls.push_back({asked, Table, tpl, status});
  return status;
}

EFI_STATUS EFIAPI SvcStall(UINTN Microseconds) {
  SIM_GATE(Stall, true);
  auto& p = Live();
  // Microseconds become nanoseconds, so 50 gives 50000. A product too large for 64 bits is held at
  // the maximum instead of wrapping to a short wait.
  uint64_t ns = Microseconds > UINT64_MAX / 1000 ? UINT64_MAX : Microseconds * 1000;
  p.clock.Advance(ns);
  // The simulated clock has moved, so timers that came due during the stall are handled before the
  // caller goes on.
  p.FireTimers();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcCalculateCrc32(const void* Data, UINTN DataSize, UINT32* Crc32Out) {
  SIM_GATE(CalculateCrc32, true);
  // An empty buffer is refused here, although Crc32 itself would give 0 for it.
  if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

void EFIAPI SvcCopyMem(void* Destination, const void* Source, UINTN Length) {
  auto& p = Live();
  EFI_STATUS s;
  // CopyMem returns nothing, so an injected fault or a call after exit shows only in the copy not
  // being made; the status is dropped.
  if (p.Gate(Svc::CopyMem, true, &s)) return;
  // Tested before the pointers, so a zero length with null pointers is no mistake.
  if (Length == 0) return;
  if (Destination == nullptr || Source == nullptr) {
    p.Mistake("CopyMem with a null pointer");
    return;
  }
  // UEFI lets the two buffers overlap, which memcpy would not.
  std::memmove(Destination, Source, Length);
}

// The service takes size before value, the reverse of memset. As with CopyMem, a refused call
// leaves the buffer as it was.
void EFIAPI SvcSetMem(void* Buffer, UINTN Size, UINT8 Value) {
  auto& p = Live();
  EFI_STATUS s;
  if (p.Gate(Svc::SetMem, true, &s)) return;
  if (Size == 0) return;
  if (Buffer == nullptr) {
    p.Mistake("SetMem with a null pointer");
    return;
  }
  std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI SvcGetNextMonotonicCount(UINT64* Count) {
  SIM_GATE(GetNextMonotonicCount, true);
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  auto& p = Live();
  // The low half counts the calls; when it wraps to zero the high half carries.
  const uint32_t low = static_cast<uint32_t>(++p.monotonic);
  if (low == 0) ++p.highMonotonic;
  *Count = (static_cast<uint64_t>(p.highMonotonic) << 32) | low;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData) {
  SIM_GATE(SetWatchdogTimer, true);
  // Codes up to 0xFFFF are the firmware's own; the code only matters when arming (0 disables).
  if (Timeout != 0 && WatchdogCode <= 0xFFFF) return EFI_INVALID_PARAMETER;
  // Only the trace entry is made; no countdown is started.
  Live().trace.Add("watchdog", std::to_string(Timeout));
  return EFI_SUCCESS;
}

// Checks the arguments and leaves the loading to the hook given to SetImageServices. With no hook
// set the answer is EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SvcLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL* Path, void* Source,
                               UINTN SourceSize, EFI_HANDLE* Image) {
  SIM_GATE(LoadImage, true);
  auto& p = Live();
  if (Image == nullptr || p.FindHandle(Parent) == nullptr) return EFI_INVALID_PARAMETER;
  if (!p.imageServices.load) return EFI_UNSUPPORTED;
  return p.imageServices.load(BootPolicy, Parent, Path, Source, SourceSize, Image);
}

EFI_STATUS EFIAPI SvcStartImage(EFI_HANDLE Image, UINTN* ExitDataSize, CHAR16** ExitData) {
  SIM_GATE(StartImage, true);
  auto& p = Live();
  if (p.FindHandle(Image) == nullptr) return EFI_INVALID_PARAMETER;
  if (!p.imageServices.start) return EFI_UNSUPPORTED;
  return p.imageServices.start(Image, ExitDataSize, ExitData);
}

// How control leaves the image is up to the hook. If the hook returns, this service returns its
// status to the caller.
EFI_STATUS EFIAPI SvcExit(EFI_HANDLE Image, EFI_STATUS Status, UINTN ExitDataSize, CHAR16* ExitData) {
  SIM_GATE(Exit, true);
  auto& p = Live();
  if (p.FindHandle(Image) == nullptr) return EFI_INVALID_PARAMETER;
  if (!p.imageServices.exit) return EFI_UNSUPPORTED;
  return p.imageServices.exit(Image, Status, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI SvcUnloadImage(EFI_HANDLE Image) {
  SIM_GATE(UnloadImage, true);
  auto& p = Live();
  if (p.FindHandle(Image) == nullptr) return EFI_INVALID_PARAMETER;
  if (!p.imageServices.unload) return EFI_UNSUPPORTED;
  return p.imageServices.unload(Image);
}

// No driver-model drivers are registered in the environment, so nothing ever connects.
EFI_STATUS EFIAPI SvcConnectController(EFI_HANDLE Controller, EFI_HANDLE* DriverImage, EFI_DEVICE_PATH_PROTOCOL*,
                                       BOOLEAN) {
  SIM_GATE(ConnectController, true);
  if (Live().FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

// Every handle that is given must be known; a null driver or child is allowed. With no drivers
// connected there is nothing to undo, so valid arguments succeed.
EFI_STATUS EFIAPI SvcDisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  SIM_GATE(DisconnectController, true);
  auto& p = Live();
  if (p.FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (DriverImage != nullptr && p.FindHandle(DriverImage) == nullptr) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && p.FindHandle(Child) == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The order matters: the early group is signalled, timers stop, the map key is checked, the exit
// group is signalled, and only then are boot services closed.
EFI_STATUS EFIAPI SvcExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  SIM_GATE(ExitBootServices, true);
  auto& p = Live();
  // Comes before the key is compared, so a listener that changes the memory map makes the caller's
  // key stale. The call then fails, and the caller must fetch the map again and retry.
  p.SignalGroup(EFI_EVENT_BEFORE_EXIT_BOOT_SERVICES_GUID);
  // The first call shuts the timer down whether or not the map key is right.
  p.timersStopped = true;
  p.clock.SetDeadline(Clock::NEVER);
  if (MapKey != p.mapKey) return EFI_INVALID_PARAMETER;
  // While this is set, Gate reports services that could change the map the caller has already
  // fetched.
  p.inExitBootServicesNotify = true;
  p.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  p.inExitBootServicesNotify = false;
  // Set after the listeners have run, because they may still use boot services; from here on Gate
  // refuses them.
  p.exited = true;
  // The console and boot services do not outlive the exit, so their pointers are cleared, and the
  // table checksum has to be renewed afterwards.
  p.st.ConsoleInHandle = nullptr;
  p.st.ConIn = nullptr;
  p.st.ConsoleOutHandle = nullptr;
  p.st.ConOut = nullptr;
  p.st.StandardErrorHandle = nullptr;
  p.st.StdErr = nullptr;
  p.st.BootServices = nullptr;
  p.UpdateSystemTableCrc();
  p.trace.Add("exit", "ExitBootServices");
  return EFI_SUCCESS;
}

}  // namespace

// Fills in only this file's share of the table. The constructor must call it before taking the
// checksum of bs.
void InstallMiscServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallConfigurationTable = SvcInstallConfigurationTable;
  bs.Stall = SvcStall;
  bs.CalculateCrc32 = SvcCalculateCrc32;
  bs.CopyMem = SvcCopyMem;
  bs.SetMem = SvcSetMem;
  bs.GetNextMonotonicCount = SvcGetNextMonotonicCount;
  bs.SetWatchdogTimer = SvcSetWatchdogTimer;
  bs.LoadImage = SvcLoadImage;
  bs.StartImage = SvcStartImage;
  bs.Exit = SvcExit;
  bs.UnloadImage = SvcUnloadImage;
  bs.ConnectController = SvcConnectController;
  bs.DisconnectController = SvcDisconnectController;
  bs.ExitBootServices = SvcExitBootServices;
}

// Static storage, since the system table keeps a pointer to it. The cast where it is used is there
// because the UEFI field is not const.
static const char16_t kVendor[] = u"dxesim";

// Each service table gets its function pointers first and its checksum last. The system table's
// own checksum waits, since constructing is still set, until Build has added the rest.
Platform::Impl::Impl(Platform& o, PlatformOptions opts) : owner(o), options(std::move(opts)) {
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = options.systemTableRevision;
  bs.Hdr.HeaderSize = sizeof bs;
  InstallMemoryServices(bs);
  InstallEventServices(bs);
  InstallProtocolServices(bs);
  InstallMiscServices(bs);
  bs.Hdr.CRC32 = Crc32(&bs, sizeof bs);

  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = options.systemTableRevision;
  rt.Hdr.HeaderSize = sizeof rt;
  InstallRuntimeServices(rt);
  InstallVariableServices(rt);
  rt.Hdr.CRC32 = Crc32(&rt, sizeof rt);

  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe.Hdr.Revision = (1 << 16) | 80;  // PI 1.8
  dxe.Hdr.HeaderSize = sizeof dxe;
  InstallDxeServices(dxe);
  dxe.Hdr.CRC32 = Crc32(&dxe, sizeof dxe);
  InitGcd();
  setTimeZone = options.bootTime;
  clock.SetListener(this);
  // The lambda captures nothing and gets this object back through the context argument.
  poolArena.SetReserve([](void* context, uint64_t bytes) { return static_cast<Impl*>(context)->ReservePoolArena(bytes); },
                       this);

  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = options.systemTableRevision;
  st.Hdr.HeaderSize = sizeof st;
  st.FirmwareVendor = const_cast<CHAR16*>(kVendor);
  st.FirmwareRevision = 0x00010000;
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  PublishConfig();
}

Platform::Impl::~Impl() {
  // Detached first, so that the clock cannot call into an object that is being taken apart.
  clock.SetListener(nullptr);
  FreeAllMemory();
}

// ---------------------------------------------------------------------------------------------
// Platform.

Platform::Platform(PlatformOptions options) {
  // Checked before anything is built, so a second platform leaves the live one untouched.
  if (gLive != nullptr) throw std::logic_error("sim::Platform: another platform is still live");
  impl_ = std::make_unique<Impl>(*this, std::move(options));
  gLive = this;
  // Build runs with gLive already set, so services called during it find this platform. If it
  // throws, the destructor does not run for the unfinished object, so the pointer must be cleared
  // here.
  try {
    Build();
  } catch (...) {
    gLive = nullptr;
    throw;
  }
}

void Platform::Build() {
  auto& p = *impl_;
  // The firmware core's image handle.
  EFI_HANDLE core = nullptr;
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image->SystemTable = &p.st;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  p.InstallProtocol(&core, &EFI_LOADED_IMAGE_PROTOCOL_GUID, image.get());
  // Moving the owner leaves the structure where it is on the heap, so the interface pointer
  // installed above stays valid.
  p.loadedImages.push_back(std::move(image));
  p.coreImage = core;
  // Passing false for traced keeps the platform's own setup out of the trace.
  if (p.options.dxeServices) p.InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, &p.dxe, false);
  if (p.options.hobList) p.RebuildHobList();
  if (p.options.pcdProtocols) p.InstallPcdProtocols();
  p.InitConsole();
  // Must be cleared before the next line, which would otherwise return without computing the
  // checksum.
  p.constructing = false;
  p.UpdateSystemTableCrc();
  if (!p.options.variableFile.empty()) {
    // Opened once just to see whether it exists. A missing file is accepted and no variables are
    // loaded, while one that exists but does not parse ends construction with an exception.
    FILE* f = std::fopen(p.options.variableFile.c_str(), "rb");
    if (f != nullptr) {
      std::fclose(f);
      if (!LoadVariables(p.options.variableFile))
        throw std::runtime_error("sim::Platform: malformed variable file " + p.options.variableFile);
    }
  }
}

Platform::~Platform() {
  // This body runs before impl_ is destroyed, so a service called during the teardown aborts in
  // Live() instead of using a half-destroyed Impl.
  if (gLive == this) gLive = nullptr;
}

Platform* Platform::Current() { return gLive; }

Clock& Platform::clock() { return impl_->clock; }
Trace& Platform::trace() { return impl_->trace; }
const PlatformOptions& Platform::options() const { return impl_->options; }
EFI_SYSTEM_TABLE* Platform::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES* Platform::BootServices() { return &impl_->bs; }
EFI_RUNTIME_SERVICES* Platform::RuntimeServices() { return &impl_->rt; }
EFI_DXE_SERVICES* Platform::DxeServices() { return &impl_->dxe; }
EFI_HANDLE Platform::CoreImageHandle() { return impl_->coreImage; }
FaultInjector& Platform::Faults() { return impl_->faults; }
const std::vector<std::string>& Platform::Mistakes() const { return impl_->mistakes; }
const std::vector<std::string>& Platform::Warnings() const { return impl_->warnings; }

// A null handle asks for a new one, which is returned. Failure gives null whatever the cause, so
// the status itself is lost.
EFI_HANDLE Platform::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  EFI_HANDLE h = handle;
  if (EFI_ERROR(impl_->InstallProtocol(&h, &guid, interface))) return nullptr;
  return h;
}

EFI_STATUS Platform::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  return impl_->UninstallProtocol(handle, &guid, interface);
}

// Follows the rules of the service, so a null table removes the entry, but leaves neither a trace
// entry nor a record in ConfigurationTableCalls.
EFI_STATUS Platform::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  return impl_->InstallConfigurationTable(&guid, table, false);
}

// Makes a handle carrying a loaded-image structure whose parent is the core image. Nothing is
// loaded or run; base and size are only recorded.
EFI_HANDLE Platform::CreateImageHandle(void* base, uint64_t size, const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  auto& p = *impl_;
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image->ParentHandle = p.coreImage;
  image->SystemTable = &p.st;
  image->ImageBase = base;
  image->ImageSize = size;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  // The path is copied, so the caller may free its own. A null or malformed path measures 0, and
  // FilePath then stays null, as make_unique zeroed the structure.
  if (size_t n = DevicePathSize(devicePath); n != 0) {
    auto copy = std::make_unique<uint8_t[]>(n);
    std::memcpy(copy.get(), devicePath, n);
    image->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.get());
    p.ownedBlobs.push_back(std::move(copy));
  }
  EFI_HANDLE h = nullptr;
  if (EFI_ERROR(p.InstallProtocol(&h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, image.get()))) return nullptr;
  p.loadedImages.push_back(std::move(image));
  return h;
}

// Replaces all the hooks together. One left empty makes its service answer EFI_UNSUPPORTED.
void Platform::SetImageServices(ImageServices services) { impl_->imageServices = std::move(services); }
void Platform::SetResetHandler(std::function<void(const ResetRecord&)> handler) {
  impl_->resetHandler = std::move(handler);
}

void Platform::SetHangHandler(std::function<void(const std::string&)> handler) {
  impl_->hangHandler = std::move(handler);
}

// The plain-pointer form is kept apart from the std::function form above; setting one does not
// clear the other.
void Platform::SetHangHandler(void (*stop)(void*, const char*), void* context) {
  impl_->hangStop = stop;
  impl_->hangContext = context;
}

void Platform::SignalEventGroup(const EFI_GUID& group) { impl_->SignalGroup(group); }

// Goes through the service table, so the gate, the listeners and the trace act as for a firmware
// caller. The key is read before the early listeners run, so if they change the map this fails and
// can be called again.
EFI_STATUS Platform::ExitBootServices() {
  // Answers here instead of in Gate, which would record a mistake.
  if (impl_->exited) return EFI_UNSUPPORTED;
  return impl_->bs.ExitBootServices(impl_->coreImage, impl_->mapKey);
}

// Does what Stall does but without the gate, so it also works after boot services have ended and
// does not count as a Stall call.
void Platform::AdvanceTime(uint64_t nanoseconds) {
  impl_->clock.Advance(nanoseconds);
  impl_->FireTimers();
}

// A copy, so later changes to the table do not show in it.
std::vector<EFI_CONFIGURATION_TABLE> Platform::ConfigurationTables() const { return impl_->config; }
const std::vector<ConfigurationTableCall>& Platform::ConfigurationTableCalls() const { return impl_->configCalls; }

// Null means the GUID is absent: InstallConfigurationTable never stores a null table, as that asks
// for removal.
void* Platform::FindConfigurationTable(const EFI_GUID& guid) const {
  for (const auto& e : impl_->config)
    if (CompareGuid(&e.VendorGuid, &guid)) return e.VendorTable;
  return nullptr;
}

EFI_TPL Platform::CurrentTpl() const { return impl_->tpl; }
bool Platform::BootServicesExited() const { return impl_->exited; }
std::optional<ResetRecord> Platform::Reset() const { return impl_->reset; }
std::vector<PointerConversion> Platform::Conversions() const { return impl_->conversions; }
std::vector<EFI_MEMORY_DESCRIPTOR> Platform::VirtualMap() const { return impl_->virtualMap; }
std::vector<EFI_MEMORY_DESCRIPTOR> Platform::MemoryMap() const { return impl_->MemoryMap(); }
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Platform::MemorySpaceMap() const { return impl_->gcd; }
size_t Platform::OutstandingPools() const { return impl_->livePools; }

std::vector<EFI_MEMORY_DESCRIPTOR> Platform::AllocatedPages() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out = impl_->PageDescriptors();
  std::erase_if(out, [&](const EFI_MEMORY_DESCRIPTOR& d) { return impl_->internalPages.count(d.PhysicalStart) != 0; });
  return out;
}

size_t Platform::AllocatedPageRanges() const { return impl_->pages.size() - impl_->internalPages.size(); }

uint64_t Platform::AllocatedPagesAt(uint64_t address) const {
  const auto it = impl_->pages.find(address);
  if (it == impl_->pages.end() || impl_->internalPages.count(address) != 0) return 0;
  return it->second.pages;
}

uint64_t Platform::OutstandingPages() const {
  uint64_t n = 0;
  for (const auto& [base, r] : impl_->pages)
    if (impl_->internalPages.count(base) == 0) n += r.pages;
  return n;
}

void Platform::DropHistory() {
  Impl& p = *impl_;
  // Registrations first: a dead handle may still wait in a live registration's list.
  std::erase_if(p.registrations, [&](const std::unique_ptr<Registration>& r) {
    if (r->live) return false;
    p.registrationIndex.erase(r.get());
    return true;
  });
  auto deadHandle = [&](HandleRec* h) { return !h->live; };
  for (auto& r : p.registrations)
    std::erase_if(r->pending, [&](const std::pair<HandleRec*, void*>& e) { return deadHandle(e.first); });
  std::erase_if(p.handles, [&](const std::unique_ptr<HandleRec>& h) {
    if (!deadHandle(h.get())) return false;
    p.handleIndex.erase(h.get());
    return true;
  });
  // A live registration's event is open (closing an event ends its registrations).
  std::erase_if(p.events, [&](const std::unique_ptr<EventRec>& e) {
    if (!e->closed) return false;
    p.eventIndex.erase(e.get());
    return true;
  });
  for (auto it = p.pools.begin(); it != p.pools.end();) {
    auto next = std::next(it);
    if (!it->second.live) p.spareRecords.push_back(p.pools.extract(it));
    it = next;
  }
  p.trace.Clear();
  p.configCalls.clear();
  p.mistakes.clear();
  p.warnings.clear();
}

size_t Platform::OpenEvents() const {
  size_t n = 0;
  // The condition adds 1 for an event that is open and not the platform's own, and 0 otherwise.
  for (const auto& e : impl_->events) n += !e->closed && !e->internal;
  return n;
}

}  // namespace sim
