// Status codes: the type and value encodings the drivers test, and the status code runtime
// protocol through which a component reports them (listeners register through RscHandler.h).
#pragma once

#include "support/uefi/RscHandler.h"  // the report-status-code handler protocol
#include "support/uefi/UefiBase.h"

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Code type: its low byte says what kind of report it is.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
// Severity (bits 24-31) of an error code.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// Values: class (bits 24-31), subclass (16-23), operation (0-15).
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_BS_PC_EXIT_BOOT_SERVICES = 0x03101019;  // software, boot services
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT = 0x03090001;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000;  // class and subclass
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007;  // an error operation

inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, const void* Data);
};
