// Image origin from the device path: every rule, the first recognised node deciding, and paths
// that are malformed or shaped wrongly for their rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "imageauth/ImageAuthTest.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/services/BlockIo.h"
#include "sim/services/FirmwareVolume.h"
#include "sim/services/LoadFile.h"
#include "sim/services/PciIo.h"

namespace imageauthtest {
namespace {

using sim::DevicePathBuilder;

// Checks ClassifyImageOrigin against simulated handles, then checks through FileAuthentication
// that the origin decides between running and deferral. ImageOriginTest starts the driver with a
// platform table that trusts one volume, then installs volumes, PCI functions, disks and a
// load-file handle, one for each answer a rule can get from a protocol. The tests build paths that
// lead to those handles, stop short of them or go past them. The driver must be started before the
// volumes are classified, because the volume rule reads the trusted list the driver keeps.
constexpr EFI_GUID kTrustedFv = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kOtherFv = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
// Named in paths only: no volume with this GUID is installed, so a lookup has nothing to match.
constexpr EFI_GUID kAbsentFv = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
constexpr EFI_GUID kFile = {0x0ABCDEF0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr EFI_GUID kOtherVendor = {0x0ABCDEF0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x79}};
// With the 0x400000-byte length in the table, the volume ends at 0xFFBFFFFF, which is the
// inclusive end address kFlashBase + 0x3FFFFF used in the memory-mapped paths.
constexpr uint64_t kFlashBase = 0xFF800000;
constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};

class ImageOriginTest : public ImageAuthTest {
 protected:
  // The order matters. The table HOB has to exist before Start(), since the entry routine loads it
  // there, while the volumes are installed afterwards and so are not among those already present
  // at start-up. Only kTrustedFv has a row in the table; kOtherFv is a real volume without one,
  // which separates "not trusted" from "not found".
  void SetUp() override {
    auto data = sim::PlatformVolumeTableHobData({{kTrustedFv, kFlashBase, 0x400000, sim::PLATFORM_VOLUME_TRUSTED}});
    platform().AddGuidHob(PLATFORM_VOLUME_TABLE_GUID, data);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    trusted_ = Volume({.name = kTrustedFv});
    other_ = Volume({.name = kOtherFv});
    // The flash volume also published by its memory-mapped path (as a volume found in memory).
    mapped_ = Volume({.name = kTrustedFv, .path = DevicePathBuilder().MemoryMapped(0xB, kFlashBase, kFlashBase + 0x3FFFFF).End()});
    // The device number doubles as the key that the test paths use: function 0 of 0x02, 0x1C or
    // 0x1D selects one of the three handles below, and 0x1F has none.
    auto pci = [&](uint8_t device, bool embedded, EFI_STATUS status = EFI_SUCCESS) {
      return std::make_unique<sim::PciIo>(platform(), sim::PciIoOptions{.path = DevicePathBuilder().PciRoot().Pci(device, 0).End(),
                                                                        .device = device, .embeddedRom = embedded,
                                                                        .attributesStatus = status});
    };
    embedded_ = pci(0x02, true);
    card_ = pci(0x1C, false);
    // Its Attributes call fails. The rule starts from attributes of 0, so without its error check
    // this function would be reported as ORIGIN_OPTION_ROM instead of unrecognised.
    broken_ = pci(0x1D, false, EFI_DEVICE_ERROR);
    // The two protocols are switched separately, so that the fallback from Block I/O to Block I/O
    // 2 can be reached.
    auto disk = [&](std::vector<uint8_t> path, bool removable, bool io, bool io2) {
      return std::make_unique<sim::BlockIo>(platform(), sim::BlockIoOptions{.path = std::move(path), .removable = removable,
                                                                            .logicalPartition = true, .blockIo = io,
                                                                            .blockIo2 = io2});
    };
    usb_ = disk(UsbPartition(), true, true, true);
    sata_ = disk(SataPartition(), false, true, true);
    // Has Block I/O 2 only and is marked removable, unlike the SATA disk. The expected
    // ORIGIN_REMOVABLE_MEDIA can therefore come only from the media flag behind the second
    // protocol, not from a default or from the kind of disk.
    nvme_ = disk(NvmePartition(), true, false, true);
    // The handle's path is the vendor node alone, so for a path with a file node behind it the
    // remaining part starts at that file node, as the rule demands.
    loadFile_ = std::make_unique<sim::LoadFile>(
        platform(), DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(),
        std::vector<uint8_t>{'M', 'Z'});
  }
  std::unique_ptr<sim::FirmwareVolume> Volume(sim::FirmwareVolumeOptions o) {
    return std::make_unique<sim::FirmwareVolume>(platform(), std::move(o));
  }
  static std::vector<uint8_t> UsbPartition() {
    return DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(3, 0).HardDrive(1, 2048, 0x10000).End();
  }
  static std::vector<uint8_t> SataPartition() {
    return DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).HardDrive(1, 2048, 0x10000).End();
  }
  static std::vector<uint8_t> NvmePartition() {
    return DevicePathBuilder().PciRoot().Pci(0x06, 0).Pci(0, 0).Nvme(1).HardDrive(2, 4096, 0x10000).End();
  }

  // Members of the derived fixture are destroyed before its base part, through which platform() is
  // reached.
  std::unique_ptr<sim::FirmwareVolume> trusted_, other_, mapped_;
  std::unique_ptr<sim::PciIo> embedded_, card_, broken_;
  std::unique_ptr<sim::BlockIo> usb_, sata_, nvme_;
  std::unique_ptr<sim::LoadFile> loadFile_;
};

// Each rule is met with paths that satisfy it and paths that miss by one condition. For nested
// volumes, the handle found covers only the first Fv node, so the remaining path starts at
// kAbsentFv while the rule's walk has reached the file node; the two differ and trust is refused.
// For the bridge, the handle at Pci(0x1C, 0) leaves Pci(0, 0) over, not the offset node. The rows
// with a MAC node show that order decides: behind an untrusted volume it is not reached, but in
// front of a file it wins before the block-device rule is tried.
TEST_F(ImageOriginTest, EveryRule) {
  const std::u16string app = u"\\EFI\\Tools\\App.efi";
  struct Case {
    const char* name;
    std::vector<uint8_t> path;
    ImageOrigin origin;
  } cases[] = {
      // Firmware-volume file rule.
      {"trusted volume file", DevicePathBuilder().Fv(kTrustedFv).FvFile(kFile).End(), ORIGIN_FIRMWARE},
      {"untrusted volume file", DevicePathBuilder().Fv(kOtherFv).FvFile(kFile).End(), ORIGIN_UNRECOGNISED},
      {"untrusted volume, a MAC node later is not tried",
       DevicePathBuilder().Fv(kOtherFv).Mac(kMac).End(), ORIGIN_UNRECOGNISED},
      {"no volume owns the path", DevicePathBuilder().Fv(kAbsentFv).FvFile(kFile).End(), ORIGIN_UNRECOGNISED},
      {"trusted volume, file node not last", DevicePathBuilder().Fv(kTrustedFv).FvFile(kFile).FvFile(kFile).End(),
       ORIGIN_UNRECOGNISED},
      {"trusted volume, no file node", DevicePathBuilder().Fv(kTrustedFv).File(app).End(), ORIGIN_UNRECOGNISED},
      {"trusted volume, nested volume nodes stepped over",
       DevicePathBuilder().Fv(kTrustedFv).Fv(kAbsentFv).FvFile(kFile).End(), ORIGIN_UNRECOGNISED},
      {"trusted volume itself (no file)", DevicePathBuilder().Fv(kTrustedFv).End(), ORIGIN_UNRECOGNISED},
      // Memory-mapped: the option-ROM rule fails (no PCI I/O there), then the volume rule.
      {"memory-mapped trusted volume file",
       DevicePathBuilder().MemoryMapped(0xB, kFlashBase, kFlashBase + 0x3FFFFF).FvFile(kFile).End(), ORIGIN_FIRMWARE},
      {"memory-mapped, no volume there",
       DevicePathBuilder().MemoryMapped(0xB, 0x1000, 0x1FFF).FvFile(kFile).End(), ORIGIN_UNRECOGNISED},
      // Option-ROM rule.
      {"embedded option ROM", DevicePathBuilder().PciRoot().Pci(0x02, 0).Offset(0, 0xFFFF).End(), ORIGIN_FIRMWARE},
      {"option ROM read from the card", DevicePathBuilder().PciRoot().Pci(0x1C, 0).Offset(0, 0xFFFF).End(),
       ORIGIN_OPTION_ROM},
      {"offset node not last", DevicePathBuilder().PciRoot().Pci(0x1C, 0).Offset(0, 0xFFFF).Offset(0, 1).End(),
       ORIGIN_UNRECOGNISED},
      {"offset node below an unknown bridge", DevicePathBuilder().PciRoot().Pci(0x1C, 0).Pci(0, 0).Offset(0, 0xFFFF).End(),
       ORIGIN_UNRECOGNISED},
      {"attributes unreadable", DevicePathBuilder().PciRoot().Pci(0x1D, 0).Offset(0, 0xFFFF).End(), ORIGIN_UNRECOGNISED},
      {"no PCI function", DevicePathBuilder().PciRoot().Pci(0x1F, 0).Offset(0, 0xFFFF).End(), ORIGIN_UNRECOGNISED},
      // Block-device rule.
      {"file on a USB stick", DevicePathBuilder(UsbPartition()).File(app).End(), ORIGIN_REMOVABLE_MEDIA},
      {"file on an internal disk", DevicePathBuilder(SataPartition()).File(app).End(), ORIGIN_FIXED_MEDIA},
      {"block I/O 2 only", DevicePathBuilder(NvmePartition()).File(app).End(), ORIGIN_REMOVABLE_MEDIA},
      {"file on no block device", DevicePathBuilder().PciRoot().Pci(0x1F, 3).File(app).End(), ORIGIN_UNRECOGNISED},
      // Network.
      {"network image", DevicePathBuilder().PciRoot().Pci(0x1C, 4).Pci(0, 0).Mac(kMac).Ipv4().End(),
       ORIGIN_REMOVABLE_MEDIA},
      {"MAC node then a file", DevicePathBuilder().Mac(kMac).File(app).End(), ORIGIN_REMOVABLE_MEDIA},
      // Firmware load-file rule.
      {"load-file vendor node alone", DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(),
       ORIGIN_FIRMWARE},
      {"load-file vendor node and a file",
       DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).FvFile(kFile).End(), ORIGIN_FIRMWARE},
      {"load-file vendor node and two files",
       DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).FvFile(kFile).FvFile(kFile).End(),
       ORIGIN_UNRECOGNISED},
      {"load-file vendor node not first",
       DevicePathBuilder().PciRoot().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(), ORIGIN_UNRECOGNISED},
      {"another vendor", DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, kOtherVendor).End(), ORIGIN_UNRECOGNISED},
      {"hardware vendor node is no rule", DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(),
       ORIGIN_UNRECOGNISED},
      {"vendor node of another length",
       DevicePathBuilder().Node(MEDIA_DEVICE_PATH, 3, &FIRMWARE_LOAD_FILE_VENDOR_GUID, 17).End(), ORIGIN_UNRECOGNISED},
      // Nothing recognised.
      {"bare PCI path", DevicePathBuilder().PciRoot().Pci(0x1C, 0).End(), ORIGIN_UNRECOGNISED},
      {"empty path", DevicePathBuilder().End(), ORIGIN_UNRECOGNISED},
  };
  // A mismatch does not stop the loop, so one run reports all failing rows by name.
  for (const Case& c : cases) EXPECT_EQ(ClassifyImageOrigin(AsDevicePath(c.path)), c.origin) << c.name;
}

// Uses the plain fixture, because ImageOriginTest already has a load-file handle at this path. The
// same bytes are classified twice: first with only a bare handle there, then with the load-file
// protocol served at that path. The vendor GUID in the path is therefore not enough for
// ORIGIN_FIRMWARE; a handle has to back it.
TEST_F(ImageAuthTest, TheLoadFileRuleNeedsALoadFileHandle) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  sim::DeviceHandle bare(platform(), DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End());
  EXPECT_EQ(ClassifyImageOrigin(bare.DevicePath()), ORIGIN_UNRECOGNISED);
  sim::LoadFile served(platform(), bare.Path(), {'M', 'Z'});
  EXPECT_EQ(ClassifyImageOrigin(bare.DevicePath()), ORIGIN_FIRMWARE);
}

// Outside data: nodes shorter than their header, and paths cut right after a node, are walked
// no further (the address sanitizer sees any read past the buffer).
TEST_F(ImageOriginTest, MalformedPathsAreWalkedNoFurtherThanTheirBytes) {
  // A zero length would keep the walk on the same node for ever if it were stepped over. In the
  // second row the first node is 12 bytes (0x0C) and is stepped over normally; the node at offset
  // 12 claims 2 bytes, less than the 4-byte header, and ends the walk. No row has an end node to
  // stop at.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"zero-length first node", {0x01, 0x01, 0x00, 0x00}},
      {"two-byte node after a PCI node", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 0x02, 0x00}},
      {"a short node where the file node should be",
       [] {
         auto p = DevicePathBuilder().Fv(kTrustedFv).End();
         // Drops the 4-byte end node, so the bytes added next directly follow the volume node.
         p.resize(p.size() - 4);
         // Type 4 and subtype 6 are those of a firmware file node, but the length of 3 is below
         // the header size. Next() returns NULL for it, so the volume rule cannot step past it to
         // look for an end node.
         p.insert(p.end(), {0x04, 0x06, 0x03, 0x00});
         return p;
       }()},
  };
  for (Case& c : cases) {
    // An exactly sized heap copy, so that a read past it is caught.
    auto copy = std::make_unique<uint8_t[]>(c.bytes.size());
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(copy.get())), ORIGIN_UNRECOGNISED)
        << c.name;
  }
  // The loop condition fails at once, so a NULL path is an ordinary unrecognised one.
  EXPECT_EQ(ClassifyImageOrigin(nullptr), ORIGIN_UNRECOGNISED);
}

// Load() passes a non-NULL buffer, without which FileAuthentication would skip the origin check.
// End of DXE is not signalled here, so DeferralCheck refuses each image that is not
// ORIGIN_FIRMWARE. The three firmware rows go on to the handlers, where neither a blocking policy
// nor the verifier has been set up, and succeed. The two PCI rows differ only in the device, so
// the embedded-ROM attribute alone changes the result.
TEST_F(ImageOriginTest, FileAuthenticationDefersEveryOriginButFirmware) {
  struct Case {
    std::vector<uint8_t> path;
    EFI_STATUS status;
  } cases[] = {
      {DevicePathBuilder().Fv(kTrustedFv).FvFile(kFile).End(), EFI_SUCCESS},
      {DevicePathBuilder().PciRoot().Pci(0x02, 0).Offset(0, 0xFFFF).End(), EFI_SUCCESS},
      {DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(), EFI_SUCCESS},
      {DevicePathBuilder().Fv(kOtherFv).FvFile(kFile).End(), EFI_ACCESS_DENIED},
      {DevicePathBuilder().PciRoot().Pci(0x1C, 0).Offset(0, 0xFFFF).End(), EFI_ACCESS_DENIED},
      {DevicePathBuilder(UsbPartition()).File(u"a.efi").End(), EFI_ACCESS_DENIED},
      {DevicePathBuilder().Mac(kMac).End(), EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.path), c.status);
  // The four refused rows have four different paths, and each is queued once. A count of 7 would
  // mean that firmware images were queued as well.
  EXPECT_EQ(gImageAuth.Deferred.Count, 4u);
}

}  // namespace
}  // namespace imageauthtest
