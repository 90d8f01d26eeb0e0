// PLACEHOLDER until the SMBIOS records land: the start-up sequence calls these; they add nothing.
#include "board/BoardParts.h"

void SmbiosStateReset() {}
void AddSmbiosHobStructures() {}
void BuildSmbiosCacheRecords() {}
void BuildSmbiosProcessorRecords() {}
void EFIAPI FviRecordBuilderNotify(EFI_EVENT, void*) {}
void EFIAPI NetworkVersionNotify(EFI_EVENT, void*) {}
void EFIAPI GraphicsVersionNotify(EFI_EVENT, void*) {}
