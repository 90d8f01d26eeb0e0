#include "board/BoardInit.h"

#include "board/BoardGuids.h"
#include "board/BoardParts.h"
#include "board/DebugMessage.h"
#include "board/SecurityEvent.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Pcd.h"
#include "support/uefi/RscHandler.h"

#include "hotplug/chipset/ChipsetRootPort.h"

constinit BoardInitState gBoard = {};

void BoardStateReset() {
  gBoard = BoardInitState{};
  DebugTraceStateReset();
  SecurityEventStateReset();
  ChipsetStateInit();
  SmbiosStateReset();
  MemoryTypesStateReset();
  PhatStateReset();
}

namespace {

bool UefiTwoOrLater() { return gFrame.SystemTable->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION; }

}  // namespace

void BoardStartupRegistrations() {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  // 1. The S3 save-state protocol, for the End-of-DXE save hook.
  void* s3 = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_S3_SAVE_STATE_PROTOCOL_GUID, nullptr, &s3)))
    gBoard.S3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(s3);
  // 2. The firmware version collectors, from the very first installation of their protocols.
  CreateProtocolNotifyEvent(&CONSOLE_READY_SIGNAL_PROTOCOL_GUID, TPL_CALLBACK, FviRecordBuilderNotify,
                            &gBoard.FviRegistration);
  CreateProtocolNotifyEvent(&EFI_PXE_BASE_CODE_PROTOCOL_GUID, TPL_CALLBACK, NetworkVersionNotify,
                            &gBoard.NetworkRegistration);
  CreateProtocolNotifyEvent(&GOP_VERSION_PROTOCOL_GUID, TPL_CALLBACK, GraphicsVersionNotify,
                            &gBoard.GraphicsRegistration);
  // 3. The SMBIOS structures the earlier phases carried in HOBs.
  AddSmbiosHobStructures();
  // 4. The runtime pointer of the hardware error records follows the virtual address change.
  EFI_EVENT event = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertErrorRecordPointer, nullptr,
                    &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, &event);
  // 5. The boot-time health listener, at TPL_HIGH_LEVEL.
  void* rsc = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_RSC_HANDLER_PROTOCOL_GUID, nullptr, &rsc)))
    static_cast<EFI_RSC_HANDLER_PROTOCOL*>(rsc)->Register(PhatStatusCodeListener, TPL_HIGH_LEVEL);
  // 6. The platform health table at Ready to Boot (a UEFI 2.0 core signals that group).
  if (UefiTwoOrLater()) CreateReadyToBootEvent(PhatReadyToBoot, &event);
  // 7. The DXE services table is looked up by the frame right after these steps.
}

namespace {

// Entry step 4: the DIMM prompt on the next installation of ConsoleReadySignalProtocol. Not
// signalled now: an installation made before this point does not show it.
void ArmDimmPrompt() {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  void* pcd = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &pcd))) return;
  if (!static_cast<PCD_PROTOCOL*>(pcd)->GetBool(PCD_INVALID_DIMM_POPULATION)) return;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DimmPopulationPrompt, nullptr, &event))) return;
  if (EFI_ERROR(bs->RegisterProtocolNotify(&CONSOLE_READY_SIGNAL_PROTOCOL_GUID, event, &gBoard.DimmPromptRegistration)))
    bs->CloseEvent(event);
}

}  // namespace

EFI_STATUS BoardInitEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  PostCode(POST_CODE_ENTRY_START);

  // Only the status of this read is used.
  UINT8 setup[SETUP_VARIABLE_SIZE];
  UINTN size = sizeof setup;
  UINT32 attributes = 0;
  gBoard.SetupStatus = gFrame.RuntimeServices->GetVariable(u"Setup", &SETUP_VARIABLE_GUID, &attributes, &size, setup);

  CreateProtocolNotifyEvent(&EFI_PCI_ENUMERATION_COMPLETE_GUID, TPL_NOTIFY, ApertureCachingNotify,
                            &gBoard.ApertureRegistration);
  ArmDimmPrompt();
  PmcSnapshot();
  EFI_EVENT event = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, S3RegisterSaveHook, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                    &event);
  if (UefiTwoOrLater()) CreateReadyToBootEvent(MemoryTypesReadyToBoot, &event);
  BuildSmbiosCacheRecords();
  BuildSmbiosProcessorRecords();
  SecurityEventDecision();
  ConfigWindowRuntimeMapping();
  PostCode(POST_CODE_ENTRY_END);
  // The registrations above point into this image: returning the Setup read's error would let
  // the core unload it with them armed.
  return EFI_SUCCESS;
}
