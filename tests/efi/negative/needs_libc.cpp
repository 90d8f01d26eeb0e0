// A call into the C library, which no image links.
#include "support/uefi/SystemTable.h"

extern "C" size_t strlen(const char*);

extern "C" EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  return strlen(reinterpret_cast<const char*>(st));
}
