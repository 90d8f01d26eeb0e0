// An image for the host tests of the format engine as compiled for the firmware: its entry point
// finds a record that the test placed in the configuration table and fills it with the image's
// own engine entry points, so that the test calls the PE32+ code directly (host code into
// Microsoft x64 variadic functions, and the engine's pool use back into the host's services).
#include "support/format/FormatTestRecord.h"
#include "support/frame/Frame.h"

extern "C" EFI_STATUS EFIAPI FormatTestEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  void* table = nullptr;
  if (GetConfigurationTable(&FORMAT_TEST_RECORD_GUID, &table) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto* record = static_cast<FormatTestRecord*>(table);
  record->FormatCore = FormatCore;
  record->PrintWithMode = PrintWithMode;
  record->PrintWide = PrintWide;
  record->TextBuilderAppend = TextBuilderAppend;
  // One call made inside the image, with 32-bit and 64-bit arguments in registers and on the stack.
  record->InsideLength = PrintWithMode(record->Inside, sizeof(record->Inside), 0, "%a|%d|%lx|%r|%c|%-4u|", "in",
                                       -5, 0x123456789ABCull, EFI_NOT_FOUND, 'Z', 7u);
  return EFI_SUCCESS;
}
