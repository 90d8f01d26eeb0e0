// The measurement hand-off: which images reach MeasurePeImage and with what, and the search for
// the disk an image was read from.
#include "imageauth/VerifyTest.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/services/FirmwareVolume.h"
#include "sim/services/ImageMeasurement.h"
#include "support/uefi/Tcg.h"

namespace imageauthtest {
namespace {

using namespace sim::testimages;
using sim::DevicePathBuilder;

// Names both the entry in the platform volume table and the simulated volume, so a path through
// this volume counts as a firmware origin.
constexpr EFI_GUID kTrustedFv = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kFile = {0x0ABCDEF0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};

class MeasureTest : public VerifyTest {
 protected:
  // The table that marks the volume as trusted is added before the base set-up runs; the volume
  // itself follows under the same GUID.
  void SetUp() override {
    platform().AddGuidHob(sim::PLATFORM_VOLUME_TABLE_HOB_GUID,
                          sim::PlatformVolumeTableHobData({{kTrustedFv, 0xFF800000, 0x400000, sim::PLATFORM_VOLUME_TRUSTED}}));
    VerifyTest::SetUp();
    volume_ = std::make_unique<sim::FirmwareVolume>(platform(), sim::FirmwareVolumeOptions{.name = kTrustedFv});
  }
  // Makes DiskMeasurementWanted return true at its first lookup. The driver looks only at whether
  // the protocol is found, so a zero integer is enough as its interface.
  void Tcg() { platform().InstallProtocol(EFI_TCG_PROTOCOL_GUID, &tcg_); }

  // Constructed but not installed: each test calls Install() itself, which lets one test run
  // without the service.
  sim::ImageMeasurementService measure_{platform()};
  std::unique_ptr<sim::FirmwareVolume> volume_;
  UINT64 tcg_ = 0;
};

TEST_F(MeasureTest, WithoutTheServiceEveryImagePasses) {
  // With no service the handler returns before ValidateImage, so even 100 zero bytes pass.
  EXPECT_EQ(Verify(Bytes(100, 0)), EFI_SUCCESS);
  // From here on validation runs. The zero bytes have no DOS signature, so the headers are looked
  // for at offset 0, where the 264 bytes needed do not fit into 100.
  measure_.Install();
  EXPECT_EQ(Verify(Bytes(100, 0)), EFI_INVALID_PARAMETER);  // malformed: refused by validation
  EXPECT_TRUE(measure_.Images().empty());
}

TEST_F(MeasureTest, DiskThenImage) {
  measure_.Install();
  Tcg();
  Bytes image = BuildPe({.subsystem = 10, .imageBase = 0x10000000});
  ASSERT_EQ(Verify(image), EFI_SUCCESS);
  ASSERT_EQ(measure_.Disks().size(), 1u);
  EXPECT_EQ(measure_.Disks()[0].devicePath, usb_->Path());  // ends at the USB node, end node of 4 bytes
  EXPECT_TRUE(measure_.Disks()[0].pathEnded);
  ASSERT_EQ(measure_.Images().size(), 1u);
  const auto& m = measure_.Images()[0];
  // The image is measured with its whole file path, while the disk call above got only the part
  // before the hard-drive node.
  EXPECT_EQ(m.devicePath, file_);
  EXPECT_EQ(m.imageAddress, 0x10000000u);
  EXPECT_EQ(m.imageType, 10);
  EXPECT_EQ(m.imageSize, image.size());
  // Both path copies, one for the disk search and one for the image, must have been freed.
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));
}

TEST_F(MeasureTest, SecondDiskNodeTriedWhenTheFirstHasNoDisk) {
  measure_.Install();
  Tcg();
  // Cutting the full path at its first hard-drive node leaves only the PCI part, which has no
  // block I/O handle. Cutting it at the second leaves exactly this partition's path.
  std::vector<uint8_t> partition = DevicePathBuilder().PciRoot().Pci(0x17, 0).HardDrive(1, 2048, 4096).End();
  sim::BlockIo disk(platform(), {.path = partition});
  std::vector<uint8_t> path = DevicePathBuilder(partition).HardDrive(2, 64, 64).File(u"\\a.efi").End();
  ASSERT_EQ(VerifyAt(BuildPe({}), path), EFI_SUCCESS);
  ASSERT_EQ(measure_.Disks().size(), 1u);
  EXPECT_EQ(measure_.Disks()[0].devicePath, partition);
  EXPECT_EQ(measure_.Images().at(0).devicePath, path);  // the hard-drive nodes were put back
}

TEST_F(MeasureTest, RefusedDiskMeasurementTriesTheNextNode) {
  measure_.Install();
  Tcg();
  measure_.SetDiskStatus(EFI_DEVICE_ERROR);
  std::vector<uint8_t> path = DevicePathBuilder(usb_->Path()).HardDrive(1, 64, 64).HardDrive(2, 64, 64).File(u"\\a").End();
  ASSERT_EQ(VerifyAt(BuildPe({}), path), EFI_SUCCESS);
  ASSERT_EQ(measure_.Disks().size(), 2u);
  // The first attempt ended at the USB node. This one contains HardDrive(1, 64, 64) intact, which
  // shows that the overwritten node is restored before the search moves on.
  EXPECT_EQ(measure_.Disks()[1].devicePath, DevicePathBuilder(usb_->Path()).HardDrive(1, 64, 64).End());
}

TEST_F(MeasureTest, DiskSearchOnlyWithTcgOrThePlatformSetting) {
  measure_.Install();
  ASSERT_EQ(Verify(BuildPe({})), EFI_SUCCESS);
  EXPECT_TRUE(measure_.Disks().empty());
  EXPECT_EQ(measure_.Images().size(), 1u);
  // The setting is read again for each image when there is no TCG protocol, so switching it on
  // between two verifications takes effect on the second.
  platform().SetPcd(PCD_TOKEN_MEASURE_DISK, true);
  ASSERT_EQ(Verify(BuildPe({})), EFI_SUCCESS);
  EXPECT_EQ(measure_.Disks().size(), 1u);
}

TEST_F(MeasureTest, NetworkImageHasNoDisk) {
  measure_.Install();
  Tcg();
  // There is no hard-drive node to cut at, so the search runs to the end node without calling the
  // service.
  std::vector<uint8_t> path = DevicePathBuilder().PciRoot().Pci(0x1F, 6).Mac(kMac).Ipv4().End();
  ASSERT_EQ(VerifyAt(BuildPe({}), path), EFI_SUCCESS);
  EXPECT_TRUE(measure_.Disks().empty());
  EXPECT_EQ(measure_.Images().at(0).devicePath, path);
}

TEST_F(MeasureTest, TeImageMeasuredWithItsLoadAddress) {
  measure_.Install();
  Bytes te = BuildTe({.imageBase = 0x20000000});
  ASSERT_EQ(Verify(te), EFI_SUCCESS);
  ASSERT_EQ(measure_.Images().size(), 1u);
  // Bytes 6 and 7 hold the stripped size, low byte first, and 40 is the size of the TE header.
  // With 0x1C0 stripped bytes the address would be 0x20000198.
  EXPECT_EQ(measure_.Images()[0].imageAddress, 0x20000000u + (te[6] | (te[7] << 8)) - 40);
}

TEST_F(MeasureTest, FirmwareImagesAreValidatedButNotMeasured) {
  measure_.Install();
  std::vector<uint8_t> path = DevicePathBuilder().Fv(kTrustedFv).FvFile(kFile).End();
  EXPECT_EQ(VerifyAt(BuildPe({}), path), EFI_SUCCESS);
  EXPECT_TRUE(measure_.Images().empty());
  // Validation comes before the origin check, so a malformed image is refused even on a firmware
  // path.
  EXPECT_EQ(VerifyAt(Bytes(100, 0), path), EFI_INVALID_PARAMETER);
}

TEST_F(MeasureTest, RefusedImagesAreNotMeasured) {
  measure_.Install();
  SetVar(u"dbx", Concat({SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0)})}));
  Ready();
  // The image is well formed and the service is installed, so the denial alone must keep it from
  // being measured.
  EXPECT_EQ(Verify(BuildPe({})), EFI_ACCESS_DENIED);
  EXPECT_TRUE(measure_.Images().empty());
}

TEST_F(MeasureTest, InvalidPathMeasuredWithoutOne) {
  measure_.Install();
  Tcg();
  std::vector<uint8_t> path = usb_->Path();
  // The second byte from the end is the low length byte of the end node. The four bytes added
  // below keep the longer node inside the buffer, so only its length is wrong. Copying the path
  // then gives null, which ends the disk search and leaves the image without a path.
  path[path.size() - 2] = 8;  // an end node of length 8: not a valid path
  path.resize(path.size() + 4, 0);
  ASSERT_EQ(VerifyAt(BuildPe({}), path), EFI_SUCCESS);
  ASSERT_EQ(measure_.Images().size(), 1u);
  EXPECT_TRUE(measure_.Images()[0].devicePath.empty());
  EXPECT_TRUE(measure_.Disks().empty());
}

}  // namespace
}  // namespace imageauthtest
