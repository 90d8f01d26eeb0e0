// Status codes: the type and value encodings the drivers test, the report-status-code handler
// protocol through which a driver listens to every report, and the status code runtime protocol.
#pragma once

#include "support/uefi/UefiBase.h"

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Code type: its low byte says what kind of report it is.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;

// Values: class (bits 24-31), subclass (16-23), operation (0-15).
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_BS_PC_EXIT_BOOT_SERVICES = 0x03101019;  // software, boot services
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT = 0x03090001;

inline constexpr EFI_GUID EFI_RSC_HANDLER_PROTOCOL_GUID = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};
inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

using EFI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                     UINT32 Instance, EFI_GUID* CallerId, void* Data);

struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  EFI_STATUS(EFIAPI* Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, const void* Data);
};
