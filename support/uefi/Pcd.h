// The two PCD protocols: by token number (PCD_PROTOCOL) and by token space and number (EFI_PCD_PROTOCOL).
// Only the getters are declared with their types; the setters and callbacks keep their slots.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID PCD_PROTOCOL_GUID = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

struct PCD_PROTOCOL {
  void(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  void*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
  UINT8(EFIAPI* Get8Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  void*(EFIAPI* GetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSizeEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtr)(UINTN TokenNumber, UINTN* SizeOfBuffer, void* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* Set8Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, void* Buffer);
  EFI_STATUS(EFIAPI* SetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  void* CallbackOnSet;
  void* CancelCallback;
  void* GetNextToken;
  void* GetNextTokenSpace;
};

struct EFI_PCD_PROTOCOL {
  void(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(const EFI_GUID* Guid, UINTN TokenNumber);
  void*(EFIAPI* GetPtr)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtr)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfValue, void* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  void* CallbackOnSet;
  void* CancelCallback;
  void* GetNextToken;
  void* GetNextTokenSpace;
};
