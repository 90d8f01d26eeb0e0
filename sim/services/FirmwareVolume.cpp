/*
 * Builds a firmware volume image in memory, with a checksummed header and erased contents, and
 * installs the volume protocol and, if asked, the block protocol on a device handle. The
 * constructor writes the header, fills the interfaces and installs them, in that order. Each
 * protocol sits beside an owner pointer, through which the static callbacks find their volume.
 * Block reads come from the memory image; writes, erases and attribute changes are refused.
 */
#include "sim/services/FirmwareVolume.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr EFI_GUID FIRMWARE_FILE_SYSTEM2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr size_t FV_HEADER_LENGTH = 72;  // the header with one block-map entry and its terminator
constexpr EFI_FVB_ATTRIBUTES_2 FVB_ATTRIBUTES = 0x0004FEFF;  // readable, memory mapped, erase polarity 1

}  // namespace

// In each pair the protocol must stay first, since OwnerOf casts a protocol pointer to the pair
// around it.
struct FirmwareVolume::Interfaces {
  struct Fvb {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
    FirmwareVolume* owner;
  } fvb;
  struct Fv {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolume* owner;
  } fv;
};

namespace {

// A null protocol gives a null owner, which lets the callbacks reject a null This with the same
// test as their other arguments.
FirmwareVolume* OwnerOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p) {
  return p ? reinterpret_cast<const FirmwareVolume::Interfaces::Fvb*>(p)->owner : nullptr;
}
FirmwareVolume* OwnerOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* p) {
  return p ? reinterpret_cast<const FirmwareVolume::Interfaces::Fv*>(p)->owner : nullptr;
}

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* attributes) {
  if (!OwnerOf(This) || !attributes) return EFI_INVALID_PARAMETER;
  *attributes = FVB_ATTRIBUTES;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* attributes) {
  if (!OwnerOf(This) || !attributes) return EFI_INVALID_PARAMETER;
  // Asking for the attributes already in force succeeds; a value that differs in even one bit is
  // refused.
  return *attributes == FVB_ATTRIBUTES ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

// Members that reach the volume's private data are friends through this accessor.
struct FirmwareVolumeAccess {
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* address) {
    FirmwareVolume* v = OwnerOf(This);
    if (!v || !address) return EFI_INVALID_PARAMETER;
    // Lets a configured failure through only after the arguments have passed, so bad arguments
    // still get EFI_INVALID_PARAMETER.
    if (EFI_ERROR(v->options_.physicalAddressStatus)) return v->options_.physicalAddressStatus;
    *address = v->Base();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA lba, UINTN* blockSize,
                                        UINTN* numberOfBlocks) {
    FirmwareVolume* v = OwnerOf(This);
    if (!v || !blockSize || !numberOfBlocks) return EFI_INVALID_PARAMETER;
    const uint64_t blocks = v->options_.length / v->options_.blockSize;
    // All blocks have the same size, so the run reported below reaches from lba, itself included,
    // to the end of the volume: with 64 blocks, lba 60 reports 4.
    if (lba >= blocks) return EFI_INVALID_PARAMETER;
    *blockSize = v->options_.blockSize;
    *numberOfBlocks = blocks - lba;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA lba, UINTN offset,
                                UINTN* numBytes, UINT8* buffer) {
    FirmwareVolume* v = OwnerOf(This);
    if (!v || !numBytes || !buffer) return EFI_INVALID_PARAMETER;
    const uint64_t block = v->options_.blockSize, blocks = v->options_.length / block;
    // An offset equal to the block size is refused as well, even for a read of zero bytes.
    if (lba >= blocks || offset >= block) return EFI_BAD_BUFFER_SIZE;
    // A read stops at the end of its block and reports the bytes it gave.
    const uint64_t n = std::min<uint64_t>(*numBytes, block - offset);
    std::memcpy(buffer, v->memory_.data() + lba * block + offset, n);
    // Decided before *numBytes is overwritten with the count given. With 4096-byte blocks, a
    // request for 200 bytes at offset 4000 copies 96, reports 96 and returns EFI_BAD_BUFFER_SIZE.
    const bool cut = n < *numBytes;
    *numBytes = n;
    return cut ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* attributes) {
    if (!OwnerOf(This) || !attributes) return EFI_INVALID_PARAMETER;
    *attributes = FVB_ATTRIBUTES;
    return EFI_SUCCESS;
  }
};

namespace {
EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA, UINTN, UINTN*, UINT8*) {
  return OwnerOf(This) ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER;  // the flash is not write-enabled
}
// The variable arguments, a list of block ranges, are not read because the answer does not depend
// on them.
EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...) {
  return OwnerOf(This) ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FvSetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES*) {
  return OwnerOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
// Writes the low width bytes of value, least significant first: 72 with width 2 becomes 0x48,
// 0x00. The caller must keep offset + width inside the vector.
void Put(std::vector<uint8_t>& m, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) m[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

// The memory starts as 0xFF, the erased state under erase polarity 1. Both memory_ and device_ are
// built from options_, so options_ must be declared before them. Without a given path, the handle
// gets a single node made from the volume's name.
FirmwareVolume::FirmwareVolume(Platform& platform, FirmwareVolumeOptions options)
    : options_(std::move(options)),
      memory_(options_.length, 0xFF),
      interfaces_(std::make_unique<Interfaces>()),
      device_(platform, options_.path.empty() ? DevicePathBuilder().Fv(options_.name).End() : options_.path) {
  // The zero test must precede the modulus, which would otherwise divide by zero. GetBlockSize and
  // Read later divide by the block size and rely on this check, and the header writes below rely
  // on the minimum length.
  if (options_.length < FV_HEADER_LENGTH || options_.blockSize == 0 || options_.length % options_.blockSize != 0)
    throw std::invalid_argument("firmware volume: length must be a whole number of blocks holding the header");
  // EFI_FIRMWARE_VOLUME_HEADER: zero vector, file system GUID, FvLength, "_FVH", attributes,
  // header length, checksum, extended header offset, reserved, revision 2, block map.
  std::fill(memory_.begin(), memory_.begin() + FV_HEADER_LENGTH, 0);
  std::memcpy(memory_.data() + 16, &FIRMWARE_FILE_SYSTEM2, sizeof FIRMWARE_FILE_SYSTEM2);
  Put(memory_, FV_HEADER_FV_LENGTH_OFFSET, options_.length, 8);
  Put(memory_, FV_HEADER_SIGNATURE_OFFSET, EFI_FVH_SIGNATURE, 4);
  Put(memory_, 44, FVB_ATTRIBUTES, 4);
  Put(memory_, 48, FV_HEADER_LENGTH, 2);
  Put(memory_, 55, 2, 1);
  // The block map is one entry of count and size at 56, then an all-zero terminator at 64 to 71,
  // which the fill above has already written.
  Put(memory_, 56, options_.length / options_.blockSize, 4);
  Put(memory_, 60, options_.blockSize, 4);
  // Needs the other header fields in place and the checksum field still zero. Storing the negated
  // sum makes the header's 16-bit words add up to 0 modulo 0x10000: a sum of 0x1234 stores 0xEDCC.
  uint16_t sum = 0;
  for (size_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = static_cast<uint16_t>(sum + (memory_[i] | (memory_[i + 1] << 8)));
  Put(memory_, 50, static_cast<uint16_t>(0x10000 - sum), 2);

  interfaces_->fvb = {{FvbGetAttributes, FvbSetAttributes, FirmwareVolumeAccess::GetPhysicalAddress,
                       FirmwareVolumeAccess::GetBlockSize, FirmwareVolumeAccess::Read, FvbWrite, FvbEraseBlocks,
                       options_.parent},
                      this};
  // The file and information functions are null because no files are modelled, so callers may use
  // just the two attribute functions.
  interfaces_->fv = {{FirmwareVolumeAccess::GetVolumeAttributes, FvSetVolumeAttributes, nullptr, nullptr, nullptr,
                      nullptr, 0, options_.parent, nullptr, nullptr},
                     this};
  // Goes in ahead of the volume protocol, so a notification on the latter already finds the block
  // protocol on the same handle.
  if (options_.blockProtocol) device_.Add(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &interfaces_->fvb.protocol);
  device_.Add(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interfaces_->fv.protocol);
}

// Defined here, where Interfaces is a complete type that unique_ptr can delete.
FirmwareVolume::~FirmwareVolume() = default;

}  // namespace sim
