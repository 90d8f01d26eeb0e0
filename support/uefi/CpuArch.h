// EFI_CPU_ARCH_PROTOCOL: the members in order (the board driver uses SetMemoryAttributes).
#pragma once

#include "support/uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// The fixed UINT32 base keeps the argument at four bytes; the values run 0, 1, 2 in the order
// written.
enum EFI_CPU_FLUSH_TYPE : UINT32 { EfiCpuFlushTypeWriteBackInvalidate, EfiCpuFlushTypeWriteBack, EfiCpuFlushTypeInvalidate };
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit };
using EFI_EXCEPTION_TYPE = INTN;
using EFI_CPU_INTERRUPT_HANDLER = void(EFIAPI*)(EFI_EXCEPTION_TYPE InterruptType, void* SystemContext);

// Firmware supplies this structure, so callers find each function by its position. Members that go
// unused must stay, or the later ones would shift.
struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FlushDataCache)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                     EFI_CPU_FLUSH_TYPE FlushType);
  EFI_STATUS(EFIAPI* EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFI_STATUS(EFIAPI* DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
  EFI_STATUS(EFIAPI* Init)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
  // Passing a NULL handler removes the one registered for that interrupt type.
  EFI_STATUS(EFIAPI* RegisterInterruptHandler)(EFI_CPU_ARCH_PROTOCOL* This, EFI_EXCEPTION_TYPE InterruptType,
                                               EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  // TimerIndex runs from 0 to NumberOfTimers - 1.
  EFI_STATUS(EFIAPI* GetTimerValue)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                    UINT64* TimerPeriod);
  // Seven pointers come before this one, so it sits at byte offset 56 in a 64-bit build.
  // BaseAddress and Length describe a physical range in bytes.
  EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Attributes);
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
