/*
 * Fills a device path, a driver binding table and a PXE table once in the constructor, then
 * publishes them through the platform. Load creates the image handle and attaches the binding to
 * it, and Start installs the PXE table separately, without using anything Load sets. The platform
 * is handed addresses of this object's members, so the object has to stay alive for as long as
 * those protocols are used.
 */
#include "sim/services/UndiDriver.h"

#include <cstring>

#include "sim/platform/Platform.h"
#include "sim/services/DeviceHandle.h"
#include "support/uefi/Guids.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI PxeUnsupported(EFI_PXE_BASE_CODE_PROTOCOL*, ...) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

bool IsZero(const EFI_GUID& g) {
  static const EFI_GUID zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

}  // namespace

UndiDriver::UndiDriver(Platform& platform, UndiDriverOptions options)
    : platform_(platform), options_(options), image_(4096, 0) {
  DevicePathBuilder path;
  // With a volume the path is Fv, FvFile, End; without one it is FvFile, End.
  if (!IsZero(options_.volume)) path.Fv(options_.volume);
  path_ = path.FvFile(options_.fileName).End();
  binding_ = {BindingSupported, BindingStart, BindingStop, options_.version, nullptr, nullptr};
  pxe_.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
  EFI_PXE_BASE_CODE_MEMBER* members[] = {&pxe_.Start,    &pxe_.Stop,     &pxe_.Dhcp,        &pxe_.Discover,
                                         &pxe_.Mtftp,    &pxe_.UdpWrite, &pxe_.UdpRead,     &pxe_.SetIpFilter,
                                         &pxe_.Arp,      &pxe_.SetParameters, &pxe_.SetStationIp, &pxe_.SetPackets};
  // One stub fits all twelve slots because it returns without reading its variable arguments.
  for (EFI_PXE_BASE_CODE_MEMBER* m : members) *m = PxeUnsupported;
}

EFI_HANDLE UndiDriver::Load() {
  EFI_HANDLE image = platform_.CreateImageHandle(image_.data(), image_.size(),
                                                 reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path_.data()));
  if (image == nullptr || !options_.driverBinding) return image;
  // Filled before installing, so whoever finds the protocol sees both handles set.
  binding_.ImageHandle = image;
  binding_.DriverBindingHandle = image;
  platform_.InstallProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_, image);
  return image;
}

EFI_HANDLE UndiDriver::Start() { return platform_.InstallProtocol(EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe_); }

}  // namespace sim
