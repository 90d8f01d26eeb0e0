// The PI DXE services table (global coherency domain and dispatcher services), members in order.
#pragma once

#include "support/uefi/SystemTable.h"

// Values count up from 0 and cross the firmware interface as numbers, so a new type may only go
// just before the Maximum entry, which is a bound and not a type.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum };

// The two MaxAddress modes treat the incoming BaseAddress as an upper limit, EfiGcdAllocateAddress
// treats it as the exact address wanted, and the AnySearch modes ignore it.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// Capabilities are what the range can support and Attributes what is in effect now. The 4-byte
// type is followed by padding, so ImageHandle starts at offset 40 in a 64-bit build.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

// I/O ranges carry no capabilities or attributes, so this layout is not a prefix of the memory
// descriptor.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

// Stored little-endian, the low byte 0x44 ('D') comes first in memory, so the bytes read in text
// order.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;  // "DXE_SERV"

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services.
  EFI_STATUS(EFIAPI* AddMemorySpace)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                     UINT64 Capabilities);
  // Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
  // BaseAddress is both input and output and receives the address chosen.
  EFI_STATUS(EFIAPI* AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                          UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                          EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
  EFI_STATUS(EFIAPI* FreeMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI* RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
  // The attributes requested must lie within the range's Capabilities.
  EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  // The service allocates the array and the caller frees it.
  EFI_STATUS(EFIAPI* GetMemorySpaceMap)(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
  EFI_STATUS(EFIAPI* AddIoSpace)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI* AllocateIoSpace)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                      UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
  EFI_STATUS(EFIAPI* FreeIoSpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI* RemoveIoSpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI* GetIoSpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
  EFI_STATUS(EFIAPI* GetIoSpaceMap)(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
  // Dispatcher services.
  EFI_STATUS(EFIAPI* Dispatch)();
  EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)(const void* FirmwareVolumeHeader, UINTN Size,
                                            EFI_HANDLE* FirmwareVolumeHandle);
  // Although it works on memory space, this member sits after the dispatcher services; moving it
  // up beside its relatives would shift every pointer in between.
  EFI_STATUS(EFIAPI* SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
};
