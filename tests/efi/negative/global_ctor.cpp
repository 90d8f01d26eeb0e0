// A global whose initial value needs code at load time: images have no constructor run.
#include "support/uefi/SystemTable.h"

namespace {
UINT64 Compute(UINT64 x) { return x * 3 + static_cast<UINT64>(reinterpret_cast<uintptr_t>(&x)); }
UINT64 gValue = Compute(7);
}  // namespace

extern "C" EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return gValue; }
