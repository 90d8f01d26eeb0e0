// The seam between the board driver's start-up sequence (BoardInit.cpp) and the handlers it arms
// for the board's other jobs. Each group below is implemented in its own files; the start-up
// sequence only calls these entry points, in its fixed order.
#pragma once

#include "support/uefi/SystemTable.h"

// SMBIOS records (Smbios.cpp and the files beside it).
void SmbiosStateReset();             // value-initialises the records' state (a fresh load)
void AddSmbiosHobStructures();       // start-up: the structures carried by SmbiosRecordHob
void BuildSmbiosCacheRecords();      // entry: clears the cache-handle table, adds the cache records
void BuildSmbiosProcessorRecords();  // entry: the processor records, referring to the cache handles

// Firmware version information record: protocol-notify functions at TPL_CALLBACK.
void EFIAPI FviRecordBuilderNotify(EFI_EVENT event, void* context);  // ConsoleReadySignalProtocol
void EFIAPI NetworkVersionNotify(EFI_EVENT event, void* context);    // PXE base code protocol
void EFIAPI GraphicsVersionNotify(EFI_EVENT event, void* context);   // GopVersionProtocol

// Memory-type ranges (MemoryTypes.cpp): the Ready-to-Boot handler that programs every processor.
void MemoryTypesStateReset();
void EFIAPI MemoryTypesReadyToBoot(EFI_EVENT event, void* context);

// Platform health (PhatTable.cpp and the files beside it): the table, the firmware update times, the
// hardware error records and the boot-time health.
void PhatStateReset();
void EFIAPI PhatReadyToBoot(EFI_EVENT event, void* context);            // Ready to Boot
void EFIAPI ConvertErrorRecordPointer(EFI_EVENT event, void* context);  // virtual address change
// The status-code listener, registered at TPL_HIGH_LEVEL through EFI_RSC_HANDLER_PROTOCOL.
EFI_STATUS EFIAPI PhatStatusCodeListener(UINT32 CodeType, UINT32 Value, UINT32 Instance, EFI_GUID* CallerId,
                                         void* Data);
