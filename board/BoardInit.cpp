#include "board/BoardInit.h"

// The board's registrations and entry work arrive with the board driver itself; until then the
// image starts, registers nothing and reports success.
void BoardStartupRegistrations() {}

EFI_STATUS BoardInitEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
