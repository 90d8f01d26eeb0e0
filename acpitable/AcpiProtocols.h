// EFI_ACPI_TABLE_PROTOCOL, members in the UEFI order; the SDT protocol is in acpitable/aml/AcpiSdt.h.
#pragma once

#include "acpitable/AcpiTables.h"
#include "acpitable/aml/AcpiSdt.h"  // EFI_ACPI_SDT_PROTOCOL and its types
#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_STATUS(EFIAPI* InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, const void* AcpiTableBuffer,
                                       UINTN AcpiTableBufferSize, UINTN* TableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);
};

// Every table is stored for all of 1.0B to 5.0.
inline constexpr EFI_ACPI_TABLE_VERSION ACPI_STORED_VERSIONS = 0x3E;
// The versions listed in the 2.0-and-later structures (Rsdt20 and the XSDT).
inline constexpr EFI_ACPI_TABLE_VERSION ACPI_VERSIONS_20_AND_LATER = 0x3C;

