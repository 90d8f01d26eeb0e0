// Placeholder bodies so that users of Format.h link while the engine is written.
#include "support/format/Format.h"

UINTN EFIAPI FormatCore(void*, UINTN, UINTN, const void*, FORMAT_VA_LIST) { return 0; }
UINTN EFIAPI PrintWide(CHAR16*, UINTN, const CHAR16*, ...) { return 0; }
UINTN EFIAPI PrintWithMode(void*, UINTN, UINTN, const void*, ...) { return 0; }
CHAR16* EFIAPI TextBuilderAppend(TextBuilder*, const CHAR16*, ...) { return nullptr; }
const CHAR8* StatusText(EFI_STATUS) { return nullptr; }
