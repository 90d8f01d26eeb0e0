// GUIDs, PCD tokens and setup bytes of the board's own components that BoardInitDriver reads,
// and the GUIDs of the public protocols its start-up sequence waits for.
#pragma once

#include "hotplug/chipset/BoardPolicy.h"  // the setup variables and HostRouterInfoHob
#include "support/uefi/ConsoleReadySignal.h"
#include "support/uefi/GopVersion.h"
#include "support/uefi/PxeBaseCode.h"
#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_PCI_ENUMERATION_COMPLETE_GUID = {0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};

// A HOB left by the earlier boot phases. Its data byte 0 set to 1 asks for a large graphics
// window: an aperture above 4 GiB is mapped as 128 GiB and [256 GiB, 512 GiB) is made uncached.
inline constexpr EFI_GUID APERTURE_CONFIG_HOB_GUID = {0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};
// Whether the first ApertureConfigHob's data byte 0 is 1; a HOB too short to hold that byte
// counts as absent (ApertureCache.cpp).
bool ApertureConfigLargeWindow();

// The token space of the PCI Express configuration window's length (token 0x200001).
inline constexpr EFI_GUID BOARD_PCD_TOKEN_SPACE_GUID = {0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};

// PCD tokens and setup bytes the driver reads (the variables' sizes are in BoardPolicy.h).
inline constexpr UINTN PCD_INVALID_DIMM_POPULATION = 502;  // boolean, PCD_PROTOCOL
inline constexpr UINTN PCD_PCIE_WINDOW_LENGTH = 0x200001;  // 32 bits, EFI_PCD_PROTOCOL, board token space
inline constexpr UINTN SA_SETUP_DMA_PROTECTION = 125;      // byte: 0 = DMA protection disabled
