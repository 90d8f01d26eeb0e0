/*
 * Publishes a firmware management protocol whose GetImageInfo describes a fixed list of images,
 * while the other five functions refuse. The constructor fills an Instance and installs the
 * protocol embedded in it. GetImageInfo goes from This to the Instance and through its owner to
 * the public failure knobs, which it reads on each call, so they can be changed between calls.
 */
#include "sim/services/FirmwareManagement.h"

#include <cstring>
#include <utility>

namespace sim {

struct FirmwareManagementInstance::Instance {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL protocol;  // first: the members find the instance from This
  // Gives GetImageInfo access to the knobs. The address holds for the object's lifetime because
  // the class can be neither copied nor moved.
  FirmwareManagementInstance* owner;
  Platform* platform;
  EFI_HANDLE handle = nullptr;
  std::vector<FirmwareImage> images;
  std::u16string packageName;
};

namespace {

using Instance = FirmwareManagementInstance::Instance;

EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info,
                               UINT32* descriptorVersion, UINT8* descriptorCount, UINTN* descriptorSize,
                               UINT32* packageVersion, CHAR16** packageVersionName) {
  if (This == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = reinterpret_cast<Instance*>(This);
  const UINTN need = self->images.size() * sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  // With no images, need is 0 and no size is too small, so a null info is what marks the size
  // probe. A non-null info then goes on and succeeds with zero descriptors.
  if (*size < need || (need == 0 && info == nullptr)) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(self->owner->imageInfoStatus)) return self->owner->imageInfoStatus;
  // Checked after the probe, so a probe may pass null for these.
  if (info == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr || descriptorSize == nullptr ||
      packageVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  // Writes one descriptor per image whatever the descriptorCount knob says: with two images and
  // the knob at 5, two are filled in and 5 is reported.
  for (size_t i = 0; i < self->images.size(); ++i) {
    FirmwareImage& image = self->images[i];
    EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
    d.ImageIndex = static_cast<UINT8>(i + 1);
    d.ImageTypeId = image.imageType;
    d.ImageId = i + 1;
    // Points into the instance's string, so it is usable while the instance lives. The reference
    // to the image is non-const because the descriptor takes a writable pointer.
    d.ImageIdName = image.name.data();
    d.Version = image.version;
    d.VersionName = image.versionName.data();
    std::memcpy(&info[i], &d, sizeof d);
  }
  *size = need;
  *descriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *descriptorCount = self->owner->descriptorCount.value_or(static_cast<UINT8>(self->images.size()));
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *packageVersion = 1;
  if (packageVersionName != nullptr) {
    void* name = nullptr;
    // Counts the terminator and two bytes per character: a 3-character name takes 8 bytes, and an
    // empty one still gets a 2-byte allocation.
    const size_t bytes = (self->packageName.size() + 1) * 2;
    if (EFI_ERROR(self->platform->BootServices()->AllocatePool(EfiBootServicesData, bytes, &name)))
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(name, self->packageName.c_str(), bytes);
    *packageVersionName = static_cast<CHAR16*>(name);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, void*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, const void*, UINTN, const void*,
                           EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, const void*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT32*, CHAR16**, UINT32*, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, const void*, UINTN, const void*, UINT32,
                                 const CHAR16*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

FirmwareManagementInstance::FirmwareManagementInstance(Platform& platform, std::vector<FirmwareImage> images,
                                                       std::u16string packageVersionName)
    : instance_(std::make_unique<Instance>()) {
  instance_->protocol = {GetImageInfo, GetImage, SetImage, CheckImage, GetPackageInfo, SetPackageInfo};
  instance_->owner = this;
  instance_->platform = &platform;
  instance_->images = std::move(images);
  instance_->packageName = std::move(packageVersionName);
  // Comes last, so the protocol and its data are complete when the handle becomes visible to
  // others.
  instance_->handle = platform.InstallProtocol(EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &instance_->protocol);
}

// Defined here because unique_ptr needs the full Instance type to delete it. The protocol is not
// uninstalled, so the object must outlive its last use.
FirmwareManagementInstance::~FirmwareManagementInstance() = default;

EFI_HANDLE FirmwareManagementInstance::Handle() const { return instance_->handle; }

}  // namespace sim
