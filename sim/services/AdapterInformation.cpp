/*
 * Simulates adapter-information drivers for code that queries them through a UEFI handle. The
 * constructor fills a heap-held instance and installs its protocol member, so a call through the
 * protocol pointer leads back to that instance and on to the provider whose public knobs script
 * the answer. SetBlock feeds the list that both query functions read at call time, so a change
 * shows in the next call without reinstalling anything.
 */
#include "sim/services/AdapterInformation.h"

#include <cstring>
#include <utility>

#include "support/uefi/Guids.h"

namespace sim {

struct AdapterInformationProvider::Instance {
  EFI_ADAPTER_INFORMATION_PROTOCOL protocol;  // first: the members find the instance from This
  AdapterInformationProvider* owner;
  Platform* platform;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> devicePath;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> blocks;
  uint64_t informationCalls = 0;
};

namespace {

using Instance = AdapterInformationProvider::Instance;

Instance* From(EFI_ADAPTER_INFORMATION_PROTOCOL* This) { return reinterpret_cast<Instance*>(This); }

// Zero bytes still go to AllocatePool, so a null result means a failed allocation and not an empty
// block. The copy is skipped for size 0 because an empty vector may hand over a null source.
void* PoolCopy(Platform& p, const void* bytes, size_t size) {
  void* buffer = nullptr;
  if (EFI_ERROR(p.BootServices()->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  if (size != 0) std::memcpy(buffer, bytes, size);
  return buffer;
}

EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* type, void** block,
                                 UINTN* size) {
  if (This == nullptr || type == nullptr || block == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  Instance* self = From(This);
  // Counted before the knobs are consulted, so scripted failures and unknown types count too;
  // calls refused for a null argument do not.
  ++self->informationCalls;
  // Runs before the status check and the lookup, so a hook that calls SetBlock or turns a knob
  // affects this very call. The loop over the blocks has not started yet, so growing the list here
  // cannot invalidate its iterator.
  if (self->owner->beforeInformation) self->owner->beforeInformation(*self->owner);
  if (EFI_ERROR(self->owner->informationStatus)) return self->owner->informationStatus;
  for (const auto& [guid, bytes] : self->blocks) {
    if (!CompareGuid(&guid, type)) continue;
    // Reached only for a type the provider holds; the size still gives the block's real length
    // beside the null pointer.
    if (self->owner->nullBlock) {
      *block = nullptr;
      *size = bytes.size();
      return EFI_SUCCESS;
    }
    void* copy = PoolCopy(*self->platform, bytes.data(), bytes.size());
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    *block = copy;
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL*, const EFI_GUID*, const void*, UINTN) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** types, UINTN* count) {
  if (This == nullptr || types == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Instance* self = From(This);
  if (EFI_ERROR(self->owner->typesStatus)) return self->owner->typesStatus;
  std::vector<EFI_GUID> list;
  for (const auto& entry : self->blocks) list.push_back(entry.first);
  void* copy = PoolCopy(*self->platform, list.data(), list.size() * sizeof(EFI_GUID));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *types = static_cast<EFI_GUID*>(copy);
  *count = list.size();
  return EFI_SUCCESS;
}

}  // namespace

AdapterInformationProvider::AdapterInformationProvider(Platform& platform, std::vector<uint8_t> devicePath)
    : instance_(std::make_unique<Instance>()) {
  instance_->protocol = {GetInformation, SetInformation, GetSupportedTypes};
  instance_->owner = this;
  instance_->platform = &platform;
  instance_->devicePath = std::move(devicePath);
  instance_->handle = platform.InstallProtocol(EFI_ADAPTER_INFORMATION_PROTOCOL_GUID, &instance_->protocol);
  // The installed pointer leads into the vector's own buffer, so devicePath must not be resized or
  // reassigned afterwards.
  if (instance_->handle != nullptr && !instance_->devicePath.empty())
    platform.InstallProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID, instance_->devicePath.data(), instance_->handle);
}

AdapterInformationProvider::~AdapterInformationProvider() = default;

void AdapterInformationProvider::SetBlock(const EFI_GUID& type, std::vector<uint8_t> block) {
  for (auto& entry : instance_->blocks)
    if (CompareGuid(&entry.first, &type)) {
      // Replacing in place keeps the type's position in the list that GetSupportedTypes returns.
      entry.second = std::move(block);
      return;
    }
  instance_->blocks.emplace_back(type, std::move(block));
}

EFI_HANDLE AdapterInformationProvider::Handle() const { return instance_->handle; }
EFI_ADAPTER_INFORMATION_PROTOCOL* AdapterInformationProvider::Protocol() { return &instance_->protocol; }
uint64_t AdapterInformationProvider::InformationCalls() const { return instance_->informationCalls; }

}  // namespace sim
