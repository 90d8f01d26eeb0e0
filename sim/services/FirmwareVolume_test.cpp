/*
 * Builds firmware volumes on a simulated platform and checks them through boot services and the
 * published protocols, as a driver would see them. The first test compares the volume's memory
 * with what the block protocol reports and reads. The second listens for the FV2 installation and
 * looks at what else the handle carries at that moment, then checks the parent handle, a scripted
 * address failure and a volume without the block protocol. Both reach the block protocol through
 * one helper that turns a failed lookup into null.
 */
#include "sim/services/FirmwareVolume.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/uefi/Guids.h"

namespace sim {
namespace {

constexpr EFI_GUID kName = {0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};

EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb(Platform& p, EFI_HANDLE h) {
  void* i = nullptr;
  return EFI_ERROR(p.BootServices()->HandleProtocol(h, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &i))
             ? nullptr
             : static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(i);
}

TEST(FirmwareVolumeModel, HeaderAddressAndReads) {
  Platform p;
  FirmwareVolume v(p, {.name = kName, .length = 0x8000, .blockSize = 0x1000});
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Fvb(p, v.Handle());
  ASSERT_NE(fvb, nullptr);
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &base), EFI_SUCCESS);
  EXPECT_EQ(base, v.Base());
  const auto* h = reinterpret_cast<const uint8_t*>(base);
  uint64_t fvLength;
  std::memcpy(&fvLength, h + FV_HEADER_FV_LENGTH_OFFSET, 8);
  EXPECT_EQ(fvLength, 0x8000u);
  EXPECT_EQ(std::memcmp(h + FV_HEADER_SIGNATURE_OFFSET, "_FVH", 4), 0);
  // The header's 16-bit little-endian words, its checksum field included, must add up to zero
  // modulo 0x10000; the casts keep the sum at 16 bits so that the carry drops out.
  uint16_t sum = 0, headerLength;
  std::memcpy(&headerLength, h + 48, 2);
  for (unsigned i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + (h[i] | (h[i + 1] << 8)));
  EXPECT_EQ(sum, 0) << "header checksum";
  UINTN blockSize = 0, blocks = 0;
  // 0x8000 bytes in blocks of 0x1000 make eight blocks, 0 to 7. Asked from block 2, the count
  // covers the six that remain, and block 8 is the first one out of range.
  ASSERT_EQ(fvb->GetBlockSize(fvb, 2, &blockSize, &blocks), EFI_SUCCESS);
  EXPECT_EQ(blockSize, 0x1000u);
  EXPECT_EQ(blocks, 6u);
  EXPECT_EQ(fvb->GetBlockSize(fvb, 8, &blockSize, &blocks), EFI_INVALID_PARAMETER);
  // A read stops at its block's end; the erased area reads 0xFF.
  uint8_t buffer[32];
  UINTN n = sizeof buffer;
  // Offset 0xFF0 leaves 0x1000 - 0xFF0 = 16 bytes in the block, so the 32 asked for are cut to 16
  // and n tells how many arrived.
  EXPECT_EQ(fvb->Read(fvb, 1, 0xFF0, &n, buffer), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(buffer[0], 0xFF);
  n = 8;
  EXPECT_EQ(fvb->Read(fvb, 0, 32, &n, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, h + 32, 8), 0);
  n = 8;
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &n, buffer), EFI_ACCESS_DENIED);
}

TEST(FirmwareVolumeModel, InstalledPathFirstVolumeLastWithItsParent) {
  Platform p;
  FirmwareVolume parent(p, {.name = kName});
  // A notification of the FV2 installation already finds the device path and the block protocol.
  static bool sawBlock = false, sawPath = false;
  // Static because a lambda converts to the plain function pointer CreateEvent takes only if it
  // captures nothing.
  static void* registration = nullptr;
  EFI_EVENT event = nullptr;
  auto notify = [](EFI_EVENT, void*) __attribute__((ms_abi)) {
    Platform* live = Platform::Current();
    EFI_HANDLE h = nullptr;
    UINTN size = sizeof h;
    if (EFI_ERROR(live->BootServices()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &h))) return;
    void* i = nullptr;
    sawBlock = !EFI_ERROR(live->BootServices()->HandleProtocol(h, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &i));
    sawPath = !EFI_ERROR(live->BootServices()->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &i));
  };
  ASSERT_EQ(p.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(p.BootServices()->RegisterProtocolNotify(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  FirmwareVolume child(p, {.name = kName, .parent = parent.Handle(), .physicalAddressStatus = EFI_UNSUPPORTED});
  // Checked before the volume without a block protocol is built, since its FV2 installation can
  // run the same notification and overwrite the flags.
  EXPECT_TRUE(sawBlock);
  EXPECT_TRUE(sawPath);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Fvb(p, child.Handle());
  EXPECT_EQ(fvb->ParentHandle, parent.Handle());
  EFI_PHYSICAL_ADDRESS base;
  EXPECT_EQ(fvb->GetPhysicalAddress(fvb, &base), EFI_UNSUPPORTED);
  FirmwareVolume bare(p, {.name = kName, .blockProtocol = false});
  EXPECT_EQ(Fvb(p, bare.Handle()), nullptr);
}

}  // namespace
}  // namespace sim
