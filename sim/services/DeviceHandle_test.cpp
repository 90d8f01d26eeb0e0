/*
 * Pins the exact bytes DevicePathBuilder emits for single nodes, then checks that a DeviceHandle
 * publishes its own path buffer and accepts a further protocol. Wide fields are probed at single
 * byte offsets, so a wrong byte order or a shifted field shows.
 */
#include "sim/services/DeviceHandle.h"

#include <gtest/gtest.h>

#include "support/uefi/Guids.h"

namespace sim {
namespace {

// Node layouts against the UEFI device path node definitions, byte by byte.
TEST(DevicePathBuilder, NodesInTheBinaryForm) {
  // The node stores the function ahead of the device, the reverse of the argument order, so 4
  // precedes 0x1C. Its length of 6 counts the 4-byte node header.
  EXPECT_EQ(DevicePathBuilder().Pci(0x1C, 4).End(), (std::vector<uint8_t>{1, 1, 6, 0, 4, 0x1C, 0x7F, 0xFF, 4, 0}));
  EXPECT_EQ(DevicePathBuilder().PciRoot(1).End(),
            (std::vector<uint8_t>{2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0, 0x7F, 0xFF, 4, 0}));
  auto mm = DevicePathBuilder().MemoryMapped(0xB, 0x1122334455667788, 0x99).End();
  ASSERT_EQ(mm.size(), 24u + 4u);
  EXPECT_EQ(mm[4], 0xB);
  EXPECT_EQ(mm[8], 0x88);
  EXPECT_EQ(mm[15], 0x11);
  EXPECT_EQ(mm[16], 0x99);
  auto file = DevicePathBuilder().File(u"a").End();
  // Length 8 is the 4-byte header plus 'a' and its null terminator in UTF-16.
  EXPECT_EQ(file, (std::vector<uint8_t>{4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0}));
  auto offset = DevicePathBuilder().Offset(0x10, 0x20).End();
  EXPECT_EQ(offset.size(), 24u + 4u);
  EXPECT_EQ(offset[8], 0x10);
  EXPECT_EQ(offset[16], 0x20);
  EXPECT_EQ(DevicePathBuilder().Mac({1, 2, 3, 4, 5, 6}).End().size(), 37u + 4u);
  EXPECT_EQ(DevicePathBuilder().HardDrive(1, 2048, 4096).End().size(), 42u + 4u);
  // A prefix is taken up to its end node.
  EXPECT_EQ(DevicePathBuilder(DevicePathBuilder().Pci(1, 0).End()).Pci(0, 0).End().size(), 16u);
}

TEST(DeviceHandleModel, TheHandleCarriesThePathAndTheProtocolsAdded) {
  Platform p;
  DeviceHandle h(p, DevicePathBuilder().PciRoot().Pci(2, 0).End());
  void* path = nullptr;
  ASSERT_EQ(p.BootServices()->HandleProtocol(h.Handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &path), EFI_SUCCESS);
  // Compares addresses, not contents: the installed interface is the handle's own buffer.
  EXPECT_EQ(path, h.Path().data());
  static int marker;
  const EFI_GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(h.Add(g, &marker), EFI_SUCCESS);
  EXPECT_EQ(p.HandlesWith(g), std::vector<EFI_HANDLE>{h.Handle()});
}

}  // namespace
}  // namespace sim
