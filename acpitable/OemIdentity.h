// The board's OEM identity, stamped on every table before it is stored: OEM ID and OEM table ID
// from the "OAID" variable when it exists (built-in defaults otherwise), OEM revision from a
// built-in decimal text.
#pragma once

#include "acpitable/AcpiTables.h"
#include "support/uefi/UefiBase.h"

// Vendor GUID of the "OAID" variable: {OEM ID: 6 bytes, OEM table ID: 8 bytes}, ASCII, 0-filled.
inline constexpr EFI_GUID OemIdentityVendorGuid = {0x3B226AEF, 0x8BD0, 0x4B01, {0xA6, 0x35, 0x12, 0xD7, 0x80, 0x69, 0x76, 0x04}};
inline constexpr UINTN OEM_IDENTITY_VARIABLE_SIZE = 14;
inline constexpr const CHAR16* OEM_IDENTITY_VARIABLE_NAME = u"OAID";

inline constexpr CHAR8 OEM_ID_DEFAULT[7] = "VORAX";
inline constexpr CHAR8 OEM_TABLE_ID_DEFAULT[9] = "ZEPHRA64";
inline constexpr const CHAR16* OemRevisionText = u"0046";

// Puts the default texts into the driver state (part of the entry's fresh start).
void ResetOemIdentity();

// Reads "OAID" into OemIdText / OemTableIdText.
// Returns: EFI_SUCCESS when the texts were replaced (also after a failed read that reported a
// size other than 14: then both are empty); EFI_NOT_FOUND when they keep their values.
EFI_STATUS LoadOemIdentity();

// Stamps OEM ID, OEM table ID and OEM revision on a table of at least 36 bytes; no checksum.
// Returns: EFI_UNSUPPORTED for a FACS (left unchanged) or when the OEM ID ends up starting with a
// 0 byte; EFI_SUCCESS otherwise.
EFI_STATUS EFIAPI ApplyOemIdentity(EFI_ACPI_SDT_HEADER* table);

// The functions every table passes through before it is stored, in order; null-terminated.
// Their results are ignored.
using TablePatchHook = EFI_STATUS(EFIAPI*)(EFI_ACPI_SDT_HEADER* table);
extern const TablePatchHook TablePatchHooks[];
