#include "hotplug/HotPlug.h"

// The hot-plug initialisation protocol arrives with the hot-plug driver itself; until then the
// image starts and reports success.
EFI_STATUS HotPlugEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
