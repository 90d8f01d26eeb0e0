// EFI_PCI_HOT_PLUG_INIT_PROTOCOL, which HotPlugPolicyDriver produces for the platform's PCI bus
// driver: the root hot-plug controllers, their initialisation, and the resources to reserve
// behind every hot-plug controller (UEFI PI, PCI hot plug).
#pragma once

#include "support/uefi/DevicePath.h"
#include "support/uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID = {
    0xAA0E8BC1, 0xDABC, 0x46B0, {0xA8, 0x44, 0x37, 0xB8, 0x16, 0x9B, 0x2B, 0xEA}};

struct EFI_HPC_LOCATION {
  EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath;
  EFI_DEVICE_PATH_PROTOCOL* HpbDevicePath;
};

using EFI_HPC_STATE = UINT16;
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_INITIALIZED = 0x01;
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_ENABLED = 0x02;

enum EFI_HPC_PADDING_ATTRIBUTES : UINT32 { EfiPaddingPciBus = 0, EfiPaddingPciRootBridge = 1 };

struct EFI_PCI_HOT_PLUG_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetRootHpcList)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, UINTN* HpcCount, EFI_HPC_LOCATION** HpcList);
  EFI_STATUS(EFIAPI* InitializeRootHpc)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                        UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE* HpcState);
  EFI_STATUS(EFIAPI* GetResourcePadding)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                         UINT64 HpcPciAddress, EFI_HPC_STATE* HpcState, void** Padding,
                                         EFI_HPC_PADDING_ATTRIBUTES* Attributes);
};
