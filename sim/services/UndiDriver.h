// sim::UndiDriver: the board's network boot (UNDI) driver as the protocol database sees it. Its
// image handle carries the loaded image protocol, whose file path names the driver's file in the
// board's DXE volume (Fv(volume)/FvFile(file)), and the driver binding protocol with the driver's
// version; starting it on the LAN controller installs the PXE base code protocol on a controller
// handle. The network stack itself is not modelled: every PXE member answers EFI_UNSUPPORTED.
#pragma once

#include <vector>

#include "support/uefi/DriverBinding.h"
#include "support/uefi/PxeBaseCode.h"

namespace sim {

class Platform;

struct UndiDriverOptions {
  uint32_t version = 0x0A0B0C0D;
  EFI_GUID volume = {};    // the FV node's name; a zero GUID leaves the FV node out
  EFI_GUID fileName = {};  // the FvFile node's name
  bool driverBinding = true;
};

class UndiDriver {
 public:
  UndiDriver(Platform& platform, UndiDriverOptions options);
  UndiDriver(const UndiDriver&) = delete;
  UndiDriver& operator=(const UndiDriver&) = delete;

  // What the firmware core and the driver's entry point do: an image handle with the loaded
  // image protocol and (unless left out) the driver binding protocol. Returns the image handle.
  EFI_HANDLE Load();
  // The driver's Start on the LAN controller: PXE base code on a new controller handle.
  EFI_HANDLE Start();

  EFI_PXE_BASE_CODE_PROTOCOL* Pxe() { return &pxe_; }
  EFI_DRIVER_BINDING_PROTOCOL* Binding() { return &binding_; }
  // The loaded image's file path as the driver was loaded from.
  const std::vector<uint8_t>& FilePath() const { return path_; }

 private:
  Platform& platform_;
  UndiDriverOptions options_;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> image_;  // stands for the mapped image
  EFI_DRIVER_BINDING_PROTOCOL binding_{};
  EFI_PXE_BASE_CODE_PROTOCOL pxe_{};
};

}  // namespace sim
