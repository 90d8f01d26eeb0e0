// Stands in for the SDT side until its component (acpitable/aml/) is linked into the image; that
// change removes this file from the acpitable component. The SDT functions stay unset here.
#include "acpitable/AcpiTableStore.h"

void InitSdtProtocol(AcpiTableStore* store) { store->SdtProtocol.AcpiVersion = ACPI_STORED_VERSIONS; }
