// The protocol members the firmware core and the PCI bus driver call during a boot, as dxesim
// plays those callers: the PCI hot-plug initialisation protocol (UEFI PI, PCI hot plug). The
// security protocols come from the image authorisation driver's own header.
#pragma once

#include "imageauth/SecurityProtocols.h"
#include "support/uefi/DevicePath.h"
#include "support/uefi/SystemTable.h"

namespace sim {

struct EFI_HPC_LOCATION {
  EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath;
  EFI_DEVICE_PATH_PROTOCOL* HpbDevicePath;
};
using EFI_HPC_STATE = UINT16;
enum EFI_HPC_PADDING_ATTRIBUTES : UINT32 { EfiPaddingPciBus = 0, EfiPaddingPciRootBridge = 1 };

struct EFI_PCI_HOT_PLUG_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetRootHpcList)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, UINTN* HpcCount, EFI_HPC_LOCATION** HpcList);
  EFI_STATUS(EFIAPI* InitializeRootHpc)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                        UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE* HpcState);
  EFI_STATUS(EFIAPI* GetResourcePadding)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                         UINT64 HpcPciAddress, EFI_HPC_STATE* HpcState, void** Padding,
                                         EFI_HPC_PADDING_ATTRIBUTES* Attributes);
};

}  // namespace sim
