// EFI_S3_SAVE_STATE_PROTOCOL: records boot-script entries that the S3 resume path replays.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};

// Boot-script opcodes.
inline constexpr UINTN EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
inline constexpr UINTN EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
inline constexpr UINTN EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
inline constexpr UINTN EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
inline constexpr UINTN EFI_BOOT_SCRIPT_STALL_OPCODE = 0x07;

// Access widths (an enum in the interface: passed as a 32-bit value).
enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};

struct EFI_S3_SAVE_STATE_PROTOCOL {
  // Write(This, OpCode, ...): for the I/O and memory write opcodes the further arguments are
  // (EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer); for the
  // read-write opcodes (Width, Address, VOID* Data, VOID* DataMask); for stall (UINTN Duration).
  EFI_STATUS(EFIAPI* Write)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
  EFI_STATUS(EFIAPI* Insert)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter, void** Position,
                             UINTN OpCode, ...);
  EFI_STATUS(EFIAPI* Label)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter, BOOLEAN IsCreate,
                            void** Position, const CHAR8* Label);
  EFI_STATUS(EFIAPI* Compare)(const EFI_S3_SAVE_STATE_PROTOCOL* This, void* Position1, void* Position2,
                              UINTN* RelativePosition);
};
