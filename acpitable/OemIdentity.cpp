#include "acpitable/OemIdentity.h"

#include "acpitable/AcpiTableStore.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

namespace {

// The first slot of the hook list: a board hook point that leaves the table as it is.
EFI_STATUS EFIAPI PlatformTableHook(EFI_ACPI_SDT_HEADER*) { return EFI_SUCCESS; }

// Copies the text's bytes before its first 0 (at most `width`) and zero-fills the rest.
void StampText(UINT8* field, const CHAR8* text, UINTN width) {
  const UINTN length = AsciiStrnLen(text, width);
  for (UINTN i = 0; i < width; ++i) field[i] = i < length ? static_cast<UINT8>(text[i]) : 0;
}

// The decimal value of a text made only of digits; false for an empty text or any other character.
bool DecimalValue(const CHAR16* text, UINT32* value) {
  UINT32 v = 0;
  if (text[0] == 0) return false;
  for (const CHAR16* c = text; *c != 0; ++c) {
    if (*c < u'0' || *c > u'9') return false;
    v = v * 10 + static_cast<UINT32>(*c - u'0');
  }
  *value = v;
  return true;
}

}  // namespace

constinit const TablePatchHook TablePatchHooks[] = {PlatformTableHook, ApplyOemIdentity, nullptr};

void ResetOemIdentity() {
  CopyMem(gAcpiState.OemIdText, OEM_ID_DEFAULT, sizeof gAcpiState.OemIdText);
  CopyMem(gAcpiState.OemTableIdText, OEM_TABLE_ID_DEFAULT, sizeof gAcpiState.OemTableIdText);
}

EFI_STATUS LoadOemIdentity() {
  UINT8 buffer[OEM_IDENTITY_VARIABLE_SIZE];
  ZeroMem(buffer, sizeof buffer);
  UINTN size = sizeof buffer;
  const EFI_STATUS status =
      gFrame.RuntimeServices->GetVariable(OEM_IDENTITY_VARIABLE_NAME, &OemIdentityVendorGuid, nullptr, &size, buffer);
  if (EFI_ERROR(status) && size == OEM_IDENTITY_VARIABLE_SIZE) return EFI_NOT_FOUND;
  // A variable larger than the buffer fails with another size: the zeros of the buffer are taken.
  CopyMem(gAcpiState.OemIdText, buffer, 6);
  gAcpiState.OemIdText[6] = 0;
  CopyMem(gAcpiState.OemTableIdText, buffer + 6, 8);
  gAcpiState.OemTableIdText[8] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyOemIdentity(EFI_ACPI_SDT_HEADER* table) {
  auto* bytes = reinterpret_cast<UINT8*>(table);
  if (AcpiRead32(bytes, ACPI_HEADER_SIGNATURE_OFFSET) == ACPI_SIG_FACS) return EFI_UNSUPPORTED;
  // Read for every table: a change of "OAID" between two installs affects the later table.
  (void)LoadOemIdentity();
  StampText(bytes + ACPI_HEADER_OEM_ID_OFFSET, gAcpiState.OemIdText, 6);
  StampText(bytes + ACPI_HEADER_OEM_TABLE_ID_OFFSET, gAcpiState.OemTableIdText, 8);
  UINT32 revision = 0;
  if (DecimalValue(OemRevisionText, &revision)) AcpiWrite32(bytes, ACPI_HEADER_OEM_REVISION_OFFSET, revision);
  return bytes[ACPI_HEADER_OEM_ID_OFFSET] == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
