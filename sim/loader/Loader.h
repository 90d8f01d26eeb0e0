// Loads a PE32+ driver image into this process so that it runs: maps SizeOfImage bytes below
// 2 GiB (never at the image's preferred base), copies headers and sections, applies the base
// relocations, and exposes the image's exported hardware-table pointer for rebinding and its
// entry point for a call through the MS x64 ABI.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/loader/PeImage.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/SystemTable.h"

namespace sim {

struct LoadResult;

class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  const std::string& Name() const { return name_; }
  void* Base() const { return base_; }
  uint64_t Size() const { return headers_.SizeOfImage; }
  uint64_t PreferredBase() const { return headers_.ImageBase; }
  const pe::Headers& Headers() const { return headers_; }
  bool Contains(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
    return a >= b && a - b < headers_.SizeOfImage;
  }

  // The image's exported HwAccessBinding (a HW_ACCESS_TABLE* variable inside the image), or
  // nullptr when the image exports none.
  const HW_ACCESS_TABLE** HardwareBinding() const { return binding_; }
  // Points the image's hardware table at `table`. Returns false when the image has no binding.
  bool BindHardware(const HW_ACCESS_TABLE* table);

  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  EFI_STATUS CallEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) const {
    return EntryPoint()(imageHandle, systemTable);
  }

 private:
  friend LoadResult LoadImage(std::span<const uint8_t>, std::string);
  LoadedImage() = default;
  std::string name_;
  void* base_ = nullptr;
  size_t mapped_ = 0;
  pe::Headers headers_;
  const HW_ACCESS_TABLE** binding_ = nullptr;
};

struct LoadResult {
  std::unique_ptr<LoadedImage> image;  // null on refusal
  std::string error;                   // the refusal, prefixed with the image's name
};

// Loads `file` (the bytes of a .efi) under `name`.
LoadResult LoadImage(std::span<const uint8_t> file, std::string name);
// Reads and loads the file at `path`.
LoadResult LoadImageFile(const std::string& path);

}  // namespace sim
