// EFI_RSC_HANDLER_PROTOCOL: registration of status-code listeners with the status-code router.
#pragma once

#include "support/uefi/UefiBase.h"

// A listener gives Register its callback and the priority level to run it at. No registration
// handle comes back, so the same function pointer must be passed to Unregister.
inline constexpr EFI_GUID EFI_RSC_HANDLER_PROTOCOL_GUID = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};

using EFI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(UINT32 CodeType, UINT32 Value, UINT32 Instance,
                                                     EFI_GUID* CallerId, void* Data);

struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  EFI_STATUS(EFIAPI* Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};
