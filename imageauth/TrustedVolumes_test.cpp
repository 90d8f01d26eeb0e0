// Trusted volumes: judged by name, by memory-mapped range (half-open), through FV3/FV2 HOB and
// FVB parents with bounded depth, frozen at Ready to Boot; the PlatformVolumeTable's sources,
// shapes and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "imageauth/ImageAuthTest.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/services/FirmwareVolume.h"
#include "support/uefi/Guids.h"

namespace imageauthtest {
namespace {

using sim::DevicePathBuilder;
using sim::FirmwareVolume;
using sim::FirmwareVolumeOptions;
using sim::PlatformVolume;

constexpr EFI_GUID Name(uint8_t n) { return {0x7A0C1E55, 0x21B4, 0x4D2E, {0x9F, 0x61, 0x0C, 0x8E, 0x3A, 0x55, 0x10, n}}; }
constexpr uint32_t TRUSTED = sim::PLATFORM_VOLUME_TRUSTED;
constexpr uint64_t kBase = 0xFF000000;
constexpr uint32_t kLength = 0x100000;

class TrustedVolumesTest : public ImageAuthTest {
 protected:
  void Table(const std::vector<PlatformVolume>& entries, sim::PlatformVolumeTableShape shape = {}) {
    platform().AddGuidHob(PLATFORM_VOLUME_TABLE_GUID, sim::PlatformVolumeTableHobData(entries, shape));
  }
  FirmwareVolume& Volume(FirmwareVolumeOptions o) {
    volumes_.push_back(std::make_unique<FirmwareVolume>(platform(), std::move(o)));
    return *volumes_.back();
  }
  FirmwareVolume& Volume(const EFI_GUID& name) { return Volume(FirmwareVolumeOptions{.name = name}); }
  FirmwareVolume& Mapped(uint64_t start) {
    return Volume(FirmwareVolumeOptions{.name = Name(0xEE), .path = DevicePathBuilder().MemoryMapped(0xB, start, start + 0xFFF).End()});
  }
  bool Trusted(const FirmwareVolume& v) { return InTrustedVolumeList(v.Handle()); }
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
};

TEST_F(TrustedVolumesTest, ByNameAndByHalfOpenAddressRange) {
  Table({{Name(1), kBase, kLength, TRUSTED}, {Name(2), kBase + 0x400000, kLength, 0}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  struct Case {
    const char* name;
    FirmwareVolume* volume;
    bool trusted;
  } cases[] = {
      {"named, trusted entry", &Volume(Name(1)), true},
      {"named, entry without the bit", &Volume(Name(2)), false},
      {"named, no entry", &Volume(Name(3)), false},
      {"mapped at the base", &Mapped(kBase), true},
      {"mapped at the last byte", &Mapped(kBase + kLength - 1), true},
      {"mapped right after the range", &Mapped(kBase + kLength), false},
      {"mapped right before the range", &Mapped(kBase - 1), false},
      {"mapped in the untrusted range", &Mapped(kBase + 0x400000), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Trusted(*c.volume), c.trusted) << c.name;
}

TEST_F(TrustedVolumesTest, TheInnermostNodeNamingAnEntryDecides) {
  Table({{Name(1), kBase, kLength, TRUSTED}, {Name(2), kBase + 0x400000, kLength, 0}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto path = [](uint64_t mapped, std::vector<EFI_GUID> names) {
    DevicePathBuilder b;
    b.MemoryMapped(0xB, mapped, mapped + 0xFFF);
    for (const EFI_GUID& g : names) b.Fv(g);
    return b.End();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> path;
    bool trusted;
  } cases[] = {
      {"trusted range, then an untrusted entry", path(kBase, {Name(2)}), false},
      {"untrusted range, then a trusted entry", path(kBase + 0x400000, {Name(1)}), true},
      {"trusted range, then a volume with no entry", path(kBase, {Name(9)}), true},
      {"trusted entry, then an untrusted one", path(0x1000, {Name(1), Name(2)}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Trusted(Volume(FirmwareVolumeOptions{.name = Name(0xEE), .path = c.path})), c.trusted) << c.name;
}

TEST_F(TrustedVolumesTest, ThroughTheHobParentChain) {
  Table({{Name(1), kBase, kLength, TRUSTED}, {Name(2), kBase + 0x400000, kLength, 0}});
  FirmwareVolume& parent = Volume(Name(1));
  Volume(Name(2));
  // Extracted volumes: memory the HOBs describe; their own names are in no table entry.
  FirmwareVolume& viaFv3 = Volume(Name(0x31));
  FirmwareVolume& fv3NotExtracted = Volume(Name(0x32));
  FirmwareVolume& viaFv2 = Volume(Name(0x33));
  FirmwareVolume& untrustedParent = Volume(Name(0x34));
  FirmwareVolume& absentParent = Volume(Name(0x35));
  FirmwareVolume& otherLength = Volume(Name(0x36));
  FirmwareVolume& fv3FirstDecides = Volume(Name(0x37));
  platform().AddFv3Hob(viaFv3.Base(), viaFv3.Length(), 0, true, Name(1), Name(0xF0));
  // ExtractedFv 0: skipped; the FV2 HOB for the same range still names the parent.
  platform().AddFv3Hob(fv3NotExtracted.Base(), fv3NotExtracted.Length(), 0, false, Name(2), Name(0xF0));
  platform().AddFv2Hob(fv3NotExtracted.Base(), fv3NotExtracted.Length(), Name(1), Name(0xF0));
  platform().AddFv2Hob(viaFv2.Base(), viaFv2.Length(), Name(1), Name(0xF0));
  platform().AddFv3Hob(untrustedParent.Base(), untrustedParent.Length(), 0, true, Name(2), Name(0xF0));
  platform().AddFv3Hob(absentParent.Base(), absentParent.Length(), 0, true, Name(0x99), Name(0xF0));
  platform().AddFv3Hob(otherLength.Base(), otherLength.Length() - 0x1000, 0, true, Name(1), Name(0xF0));
  // An extracted FV3 HOB with a parent found decides before any FV2 HOB.
  platform().AddFv3Hob(fv3FirstDecides.Base(), fv3FirstDecides.Length(), 0, true, Name(2), Name(0xF0));
  platform().AddFv2Hob(fv3FirstDecides.Base(), fv3FirstDecides.Length(), Name(1), Name(0xF0));
  ASSERT_EQ(Start(), EFI_SUCCESS);  // the volumes are already installed: examined at registration
  EXPECT_TRUE(Trusted(parent));
  EXPECT_TRUE(Trusted(viaFv3));
  EXPECT_TRUE(Trusted(fv3NotExtracted));
  EXPECT_TRUE(Trusted(viaFv2));
  EXPECT_FALSE(Trusted(untrustedParent));
  EXPECT_FALSE(Trusted(absentParent));
  EXPECT_FALSE(Trusted(otherLength));
  EXPECT_FALSE(Trusted(fv3FirstDecides));
}

TEST_F(TrustedVolumesTest, AnEntryWithoutTheBitEndsTheJudgementBeforeTheHobChain) {
  Table({{Name(1), kBase, kLength, TRUSTED}, {Name(2), kBase + 0x400000, kLength, 0}});
  Volume(Name(1));
  FirmwareVolume& named = Volume(Name(2));
  platform().AddFv3Hob(named.Base(), named.Length(), 0, true, Name(1), Name(0xF0));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Trusted(named));
}

TEST_F(TrustedVolumesTest, ThroughTheBlockProtocolsParentAndNotWithoutIt) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  FirmwareVolume& parent = Volume(Name(1));
  FirmwareVolume& untrusted = Volume(Name(2));
  EXPECT_TRUE(Trusted(Volume(FirmwareVolumeOptions{.name = Name(3), .parent = parent.Handle()})));
  EXPECT_FALSE(Trusted(Volume(FirmwareVolumeOptions{.name = Name(4), .parent = untrusted.Handle()})));
  EXPECT_FALSE(Trusted(Volume(FirmwareVolumeOptions{.name = Name(5), .blockProtocol = false})));
  EXPECT_FALSE(Trusted(Volume(FirmwareVolumeOptions{.name = Name(6), .physicalAddressStatus = EFI_DEVICE_ERROR})));
  // A volume handle without a device path.
  sim::DeviceHandle bare(platform(), {});
  EXPECT_FALSE(IsTrustedVolume(bare.Handle()));
}

// Parent chains that loop: the judgement ends, untrusted.
TEST_F(TrustedVolumesTest, LoopingParentChainsAreNotTrusted) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  // Two extracted volumes, each naming the other as its parent.
  FirmwareVolume& a = Volume(Name(0x41));
  FirmwareVolume& b = Volume(Name(0x42));
  platform().AddFv3Hob(a.Base(), a.Length(), 0, true, Name(0x42), Name(0xF0));
  platform().AddFv3Hob(b.Base(), b.Length(), 0, true, Name(0x41), Name(0xF0));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Trusted(a));
  EXPECT_FALSE(Trusted(b));
  // A chain of block-protocol parents deeper than the bound, ending in a trusted volume: the
  // bound cuts it off; a shorter one reaches the trusted volume.
  EFI_HANDLE parent = Volume(Name(1)).Handle();
  std::vector<FirmwareVolume*> chain;
  for (uint8_t i = 0; i < TRUSTED_VOLUME_MAX_DEPTH + 1; ++i) {
    // Built below the list's reach: each link judged without its parent in the list yet.
    chain.push_back(&Volume(FirmwareVolumeOptions{.name = Name(static_cast<uint8_t>(0x50 + i)), .parent = parent}));
    parent = chain.back()->Handle();
  }
  EXPECT_TRUE(Trusted(*chain.front()));
  EXPECT_TRUE(Trusted(*chain.back()));  // its parent is already in the list
  // The same chain judged afresh, without the list's help.
  gImageAuth.TrustedVolumes.Count = 1;
  EXPECT_TRUE(IsTrustedVolume(chain[TRUSTED_VOLUME_MAX_DEPTH - 2]->Handle()));
  EXPECT_FALSE(IsTrustedVolume(chain.back()->Handle()));
}

TEST_F(TrustedVolumesTest, SelfParentIsNotTrusted) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  FirmwareVolume& self = Volume(Name(0x60));
  // Point the block protocol's parent at its own handle, then judge it.
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(nullptr);
  ASSERT_EQ(platform().BootServices()->HandleProtocol(self.Handle(), &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&fvb)),
            EFI_SUCCESS);
  fvb->ParentHandle = self.Handle();
  EXPECT_FALSE(IsTrustedVolume(self.Handle()));
}

TEST_F(TrustedVolumesTest, FrozenAtReadyToBoot) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  FirmwareVolume& before = Volume(Name(1));
  platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  FirmwareVolume& after = Volume(Name(1));
  EXPECT_TRUE(Trusted(before));
  EXPECT_FALSE(Trusted(after));
  const std::vector<uint8_t> file = DevicePathBuilder().Fv(Name(1)).FvFile(Name(0xF0)).End();
  // The earlier volume owns the path (both have the same path; the first installed is found).
  EXPECT_EQ(ClassifyImageOrigin(AsDevicePath(file)), ORIGIN_FIRMWARE);
  EXPECT_EQ(gImageAuth.VolumeNotifyEvent, nullptr);
  EXPECT_EQ(gImageAuth.ReadyToBootEvent, nullptr);
}

TEST_F(TrustedVolumesTest, AVolumeInstalledAfterReadyToBootIsUnrecognised) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  Volume(Name(1));
  const std::vector<uint8_t> file = DevicePathBuilder().Fv(Name(1)).FvFile(Name(0xF0)).End();
  EXPECT_EQ(ClassifyImageOrigin(AsDevicePath(file)), ORIGIN_UNRECOGNISED);
}

TEST_F(TrustedVolumesTest, TheListGrowsByTenAndAFailedGrowthDropsTheHandle) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (int i = 0; i < 10; ++i) Volume(Name(1));
  EXPECT_EQ(gImageAuth.TrustedVolumes.Capacity, 10u);
  platform().Faults().FailNextAllocation();
  FirmwareVolume& dropped = Volume(Name(1));
  EXPECT_FALSE(Trusted(dropped));
  EXPECT_EQ(gImageAuth.TrustedVolumes.Count, 10u);
  EXPECT_TRUE(Trusted(Volume(Name(1))));
  EXPECT_EQ(gImageAuth.TrustedVolumes.Capacity, 20u);
  EXPECT_EQ(gImageAuth.TrustedVolumes.Count, 11u);
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

TEST_F(TrustedVolumesTest, AParentLookupThatCannotAllocateFindsNoParent) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  Volume(Name(1));
  // An extracted volume, its FV3 HOB naming the trusted one (HOBs come before start-up).
  FirmwareVolume& extracted = Volume(Name(0x70));
  platform().AddFv3Hob(extracted.Base(), extracted.Length(), 0, true, Name(1), Name(0xF0));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_TRUE(Trusted(extracted));
  // The same judgement with the handle buffer of the parent lookup refused.
  gImageAuth.TrustedVolumes.Count = 1;
  platform().Faults().FailNextAllocation();
  EXPECT_FALSE(IsTrustedVolume(extracted.Handle()));
  EXPECT_EQ(platform().Faults().Injected(), 1u);
  EXPECT_TRUE(IsTrustedVolume(extracted.Handle()));
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

// ---- The table: where it comes from, and shapes the driver does not read.

TEST_F(TrustedVolumesTest, ATableFromTheHobIsPublishedAsAByteCopy) {
  Table({{Name(1), kBase, kLength, TRUSTED}, {Name(2), 0, 0, 0}});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto* hob = reinterpret_cast<const uint8_t*>(GetFirstGuidHob(&PLATFORM_VOLUME_TABLE_GUID));
  const auto* published = static_cast<const uint8_t*>(platform().FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID));
  ASSERT_NE(published, nullptr);
  ASSERT_NE(published, hob);
  EXPECT_EQ(std::memcmp(published, hob, 40 + 2 * 48), 0);
  EXPECT_EQ(platform().PoolType(published), EfiRuntimeServicesData);
  EXPECT_EQ(gImageAuth.VolumeTable.Count, 2u);
  EXPECT_EQ(gImageAuth.VolumeTable.EntrySize, 40u);
  EXPECT_EQ(platform().PoolType(gImageAuth.VolumeTable.Entries), EfiBootServicesData);
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

TEST_F(TrustedVolumesTest, AConfigurationTableIsUsedBeforeTheHobAndNotPublishedAgain) {
  Table({{Name(1), kBase, kLength, TRUSTED}});
  std::vector<uint8_t> config = sim::PlatformVolumeTableBytes({{Name(2), kBase, kLength, TRUSTED}});
  platform().AddConfigurationTable(PLATFORM_VOLUME_TABLE_GUID, config.data());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(platform().FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID), config.data());
  EXPECT_TRUE(platform().ConfigurationTableCalls().empty());
  EXPECT_TRUE(Trusted(Volume(Name(2))));
  EXPECT_FALSE(Trusted(Volume(Name(1))));
}

TEST_F(TrustedVolumesTest, ShapesThatAreNoTable) {
  struct Case {
    const char* name;
    sim::PlatformVolumeTableShape shape;
    bool table;
  } cases[] = {
      {"well formed", {40, 48, 0}, true},
      {"a longer stride", {40, 64, 0}, true},
      {"a longer entry", {48, 56, 0}, true},
      {"stride 0", {40, 0, 0}, false},
      {"stride below entry size + 8", {40, 47, 0}, false},
      {"entry size below 40", {36, 48, 0}, false},
  };
  for (const Case& c : cases) {
    volumes_.clear();
    Renew();
    // The HOB's data is padded to 8 bytes; the record count comes from the length field.
    Table({{Name(1), kBase, kLength, TRUSTED}}, c.shape);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Trusted(Volume(Name(1))), c.table) << c.name;
    EXPECT_EQ(platform().FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID) != nullptr, c.table) << c.name;
    EXPECT_TRUE(OnlyDriverStateOutstanding(platform())) << c.name;
    volumes_.clear();
  }
}

TEST_F(TrustedVolumesTest, ALengthBelowTheHeaderIsNoTable) {
  // A configuration-table copy whose length field says 32: no record count is derived from it.
  std::vector<uint8_t> config = sim::PlatformVolumeTableBytes({{Name(1), kBase, kLength, TRUSTED}});
  config[2] = 32;
  config[3] = 0;
  platform().AddConfigurationTable(PLATFORM_VOLUME_TABLE_GUID, config.data());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.VolumeTable.Count, 0u);
  EXPECT_FALSE(Trusted(Volume(Name(1))));
}

TEST_F(TrustedVolumesTest, ATrailingPartialRecordIsIgnored) {
  // Two records and 47 bytes of a third (HOB padding brings the length to 48 * 3 - 1 + ... : the
  // copy below sets the length field itself).
  std::vector<uint8_t> config = sim::PlatformVolumeTableBytes(
      {{Name(1), kBase, kLength, TRUSTED}, {Name(2), kBase, kLength, TRUSTED}, {Name(3), kBase, kLength, TRUSTED}});
  const uint16_t length = 40 + 48 * 2 + 47;
  config[2] = static_cast<uint8_t>(length);
  config[3] = static_cast<uint8_t>(length >> 8);
  platform().AddConfigurationTable(PLATFORM_VOLUME_TABLE_GUID, config.data());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.VolumeTable.Count, 2u);
  EXPECT_TRUE(Trusted(Volume(Name(2))));
  EXPECT_FALSE(Trusted(Volume(Name(3))));
}

TEST_F(TrustedVolumesTest, NoTableMeansNoVolumeIsTrusted) {
  FirmwareVolume& v = Volume(Name(1));
  platform().AddFv3Hob(v.Base(), v.Length(), 0, true, Name(1), Name(0xF0));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Trusted(v));
  EXPECT_EQ(gImageAuth.TrustedVolumes.Count, 0u);
}

}  // namespace
}  // namespace imageauthtest
