#include "imageauth/ImageAuth.h"

// The security protocols arrive with the image authorisation driver itself; until then the image
// starts and reports success.
void ImageAuthStartup() {}

EFI_STATUS ImageAuthEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
