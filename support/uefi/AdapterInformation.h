// EFI_ADAPTER_INFORMATION_PROTOCOL: typed information blocks a component publishes about the
// device on its handle. Blocks and type lists handed out are pool buffers the caller frees.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_ADAPTER_INFORMATION_PROTOCOL_GUID = {0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInformation)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                     void** InformationBlock, UINTN* InformationBlockSize);
  EFI_STATUS(EFIAPI* SetInformation)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                     const void* InformationBlock, UINTN InformationBlockSize);
  EFI_STATUS(EFIAPI* GetSupportedTypes)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** InfoTypesBuffer,
                                        UINTN* InfoTypesBufferCount);
};
