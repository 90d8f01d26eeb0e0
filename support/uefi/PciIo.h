// EFI_PCI_IO_PROTOCOL (UEFI, PCI bus support): members in the standard's order. The access
// members the drivers do not call are kept opaque.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
// The device's option ROM is held in the platform firmware, not read from the device.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  void* Read;
  void* Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  void* Read;
  void* Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void* PollMem;
  void* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                  UINTN* DeviceNumber, UINTN* FunctionNumber);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64* Result);
  void* GetBarAttributes;
  void* SetBarAttributes;
  UINT64 RomSize;
  void* RomImage;
};
