// The firmware version information record: its collectors (network boot driver, graphics
// driver, LAN PHY), the builder that adds it once the consoles are ready, and the LAN PHY read
// over the controller's MDI interface.
#include <unistd.h>

#include <filesystem>

#include "board/SmbiosTestSupport.h"
#include "sim/board/DefaultBoard.h"
#include "support/frame/Frame.h"
#include "support/uefi/ConsoleReadySignal.h"
#include "support/uefi/DevicePath.h"
#include "support/uefi/GopVersion.h"
#include "support/uefi/Guids.h"
#include "support/uefi/LoadedImage.h"
#include "support/uefi/PxeBaseCode.h"

// Found by argument-dependent lookup: FviVersion is a driver record of the global namespace.
bool operator==(const FviVersion& a, const FviVersion& b) {
  return a.Major == b.Major && a.Minor == b.Minor && a.Revision == b.Revision && a.Build == b.Build;
}
// The int conversions keep the 8-bit fields from printing as characters; the stream is set back to
// decimal after Build.
std::ostream& operator<<(std::ostream& o, const FviVersion& v) {
  return o << "{" << int{v.Major} << ", " << int{v.Minor} << ", " << int{v.Revision} << ", 0x" << std::hex << v.Build
           << std::dec << "}";
}

namespace smbiostest {
namespace {

// What an entry holds until its collector has stored something.
constexpr FviVersion UNKNOWN = {0xFF, 0xFF, 0xFF, 0xFFFF};
// The network collector ran but found no driver: it splits 0xFFFFFFFF into bytes, and Build takes
// only the lowest one, hence 0x00FF. This keeps the case distinct from UNKNOWN, where it never
// ran.
constexpr FviVersion NO_UNDI = {0xFF, 0xFF, 0xFF, 0x00FF};

// One entry of the record as it was added.
struct FviRecordEntry {
  // Resolved from the string numbers; empty when the number is 0.
  std::string name, version;
  FviVersion value;
};

class FviTest : public SmbiosTest {
 protected:
  // Arms a notify function the way the start-up sequence does.
  EFI_EVENT Arm(const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify) {
    // The notify function also runs once during arming, so a protocol that is already installed is
    // picked up without a further signal.
    void* registration = nullptr;
    EFI_EVENT e = CreateProtocolNotifyEvent(&protocol, TPL_CALLBACK, notify, &registration);
    EXPECT_NE(e, nullptr);
    return e;
  }
  void ArmAll() {
    Arm(CONSOLE_READY_SIGNAL_PROTOCOL_GUID, FviRecordBuilderNotify);
    Arm(EFI_PXE_BASE_CODE_PROTOCOL_GUID, NetworkVersionNotify);
    Arm(GOP_VERSION_PROTOCOL_GUID, GraphicsVersionNotify);
  }
  // A null interface is enough, because the builder only checks that the protocol can be located.
  void ConsoleReady() { platform().InstallProtocol(CONSOLE_READY_SIGNAL_PROTOCOL_GUID, nullptr); }

  std::vector<std::vector<FviRecordEntry>> Records() {
    std::vector<std::vector<FviRecordEntry>> out;
    for (const auto* s : OfType(SMBIOS_TYPE_FIRMWARE_VERSION_INFO)) {
      const std::vector<uint8_t>& b = s->bytes;
      // 5 bytes of header and count, then 11 entries of 7 bytes: 5 + 77 = 82.
      EXPECT_EQ(b[1], 82);
      EXPECT_EQ(b[4], 11);
      const std::vector<std::string> strings = sim::SmbiosStrings(b);
      std::vector<FviRecordEntry> entries;
      for (size_t i = 0; i < 11; ++i) {
        const uint8_t* e = b.data() + 5 + 7 * i;
        FviRecordEntry entry;
        // SMBIOS string numbers start at 1 and 0 means no string. A number past the end of the
        // strings makes at() throw, which fails the test.
        entry.name = e[0] == 0 ? "" : strings.at(e[0] - 1);
        entry.version = e[1] == 0 ? "" : strings.at(e[1] - 1);
        // Build is stored with its low byte first, at offsets 5 and 6 of the entry.
        entry.value = {e[2], e[3], e[4], static_cast<UINT16>(e[5] | (e[6] << 8))};
        entries.push_back(entry);
      }
      out.push_back(entries);
    }
    return out;
  }
};

TEST(GopVersionText, DecimalDigitsBecomeNibblesOfThreeFields) {
  struct Case {
    const char16_t* text;
    FviVersion value;
  };
  const Case cases[] = {
      {u"9.0.1034", {0, 0x09, 0x00, 0x1034}},
      {u"1.2.3.4", {0, 1, 2, 3}},
      {u"21.0.1071", {0, 0x21, 0, 0x1071}},
      {u"v10.x2.3-beta", {0, 0x10, 2, 3}},
      {u"", {0, 0, 0, 0}},
      {u"123", {0, 0x23, 0, 0}},  // the low 8 bits of 0x123
      {u"1..77777", {0, 1, 0, 0x7777}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGopVersion(c.text), c.value) << sim::Utf8(c.text);
}

TEST_F(FviTest, TheGraphicsCollectorTakesTheDriversVersionOnce) {
  Arm(GOP_VERSION_PROTOCOL_GUID, GraphicsVersionNotify);
  const size_t open = platform().OpenEvents();  // the first signal found nothing: still armed
  EXPECT_EQ(FviEntry(FviComponent::Gop), UNKNOWN);
  sim::GopVersionProducer gop(u"9.0.1034");
  platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, gop.Protocol());
  EXPECT_EQ(FviEntry(FviComponent::Gop), (FviVersion{0, 0x09, 0x00, 0x1034}));
  // The collector closes its event as soon as it locates the protocol, which is why the second
  // producer below is not asked.
  EXPECT_EQ(platform().OpenEvents(), open - 1);
  sim::GopVersionProducer second(u"1.2.3");
  platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, second.Protocol());
  EXPECT_EQ(second.Calls(), 0u);
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(FviTest, AGraphicsDriverThatCannotSayItsVersionLeavesTheEntry) {
  sim::GopVersionProducer gop(u"9.0.1034", EFI_DEVICE_ERROR);
  // Installed before arming, so the collector meets the driver in the run that arming causes.
  platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, gop.Protocol());
  Arm(GOP_VERSION_PROTOCOL_GUID, GraphicsVersionNotify);
  // The event is closed before the version is asked for, so a driver that fails is not tried again
  // and the entry keeps its initial value.
  EXPECT_EQ(gop.Calls(), 1u);
  EXPECT_EQ(FviEntry(FviComponent::Gop), UNKNOWN);
}

// A loaded image whose file path is `path` (bytes as given, not copied or checked).
struct RawImage {
  // The image's FilePath points into this vector, and the installed protocols point into this
  // object, so it must stay in place while the platform is in use.
  std::vector<uint8_t> path;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  EFI_DRIVER_BINDING_PROTOCOL binding{};
};

TEST_F(FviTest, TheNetworkCollectorFindsTheUndiDriverByItsFileName) {
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  struct Case {
    const char* name;
    std::vector<sim::UndiDriverOptions> drivers;
    FviVersion value;
  };
  // The version splits from the top byte down: 0x01020304 becomes {1, 2, 3, 4}. In the last case
  // the file name matches but the handle has no driver binding to read a version from, which ends
  // like finding no driver.
  const std::vector<Case> cases = {
      {"in the DXE volume", {{0x01020304, sim::board_guid::BOARD_DXE_FV, UNDI_DRIVER_FILE_GUID, true}},
       {1, 2, 3, 4}},
      {"file node alone", {{0xA1B2C3D4, {}, UNDI_DRIVER_FILE_GUID, true}}, {0xA1, 0xB2, 0xC3, 0xD4}},
      {"another driver first",
       {{0x05060708, {}, other, true}, {0x01020304, {}, UNDI_DRIVER_FILE_GUID, true}},
       {1, 2, 3, 4}},
      {"no such file", {{0x01020304, {}, other, true}}, NO_UNDI},
      {"no driver binding", {{0x01020304, {}, UNDI_DRIVER_FILE_GUID, false}}, NO_UNDI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform per case, since the entry must be back at UNKNOWN and the earlier images
    // gone.
    Install();
    std::vector<std::unique_ptr<sim::UndiDriver>> drivers;
    for (const auto& o : c.drivers) {
      drivers.push_back(std::make_unique<sim::UndiDriver>(platform(), o));
      // Loaded before the collector is armed, so the images can already be found when the PXE
      // protocol appears.
      drivers.back()->Load();
    }
    Arm(EFI_PXE_BASE_CODE_PROTOCOL_GUID, NetworkVersionNotify);
    EXPECT_EQ(FviEntry(FviComponent::Undi), UNKNOWN);  // no PXE yet
    // Starting the last driver brings the PXE protocol that signals the collector; which image is
    // then chosen depends on its file name, not on which one was started.
    drivers.back()->Start();
    EXPECT_EQ(FviEntry(FviComponent::Undi), c.value);
    EXPECT_TRUE(sim::NothingOutstanding(platform()));
  }
}

TEST_F(FviTest, TheNetworkCollectorSkipsImagesWithoutAUsablePath) {
  // A path whose first node claims 2 bytes, one whose FvFile node is too short for its GUID, and
  // one without a path: none is taken, and the UNDI image after them still is.
  auto raw = [&](std::vector<uint8_t> path) {
    auto r = std::make_unique<RawImage>();
    r->path = std::move(path);
    // An empty vector stands for an image with no file path at all.
    r->image.FilePath = r->path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(r->path.data());
    // Would appear as {0x0B, 0xAD, 0xBA, 0xD0} if one of these images were taken.
    r->binding.Version = 0x0BADBAD0;
    EFI_HANDLE h = platform().InstallProtocol(EFI_LOADED_IMAGE_PROTOCOL_GUID, &r->image);
    // On the same handle as the image, so a version is there to be read and only the path can rule
    // the image out.
    platform().InstallProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID, &r->binding, h);
    return r;
  };
  std::vector<uint8_t> guid(16);
  std::memcpy(guid.data(), &UNDI_DRIVER_FILE_GUID, 16);
  // The right type and GUID, but a node length of 2 is less than the 4-byte header. A walk has to
  // stop there, because stepping on by such a length would read from inside the node.
  std::vector<uint8_t> shortNode = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 2, 0};
  shortNode.insert(shortNode.end(), guid.begin(), guid.end());
  // The end node of the whole path, 4 bytes long.
  shortNode.insert(shortNode.end(), {0x7F, 0xFF, 4, 0});
  // 12 is the header plus half a GUID, where 20 bytes are needed. The walk itself succeeds and the
  // node type matches, so only the check on the length rejects it.
  std::vector<uint8_t> truncatedFile = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 12, 0};
  truncatedFile.insert(truncatedFile.end(), guid.begin(), guid.begin() + 8);
  truncatedFile.insert(truncatedFile.end(), {0x7F, 0xFF, 4, 0});
  // Held until the test ends, because the platform refers to the images until then.
  auto a = raw(shortNode);
  auto b = raw(truncatedFile);
  auto c = raw({});
  // Installed after the three unusable images, so the search has to continue past them to reach
  // it.
  sim::UndiDriver undi(platform(), {0x01020304, {}, UNDI_DRIVER_FILE_GUID, true});
  undi.Load();
  Arm(EFI_PXE_BASE_CODE_PROTOCOL_GUID, NetworkVersionNotify);
  undi.Start();
  EXPECT_EQ(FviEntry(FviComponent::Undi), (FviVersion{1, 2, 3, 4}));
}

TEST_F(FviTest, TheNetworkCollectorsHandleBufferFailingMeansNoDriverFound) {
  sim::UndiDriver undi(platform(), {0x01020304, {}, UNDI_DRIVER_FILE_GUID, true});
  undi.Load();
  Arm(EFI_PXE_BASE_CODE_PROTOCOL_GUID, NetworkVersionNotify);
  // Set after loading and arming, so that it hits the buffer for the image handles and not the
  // set-up.
  platform().Faults().FailNextAllocation();
  undi.Start();
  // The collector's event is already closed by now, so the entry stays at this value.
  EXPECT_EQ(FviEntry(FviComponent::Undi), NO_UNDI);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// ---- The record.

class FviRecordTest : public FviTest {
 protected:
  // Gives each test the default machine. A test that calls Install again needs a BuildMachine of
  // its own afterwards.
  void SetUp() override { lan_ = BuildMachine(); }
  std::shared_ptr<sim::LanController> lan_;
};

TEST_F(FviRecordTest, TheRecordListsElevenComponentsWithWhatTheCollectorsFound) {
  // The structures must be in the SMBIOS table before the consoles are ready, because the builder
  // takes the EC version from type 0 at that moment.
  for (const auto& r : sim::BoardSmbiosRecords()) platform().AddGuidHob(SMBIOS_RECORD_HOB_GUID, r);
  ASSERT_EQ(AddHobStructures(), 2u);
  ArmAll();
  sim::UndiDriver undi(platform(), {0x01020304, {}, UNDI_DRIVER_FILE_GUID, true});
  undi.Load();
  undi.Start();
  sim::GopVersionProducer gop(u"9.0.1034");
  platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, gop.Protocol());
  // Comes last: the builder copies the entries into the record once, so the collectors must have
  // stored their versions by then.
  ConsoleReady();

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  // Four entries combine UNKNOWN with no version text or a fixed one: nothing collects them, and
  // the record shows their initial value. The EC version comes from the type 0 structure added
  // above.
  const std::vector<FviRecordEntry> expected = {
      {"Lan Phy Version", "", {0, 0, 0, 0x01A3}},
      {"Sensor Firmware Version", "", UNKNOWN},
      {"Debug Mode Status", "Disabled", UNKNOWN},
      {"Performance Mode Status", "Disabled", UNKNOWN},
      {"Debug Use USB(Disabled:Serial)", "Disabled", UNKNOWN},
      {"ICC Overclocking Version", "", UNKNOWN},
      {"UNDI Version", "", {1, 2, 3, 4}},
      {"EC FW Version", "", {1, 12, 0, 0}},
      {"GOP Version", "", {0, 0x09, 0, 0x1034}},
      {"Quorvane Version", "", UNKNOWN},
      {"Platform Version", "", {0, 7, 0, 0}},
  };
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(records[0][i].name, expected[i].name) << i;
    EXPECT_EQ(records[0][i].version, expected[i].version) << i;
    EXPECT_EQ(records[0][i].value, expected[i].value) << i;
  }
  // Strings numbered in table order, name before version; "Disabled" stored once per use.
  const auto* s = OfType(SMBIOS_TYPE_FIRMWARE_VERSION_INFO)[0];
  // An entry without a version text gets 0 and uses up no number. Entry 2 takes 3 for its name and
  // 4 for "Disabled", so entry 3 goes on with 5; 11 names and 3 texts end at 14.
  const uint8_t numbers[11][2] = {{1, 0}, {2, 0}, {3, 4}, {5, 6}, {7, 8}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}};
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(s->bytes[5 + 7 * i], numbers[i][0]) << i;
    EXPECT_EQ(s->bytes[6 + 7 * i], numbers[i][1]) << i;
  }
  // Counts the characters of the strings plus the NUL that ends each one.
  size_t strings = 0;
  for (const auto& t : sim::SmbiosStrings(s->bytes)) strings += t.size() + 1;
  EXPECT_EQ(sim::SmbiosStrings(s->bytes).size(), 14u);
  // The formatted area, the strings, and the one extra NUL that closes the string set.
  EXPECT_EQ(s->bytes.size(), 82 + strings + 1);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

TEST_F(FviRecordTest, TheRecordIsBuiltOnceAndLaterCollectorsChangeNothingPublished) {
  ArmAll();
  ConsoleReady();
  // The builder closed its event in the first run, so a second signal must not add another record.
  ConsoleReady();
  // The collector still runs and stores into its entry, but the record was copied from the entries
  // before that.
  sim::GopVersionProducer gop(u"9.0.1034");
  platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, gop.Protocol());
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][8].value, UNKNOWN);    // GOP came after the builder
  EXPECT_EQ(records[0][6].value, UNKNOWN);    // no PXE before the builder
  EXPECT_EQ(records[0][7].value, UNKNOWN);    // no type 0 structure
}

TEST_F(FviRecordTest, TheEcVersionIsReadOnlyFromATypeZeroLongEnoughToHoldIt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fields;  // after the header
    FviVersion value;
  };
  std::vector<uint8_t> full = sim::BoardSmbiosRecords()[0];
  // Drops the 4-byte header and stops at the formatted length in byte 1, which leaves out the
  // strings. Offsets into this vector are therefore 4 less than those in the structure.
  std::vector<uint8_t> fields(full.begin() + 4, full.begin() + full[1]);
  // The EC major and minor release, at 0x16 and 0x17 of the structure.
  fields[0x16 - 4] = 3;
  fields[0x17 - 4] = 0x2A;
  // Keeps 16 bytes, so the structure ends at 0x14, before the release bytes. What follows it in
  // memory is string data and must not be read as a version.
  std::vector<uint8_t> shortFields(fields.begin(), fields.begin() + 0x14 - 4);  // length 0x14: SMBIOS 2.3
  const std::vector<Case> cases = {
      {"length 0x18", fields, {3, 0x2A, 0, 0}},
      {"length 0x14", shortFields, UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    BuildMachine();
    // A structure of another type comes first, so the collector has to step over it to reach type
    // 0.
    platform().AddGuidHob(SMBIOS_RECORD_HOB_GUID, sim::SmbiosStructure(1, std::vector<uint8_t>(23, 0), {"x"}));
    platform().AddGuidHob(SMBIOS_RECORD_HOB_GUID, sim::SmbiosStructure(0, c.fields, {"v"}));
    ASSERT_EQ(AddHobStructures(), 2u);
    ArmAll();
    ConsoleReady();
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][7].value, c.value);
  }
}

TEST_F(FviRecordTest, EveryAllocationOfTheCollectorsAndTheBuilderFailedOneAtATime) {
  // Plays one boot on a new platform and returns how many allocations it made; 0 lets them all
  // succeed.
  auto run = [&](uint64_t fail) {
    Install();
    BuildMachine();
    sim::UndiDriver undi(platform(), {0x01020304, {}, UNDI_DRIVER_FILE_GUID, true});
    undi.Load();
    ArmAll();
    // Counted from here, so the allocations of loading and arming are not among those that fail.
    const uint64_t before = platform().Faults().AllocationCount();
    if (fail != 0) platform().Faults().FailAllocationFromNow(fail);
    undi.Start();
    ConsoleReady();
    return platform().Faults().AllocationCount() - before;
  };
  const uint64_t made = run(0);
  ASSERT_EQ(made, 2u);  // the handle buffer, the record
  ASSERT_EQ(Records().size(), 1u);
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    run(n);
    auto records = Records();
    // Losing the handle buffer costs only the UNDI version, and the record is still added. Losing
    // the second allocation costs the record itself.
    if (n == 1) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0][6].value, NO_UNDI);
    } else {
      EXPECT_TRUE(records.empty());
    }
    EXPECT_TRUE(sim::NothingOutstanding(platform()));
  }
}

TEST_F(FviRecordTest, WithoutTheSmbiosProtocolTheBuilderStillCollectsButAddsNothing) {
  // The builder then gets no SMBIOS protocol: it skips the EC version, and AddFviRecord returns
  // before it builds anything.
  WithoutSmbios();
  auto lan = BuildMachine();
  ArmAll();
  ConsoleReady();
  EXPECT_EQ(FviEntry(FviComponent::LanPhy), (FviVersion{0, 0, 0, 0x01A3}));
  EXPECT_EQ(FviEntry(FviComponent::Platform), (FviVersion{0, 7, 0, 0}));
  // Shows that the LAN PHY collector went through to storing its variable, although no record
  // follows.
  EXPECT_TRUE(platform().FindVariable(PLATFORM_FVI_SETUP_DATA_NAME, PLATFORM_FVI_SETUP_DATA_GUID).has_value());
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// ---- The LAN PHY.

TEST_F(FviRecordTest, ThePhyIsReadOnTheFirstBootAndTheStoredByteOnLaterOnes) {
  // The process id keeps test runs in parallel from sharing a file, and removing it first makes
  // the first boot one without variables.
  const std::string store = ::testing::TempDir() + "fvi_vars_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(store);
  sim::PlatformOptions options;
  options.variableFile = store;
  struct Boot {
    FviVersion value;
    bool phyRead;
  };
  // Only the low byte is stored: the first boot reports 0x01A3 from the PHY and stores 0xA3, so
  // later boots report 0x00A3. The third boot shows that reading the stored byte does not alter
  // it.
  for (Boot b : {Boot{{0, 0, 0, 0x01A3}, true}, Boot{{0, 0, 0, 0x00A3}, false}, Boot{{0, 0, 0, 0x00A3}, false}}) {
    // The same options each time, so the variables of one boot are there in the next.
    Install({}, options);
    auto lan = BuildMachine();
    ArmAll();
    ConsoleReady();
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0].value, b.value);
    // No access to the controller means that the version came from the variable.
    EXPECT_EQ(lan->Accesses() != 0, b.phyRead);
    auto stored = platform().FindVariable(PLATFORM_FVI_SETUP_DATA_NAME, PLATFORM_FVI_SETUP_DATA_GUID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{0xA3, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stored->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  }
  std::filesystem::remove(store);
}

TEST_F(FviRecordTest, TheVariableDecidesWhetherThePhyIsRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;  // empty: no variable
    UINT16 build;
    bool phyRead;
    std::vector<uint8_t> after;  // empty: still absent
  };
  // Only an absent variable leads to the PHY. A stored 0 is a valid answer, and a variable larger
  // than 9 bytes gives 0 and is neither replaced nor followed by a read.
  const std::vector<Case> cases = {
      {"absent", {}, 0x01A3, true, {0xA3, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stored 0x5C", {0x5C, 0, 0, 0, 0, 0, 0, 0, 0}, 0x5C, false, {0x5C, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stored 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"larger than 9 bytes", std::vector<uint8_t>(12, 0x11), 0, false, std::vector<uint8_t>(12, 0x11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    auto lan = BuildMachine();
    if (!c.stored.empty()) platform().SetVariable(PLATFORM_FVI_SETUP_DATA_NAME, PLATFORM_FVI_SETUP_DATA_GUID, 3, c.stored);
    CollectLanPhyVersion();
    EXPECT_EQ(FviEntry(FviComponent::LanPhy), (FviVersion{0, 0, 0, c.build}));
    EXPECT_EQ(lan->Accesses() != 0, c.phyRead);
    auto v = platform().FindVariable(PLATFORM_FVI_SETUP_DATA_NAME, PLATFORM_FVI_SETUP_DATA_GUID);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, c.after);
  }
}

TEST_F(FviRecordTest, ThePhyIsLeftAloneWhereTheBoardHasNoLanInUse) {
  struct Case {
    const char* name;
    uint16_t lpcDevice = 0x7A83;
    uint32_t pmcLanBit = 0;
    bool spiPresent = true;
    uint32_t spiBar = static_cast<uint32_t>(sim::BOARD_SPI_BASE);
    uint32_t lanRegion = sim::BOARD_SPI_LAN_REGION;
    bool phyRead;
  };
  // Each row after the first departs from a board with its LAN in use. A hidden flash controller
  // or an unassigned block does not rule the LAN out; the PHY is then read as usual.
  const std::vector<Case> cases = {
      {"LAN in use", 0x7A83, 0, true, static_cast<uint32_t>(sim::BOARD_SPI_BASE), sim::BOARD_SPI_LAN_REGION, true},
      {"chipset 0x5186", 0x5186, 0, true, static_cast<uint32_t>(sim::BOARD_SPI_BASE), sim::BOARD_SPI_LAN_REGION, false},
      {"chipset 0x5187", 0x5187, 0, true, static_cast<uint32_t>(sim::BOARD_SPI_BASE), sim::BOARD_SPI_LAN_REGION, false},
      {"disabled in the PMC", 0x7A83, 1u << 19, true, static_cast<uint32_t>(sim::BOARD_SPI_BASE),
       sim::BOARD_SPI_LAN_REGION, false},
      {"other PMC bits", 0x7A83, ~(1u << 19), true, static_cast<uint32_t>(sim::BOARD_SPI_BASE),
       sim::BOARD_SPI_LAN_REGION, true},
      {"no LAN region in the flash", 0x7A83, 0, true, static_cast<uint32_t>(sim::BOARD_SPI_BASE), 0x00007FFF, false},
      // Without the function or its block there is no LAN region to read: what the addresses
      // would give (0x7FFF here) does not count.
      {"flash controller hidden", 0x7A83, 0, false, static_cast<uint32_t>(sim::BOARD_SPI_BASE), 0x00007FFF, true},
      {"flash controller block unassigned", 0x7A83, 0, true, 0, 0x00007FFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    auto lan = BuildMachine({}, c.lpcDevice);
    // Offset 0x1E34 of the block is the register at 0xFE001E34. Bit 19 alone reports the LAN
    // disabled, so the row with the other 31 bits set must still read the PHY.
    machine().Pmc().Set32(0x1E34, c.pmcLanBit);
    sim::PciFunction* spi = machine().Pcie(0).Find(0, 0x1F, 5);
    // All ones in the vendor and device ID is what a read of a function that is not there returns.
    if (!c.spiPresent) spi->Set(0, 4, 0xFFFFFFFF);
    spi->Set(0x10, 4, c.spiBar);
    // What a read through an unassigned block (address 0x60) would find.
    if (c.spiBar == 0) {
      // Makes address 0x60 readable with the value for an unused region, so a collector that
      // missed the zero base would wrongly skip the PHY.
      auto low = std::make_shared<sim::RegisterFile>(0x1000);
      low->Set32(0x60, 0x00007FFF);
      machine().Mmio().Map(0, 0x1000, low, "low memory");
    }
    // Set at the board's usual address even when the function is hidden, so that reading it
    // regardless would change the result.
    static_cast<sim::RegisterFile*>(machine().Mmio().Find(sim::BOARD_SPI_BASE)->device.get())->Set32(0x60, c.lanRegion);
    ArmAll();
    ConsoleReady();
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(lan->Accesses() != 0, c.phyRead);
    // A collector that does not run leaves UNKNOWN, unlike a failed read, which gives zeros.
    EXPECT_EQ(records[0][0].value, (c.phyRead ? FviVersion{0, 0, 0, 0x01A3} : UNKNOWN));
  }
}

TEST_F(FviRecordTest, ThePhyReadTalksToTheControllerInOrderAndRestoresIt) {
  struct Case {
    const char* name;
    sim::LanConfig lan;
    EFI_STATUS status;
    UINT16 version;
    bool powerCycled;
  };
  sim::LanConfig awake;
  awake.phyAsleep = false;
  sim::LanConfig asleep;  // the board's: reads 0 until its power is cycled
  sim::LanConfig slowToWake;
  // Longer than a few tries but inside the repeat limit, so the read has to keep trying after the
  // power cycle.
  slowToWake.phyWakeNs = 60'000'000;  // answers 60 ms after the cycle: within the 100 repeats
  sim::LanConfig neverWakes;
  neverWakes.powerCycleNs = 500'000'000;  // the cycle never reports done within 101 ms
  sim::LanConfig owned;
  owned.ownershipHeld = true;
  sim::LanConfig smbus;
  smbus.onSmbus = true;
  sim::LanConfig phyPowerDriven;
  phyPowerDriven.ctrl = 1u << 16;
  sim::LanConfig unassigned;
  unassigned.registerBase = 0;
  sim::LanConfig notEthernet;
  // A network controller by its base class 02, but with subclass 80 (other) where Ethernet has 00.
  notEthernet.classCode = 0x028000;
  // A PHY whose power cycle never completes is not an error: the read succeeds with version 0.
  // Ownership held elsewhere times out, and the states in which the controller cannot be used give
  // a device error before a power cycle.
  const std::vector<Case> cases = {
      {"awake", awake, EFI_SUCCESS, 0x01A3, false},
      {"asleep", asleep, EFI_SUCCESS, 0x01A3, true},
      {"slow to wake", slowToWake, EFI_SUCCESS, 0x01A3, true},
      {"cycle never done", neverWakes, EFI_SUCCESS, 0, true},
      {"ownership held elsewhere", owned, EFI_TIMEOUT, 0, false},
      {"PHY on SMBus", smbus, EFI_SUCCESS, 0x01A3, true},
      {"PHY power already driven", phyPowerDriven, EFI_DEVICE_ERROR, 0, false},
      {"register block unassigned", unassigned, EFI_DEVICE_ERROR, 0, false},
      {"not an Ethernet function", notEthernet, EFI_DEVICE_ERROR, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    sim::LanConfig config = c.lan;
    config.pmcsr = 0x8103;  // D3hot, PME enabled, a wake event pending
    auto lan = BuildMachine(config);
    sim::PciFunction& fn = lan->Function();
    // With decoding off, the register block does not answer until the read enables it, and the old
    // command value has to be put back afterwards.
    fn.Set(0x04, 2, 0x0400);  // interrupts disabled, no decoding
    // A value no case expects, so a success that leaves the output unwritten is noticed.
    UINT16 version = 0xBEEF;
    EXPECT_EQ(ReadLanPhyVersion(&version), c.status);
    if (!EFI_ERROR(c.status)) EXPECT_EQ(version, c.version);
    // The function is left as it was found, its pending wake event included.
    EXPECT_EQ(fn.Get(0x04, 2), 0x0400u);
    // The pending wake event, bit 15, is cleared by writing 1 to it, so writing the saved value
    // back unchanged would lose it. The low two bits must show D3hot again.
    EXPECT_EQ(fn.Get(0xCC, 2), 0x8103u);
    // The ownership has been given back, no MDI operation ran without it, and no register was
    // accessed while decoding was off.
    EXPECT_FALSE(lan->Owned());
    EXPECT_EQ(lan->UnownedMdiOperations(), 0u);
    EXPECT_EQ(lan->UndecodedAccesses(), 0u);
    // Only bits 16 and 17 are compared; they have to end as the case set them, even after a power
    // cycle.
    EXPECT_EQ(lan->Ctrl() & (3u << 16), config.ctrl & (3u << 16));
    const auto cycles = platform().trace().Of("lan");
    EXPECT_EQ(std::count(cycles.begin(), cycles.end(), "PHY power cycle") != 0, c.powerCycled);
  }
}

TEST_F(FviRecordTest, TheMdiSequenceSelectsThePageSetsAndRestoresTheSetting) {
  auto lan = BuildMachine();  // asleep: one read of 0, the power cycle, reads until it answers
  UINT16 version = 0;
  ASSERT_EQ(ReadLanPhyVersion(&version), EFI_SUCCESS);
  const auto& log = lan->MdiLog();
  // The shortest possible sequence: page, setting, a first read of 0, the read that answers, and
  // the setting written back.
  ASSERT_GE(log.size(), 5u);
  auto is = [](const sim::LanController::MdiOperation& op, bool write, unsigned phy, unsigned reg, uint16_t data) {
    return op.write == write && op.phy == phy && op.reg == reg && op.data == data && op.completed;
  };
  EXPECT_TRUE(is(log[0], true, 1, 31, 0x6020));
  // Differs from the value written back at the end only in bit 10: 0x2580 against 0x2180.
  EXPECT_TRUE(is(log[1], true, 1, 16, 0x2580));
  EXPECT_TRUE(is(log[2], false, 2, 3, 0));  // asleep
  // Covers the reads between the first one and the last two operations, however many the PHY needs
  // to wake; with exactly five operations there are none. Writing i + 2 on the left avoids a
  // subtraction from the unsigned size.
  for (size_t i = 3; i + 2 < log.size(); ++i) EXPECT_TRUE(is(log[i], false, 2, 3, 0)) << i;
  EXPECT_TRUE(is(log[log.size() - 2], false, 2, 3, 0x01A3));
  // The setting is put back after the version has been read, and it must be the last operation on
  // the bus.
  EXPECT_TRUE(is(log.back(), true, 1, 16, 0x2180));
  EXPECT_EQ(lan->PhyRegister(1, 16), 0x2180);
}

TEST_F(FviRecordTest, AFailedPhyReadOnTheFirstBootStoresZero) {
  Install();
  sim::LanConfig owned;
  // Makes ReadLanPhyVersion time out before it reaches the PHY.
  owned.ownershipHeld = true;
  BuildMachine(owned);
  CollectLanPhyVersion();
  // Zeros rather than UNKNOWN, because the collector did run and stores its result even when the
  // read failed.
  EXPECT_EQ(FviEntry(FviComponent::LanPhy), (FviVersion{0, 0, 0, 0}));
  auto v = platform().FindVariable(PLATFORM_FVI_SETUP_DATA_NAME, PLATFORM_FVI_SETUP_DATA_GUID);
  ASSERT_TRUE(v.has_value());
  // The zeros are kept like a version that was read, so a later boot finds the variable and
  // reports 0 without trying the PHY again.
  EXPECT_EQ(v->data, std::vector<uint8_t>(9, 0));
}

}  // namespace
}  // namespace smbiostest
