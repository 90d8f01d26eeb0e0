/*
 * Drives one simulated PCI function through its EFI_PCI_IO_PROTOCOL table and checks attributes,
 * ROM size, location and lookup by handle. All steps share one card, and each attribute operation
 * starts from the state the one before left, so their order matters. The forced error status comes
 * after the other attribute checks because it makes even a plain Get fail.
 */
#include "sim/services/PciIo.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(PciIoModel, AttributesAndTheEmbeddedRomFlag) {
  Platform p;
  PciIo card(p, {.path = DevicePathBuilder().PciRoot().Pci(0x1C, 4).End(), .bus = 0x40, .device = 0, .function = 0,
                 .attributes = EFI_PCI_IO_ATTRIBUTE_MEMORY, .embeddedRom = true, .rom = {0x55, 0xAA, 1}});
  EFI_PCI_IO_PROTOCOL* io = card.Protocol();
  UINT64 a = 0;
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &a), EFI_SUCCESS);
  EXPECT_EQ(a, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  // Bus master joins memory here, and the next step takes memory away. Set with 0 then drops bus
  // master too, which leaves the embedded-ROM bit alone in the final value.
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr), EFI_SUCCESS);
  // The embedded-ROM attribute is the function's: no operation sets or clears it.
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(card.Attributes(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationMaximum, 0, &a), EFI_INVALID_PARAMETER);
  // Three bytes were given as the ROM: 0x55, 0xAA and 1.
  EXPECT_EQ(io->RomSize, 3u);
  UINTN s, b, d, f;
  ASSERT_EQ(io->GetLocation(io, &s, &b, &d, &f), EFI_SUCCESS);
  EXPECT_EQ(b, 0x40u);
  card.SetAttributesStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &a), EFI_DEVICE_ERROR);
  // Installed on the handle that carries the path.
  void* found = nullptr;
  ASSERT_EQ(p.BootServices()->HandleProtocol(card.Handle(), &EFI_PCI_IO_PROTOCOL_GUID, &found), EFI_SUCCESS);
  EXPECT_EQ(found, io);
}

}  // namespace
}  // namespace sim
