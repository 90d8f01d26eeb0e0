// EFI_PXE_BASE_CODE_PROTOCOL: installed by a network boot (UNDI) driver on each network
// controller it starts. The board driver only waits for its installation; the members are listed
// for the layout and are not called here.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr UINT64 EFI_PXE_BASE_CODE_PROTOCOL_REVISION = 0x00010000;

struct EFI_PXE_BASE_CODE_PROTOCOL;
using EFI_PXE_BASE_CODE_MEMBER = EFI_STATUS(EFIAPI*)(EFI_PXE_BASE_CODE_PROTOCOL* This, ...);

struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_MEMBER Start;
  EFI_PXE_BASE_CODE_MEMBER Stop;
  EFI_PXE_BASE_CODE_MEMBER Dhcp;
  EFI_PXE_BASE_CODE_MEMBER Discover;
  EFI_PXE_BASE_CODE_MEMBER Mtftp;
  EFI_PXE_BASE_CODE_MEMBER UdpWrite;
  EFI_PXE_BASE_CODE_MEMBER UdpRead;
  EFI_PXE_BASE_CODE_MEMBER SetIpFilter;
  EFI_PXE_BASE_CODE_MEMBER Arp;
  EFI_PXE_BASE_CODE_MEMBER SetParameters;
  EFI_PXE_BASE_CODE_MEMBER SetStationIp;
  EFI_PXE_BASE_CODE_MEMBER SetPackets;
  void* Mode;
};
