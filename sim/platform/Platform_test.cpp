// The environment as a whole: the tables a driver's entry point receives, the HOB list read by
// the support library's own walk, the PCD protocols, the console, the DXE services memory-space
// map, the runtime clock, reset and pointer conversion, image handles, and platform lifetime.
#include "sim/platform/Platform.h"
#include "sim/platform/PlatformFixture.h"
#include "sim/platform/PlatformImpl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Hob.h"
#include "support/uefi/LoadedImage.h"
#include "support/uefi/Pcd.h"

namespace {

// Drives the simulated firmware through the same service tables and protocols a driver gets, then
// compares the returned statuses with what the platform kept: its trace, recorded mistakes, memory
// map and protocol database. A second platform cannot be built while one is live, so a test that
// needs a new one ends the old one first, by scope or through Renew. Notify functions report
// through their context pointer, or through a global vector where the callback type has no
// context. Mistakes and trace entries add up within a test, so a call inserted early can change
// the counts and indexes checked later.
constexpr EFI_GUID kHobName = {0xC2D628A1, 0xDD7A, 0x4865, {0xA8, 0xEC, 0x89, 0x61, 0xF3, 0x57, 0xF8, 0x63}};
// Both GUIDs serve more than one role. In the HOB test they are interchangeable names for volumes,
// files and GUID HOBs; in the PCD tests this one is a token space that holds tokens, while
// kHobName stands for a space that has none.
constexpr EFI_GUID kSpace = {0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};

// Works on a copy because the stored checksum was computed with its own field zero, and the live
// table must stay as it is. The platform's own CRC service does the sum, so this shows that table
// and service agree; the service itself is checked against independent values in the first test.
// size must be at least 20, since bytes 16 to 19 are cleared.
UINT32 CrcOf(EFI_BOOT_SERVICES* bs, const void* table, size_t size) {
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(table), static_cast<const uint8_t*>(table) + size);
  // The field follows an 8-byte signature, a 4-byte revision and a 4-byte header size: 8 + 4 + 4 =
  // 16.
  std::memset(copy.data() + 16, 0, 4);  // EFI_TABLE_HEADER.CRC32
  UINT32 crc = 0;
  EXPECT_EQ(bs->CalculateCrc32(copy.data(), copy.size(), &crc), EFI_SUCCESS);
  return crc;
}

TEST(PlatformTables, TheSystemTableAndItsServiceTablesAreWellFormed) {
  sim::PlatformOptions options;
  // Major version in the high half and minor in the low half, so this is 0x1000A. The value has to
  // come back unchanged in the table header.
  options.systemTableRevision = (1 << 16) | 10;  // a UEFI 1.10 firmware
  sim::Platform platform(options);
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->Hdr.Revision, (1u << 16) | 10);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  // The sums cover the whole tables, not just their headers, so they hold only if the checksum was
  // taken after the last pointer or count was filled in. A platform change that edits a table
  // without refreshing its CRC fails here.
  EXPECT_EQ(CrcOf(bs, st, sizeof *st), st->Hdr.CRC32);
  EXPECT_EQ(CrcOf(bs, bs, sizeof *bs), bs->Hdr.CRC32);
  EXPECT_EQ(CrcOf(bs, st->RuntimeServices, sizeof *st->RuntimeServices), st->RuntimeServices->Hdr.CRC32);
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"dxesim");

  // The system table has no field for the DXE services; a driver finds them by GUID in the
  // configuration table, so the lookup must give the same object as the direct accessor.
  auto* dxe = static_cast<EFI_DXE_SERVICES*>(platform.FindConfigurationTable(DXE_SERVICES_TABLE_GUID));
  ASSERT_EQ(dxe, platform.DxeServices());
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(dxe->Hdr.Revision, (1u << 16) | 80);  // PI 1.8
  EXPECT_EQ(CrcOf(bs, dxe, sizeof *dxe), dxe->Hdr.CRC32);
  EXPECT_NE(platform.FindConfigurationTable(HOB_LIST_GUID), nullptr);

  UINT32 crc = 0;
  const char digits[] = "123456789";
  ASSERT_EQ(bs->CalculateCrc32(digits, 9, &crc), EFI_SUCCESS);
  // The well-known check value of CRC-32 for these nine digits. The length is given as 9 because
  // sizeof digits would also count the terminating NUL.
  EXPECT_EQ(crc, 0xCBF43926u);
  // A zero length is refused as a bad parameter; it does not yield the checksum of nothing.
  EXPECT_EQ(bs->CalculateCrc32(digits, 0, &crc), EFI_INVALID_PARAMETER);
  // Against the CRC worked out bit by bit, at every length up to 40 and every start in a word:
  // the eight-byte steps and the byte tail must agree wherever they split.
  auto bitwise = [](const uint8_t* p, size_t n) {
    // Reference version with no table and no wide steps: start from all ones, shift out the low
    // bit, xor in the reflected polynomial when that bit was 1, and invert at the end. Keep it
    // this plain, as its worth lies in sharing nothing with the service it checks.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  // The furthest read starts at 7 and takes 40 bytes, ending at byte 47, so 48 bytes are enough.
  // Raising either loop limit needs a larger buffer.
  uint8_t pattern[48];
  // Successive bytes differ by 37 modulo 256 (0xA5, 0xCA, 0xEF, ...) and none repeats within 48
  // bytes, so a byte skipped or read from the wrong place changes the sum.
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<uint8_t>(i * 37 + 0xA5);
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 1; n <= 40; ++n) {
      ASSERT_EQ(bs->CalculateCrc32(pattern + start, n, &crc), EFI_SUCCESS);
      EXPECT_EQ(crc, bitwise(pattern + start, n)) << "start " << start << " length " << n;
    }

  // The core's image handle carries a loaded image protocol pointing back at the system table.
  void* iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(platform.CoreImageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(iface)->SystemTable, st);

  uint8_t bytes[8] = {};
  // The boot service takes the size before the value, the reverse of memset.
  bs->SetMem(bytes, 8, 0x5C);
  bs->CopyMem(bytes + 2, bytes, 4);
  EXPECT_EQ(bytes[5], 0x5C);
  // A copy of zero bytes is allowed; the check that follows would fail if the platform recorded it
  // as a mistake.
  bs->CopyMem(bytes, bytes + 1, 0);
  EXPECT_TRUE(platform.Mistakes().empty());
}

TEST(PlatformTables, OptionsLeaveOutWhatTheyTurnOff) {
  sim::PlatformOptions options;
  options.conIn = options.conOut = options.pcdProtocols = options.hobList = options.dxeServices = false;
  sim::Platform platform(options);
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  // The HOB list and the DXE services are the entries a new platform publishes by itself, so with
  // both turned off the count is zero. Another built-in table would need its own option here.
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  void* iface = nullptr;
  EXPECT_EQ(st->BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &iface), EFI_NOT_FOUND);
}

TEST(PlatformHobs, TheHobListIsPhitThenTheAddedHobsThenTheEnd) {
  sim::Platform platform;
  // 45 is deliberately not a multiple of 8. The GUID HOB has 24 bytes of header and name, so 24 +
  // 45 = 69 is rounded up to 72, and 72 - 24 = 48 is the data size a reader sees. The original
  // length is not kept, which is why the contents are compared over data.size() bytes.
  std::vector<uint8_t> data(45);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  platform.AddFv2Hob(0xFF000000, 0x100000, kSpace, kHobName);
  platform.AddGuidHob(kHobName, data);
  platform.AddFv3Hob(0xFE000000, 0x200000, 7, true, kHobName, kSpace);

  // GetHobList and GetFirstGuidHob take no table argument and work from the bound frame. This test
  // does not use the fixture, so it has to bind the frame itself before the first lookup.
  FrameInit(platform.SystemTable());
  const auto* first = static_cast<const EFI_HOB_GENERIC_HEADER*>(GetHobList());
  ASSERT_EQ(first, platform.HobList());
  EXPECT_EQ(first->HobType, EFI_HOB_TYPE_HANDOFF);
  // The list has to lie below 4 GiB.
  EXPECT_LT(reinterpret_cast<uint64_t>(first), 0x100000000ull);

  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&kHobName);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(GuidHobDataSize(hob), 48u);  // padded to a multiple of 8
  EXPECT_EQ(std::memcmp(GuidHobData(hob), data.data(), data.size()), 0);

  std::vector<UINT16> types;
  const auto* p = reinterpret_cast<const uint8_t*>(first);
  // A sound list ends after five steps. The bound stops the walk when the end HOB is missing or a
  // zero length keeps p in place, and the comparison of types then reports the failure instead of
  // the test hanging.
  for (int guard = 0; guard < 16; ++guard) {
    EFI_HOB_GENERIC_HEADER h;
    // Headers are copied out of the raw bytes, so the walk does not depend on the alignment of p
    // or on reading the bytes through another type.
    std::memcpy(&h, p, sizeof h);
    types.push_back(h.HobType);
    EXPECT_EQ(h.HobLength % 8, 0u);
    if (h.HobType == EFI_HOB_TYPE_FV3) {
      EFI_HOB_FIRMWARE_VOLUME3 fv;
      std::memcpy(&fv, p, sizeof fv);
      EXPECT_EQ(fv.BaseAddress, 0xFE000000u);
      EXPECT_EQ(fv.AuthenticationStatus, 7u);
      EXPECT_EQ(fv.ExtractedFv, TRUE);
      EXPECT_TRUE(CompareGuid(&fv.FileName, &kSpace));
    }
    if (h.HobType == EFI_HOB_TYPE_HANDOFF) {
      uint64_t end;
      // The offset is 8 bytes of HOB header, 4 of version, 4 of boot mode and four 64-bit
      // addresses: 16 + 32 = 48. The address stored there must lead to the end HOB itself, not
      // past it.
      std::memcpy(&end, p + 48, 8);  // EfiEndOfHobList
      const auto* endHob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(end);
      EXPECT_EQ(endHob->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    }
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    p += h.HobLength;
  }
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_FV2, EFI_HOB_TYPE_GUID_EXTENSION,
                                        EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_END_OF_HOB_LIST}));
  // The list lives in boot-services data pages shown in the memory map.
  bool shown = false;
  // The match needs a descriptor that starts exactly at the list. If the memory map merged these
  // pages with a range below them, the start would differ and the test would fail.
  for (const auto& d : platform.MemoryMap())
    shown |= d.PhysicalStart == reinterpret_cast<uint64_t>(first) && d.Type == EfiBootServicesData;
  EXPECT_TRUE(shown);

  // HOBs added later show at the same address while they fit; a list that outgrows its pages
  // moves, the configuration table follows and the old copy stays readable.
  const void* cached = platform.HobList();
  platform.AddGuidHob(kSpace, data);
  EXPECT_EQ(platform.HobList(), cached);
  EXPECT_NE(GetFirstGuidHob(&kSpace), nullptr);
  std::vector<uint8_t> big(4000, 0x77);
  // Each of these HOBs takes 24 + 4000 = 4024 bytes, so eight add 32192 bytes, which is meant to
  // exceed the pages first set aside. If the initial capacity grows beyond that, this loop must
  // grow too, or the list will not move.
  for (int i = 0; i < 8; ++i) platform.AddGuidHob(kSpace, big);
  EXPECT_NE(platform.HobList(), cached);
  EXPECT_EQ(platform.FindConfigurationTable(HOB_LIST_GUID), platform.HobList());
  EXPECT_EQ(static_cast<const EFI_HOB_GENERIC_HEADER*>(cached)->HobType, EFI_HOB_TYPE_HANDOFF);
}

TEST(PlatformPcd, BothProtocolsReadTheBoardsTokens) {
  sim::Platform platform;
  // The C++ type of the value fixes the width of the token, and later reads and writes must use
  // that width. The braces with explicit types below therefore matter: a plain integer literal
  // would not say which width is meant.
  platform.SetPcd(502, true);
  platform.SetPcd(536, UINT8{0x5A});
  platform.SetPcd(537, UINT16{0xBEEF});
  platform.SetPcd(538, UINT64{0x1122334455667788});
  // The NUL is part of the six bytes: GetSize reports 6, and the string comparison relies on the
  // terminator. Six is also the limit for later SetPtr calls on this token.
  platform.SetPcd(356, std::vector<uint8_t>{'O', 'E', 'M', 'I', 'D', 0});
  platform.SetPcd(kSpace, 0x200001, UINT32{0x10000000});
  auto* pcd = static_cast<PCD_PROTOCOL*>(platform.FindProtocol(PCD_PROTOCOL_GUID));
  auto* efiPcd = static_cast<EFI_PCD_PROTOCOL*>(platform.FindProtocol(EFI_PCD_PROTOCOL_GUID));
  ASSERT_NE(pcd, nullptr);
  ASSERT_NE(efiPcd, nullptr);
  EXPECT_EQ(pcd->GetBool(502), TRUE);
  EXPECT_EQ(pcd->Get8(536), 0x5A);
  EXPECT_EQ(pcd->Get16(537), 0xBEEF);
  EXPECT_EQ(pcd->Get64(538), 0x1122334455667788u);
  EXPECT_STREQ(static_cast<const char*>(pcd->GetPtr(356)), "OEMID");
  EXPECT_EQ(pcd->GetSize(356), 6u);
  EXPECT_EQ(pcd->GetSize(537), 2u);
  EXPECT_EQ(efiPcd->Get32(&kSpace, 0x200001), 0x10000000u);
  // Both protocols reach the same tokens: Get32Ex on one and Get32 with a space on the other read
  // the value set once by the board.
  EXPECT_EQ(pcd->Get32Ex(&kSpace, 0x200001), 0x10000000u);
  EXPECT_TRUE(platform.Mistakes().empty());

  // Token numbers and token spaces are separate; unknown tokens read 0 and are traced.
  EXPECT_EQ(pcd->Get32(0x200001), 0u);
  EXPECT_EQ(efiPcd->Get8(&kSpace, 536), 0u);
  EXPECT_EQ(platform.trace().Of("pcd").size(), 2u);
  // Reading with the wrong width is the driver's mistake.
  EXPECT_EQ(pcd->Get32(536), 0u);
  // The count is one, not three: the two reads of unknown tokens before it went to the trace and
  // were not held against the driver. Only the 32-bit read of an 8-bit token counts as a mistake.
  EXPECT_EQ(platform.Mistakes().size(), 1u);

  EXPECT_EQ(pcd->Set16(537, 7), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get16(537), 7);
  EXPECT_EQ(pcd->Set32(537, 7), EFI_INVALID_PARAMETER);
  // The size is read and written. Nine bytes exceed the six the token can hold, so the call is
  // refused, size comes back as the limit 6, and the stored string is unchanged.
  UINTN size = 9;
  char longer[9] = "TOOLONG!";
  EXPECT_EQ(pcd->SetPtr(356, &size, longer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(static_cast<const char*>(pcd->GetPtr(356)), "OEMID");
}

using PcdCallbackFn = void(EFIAPI*)(const EFI_GUID*, UINTN, void*, UINTN);
using PcdOnSetFn = EFI_STATUS(EFIAPI*)(const EFI_GUID*, UINTN, PcdCallbackFn);
using PcdNextTokenFn = EFI_STATUS(EFIAPI*)(const EFI_GUID*, UINTN*);
using PcdNextSpaceFn = EFI_STATUS(EFIAPI*)(const EFI_GUID**);

// One callback as it was received. The data is copied because it must outlive the call, while
// space stays a bare pointer so that the test can check its identity, including null for the
// default space.
struct PcdSeen {
  const EFI_GUID* space;
  UINTN token;
  std::vector<uint8_t> data;
};
// A global, because the PCD callback signature has no context argument. It outlives a single test,
// so clear it before registering a callback.
std::vector<PcdSeen> gPcdSeen;
void EFIAPI OnPcdSet(const EFI_GUID* space, UINTN token, void* data, UINTN size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  gPcdSeen.push_back({space, token, std::vector<uint8_t>(bytes, bytes + size)});
}

TEST(PlatformPcd, TokensEnumerateInOrderAndCallbacksRunOnSet) {
  constexpr EFI_GUID kLowSpace = {0x01, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};  // sorts before kSpace
  sim::Platform platform;
  // Tokens are set out of order on purpose, 30 before 5 and 7 before 2, and kSpace is used before
  // kLowSpace. The sorted results below therefore cannot come from insertion order.
  platform.SetPcd(30, UINT8{1});
  platform.SetPcd(5, UINT16{2});
  platform.SetPcd(kSpace, 7, UINT32{3});
  platform.SetPcd(kSpace, 2, true);
  platform.SetPcd(kLowSpace, 9, std::vector<uint8_t>{1, 2, 3});
  auto* pcd = static_cast<PCD_PROTOCOL*>(platform.FindProtocol(PCD_PROTOCOL_GUID));
  auto* efiPcd = static_cast<EFI_PCD_PROTOCOL*>(platform.FindProtocol(EFI_PCD_PROTOCOL_GUID));
  ASSERT_NE(pcd, nullptr);
  ASSERT_NE(efiPcd, nullptr);
  // The protocol structures declare these members as untyped pointers, so the test casts them to
  // the signatures above. The compiler cannot check those casts; a changed service signature must
  // be changed here by hand as well.
  for (void* f : {pcd->CallbackOnSet, pcd->CancelCallback, pcd->GetNextToken, pcd->GetNextTokenSpace,
                  efiPcd->CallbackOnSet, efiPcd->CancelCallback, efiPcd->GetNextToken, efiPcd->GetNextTokenSpace})
    ASSERT_NE(f, nullptr);

  auto nextToken = reinterpret_cast<PcdNextTokenFn>(pcd->GetNextToken);
  // Starting from token 0 gives the first token, and passing a token back gives the next, as in 0,
  // 5, 30. At the end the call fails and resets the token to 0, which the check after the loop
  // relies on.
  auto walk = [&](const EFI_GUID* space) {
    std::vector<UINTN> out;
    UINTN token = 0;
    while (nextToken(space, &token) == EFI_SUCCESS) out.push_back(token);
    EXPECT_EQ(token, 0u);
    return out;
  };
  EXPECT_EQ(walk(nullptr), (std::vector<UINTN>{5, 30}));
  EXPECT_EQ(walk(&kSpace), (std::vector<UINTN>{2, 7}));
  EXPECT_EQ(walk(&kHobName), std::vector<UINTN>{});
  UINTN token = 6;  // not a token of the space
  // Token 6 lies between 5 and 30, yet the call does not move on to 30: the starting token has to
  // exist in the space.
  EXPECT_EQ(nextToken(nullptr, &token), EFI_NOT_FOUND);
  EXPECT_EQ(nextToken(nullptr, nullptr), EFI_INVALID_PARAMETER);

  auto nextSpace = reinterpret_cast<PcdNextSpaceFn>(efiPcd->GetNextTokenSpace);
  const EFI_GUID* space = nullptr;
  ASSERT_EQ(nextSpace(&space), EFI_SUCCESS);
  ASSERT_NE(space, nullptr);
  // Compared by content because the service hands out a pointer to its own copy of the GUID, not
  // to the constant used when the token was set.
  EXPECT_EQ(std::memcmp(space, &kLowSpace, sizeof kLowSpace), 0);
  ASSERT_EQ(nextSpace(&space), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(space, &kSpace, sizeof kSpace), 0);
  EXPECT_EQ(nextSpace(&space), EFI_NOT_FOUND);
  EXPECT_EQ(space, nullptr);
  space = &kHobName;
  EXPECT_EQ(nextSpace(&space), EFI_NOT_FOUND);
  EXPECT_EQ(nextSpace(nullptr), EFI_INVALID_PARAMETER);

  gPcdSeen.clear();
  auto onSet = reinterpret_cast<PcdOnSetFn>(pcd->CallbackOnSet);
  // Registration goes through one protocol and cancellation through the other, so the test also
  // requires that both work on the same list of callbacks.
  auto cancel = reinterpret_cast<PcdOnSetFn>(efiPcd->CancelCallback);
  ASSERT_EQ(onSet(nullptr, 5, OnPcdSet), EFI_SUCCESS);
  ASSERT_EQ(onSet(&kLowSpace, 9, OnPcdSet), EFI_SUCCESS);
  EXPECT_EQ(onSet(nullptr, 6, OnPcdSet), EFI_NOT_FOUND);
  EXPECT_EQ(onSet(nullptr, 5, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(pcd->Set16(5, 0x1234), EFI_SUCCESS);
  ASSERT_EQ(pcd->Set8(30, 4), EFI_SUCCESS);                   // no callback on this token
  ASSERT_EQ(efiPcd->Set16(&kSpace, 5, 1), EFI_NOT_FOUND);      // same number, other space
  uint8_t bytes[2] = {9, 8};
  UINTN size = sizeof bytes;
  // Two bytes fit within the three the token was created with, so the write is accepted, and the
  // callback sees the new length of 2 rather than the old one.
  ASSERT_EQ(efiPcd->SetPtr(&kLowSpace, 9, &size, bytes), EFI_SUCCESS);
  ASSERT_EQ(gPcdSeen.size(), 2u);
  EXPECT_EQ(gPcdSeen[0].space, nullptr);
  EXPECT_EQ(gPcdSeen[0].token, 5u);
  // The callback gets the value's bytes as they lie in memory, so 0x1234 arrives low byte first.
  EXPECT_EQ(gPcdSeen[0].data, (std::vector<uint8_t>{0x34, 0x12}));
  // Compared by address: the callback receives the pointer the test passed in, not a copy of the
  // GUID.
  EXPECT_EQ(gPcdSeen[1].space, &kLowSpace);
  EXPECT_EQ(gPcdSeen[1].data, (std::vector<uint8_t>{9, 8}));

  EXPECT_EQ(cancel(&kSpace, 5, OnPcdSet), EFI_NOT_FOUND);  // registered for the default space
  ASSERT_EQ(cancel(nullptr, 5, OnPcdSet), EFI_SUCCESS);
  EXPECT_EQ(cancel(nullptr, 5, OnPcdSet), EFI_NOT_FOUND);
  ASSERT_EQ(pcd->Set16(5, 1), EFI_SUCCESS);
  // The set still succeeds after the cancellation, but the count stays at 2 because no callback
  // ran.
  EXPECT_EQ(gPcdSeen.size(), 2u);
  EXPECT_TRUE(platform.Mistakes().empty());
}

TEST(PlatformConsole, ConOutIsCapturedAndConInHandsOutTheScriptedKeys) {
  sim::Platform platform;
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  ASSERT_EQ(st->ConOut->OutputString(st->ConOut, u"Memory population invalid\r\n"), EFI_SUCCESS);
  // StdErr writes into the same captured text as ConOut. The check mark U+2713 becomes the three
  // bytes E2 9C 93 in ConsoleText, which returns UTF-8.
  ASSERT_EQ(st->StdErr->OutputString(st->StdErr, u"Press Y \u2713"), EFI_SUCCESS);
  EXPECT_EQ(platform.ConsoleText(), "Memory population invalid\r\nPress Y \xE2\x9C\x93");
  EXPECT_EQ(platform.trace().Of("console").size(), 2u);
  EXPECT_EQ(st->ConOut->OutputString(st->ConOut, nullptr), EFI_INVALID_PARAMETER);

  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  EXPECT_EQ(st->BootServices->CheckEvent(st->ConIn->WaitForKey), EFI_NOT_READY);
  platform.ScriptKeys(u"yN");
  platform.ScriptKeys(std::vector<EFI_INPUT_KEY>{{0x17, 0}});  // Escape
  UINTN index;
  // Must come after the keys are scripted. With a key pending the wait ends at once; with none and
  // no timer to end it, the wait could not finish.
  ASSERT_EQ(st->BootServices->WaitForEvent(1, &st->ConIn->WaitForKey, &index), EFI_SUCCESS);
  std::vector<EFI_INPUT_KEY> got;
  while (st->ConIn->ReadKeyStroke(st->ConIn, &key) == EFI_SUCCESS) got.push_back(key);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].UnicodeChar, u'y');
  EXPECT_EQ(got[1].UnicodeChar, u'N');
  EXPECT_EQ(got[2].ScanCode, 0x17);
  EXPECT_EQ(platform.PendingKeys(), 0u);
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, nullptr), EFI_INVALID_PARAMETER);
  // Printable keys are traced as text with their case kept, other keys by decimal scan code: 0x17
  // is 23. Reads that found no key leave no entry.
  EXPECT_EQ(platform.trace().Of("key"), (std::vector<std::string>{"y", "N", "scan 23"}));
}

TEST(PlatformDxe, MemorySpaceAttributesFollowTheRangesCapabilities) {
  sim::Platform platform;
  EFI_DXE_SERVICES* dxe = platform.DxeServices();
  constexpr uint64_t kWindow = 0xC0000000, kLength = 0x10000000;
  ASSERT_EQ(platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kWindow, kLength, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  // The new range would start one page before the window's end, at 0xCFFFF000, and reach
  // 0xD0001000. One page of overlap is enough to refuse the whole request.
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kWindow + kLength - 0x1000, 0x2000, EFI_MEMORY_UC),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0xD0000000, 0x1000, 0), EFI_INVALID_PARAMETER);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // An address in the middle of a range returns the descriptor of the whole range, not one that
  // starts at the address asked for.
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kWindow + 0x1234, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, kWindow);
  EXPECT_EQ(d.Length, kLength);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);

  // The runtime mapping of part of the window splits the range.
  ASSERT_EQ(dxe->SetMemorySpaceAttributes(kWindow, 0x1000000, d.Attributes | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kWindow, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Length, 0x1000000u);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_RUNTIME);
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kWindow + 0x1000000, &d), EFI_SUCCESS);
  // The rest of the window keeps attribute 0. The RUNTIME bit given to AddMemorySpace is a
  // capability, which permits the attribute but does not set it.
  EXPECT_EQ(d.Attributes, 0u);
  EXPECT_EQ(d.Length, kLength - 0x1000000);

  // Write-combining was not among the capabilities the window was added with, so it cannot be set
  // as an attribute.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(kWindow, 0x1000, EFI_MEMORY_WC), EFI_UNSUPPORTED);
  // This address is the first byte past the window: 0xC0000000 + 0x10000000. Finding nothing there
  // also shows that the two refused additions above left no trace in the map.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(0xD0000000, 0x1000, EFI_MEMORY_UC), EFI_NOT_FOUND);
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(kWindow, 0, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(kWindow, nullptr), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(dxe->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  ASSERT_EQ(count, platform.MemorySpaceMap().size());
  uint64_t covered = 0;
  for (UINTN i = 0; i < count; ++i) {
    EXPECT_EQ(map[i].BaseAddress, covered);  // contiguous from 0, no gaps or overlaps
    covered += map[i].Length;
  }
  // The service allocates the returned array from pool, and the caller owns it and has to free it.
  EXPECT_EQ(platform.BootServices()->FreePool(map), EFI_SUCCESS);
}

// What a virtual-address-change notify converts: each pointer in turn, with the status it got.
struct VirtualContext {
  EFI_RUNTIME_SERVICES* rt;
  std::vector<void*> pointers;
  std::vector<EFI_STATUS> statuses;
};
void EFIAPI OnVirtualChange(EFI_EVENT, void* context) {
  auto* c = static_cast<VirtualContext*>(context);
  // The loop variable is a reference, so a conversion rewrites the entry in context.pointers
  // itself. One status is added per pointer in the same order, which lets the test match both
  // vectors to its cases by index.
  for (void*& pointer : c->pointers) c->statuses.push_back(c->rt->ConvertPointer(0, &pointer));
}

// ConvertPointer follows the descriptor the pointer lies in: each runtime range has its own
// virtual address, and a pointer into memory the operating system does not map for runtime
// services is refused and left alone.
TEST(PlatformRuntime, PointersConvertByTheirOwnRuntimeDescriptor) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  constexpr uint64_t kWindow = 0xC0000000, kChipset = 0xE0000000;
  ASSERT_EQ(platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kWindow, 0x10000000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  ASSERT_EQ(platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kChipset, 0x1000000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  // Both windows can be runtime, but the attribute is set on kWindow alone. kChipset is the
  // counterexample that shows conversion goes by the attribute and not by the capability.
  ASSERT_EQ(platform.DxeServices()->SetMemorySpaceAttributes(kWindow, 0x10000000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS runtimePages = 0, bootPages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &runtimePages), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &bootPages), EFI_SUCCESS);
  void *runtimePool = nullptr, *runtimeCode = nullptr, *bootPool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 40, &runtimePool), EFI_SUCCESS);
  // 5000 bytes reach into a second 4096-byte page, so the case at offset 4500 tests a pointer
  // beyond the first page of its range.
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesCode, 5000, &runtimeCode), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &bootPool), EFI_SUCCESS);

  struct Case {
    const char* what;
    uint64_t pointer;
    bool runtime;
  };
  const Case cases[] = {
      {"runtime data pages, second page", runtimePages + 0x1008, true},
      {"runtime data pool", reinterpret_cast<uint64_t>(runtimePool) + 8, true},
      {"runtime code pool, past its first page", reinterpret_cast<uint64_t>(runtimeCode) + 4500, true},
      {"MMIO marked runtime", kWindow + 0x10A8, true},
      {"boot-services data pages", bootPages, false},
      {"boot-services data pool", reinterpret_cast<uint64_t>(bootPool), false},
      {"MMIO never marked runtime", kChipset + 0x40, false},
      {"memory nothing was allocated in", 0x12340000, false},
      {"no memory at all", 0xFFFFFFF000ULL, false},
  };
  VirtualContext context{rt, {}, {}};
  for (const auto& c : cases) context.pointers.push_back(reinterpret_cast<void*>(c.pointer));
  EFI_EVENT e;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualChange, &context, &e), EFI_SUCCESS);
  void* early = runtimePool;
  EXPECT_EQ(rt->ConvertPointer(0, &early), EFI_UNSUPPORTED);  // only during the address change
  EXPECT_EQ(platform.VirtualAddressChangeAt(0xFFFFFFFE00000000), EFI_UNSUPPORTED);  // boot services still running

  ASSERT_EQ(platform.ExitBootServices(), EFI_SUCCESS);
  // Taken after boot services have ended and before the address change, so it lists the ranges in
  // the order and with the sizes the change will use. The expected addresses are worked out from
  // this copy.
  const auto runtimeMap = platform.RuntimeMemoryMap();
  ASSERT_EQ(runtimeMap.size(), 4u);  // the two pool buffers, the pages and the window
  ASSERT_EQ(platform.VirtualAddressChangeAt(0xFFFFFFFE00000000), EFI_SUCCESS);
  // Where each runtime range landed: packed one after another from the base, in address order.
  auto expected = [&](uint64_t physical) {
    uint64_t virtualBase = 0xFFFFFFFE00000000;
    for (const auto& d : runtimeMap) {
      if (physical >= d.PhysicalStart && physical < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE)
        return virtualBase + (physical - d.PhysicalStart);
      virtualBase += d.NumberOfPages * EFI_PAGE_SIZE;
    }
    return physical;
  };
  // Stops the test on a mismatch, because the loop after it indexes statuses by case; a notify
  // that did not run would leave that vector empty.
  ASSERT_EQ(context.statuses.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(context.statuses[i], cases[i].runtime ? EFI_SUCCESS : EFI_NOT_FOUND) << cases[i].what;
    EXPECT_EQ(reinterpret_cast<uint64_t>(context.pointers[i]), cases[i].runtime ? expected(cases[i].pointer) : cases[i].pointer)
        << cases[i].what;
  }
  // Distinct ranges got distinct offsets, not the first descriptor's for all.
  EXPECT_NE(reinterpret_cast<uint64_t>(context.pointers[0]) - cases[0].pointer,
            reinterpret_cast<uint64_t>(context.pointers[3]) - cases[3].pointer);
  // Holds one record per pointer converted in the notify. The early call refused before the
  // address change is not among them, so the indexes match those of cases.
  ASSERT_EQ(platform.Conversions().size(), std::size(cases));
  EXPECT_EQ(platform.Conversions()[4].status, EFI_NOT_FOUND);
  void* null = nullptr;
  // The flag 1 marks the pointer as optional, so null is accepted and stays null. The call
  // succeeds even though the address change is over.
  EXPECT_EQ(rt->ConvertPointer(1, &null), EFI_SUCCESS);  // an optional null pointer
  EXPECT_EQ(platform.VirtualAddressChange(0), EFI_UNSUPPORTED);  // only once
}

void EFIAPI CountNotify(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }

// The map handed to SetVirtualAddressMap must give every runtime range a virtual address and
// map nothing else; a refused map changes nothing and may be corrected.
TEST(PlatformRuntime, SetVirtualAddressMapChecksTheMapAgainstTheFirmwares) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_PHYSICAL_ADDRESS runtimePages = 0, bootPages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 3, &runtimePages), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &bootPages), EFI_SUCCESS);
  int notified = 0;
  EFI_EVENT e;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, CountNotify, &notified, &e), EFI_SUCCESS);
  ASSERT_EQ(platform.ExitBootServices(), EFI_SUCCESS);
  // Taken after ExitBootServices, so the edited maps start from the final layout, the one the
  // platform checks them against.
  const auto map = platform.MemoryMap();
  // Returns a fresh copy in which the runtime ranges have virtual addresses at a fixed offset,
  // then applies edit. Because edit runs last, each case is a valid map with one thing wrong, and
  // an edit that does nothing gives the valid map.
  auto with = [&](auto edit) {
    auto m = map;
    for (auto& d : m)
      if (d.Attribute & EFI_MEMORY_RUNTIME) d.VirtualStart = d.PhysicalStart + 0x100000000000;
    edit(m);
    return m;
  };
  struct Case {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap;
    EFI_STATUS want;
  };
  const Case cases[] = {
      {"a runtime range left out", with([&](auto& m) {
         for (auto& d : m) d.Attribute &= ~EFI_MEMORY_RUNTIME;
       }), EFI_NO_MAPPING},
      {"boot-services pages mapped for runtime", with([&](auto& m) {
         for (auto& d : m)
           if (d.PhysicalStart == bootPages) d.Attribute |= EFI_MEMORY_RUNTIME;
       }), EFI_NOT_FOUND},
      {"a runtime range grown past its end", with([&](auto& m) {
         // Grows the range from 3 pages to 4, so the last page claims memory that is not runtime
         // memory.
         for (auto& d : m)
           if (d.PhysicalStart == runtimePages) d.NumberOfPages += 1;
       }), EFI_NOT_FOUND},
  };
  // The cases share one platform and run in a row, which works only because a refused map does not
  // use up the single address change.
  for (const auto& c : cases) EXPECT_EQ(platform.VirtualAddressChange(c.virtualMap), c.want) << c.what;
  EXPECT_EQ(notified, 0);
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  auto good = with([](auto&) {});
  // The map itself is good; the call is refused for descriptor version 2. The same map is accepted
  // on the next line, so the refusal came from the version.
  EXPECT_EQ(rt->SetVirtualAddressMap(good.size() * sizeof good[0], sizeof good[0], 2, good.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.VirtualAddressChange(good), EFI_SUCCESS);
  EXPECT_EQ(notified, 1);
}

TEST(PlatformRuntime, TimeAndReset) {
  sim::Platform platform;
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  EFI_TIME t{};
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2026);
  EXPECT_EQ(t.Month, 1);
  platform.BootServices()->Stall(61'500'000);  // 61.5 s of virtual time
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  // 61.5 seconds after a start on the full hour is 1 minute and 1.5 seconds, and the half second
  // is dropped.
  EXPECT_EQ(t.Minute, 1);
  EXPECT_EQ(t.Second, 1);
  // A clock of whole seconds: the nanoseconds agree with the 1 Hz resolution it reports.
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ(caps.Resolution, 1u);
  EXPECT_EQ(t.Nanosecond, 0u);

  // The fields after the seconds are padding, nanoseconds, time zone in minutes, daylight flag and
  // padding. 2028 is a leap year, so 29 February is valid and one more second must roll over to
  // midnight on 1 March.
  EFI_TIME leap = {2028, 2, 29, 23, 59, 59, 0, 0, 60, 1, 0};
  ASSERT_EQ(rt->SetTime(&leap), EFI_SUCCESS);
  platform.AdvanceTime(1'000'000'000);
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2028);
  EXPECT_EQ(t.Month, 3);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour, 0);
  EXPECT_EQ(t.TimeZone, 60);
  // The same day in 2027, which is not a leap year, so the date does not exist and has to be
  // refused.
  EFI_TIME bad = {2027, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);

  int resets = 0;
  platform.SetResetHandler([&](const sim::ResetRecord& r) {
    ++resets;
    EXPECT_EQ(r.type, EfiResetWarm);
  });
  const char reason[] = "update";
  // Returns to the test because the handler returns. The data length counts the terminating NUL,
  // so 7 bytes are recorded for "update".
  rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, sizeof reason, reason);
  EXPECT_EQ(resets, 1);
  ASSERT_TRUE(platform.Reset().has_value());
  EXPECT_EQ(platform.Reset()->data.size(), sizeof reason);
  EXPECT_EQ(platform.trace().Of("reset"), (std::vector<std::string>{"warm 0x0"}));
}

TEST(PlatformCounters, TheMonotonicCountCarriesIntoTheHighHalf) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  UINT64 count = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Sets the last value handed out, because making four billion calls is not practical. The next
  // call returns this value plus one, and the one after that carries into bit 32.
  platform.impl().monotonic = 0xFFFFFFFEu;  // as if that many calls had been made
  const UINT64 want[] = {0x00000000FFFFFFFFull, 0x0000000100000000ull, 0x0000000100000001ull};
  for (UINT64 w : want) {
    ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count, w);
  }
  UINT32 high = 0;
  ASSERT_EQ(platform.RuntimeServices()->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  EXPECT_EQ(high, 2u);
  ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
  // Asking for the next high count raised the upper half from 1 to 2 and left the lower half
  // alone, so the lower half goes on from 1 to 2 rather than starting again.
  EXPECT_EQ(count, 0x0000000200000002ull);
}

TEST(PlatformCounters, WatchdogCodesBelowTheFirmwaresLimitAreRefusedOnlyWhenArming) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  struct Case {
    UINTN timeout;
    UINT64 code;
    EFI_STATUS want;
  };
  // The limit is between 0xFFFF and 0x10000: codes up to 0xFFFF are refused when a timeout is set.
  const Case cases[] = {
      {0, 0, EFI_SUCCESS},             // disabling: the code is not looked at
      {0, 0x10000, EFI_SUCCESS},
      {300, 0x10000, EFI_SUCCESS},
      {300, 0xFFFF, EFI_INVALID_PARAMETER},
      {300, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bs->SetWatchdogTimer(c.timeout, c.code, 0, nullptr), c.want) << c.timeout << " " << c.code;
  // Three entries for five calls: the refused ones leave nothing in the trace, so it shows the
  // watchdog settings that took effect.
  EXPECT_EQ(platform.trace().Of("watchdog"), (std::vector<std::string>{"0", "0", "300"}));
}

TEST(PlatformImages, CreateImageHandleInstallsALoadedImageWithACopiedPath) {
  sim::Platform platform;
  // The third and fourth bytes are the node's length, low byte first. The 20 bytes are a 4-byte
  // header and a 16-byte file name, filled below with 0xAB, followed by a 4-byte end node that
  // closes the path.
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
  path.resize(20, 0xAB);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  static uint8_t image[64];
  EFI_HANDLE h = platform.CreateImageHandle(image, sizeof image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  ASSERT_NE(h, nullptr);
  std::fill(path.begin(), path.end(), 0);  // the platform kept its own copy
  void* iface = nullptr;
  ASSERT_EQ(platform.BootServices()->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(iface);
  EXPECT_EQ(li->ImageBase, image);
  EXPECT_EQ(li->ImageSize, sizeof image);
  EXPECT_EQ(li->ParentHandle, platform.CoreImageHandle());
  EXPECT_EQ(li->SystemTable, platform.SystemTable());
  ASSERT_NE(li->FilePath, nullptr);
  EXPECT_EQ(li->FilePath->SubType, MEDIA_PIWG_FW_FILE_DP);
  // Byte 4 is the first byte of the file name, just after the node header. It would be 0 here if
  // the handle still pointed into the caller's vector, which has been cleared.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(li->FilePath)[4], 0xAB);
  EXPECT_EQ(platform.trace().Of("install").back(), sim::GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID));
  EXPECT_EQ(platform.BootServices()->LoadImage(FALSE, platform.CoreImageHandle(), nullptr, image, 64, &h),
            EFI_UNSUPPORTED);  // no image loader attached
}

TEST(PlatformLifetime, OnePlatformAtATimeAndEachStartsClean) {
  EFI_GUID guid = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  size_t baseProtocols;
  {
    sim::Platform first;
    // Measured rather than written as a number, so the test still holds when the platform gains
    // another built-in protocol.
    baseProtocols = first.Protocols().size();
    first.InstallProtocol(guid, &guid);
    first.SetVariable(u"X", guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    first.BootServices()->Stall(100);
    // The refusal comes from the constructor as an exception, and the failed attempt must leave
    // the first platform registered as the current one.
    EXPECT_THROW(sim::Platform second, std::logic_error);
    EXPECT_EQ(sim::Platform::Current(), &first);
  }
  EXPECT_EQ(sim::Platform::Current(), nullptr);
  sim::Platform third;
  EXPECT_EQ(third.Protocols().size(), baseProtocols);
  EXPECT_EQ(third.FindProtocol(guid), nullptr);
  EXPECT_TRUE(third.Variables().empty());
  // The first platform's stall advanced its own clock; virtual time belongs to a platform and
  // starts at zero with the next one.
  EXPECT_EQ(third.clock().Nanoseconds(), 0u);
  EXPECT_EQ(third.Faults().AllocationCount(), 0u);
}

void EFIAPI IgnoreNotify(EFI_EVENT, void*) {}

// A trace that does not record: installs, table changes and signals go unrecorded while the
// calls still work, mistakes are still counted, and recording resumes when asked.
TEST(PlatformLifetime, TraceOffRecordsNothingAndMistakesStillCount) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_GUID guid = {0x63, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int value = 1;
  // Drops what was recorded so far, since the later check wants the trace empty and not merely
  // unchanged.
  platform.trace().Clear();
  platform.trace().SetRecording(false);
  EFI_HANDLE handle = platform.InstallProtocol(guid, &value);
  ASSERT_EQ(bs->InstallConfigurationTable(&guid, &value), EFI_SUCCESS);
  ASSERT_EQ(platform.UninstallProtocol(handle, guid, &value), EFI_SUCCESS);
  bs->FreePool(nullptr);  // a mistake
  EXPECT_TRUE(platform.trace().Events().empty());
  EXPECT_EQ(platform.FindConfigurationTable(guid), &value);
  EXPECT_EQ(platform.Mistakes().size(), 1u);
  // The list of table calls is separate from the trace, so turning recording off does not affect
  // it.
  EXPECT_EQ(platform.ConfigurationTableCalls().size(), 1u);

  platform.trace().SetRecording(true);
  // A null table removes the entry for the GUID, and the trace shows it as a removal.
  ASSERT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.trace().Of("config"), (std::vector<std::string>{"remove " + sim::GuidText(guid)}));
}

TEST(PlatformLifetime, DropHistoryForgetsWhatEndedAndKeepsWhatIsLive) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_GUID watched = {0x61, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, other = {0x62, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int kept = 1, gone = 2, later = 3;
  EFI_EVENT notify = nullptr, closed = nullptr;
  void* registration = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreNotify, nullptr, &notify), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&watched, notify, &registration), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &closed), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(closed), EFI_SUCCESS);
  EFI_HANDLE live = platform.InstallProtocol(other, &kept);
  // A handle that dies while it waits in the registration's list of new installs.
  EFI_HANDLE dead = platform.InstallProtocol(watched, &gone);
  ASSERT_EQ(platform.UninstallProtocol(dead, watched, &gone), EFI_SUCCESS);
  void *pool = nullptr, *freed = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &pool), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &freed), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(freed), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&other, &kept), EFI_SUCCESS);
  bs->FreePool(nullptr);  // a mistake
  // Counted just before the drop, after the dead handle and the closed event have ended. The same
  // numbers afterwards show that dropping history removes records of ended things without touching
  // live ones.
  const size_t protocols = platform.Protocols().size(), events = platform.OpenEvents();

  platform.DropHistory();
  EXPECT_TRUE(platform.Mistakes().empty());
  EXPECT_TRUE(platform.trace().Events().empty());
  EXPECT_TRUE(platform.ConfigurationTableCalls().empty());
  EXPECT_EQ(platform.Protocols().size(), protocols);
  EXPECT_EQ(platform.OpenEvents(), events);
  EXPECT_EQ(platform.OutstandingPools(), 1u);
  EXPECT_EQ(platform.PoolType(pool), EfiBootServicesData);
  EXPECT_EQ(platform.FindConfigurationTable(other), &kept);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(live, &other, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &kept);

  // The live registration still works, without the dead handle it had waiting.
  void* next = nullptr;
  // The dead handle was queued for this registration before the drop. If its entry had stayed in
  // the queue, this call would follow a record that no longer exists.
  EXPECT_EQ(bs->LocateProtocol(&watched, registration, &next), EFI_NOT_FOUND);
  platform.InstallProtocol(watched, &later);
  EXPECT_EQ(bs->LocateProtocol(&watched, registration, &next), EFI_SUCCESS);
  EXPECT_EQ(next, &later);
  EXPECT_TRUE(platform.Mistakes().empty());

  // What ended reads as never known.
  EXPECT_EQ(bs->HandleProtocol(dead, &watched, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(freed), EFI_INVALID_PARAMETER);
  ASSERT_EQ(platform.Mistakes().size(), 3u);
  EXPECT_EQ(platform.Mistakes()[0], "HandleProtocol on an unknown handle");
  EXPECT_EQ(platform.Mistakes()[1], "CloseEvent of an unknown event");
  // Before the drop a second free was recognised by the kept record of the freed buffer. With that
  // record gone, the pointer looks like one the platform did not hand out, and the message changes
  // accordingly.
  EXPECT_NE(platform.Mistakes()[2].find("never allocated"), std::string::npos);
  // Frees the last live buffer, so the count of three after the next allocations is exact.
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);

  // Buffers allocated after the drop (on the records it set aside) are tracked like any other.
  platform.DropHistory();
  void* again[3] = {};
  for (void*& b : again) ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 24, &b), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingPools(), 3u);
  for (void* b : again) EXPECT_EQ(platform.PoolType(b), EfiRuntimeServicesData);
  for (void* b : again) EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(again[0]), EFI_INVALID_PARAMETER);  // freed twice: still told apart
  EXPECT_NE(platform.Mistakes().back().find("already freed"), std::string::npos);
  EXPECT_EQ(platform.OutstandingPools(), 0u);
}

TEST(PlatformConfig, DriverInstallsAreRecordedWithTheirTplAndResult) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  const EFI_GUID guid = {0x51, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int table = 0;
  ASSERT_EQ(platform.AddConfigurationTable(guid, &table), EFI_SUCCESS);  // the builder's: not a call
  EXPECT_TRUE(platform.ConfigurationTableCalls().empty());

  // Raised just for the first call, so the recorded levels differ between the calls and a fixed
  // value would be noticed.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  bs->RestoreTPL(old);
  // Fails the next call and no more: the call after it gets its own error for the null GUID, not
  // the injected one.
  platform.Faults().FailService("InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 0, 1);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, &table), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &table), EFI_INVALID_PARAMETER);

  const auto& calls = platform.ConfigurationTableCalls();
  // Refused calls are listed too, whether the failure was injected or came from a bad argument.
  // The entry for a null GUID holds a zero GUID in its place.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::memcmp(&calls[0].guid, &guid, sizeof guid), 0);
  EXPECT_EQ(calls[0].table, nullptr);
  EXPECT_EQ(calls[0].tpl, TPL_NOTIFY);
  EXPECT_EQ(calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(calls[1].table, &table);
  EXPECT_EQ(calls[1].tpl, TPL_APPLICATION);
  EXPECT_EQ(calls[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(calls[2].guid.Data1, 0u);
  EXPECT_EQ(calls[2].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.FindConfigurationTable(guid), nullptr);  // removed, and the refused add added nothing
}

// Gives these tests their own suite name, since TEST_F uses the name of the fixture class as the
// suite name.
struct FixtureTest : sim::PlatformTest {};

TEST_F(FixtureTest, RenewBindsTheFrameToAFreshPlatformAndTheAssertionsSeeWhatIsLeft) {
  void* kept = PoolAllocate(24);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(platform().OutstandingPools(), 1u);
  EXPECT_FALSE(sim::NothingOutstanding(platform()));
  PoolFree(kept);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
  // Calls the boot service directly to hand the same pointer back twice. The platform still holds
  // the record of the freed buffer and reports a mistake.
  gFrame.BootServices->FreePool(kept);  // a second free of the same buffer
  EXPECT_FALSE(sim::NoMistakes(platform()));
  // No memory is outstanding at this point. The assertion fails because it goes on to check for
  // mistakes once its counts are zero.
  EXPECT_FALSE(sim::NothingOutstanding(platform()));

  sim::PlatformOptions options;
  options.pcdProtocols = false;
  // Destroys the first platform together with its recorded mistakes, so the new one passes
  // NothingOutstanding. References and buffers obtained from the old platform must not be used
  // after this line.
  sim::Platform& fresh = Renew(options);
  EXPECT_EQ(&fresh, sim::Platform::Current());
  EXPECT_EQ(gFrame.SystemTable, fresh.SystemTable());
  EXPECT_TRUE(sim::NothingOutstanding(fresh));
  EXPECT_EQ(fresh.FindProtocol(PCD_PROTOCOL_GUID), nullptr);
  void* buffer = PoolAllocate(8);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(fresh.OutstandingPools(), 1u);
  PoolFree(buffer);
}

TEST(PlatformText, GuidTextRoundTrips) {
  EFI_GUID g;
  // Parsing accepts lower-case digits, while the text produced from the result is in upper case.
  ASSERT_TRUE(sim::ParseGuid("7739f24c-93d7-11d4-9a3a-0090273fc14d", &g));
  EXPECT_TRUE(CompareGuid(&g, &HOB_LIST_GUID));
  EXPECT_EQ(sim::GuidText(g), "7739F24C-93D7-11D4-9A3A-0090273FC14D");
  // Leading zeros kept in every field, every digit in its place.
  const EFI_GUID padded = {0x0000000A, 0x00B0, 0x0C00, {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xFF}};
  EXPECT_EQ(sim::GuidText(padded), "0000000A-00B0-0C00-0001-23456789ABFF");
  // The malformed texts include one that is a digit short, one with a wrong separator and one that
  // has the right length but ends in a letter that is not a hexadecimal digit.
  for (const char* bad : {"", "7739F24C-93D7-11D4-9A3A-0090273FC14", "7739F24C_93D7-11D4-9A3A-0090273FC14D",
                          "7739F24C-93D7-11D4-9A3A-0090273FC14G"})
    EXPECT_FALSE(sim::ParseGuid(bad, &g)) << bad;
  // The characters take 1, 2, 3 and 4 bytes in UTF-8, and the last one is a surrogate pair in
  // UTF-16, so both directions have to join and split pairs correctly.
  EXPECT_EQ(sim::Utf16(sim::Utf8(u"a\u00e9\u2713\U0001F600")), u"a\u00e9\u2713\U0001F600");
}

}  // namespace
