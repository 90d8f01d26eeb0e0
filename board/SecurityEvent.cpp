#include "board/SecurityEvent.h"

#include "board/BoardGuids.h"
#include "board/HostRouter.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Tcg.h"
#include "support/uefi/Tcg2.h"

constinit SecurityEventState gSecurityEvent = {};

void SecurityEventStateReset() { gSecurityEvent = SecurityEventState{}; }

namespace {

void Put32(UINT8* at, UINT32 v) { CopyMem(at, &v, 4); }
void Put16(UINT8* at, UINT16 v) { CopyMem(at, &v, 2); }

// The enable bytes of HostRouterInfoHob's two records, or false when the HOB is absent or too
// short to hold them (treated as absent).
bool HostRouterEnables(UINT8 enables[HOST_ROUTER_RECORDS]) {
  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&HOST_ROUTER_INFO_HOB_GUID);
  if (hob == nullptr) return false;
  ByteReader data(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob));
  for (UINTN r = 0; r < HOST_ROUTER_RECORDS; ++r)
    if (!data.PeekAt(HostRouterRecordOffset(r) + HOST_ROUTER_ENABLE, &enables[r])) return false;
  return true;
}

}  // namespace

void SecurityEventDecision() {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  // DMA protection: only a SaSetup read that succeeds can report it off.
  UINT8 dmaProtection = 1;
  if (auto* saSetup = static_cast<UINT8*>(PoolAllocateZeroed(SA_SETUP_VARIABLE_SIZE))) {
    UINTN size = SA_SETUP_VARIABLE_SIZE;
    if (!EFI_ERROR(gFrame.RuntimeServices->GetVariable(u"SaSetup", &SA_SETUP_VARIABLE_GUID, nullptr, &size, saSetup)))
      dmaProtection = saSetup[SA_SETUP_DMA_PROTECTION];
    PoolFree(saSetup);
  }
  // The host routers are queried whatever SaSetup said; each one's answer is judged.
  UINT8 downgraded = 0;
  UINT8 enables[HOST_ROUTER_RECORDS] = {};
  if (HostRouterEnables(enables) && (enables[0] == 1 || enables[1] == 1)) {
    BOOLEAN anyDowngraded = FALSE;
    (void)HostRouterSecurityLevel(enables, &anyDowngraded);
    downgraded = anyDowngraded ? 1 : 0;
  }
  if (dmaProtection != 0 && downgraded == 0) return;
  auto* context = static_cast<SecurityEventContext*>(PoolAllocate(sizeof(SecurityEventContext)));
  if (context == nullptr) return;
  context->DmaProtection = dmaProtection;
  context->Downgraded = downgraded;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SecurityEventHandler, context,
                                  &EFI_END_OF_DXE_EVENT_GROUP_GUID, &event)))
    PoolFree(context);
}

void EFIAPI SecurityEventHandler(EFI_EVENT event, void* context) {
  if (context == nullptr) return;
  const auto* c = static_cast<const SecurityEventContext*>(context);
  if (c->DmaProtection == 0) MeasureAction(DMA_PROTECTION_DISABLED_TEXT, sizeof DMA_PROTECTION_DISABLED_TEXT - 1);
  if (c->Downgraded == 1) MeasureAction(SECURITY_LEVEL_DOWNGRADED_TEXT, sizeof SECURITY_LEVEL_DOWNGRADED_TEXT - 1);
  // Closed before the context is freed: a second signal of the group must not reach freed memory.
  gFrame.BootServices->CloseEvent(event);
  PoolFree(context);
}

EFI_STATUS MeasureAction(const CHAR8* text, UINTN length) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  UINT8* buffer = gSecurityEvent.EventBuffer;
  const auto data = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(text));
  void* tcg2 = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2)) &&
      length <= SECURITY_EVENT_BUFFER - EFI_TCG2_EVENT_HEAD_SIZE) {
    ZeroMem(buffer, SECURITY_EVENT_BUFFER);
    Put32(buffer + 0, static_cast<UINT32>(EFI_TCG2_EVENT_HEAD_SIZE + length));  // Size
    Put32(buffer + 4, sizeof(EFI_TCG2_EVENT_HEADER));                            // Header.HeaderSize
    Put16(buffer + 8, EFI_TCG2_EVENT_HEADER_VERSION);                            // Header.HeaderVersion
    Put32(buffer + 10, SECURITY_EVENT_PCR);                                      // Header.PCRIndex
    Put32(buffer + 14, EV_EFI_ACTION);                                           // Header.EventType
    CopyMem(buffer + EFI_TCG2_EVENT_HEAD_SIZE, text, length);
    auto* protocol = static_cast<EFI_TCG2_PROTOCOL*>(tcg2);
    EFI_STATUS s = protocol->HashLogExtendEvent(protocol, 0, data, length, reinterpret_cast<EFI_TCG2_EVENT*>(buffer));
    // A full log still had the PCR extended: a second measurement through TPM 1.2 would extend
    // it twice and the log would no longer replay.
    if (s == EFI_SUCCESS || s == EFI_VOLUME_FULL) return s;
  }
  void* tcg = nullptr;
  EFI_STATUS located = bs->LocateProtocol(&EFI_TCG_PROTOCOL_GUID, nullptr, &tcg);
  if (EFI_ERROR(located)) return located;
  if (length > SECURITY_EVENT_BUFFER - TCG_PCR_EVENT_HEAD_SIZE) return EFI_BUFFER_TOO_SMALL;
  ZeroMem(buffer, SECURITY_EVENT_BUFFER);
  Put32(buffer + 0, SECURITY_EVENT_PCR);                   // PCRIndex
  Put32(buffer + 4, EV_EFI_ACTION);                        // EventType; Digest at 8 stays zero
  Put32(buffer + 28, static_cast<UINT32>(length));         // EventSize
  CopyMem(buffer + TCG_PCR_EVENT_HEAD_SIZE, text, length);
  auto* protocol = static_cast<EFI_TCG_PROTOCOL*>(tcg);
  UINT32 eventNumber = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  return protocol->HashLogExtendEvent(protocol, data, length, TPM_ALG_SHA, reinterpret_cast<TCG_PCR_EVENT*>(buffer),
                                      &eventNumber, &last);
}
