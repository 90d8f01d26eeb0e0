// sim::ImageMeasurementService: the board's image measurement component
// (IMAGE_MEASUREMENT_PROTOCOL). It records every MeasurePeImage and MeasureDisk call with a copy
// of the device path it was given (read up to its end node, at most 64 KiB) and the SHA-256 of
// the image bytes, and answers MeasureDisk with a scripted status.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/uefi/ImageMeasurement.h"

namespace sim {

class Platform;

struct MeasuredImage {
  uint64_t imageSize;
  uint64_t imageAddress;
  uint16_t imageType;
  std::vector<uint8_t> sha256;
  std::vector<uint8_t> devicePath;  // empty when none was given
  bool pathEnded;                   // the path ended with an end-of-entire-path node
};

struct MeasuredDisk {
  std::vector<uint8_t> devicePath;
  bool pathEnded;
};

class ImageMeasurementService {
 public:
  explicit ImageMeasurementService(Platform& platform);
  ~ImageMeasurementService();
  ImageMeasurementService(const ImageMeasurementService&) = delete;
  ImageMeasurementService& operator=(const ImageMeasurementService&) = delete;

  IMAGE_MEASUREMENT_PROTOCOL* Interface();
  EFI_HANDLE Install();  // on a new handle; null on failure
  // What MeasureDisk returns (EFI_SUCCESS unless set).
  void SetDiskStatus(EFI_STATUS status);

  const std::vector<MeasuredImage>& Images() const;
  const std::vector<MeasuredDisk>& Disks() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bytes of a device path up to and including its end-of-entire-path node, read at most
// `limit` bytes; *ended tells whether the end node was reached.
std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit, bool* ended);

}  // namespace sim
