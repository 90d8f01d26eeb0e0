// ACPI table layouts the table driver builds or edits, as ACPI 6.x defines them:
// the common description header (section 5.2.6), the RSDP (5.2.5.3), the RSDT and XSDT
// (5.2.7, 5.2.8) and the FADT fields this driver links (5.2.9). All records are byte-packed
// and little-endian; the FADT is reached by field offset because installers hand in any of its
// revisions (an ACPI 1.0 FADT is 116 bytes, a 6.x one 276).
#pragma once

#include "acpitable/aml/AcpiSdt.h"  // EFI_ACPI_SDT_HEADER, the common 36-byte header
#include "support/uefi/UefiBase.h"

#pragma pack(push, 1)

// Root System Description Pointer; revision 0 uses the first 20 bytes only.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  CHAR8 Signature[8];
  UINT8 Checksum;
  CHAR8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);

#pragma pack(pop)

// Header field offsets.
inline constexpr UINTN ACPI_HEADER_SIGNATURE_OFFSET = 0;
inline constexpr UINTN ACPI_HEADER_LENGTH_OFFSET = 4;
inline constexpr UINTN ACPI_HEADER_CHECKSUM_OFFSET = 9;
inline constexpr UINTN ACPI_HEADER_OEM_ID_OFFSET = 10;
inline constexpr UINTN ACPI_HEADER_OEM_TABLE_ID_OFFSET = 16;
inline constexpr UINTN ACPI_HEADER_OEM_REVISION_OFFSET = 24;
inline constexpr UINTN ACPI_HEADER_SIZE = sizeof(EFI_ACPI_SDT_HEADER);

inline constexpr UINTN ACPI_RSDP_REV0_SIZE = 20;
inline constexpr UINTN ACPI_RSDP_REV2_SIZE = 36;
inline constexpr UINT8 ACPI_RSDP_SIGNATURE[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};

// RSDT entries are 32-bit, XSDT entries 64-bit physical addresses after the header.
inline constexpr UINTN ACPI_RSDT_ENTRY_SIZE = 4;
inline constexpr UINTN ACPI_XSDT_ENTRY_SIZE = 8;

// FADT fields linked by the driver (byte offsets into the table).
inline constexpr UINTN FADT_FIRMWARE_CTRL_OFFSET = 36;    // 4 bytes
inline constexpr UINTN FADT_DSDT_OFFSET = 40;             // 4 bytes
inline constexpr UINTN FADT_X_FIRMWARE_CTRL_OFFSET = 132;  // 8 bytes
inline constexpr UINTN FADT_X_DSDT_OFFSET = 140;           // 8 bytes
inline constexpr UINTN FADT_ACPI2_MIN_LENGTH = 148;        // shortest FADT that holds X_DSDT

// The FACS has Signature and Length where the header has them, but no checksum or OEM fields.
inline constexpr UINTN FACS_MIN_LENGTH = 64;

// Table signatures (first character in the low byte, as they lie in memory).
inline constexpr UINT32 ACPI_SIG_FADT = Signature32('F', 'A', 'C', 'P');
inline constexpr UINT32 ACPI_SIG_FACS = Signature32('F', 'A', 'C', 'S');
inline constexpr UINT32 ACPI_SIG_DSDT = Signature32('D', 'S', 'D', 'T');
inline constexpr UINT32 ACPI_SIG_SSDT = Signature32('S', 'S', 'D', 'T');
inline constexpr UINT32 ACPI_SIG_RSDT = Signature32('R', 'S', 'D', 'T');
inline constexpr UINT32 ACPI_SIG_XSDT = Signature32('X', 'S', 'D', 'T');
inline constexpr UINT32 ACPI_SIG_UEFI = Signature32('U', 'E', 'F', 'I');
inline constexpr UINT32 ACPI_SIG_APIC = Signature32('A', 'P', 'I', 'C');
inline constexpr UINT32 ACPI_SIG_MCFG = Signature32('M', 'C', 'F', 'G');
inline constexpr UINT32 ACPI_SIG_HPET = Signature32('H', 'P', 'E', 'T');
inline constexpr UINT32 ACPI_SIG_FPDT = Signature32('F', 'P', 'D', 'T');
inline constexpr UINT32 ACPI_SIG_PHAT = Signature32('P', 'H', 'A', 'T');

// Little-endian field access on table bytes, no alignment assumed: one unaligned load or store
// each, as the firmware and the host are both x86-64.
inline UINT32 AcpiRead32(const void* base, UINTN offset) {
  UINT32 value;
  __builtin_memcpy(&value, static_cast<const UINT8*>(base) + offset, 4);
  return value;
}
inline UINT64 AcpiRead64(const void* base, UINTN offset) {
  UINT64 value;
  __builtin_memcpy(&value, static_cast<const UINT8*>(base) + offset, 8);
  return value;
}
inline void AcpiWrite32(void* base, UINTN offset, UINT32 value) {
  __builtin_memcpy(static_cast<UINT8*>(base) + offset, &value, 4);
}
inline void AcpiWrite64(void* base, UINTN offset, UINT64 value) {
  __builtin_memcpy(static_cast<UINT8*>(base) + offset, &value, 8);
}

// The byte sum of a range modulo 256 (0 for a table whose checksum verifies). The store sums its
// root tables after every change, so the sum takes eight bytes a step: each 16-bit lane of
// `lanes` gathers two bytes of every word, and is folded in after at most 128 words, before
// it could carry into the next lane.
inline UINT8 AcpiByteSum(const void* base, UINTN length) {
  constexpr UINT64 EVEN_BYTES = 0x00FF00FF00FF00FFULL;
  const auto* p = static_cast<const UINT8*>(base);
  UINT64 sum = 0;
  UINTN i = 0;
  while (length - i >= 8) {
    const UINTN words = (length - i) / 8 < 128 ? (length - i) / 8 : 128;
    UINT64 lanes = 0;
    for (UINTN w = 0; w < words; ++w, i += 8) {
      UINT64 v;
      __builtin_memcpy(&v, p + i, 8);
      lanes += (v & EVEN_BYTES) + ((v >> 8) & EVEN_BYTES);
    }
    sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
  }
  for (; i < length; ++i) sum += p[i];
  return static_cast<UINT8>(sum);
}
