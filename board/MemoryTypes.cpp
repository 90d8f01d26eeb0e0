// PLACEHOLDER until the memory-type range programming lands: the handler changes nothing.
#include "board/BoardParts.h"

void MemoryTypesStateReset() {}
void EFIAPI MemoryTypesReadyToBoot(EFI_EVENT, void*) {}
