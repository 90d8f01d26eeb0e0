#include "acpitable/AcpiTable.h"

// The ACPI table and SDT protocols arrive with the table store; until then the image starts and
// reports success.
EFI_STATUS AcpiTableEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
