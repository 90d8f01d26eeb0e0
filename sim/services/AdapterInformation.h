// Adapter-information providers: each is a handle carrying EFI_ADAPTER_INFORMATION_PROTOCOL and,
// when given one, a device path. GetInformation hands out a pool copy of the block of the type
// asked for, GetSupportedTypes a pool array of the types the provider holds (the caller frees
// both, as from any provider); both allocate through the platform, so its fault injection
// reaches them. SetInformation is refused (EFI_WRITE_PROTECTED).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/AdapterInformation.h"

namespace sim {

class AdapterInformationProvider {
 public:
  // Installs the protocol (and the device path, when not empty) on a new handle.
  AdapterInformationProvider(Platform& platform, std::vector<uint8_t> devicePath);
  ~AdapterInformationProvider();
  AdapterInformationProvider(const AdapterInformationProvider&) = delete;
  AdapterInformationProvider& operator=(const AdapterInformationProvider&) = delete;

  // Adds or replaces the block of a type; types are listed in the order first added.
  void SetBlock(const EFI_GUID& type, std::vector<uint8_t> block);

  // Failure knobs: a status other than EFI_SUCCESS is returned by that member without acting;
  // `nullBlock` makes GetInformation succeed with no block.
  EFI_STATUS informationStatus = EFI_SUCCESS;
  EFI_STATUS typesStatus = EFI_SUCCESS;
  bool nullBlock = false;
  // Called at the start of every GetInformation (a provider whose data changes between calls).
  std::function<void(AdapterInformationProvider&)> beforeInformation;

  EFI_HANDLE Handle() const;
  EFI_ADAPTER_INFORMATION_PROTOCOL* Protocol();
  // GetInformation calls answered so far.
  uint64_t InformationCalls() const;

  struct Instance;

 private:
  std::unique_ptr<Instance> instance_;
};

}  // namespace sim
