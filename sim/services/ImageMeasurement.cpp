/*
 * Records measurement calls so that they can be inspected afterwards. The protocol members receive
 * no pointer that leads back to the service, so they find it through one file-wide pointer, which
 * the constructor sets and the destructor clears. Each recorded call keeps its own copy of the
 * device path, so the caller's memory may go away afterwards.
 */
#include "sim/services/ImageMeasurement.h"

#include <openssl/evp.h>

#include <cstring>

#include "sim/platform/Platform.h"

namespace sim {

namespace {
constexpr size_t kPathLimit = 64 * 1024;
ImageMeasurementService::Impl* gLive = nullptr;
}  // namespace

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit, bool* ended) {
  *ended = false;
  std::vector<uint8_t> out;
  if (path == nullptr) return out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  while (at + 4 <= limit) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + at);
    uint16_t length = DevicePathNodeLength(node);
    // A length below the 4-byte node header is malformed, and a zero would keep the loop in place
    // for good. A node that would cross the limit is left out whole: with limit 10, a 6-byte node
    // followed by an 8-byte one yields 6 bytes and *ended stays false.
    if (length < 4 || at + length > limit) break;
    out.insert(out.end(), bytes + at, bytes + at + length);
    at += length;
    if (IsDevicePathEnd(node)) {
      *ended = length == 4;
      break;
    }
  }
  return out;
}

struct ImageMeasurementService::Impl {
  explicit Impl(Platform& p) : platform(p) {}
  Platform& platform;
  IMAGE_MEASUREMENT_PROTOCOL protocol{MeasurePeImage, Reserved, MeasureDisk};
  EFI_STATUS diskStatus = EFI_SUCCESS;
  std::vector<MeasuredImage> images;
  std::vector<MeasuredDisk> disks;

  static EFI_STATUS EFIAPI MeasurePeImage(void*, const void* buffer, UINTN size, UINT64 address, UINT16 type, UINTN,
                                          const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (gLive == nullptr) return EFI_DEVICE_ERROR;
    MeasuredImage m{size, address, type, std::vector<uint8_t>(32), {}, false};
    unsigned int len = 0;
    // A null buffer or a failed digest leaves the hash empty, but the call is still recorded and
    // answered with success.
    if (buffer == nullptr || EVP_Digest(buffer, size, m.sha256.data(), &len, EVP_sha256(), nullptr) != 1)
      m.sha256.clear();
    m.devicePath = DevicePathBytes(path, kPathLimit, &m.pathEnded);
    gLive->images.push_back(std::move(m));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Reserved() { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI MeasureDisk(const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (gLive == nullptr) return EFI_DEVICE_ERROR;
    MeasuredDisk d;
    d.devicePath = DevicePathBytes(path, kPathLimit, &d.pathEnded);
    gLive->disks.push_back(std::move(d));
    // The call is recorded before the scripted status is returned, so a refused disk shows up in
    // the list too.
    return gLive->diskStatus;
  }
};

ImageMeasurementService::ImageMeasurementService(Platform& platform) : impl_(std::make_unique<Impl>(platform)) {
  gLive = impl_.get();
}
ImageMeasurementService::~ImageMeasurementService() {
  // If a newer service has taken over the pointer, destroying this one must not disconnect it.
  if (gLive == impl_.get()) gLive = nullptr;
}
IMAGE_MEASUREMENT_PROTOCOL* ImageMeasurementService::Interface() { return &impl_->protocol; }
EFI_HANDLE ImageMeasurementService::Install() {
  return impl_->platform.InstallProtocol(IMAGE_MEASUREMENT_PROTOCOL_GUID, Interface());
}
void ImageMeasurementService::SetDiskStatus(EFI_STATUS status) { impl_->diskStatus = status; }
const std::vector<MeasuredImage>& ImageMeasurementService::Images() const { return impl_->images; }
const std::vector<MeasuredDisk>& ImageMeasurementService::Disks() const { return impl_->disks; }

}  // namespace sim
