// The two PCD protocols over one token store: PCD_PROTOCOL by token number (its *Ex members and
// EFI_PCD_PROTOCOL by token space and number). A token's type is fixed by the value the board
// gave it; reading it with another width is a driver mistake and reads 0. Callbacks registered
// with CallbackOnSet run after each successful Set through either protocol (the builder's SetPcd
// calls none); GetNextToken and GetNextTokenSpace walk the tokens the builder set.
#include <algorithm>
#include <cstring>

#include "sim/platform/PlatformImpl.h"

namespace sim {
namespace {

// Integer tokens use their byte count (1, 2, 4 or 8) as width. Booleans take 0 and pointers -1, so
// a boolean token and an 8-bit token stay different types although both report a size of 1 byte.
constexpr int kBool = 0;
constexpr int kPointer = -1;

const char* WidthName(int w) {
  switch (w) {
    case kBool: return "boolean";
    case kPointer: return "pointer";
    case 1: return "8-bit";
    case 2: return "16-bit";
    case 4: return "32-bit";
    default: return "64-bit";
  }
}

// Reads as the bare number for a token of the default space and as GUID, dot, number for one in a
// named space, so the two kinds can be told apart in a trace.
std::string TokenText(const EFI_GUID* space, UINTN token) {
  return (space != nullptr ? GuidText(*space) + "." : std::string()) + std::to_string(token);
}

// The token's value for a getter of width `w`, or null (traced) when it cannot be read so.
PcdValue* Lookup(const EFI_GUID* space, UINTN token, int w) {
  auto& p = Live();
  PcdValue* v = p.FindPcd(space, token);
  // An unknown token only leaves a trace line; it does not count as a driver mistake, unlike the
  // width mismatch below.
  if (v == nullptr) {
    p.trace.Add("pcd", "unknown token " + TokenText(space, token));
    return nullptr;
  }
  // Widths must match exactly, with no widening or truncation: a 32-bit token read through
  // PcdGet16 gives 0 and a mistake, not its low half.
  if (v->width != w) {
    p.Mistake(std::string("PCD token ") + TokenText(space, token) + " is " + WidthName(v->width) + ", read as " +
              WidthName(w));
    return nullptr;
  }
  return v;
}

// W is passed beside T because the C type alone does not name the width: BOOLEAN and UINT8 are
// both one-byte types, yet their tokens have widths 0 and 1.
template <typename T, int W>
T Get(const EFI_GUID* space, UINTN token) {
  PcdValue* v = Lookup(space, token, W);
  return v != nullptr ? static_cast<T>(v->value) : T{};
}

void* GetPointer(const EFI_GUID* space, UINTN token) {
  PcdValue* v = Lookup(space, token, kPointer);
  // This is the token's own storage, not a copy, so what the caller writes through it changes the
  // token.
  return v != nullptr ? v->bytes.data() : nullptr;
}

UINTN GetSizeOf(const EFI_GUID* space, UINTN token) {
  // Goes to FindPcd directly rather than through Lookup, since a token of any width may be asked
  // for its size and no mistake can arise.
  auto& p = Live();
  PcdValue* v = p.FindPcd(space, token);
  if (v == nullptr) {
    p.trace.Add("pcd", "unknown token " + TokenText(space, token));
    return 0;
  }
  switch (v->width) {
    case kBool: return 1;
    // The current length, not the limit: a token created with 16 bytes and then set to 4 answers
    // 4.
    case kPointer: return v->bytes.size();
    default: return static_cast<UINTN>(v->width);
  }
}

using PcdCallback = void(EFIAPI*)(const EFI_GUID* CallBackGuid, UINTN CallBackToken, void* TokenData,
                                 UINTN TokenDataSize);

// The ex flag has to agree before any key is compared. A callback registered without a space
// therefore matches only sets made without one, and GuidKey never sees a null pointer.
bool SameSpace(const PcdCallbackRec& c, const EFI_GUID* space) {
  return c.ex == (space != nullptr) && (space == nullptr || c.space == GuidKey(*space));
}

// Calls the callbacks registered for the token, in registration order, with its new value (a copy
// for a scalar token, the token's own bytes for a pointer token).
void CallBackOnSet(const EFI_GUID* space, UINTN token, PcdValue* v) {
  auto& p = Live();
  // All callbacks of one set share this buffer. A callback that writes to it changes what later
  // ones see but not the token, and the address is dead once the set returns.
  uint8_t scalar[8];
  void* data = scalar;
  // Width 0 must be reported as one byte. For a pointer token the cast of -1 gives a meaningless
  // huge number, which the branch below replaces.
  UINTN size = v->width == kBool ? 1 : static_cast<UINTN>(v->width);
  if (v->width == kPointer) {
    data = v->bytes.data();
    size = v->bytes.size();
  } else {
    // Copies all eight bytes whatever the width; size tells the callback how many count. On a
    // little-endian host the low bytes come first, so 0x1234 in a 16-bit token arrives as 34 12
    // with size 2.
    std::memcpy(scalar, &v->value, sizeof scalar);
  }
  // Looping over the live list would break when PcdCancelCallback erases from it. With the copy, a
  // callback cancelled during this set still runs once more, and one registered during it first
  // runs at the next set.
  const auto callbacks = p.pcdCallbacks;  // a callback may cancel itself or others
  for (const auto& c : callbacks)
    if (c.token == token && SameSpace(c, space)) reinterpret_cast<PcdCallback>(c.function)(space, token, data, size);
}

template <int W>
EFI_STATUS Set(const EFI_GUID* space, UINTN token, uint64_t value) {
  PcdValue* v = Live().FindPcd(space, token);
  if (v == nullptr) return EFI_NOT_FOUND;
  // Unlike a getter, a setter with the wrong width records no mistake; the status is the only
  // sign, and the old value stays.
  if (v->width != W) return EFI_INVALID_PARAMETER;
  // Stored before the callbacks run, so a callback that reads the token gets the new value. They
  // run even when the value is the same as before.
  v->value = value;
  CallBackOnSet(space, token, v);
  return EFI_SUCCESS;
}

EFI_STATUS SetPointer(const EFI_GUID* space, UINTN token, UINTN* size, void* buffer) {
  // A null buffer is accepted with size 0, which empties the token.
  if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  PcdValue* v = Live().FindPcd(space, token);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (v->width != kPointer) return EFI_INVALID_PARAMETER;
  // A pointer token keeps the buffer the board gave it: its size is the most it holds.
  if (*size > v->maxBytes) {
    *size = v->maxBytes;
    // The caller learns the limit from *size: offering 20 bytes to a token created with 16 leaves
    // *size at 16. The token keeps its bytes and no callback runs.
    return EFI_INVALID_PARAMETER;
  }
  // Larger sizes were refused above and Bytes reserves maxBytes, so going from 16 bytes to 4 and
  // back to 16 needs no new allocation, and pointers handed out by GetPointer stay usable.
  v->bytes.resize(*size);
  // memcpy must not be given a null pointer even for zero bytes, and buffer may be null here.
  if (*size != 0) std::memcpy(v->bytes.data(), buffer, *size);
  CallBackOnSet(space, token, v);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID* Guid, UINTN CallBackToken, PcdCallback CallBackFunction) {
  auto& p = Live();
  if (CallBackFunction == nullptr) return EFI_INVALID_PARAMETER;
  if (p.FindPcd(Guid, CallBackToken) == nullptr) return EFI_NOT_FOUND;
  // Without a Guid the key is mere filler; ex is false then, and SameSpace does not look at the
  // key.
  PcdCallbackRec c{Guid != nullptr, Guid != nullptr ? GuidKey(*Guid) : std::array<uint8_t, 16>{}, CallBackToken,
                   reinterpret_cast<void*>(CallBackFunction)};
  // Duplicates are not filtered: a function registered twice for a token runs twice per set and
  // needs two cancels.
  p.pcdCallbacks.push_back(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID* Guid, UINTN CallBackToken, PcdCallback CallBackFunction) {
  auto& p = Live();
  if (CallBackFunction == nullptr) return EFI_INVALID_PARAMETER;
  auto& list = p.pcdCallbacks;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->token == CallBackToken && SameSpace(*it, Guid) &&
        it->function == reinterpret_cast<void*>(CallBackFunction)) {
      // Erasing invalidates the iterator, so the loop must end here; only the earliest matching
      // registration goes.
      list.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The token numbers of a space in ascending order: 0 asks for the first; after the last one
// *TokenNumber becomes 0 and the result is EFI_NOT_FOUND, as it is for a token not in the space.
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID* Guid, UINTN* TokenNumber) {
  auto& p = Live();
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint64_t> tokens;
  if (Guid == nullptr) {
    for (const auto& [t, v] : p.pcdLocal) tokens.push_back(t);
  } else {
    const auto key = GuidKey(*Guid);
    for (const auto& [k, v] : p.pcdEx)
      if (k.first == key) tokens.push_back(k.second);
  }
  size_t next = 0;
  // 0 is both the start and the end mark, so the walk cannot continue from a token numbered 0.
  if (*TokenNumber != 0) {
    auto it = std::find(tokens.begin(), tokens.end(), *TokenNumber);
    // *TokenNumber is left as it was here, which tells an unknown token from the end of the walk,
    // where it becomes 0.
    if (it == tokens.end()) return EFI_NOT_FOUND;
    next = static_cast<size_t>(it - tokens.begin()) + 1;
  }
  // With tokens 3, 7 and 9, passing 3 gives index 1 and so 7; passing 9 gives index 3, the end. A
  // space without tokens ends at once, since 0 equals 0.
  if (next == tokens.size()) {
    *TokenNumber = 0;
    return EFI_NOT_FOUND;
  }
  *TokenNumber = tokens[next];
  return EFI_SUCCESS;
}

// The token spaces other than the default one, in ascending byte order of their GUIDs: a null
// *Guid asks for the first; after the last one *Guid becomes null and the result is
// EFI_NOT_FOUND, as it is for an unknown space. The GUIDs handed out stay valid.
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID** Guid) {
  auto& p = Live();
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::array<uint8_t, 16>> spaces;
  // Comparing with the last space alone removes repeats only because pcdEx keeps the entries of
  // one space together: (A,1), (A,5), (B,2) yield A, B.
  for (const auto& [k, v] : p.pcdEx)
    if (spaces.empty() || spaces.back() != k.first) spaces.push_back(k.first);
  size_t next = 0;
  if (*Guid != nullptr) {
    // Looked up by content, so the caller may pass its own copy of a GUID.
    auto it = std::find(spaces.begin(), spaces.end(), GuidKey(**Guid));
    if (it == spaces.end()) return EFI_NOT_FOUND;
    next = static_cast<size_t>(it - spaces.begin()) + 1;
  }
  if (next == spaces.size()) {
    *Guid = nullptr;
    return EFI_NOT_FOUND;
  }
  // The local list dies on return, so the caller gets the address of an entry in pcdSpaces
  // instead. An existing entry is reused, and its bytes are filled in only when it is new.
  auto [at, added] = p.pcdSpaces.try_emplace(spaces[next]);
  if (added) std::memcpy(&at->second, spaces[next].data(), sizeof(EFI_GUID));
  *Guid = &at->second;
  return EFI_SUCCESS;
}

// Has no effect: the store holds one value per token, whatever SKU is chosen.
void EFIAPI PcdSetSku(UINTN) {}
UINT8 EFIAPI PcdGet8(UINTN t) { return Get<UINT8, 1>(nullptr, t); }
UINT16 EFIAPI PcdGet16(UINTN t) { return Get<UINT16, 2>(nullptr, t); }
UINT32 EFIAPI PcdGet32(UINTN t) { return Get<UINT32, 4>(nullptr, t); }
UINT64 EFIAPI PcdGet64(UINTN t) { return Get<UINT64, 8>(nullptr, t); }
void* EFIAPI PcdGetPtr(UINTN t) { return GetPointer(nullptr, t); }
BOOLEAN EFIAPI PcdGetBool(UINTN t) { return Get<BOOLEAN, kBool>(nullptr, t); }
UINTN EFIAPI PcdGetSize(UINTN t) { return GetSizeOf(nullptr, t); }
UINT8 EFIAPI PcdGet8Ex(const EFI_GUID* g, UINTN t) { return Get<UINT8, 1>(g, t); }
UINT16 EFIAPI PcdGet16Ex(const EFI_GUID* g, UINTN t) { return Get<UINT16, 2>(g, t); }
UINT32 EFIAPI PcdGet32Ex(const EFI_GUID* g, UINTN t) { return Get<UINT32, 4>(g, t); }
UINT64 EFIAPI PcdGet64Ex(const EFI_GUID* g, UINTN t) { return Get<UINT64, 8>(g, t); }
void* EFIAPI PcdGetPtrEx(const EFI_GUID* g, UINTN t) { return GetPointer(g, t); }
BOOLEAN EFIAPI PcdGetBoolEx(const EFI_GUID* g, UINTN t) { return Get<BOOLEAN, kBool>(g, t); }
UINTN EFIAPI PcdGetSizeEx(const EFI_GUID* g, UINTN t) { return GetSizeOf(g, t); }
EFI_STATUS EFIAPI PcdSet8(UINTN t, UINT8 v) { return Set<1>(nullptr, t, v); }
EFI_STATUS EFIAPI PcdSet16(UINTN t, UINT16 v) { return Set<2>(nullptr, t, v); }
EFI_STATUS EFIAPI PcdSet32(UINTN t, UINT32 v) { return Set<4>(nullptr, t, v); }
EFI_STATUS EFIAPI PcdSet64(UINTN t, UINT64 v) { return Set<8>(nullptr, t, v); }
EFI_STATUS EFIAPI PcdSetPtr(UINTN t, UINTN* s, void* b) { return SetPointer(nullptr, t, s, b); }
// Any nonzero BOOLEAN is stored as 1, so setting 2 reads back as 1.
EFI_STATUS EFIAPI PcdSetBool(UINTN t, BOOLEAN v) { return Set<kBool>(nullptr, t, v ? 1 : 0); }
EFI_STATUS EFIAPI PcdSet8Ex(const EFI_GUID* g, UINTN t, UINT8 v) { return Set<1>(g, t, v); }
EFI_STATUS EFIAPI PcdSet16Ex(const EFI_GUID* g, UINTN t, UINT16 v) { return Set<2>(g, t, v); }
EFI_STATUS EFIAPI PcdSet32Ex(const EFI_GUID* g, UINTN t, UINT32 v) { return Set<4>(g, t, v); }
EFI_STATUS EFIAPI PcdSet64Ex(const EFI_GUID* g, UINTN t, UINT64 v) { return Set<8>(g, t, v); }
EFI_STATUS EFIAPI PcdSetPtrEx(const EFI_GUID* g, UINTN t, UINTN* s, void* b) { return SetPointer(g, t, s, b); }
EFI_STATUS EFIAPI PcdSetBoolEx(const EFI_GUID* g, UINTN t, BOOLEAN v) { return Set<kBool>(g, t, v ? 1 : 0); }

}  // namespace

// Uses find rather than operator[], so asking for an unknown token does not create it. The result
// points into the map, and callers change the token through it.
PcdValue* Platform::Impl::FindPcd(const EFI_GUID* space, uint64_t token) {
  if (space == nullptr) {
    auto it = pcdLocal.find(token);
    return it == pcdLocal.end() ? nullptr : &it->second;
  }
  auto it = pcdEx.find({GuidKey(*space), token});
  return it == pcdEx.end() ? nullptr : &it->second;
}

void Platform::Impl::InstallPcdProtocols() {
  // Filled by position, so the order must follow the protocol's member order. Functions with equal
  // signatures, such as PcdGet8 and PcdGetBool, could be swapped without a compile error. The
  // closing nulls are replaced just below.
  pcd = PCD_PROTOCOL{PcdSetSku,   PcdGet8,     PcdGet16,     PcdGet32,    PcdGet64,     PcdGetPtr,
                     PcdGetBool,  PcdGetSize,  PcdGet8Ex,    PcdGet16Ex,  PcdGet32Ex,   PcdGet64Ex,
                     PcdGetPtrEx, PcdGetBoolEx, PcdGetSizeEx, PcdSet8,     PcdSet16,     PcdSet32,
                     PcdSet64,    PcdSetPtr,   PcdSetBool,   PcdSet8Ex,   PcdSet16Ex,   PcdSet32Ex,
                     PcdSet64Ex,  PcdSetPtrEx, PcdSetBoolEx, nullptr,     nullptr,      nullptr,
                     nullptr};
  pcd.CallbackOnSet = reinterpret_cast<void*>(PcdCallbackOnSet);
  pcd.CancelCallback = reinterpret_cast<void*>(PcdCancelCallback);
  pcd.GetNextToken = reinterpret_cast<void*>(PcdGetNextToken);
  pcd.GetNextTokenSpace = reinterpret_cast<void*>(PcdGetNextTokenSpace);
  efiPcd = EFI_PCD_PROTOCOL{PcdSetSku,  PcdGet8Ex,   PcdGet16Ex, PcdGet32Ex, PcdGet64Ex, PcdGetPtrEx,
                            PcdGetBoolEx, PcdGetSizeEx, PcdSet8Ex, PcdSet16Ex, PcdSet32Ex, PcdSet64Ex,
                            PcdSetPtrEx, PcdSetBoolEx, nullptr,  nullptr,    nullptr,    nullptr};
  // Both tables can share these four functions because each takes the space as an argument.
  efiPcd.CallbackOnSet = pcd.CallbackOnSet;
  efiPcd.CancelCallback = pcd.CancelCallback;
  efiPcd.GetNextToken = pcd.GetNextToken;
  efiPcd.GetNextTokenSpace = pcd.GetNextTokenSpace;
  // Passed by address to both calls, so the second protocol goes on the handle the first call left
  // here.
  EFI_HANDLE h = nullptr;
  InstallProtocol(&h, &PCD_PROTOCOL_GUID, &pcd);
  InstallProtocol(&h, &EFI_PCD_PROTOCOL_GUID, &efiPcd);
}

static PcdValue Scalar(int width, uint64_t value) {
  PcdValue v{};
  v.width = width;
  v.value = value;
  return v;
}
static PcdValue Bytes(std::vector<uint8_t> bytes) {
  PcdValue v{};
  v.width = kPointer;
  // Must be read before the move below, which empties the argument; this length stays the token's
  // upper limit for SetPointer.
  v.maxBytes = bytes.size();
  v.bytes = std::move(bytes);
  v.bytes.reserve(v.maxBytes);
  return v;
}

// The argument's C++ type picks the overload and so the token's width. Setting a token again
// replaces the whole entry, type included.
void Platform::SetPcd(UINTN token, UINT8 value) { impl_->pcdLocal[token] = Scalar(1, value); }
void Platform::SetPcd(UINTN token, UINT16 value) { impl_->pcdLocal[token] = Scalar(2, value); }
void Platform::SetPcd(UINTN token, UINT32 value) { impl_->pcdLocal[token] = Scalar(4, value); }
void Platform::SetPcd(UINTN token, UINT64 value) { impl_->pcdLocal[token] = Scalar(8, value); }
// Takes a C++ bool. A BOOLEAN is an unsigned byte and would pick the UINT8 overload, making a
// token that PcdGetBool refuses.
void Platform::SetPcd(UINTN token, bool value) { impl_->pcdLocal[token] = Scalar(kBool, value ? 1 : 0); }
void Platform::SetPcd(UINTN token, std::vector<uint8_t> value) { impl_->pcdLocal[token] = Bytes(std::move(value)); }
// Tokens with a space live in a map of their own, so number 5 here and number 5 in the default
// space are separate tokens.
void Platform::SetPcd(const EFI_GUID& s, UINTN token, UINT8 value) { impl_->pcdEx[{GuidKey(s), token}] = Scalar(1, value); }
void Platform::SetPcd(const EFI_GUID& s, UINTN token, UINT16 value) { impl_->pcdEx[{GuidKey(s), token}] = Scalar(2, value); }
void Platform::SetPcd(const EFI_GUID& s, UINTN token, UINT32 value) { impl_->pcdEx[{GuidKey(s), token}] = Scalar(4, value); }
void Platform::SetPcd(const EFI_GUID& s, UINTN token, UINT64 value) { impl_->pcdEx[{GuidKey(s), token}] = Scalar(8, value); }
void Platform::SetPcd(const EFI_GUID& s, UINTN token, bool value) {
  impl_->pcdEx[{GuidKey(s), token}] = Scalar(kBool, value ? 1 : 0);
}
void Platform::SetPcd(const EFI_GUID& s, UINTN token, std::vector<uint8_t> value) {
  impl_->pcdEx[{GuidKey(s), token}] = Bytes(std::move(value));
}

}  // namespace sim
