// The DIMM population prompt: shown once, on the first installation of
// ConsoleReadySignalProtocol after the entry routine armed it, when the memory initialisation
// found slot 0 of a channel populated with slot 1 empty.
#include "board/BoardInit.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

void EFIAPI DimmPopulationPrompt(EFI_EVENT event, void*) {
  EFI_SYSTEM_TABLE* st = gFrame.SystemTable;
  // Without both consoles the prompt waits for a later installation.
  if (st->ConOut == nullptr || st->ConIn == nullptr) return;
  gFrame.BootServices->CloseEvent(event);
  st->ConOut->OutputString(st->ConOut, u"Error...! Invalid DIMM Population.");
  st->ConOut->OutputString(st->ConOut, u"Slot 0 can't be populated when Slot 1 is not populated on the same channel");
  st->ConOut->OutputString(st->ConOut, u"Press <Y> to Continue. <N> to Shutdown");
  for (;;) {
    if (EFI_ERROR(gFrame.BootServices->CheckEvent(st->ConIn->WaitForKey))) {
      CpuPause();  // a busy-wait: let the processor know
      continue;
    }
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(st->ConIn->ReadKeyStroke(st->ConIn, &key))) continue;
    if (key.UnicodeChar == u'Y' || key.UnicodeChar == u'y') return;
    if (key.UnicodeChar == u'N' || key.UnicodeChar == u'n')
      gFrame.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
}
