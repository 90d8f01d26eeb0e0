// The protocol members the firmware core and the PCI bus driver call during a boot, as dxesim
// plays those callers: the Security2 architectural protocol (UEFI PI, DXE architectural
// protocols). The PCI hot-plug initialisation protocol is HotPlugPolicyDriver's own record.
#pragma once

#include "hotplug/HotPlugProtocol.h"
#include "support/uefi/DevicePath.h"
#include "support/uefi/SystemTable.h"

namespace sim {

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                         void* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
};

}  // namespace sim
