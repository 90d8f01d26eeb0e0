// EFI_STATUS_CODE_RUNTIME_PROTOCOL (PI, status codes) and the code values the drivers report.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId,
                                       const void* Data);
};

// Code types.
inline constexpr UINT32 EFI_PROGRESS_CODE = 0x00000001;
inline constexpr UINT32 EFI_ERROR_CODE = 0x00000002;
inline constexpr UINT32 EFI_ERROR_UNRECOVERED = 0x90000000;
// Code values.
inline constexpr UINT32 EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000;
inline constexpr UINT32 EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007;
