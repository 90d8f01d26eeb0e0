// Security events measured into the TPM at End of DXE: DMA protection switched off in the
// system-agent setup, and a discrete host router reporting a downgraded security level. Each is
// an EV_EFI_ACTION event extended into PCR 7, through EFI_TCG2_PROTOCOL or, failing that, the
// TPM 1.2 EFI_TCG_PROTOCOL.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr UINT32 SECURITY_EVENT_PCR = 7;
inline constexpr UINTN SECURITY_EVENT_BUFFER = 1024;
inline constexpr CHAR8 DMA_PROTECTION_DISABLED_TEXT[] = "DMA Protection Disabled";
inline constexpr CHAR8 SECURITY_LEVEL_DOWNGRADED_TEXT[] = "Security Level is Downgraded to 0";

// The measurement context handed to the End-of-DXE handler, which frees it.
struct SecurityEventContext {
  UINT8 DmaProtection;  // SaSetup's switch as read (0 = disabled); 1 when SaSetup was not read
  UINT8 Downgraded;     // 1 = measure the host-router downgrade
};

struct SecurityEventState {
  UINT8 EventBuffer[SECURITY_EVENT_BUFFER];  // the event record, shared by both measurements
};
extern SecurityEventState gSecurityEvent;
void SecurityEventStateReset();

// Entry step 9: reads SaSetup, queries the host routers HostRouterInfoHob enables, and arms the
// End-of-DXE measurement when an event is due.
void SecurityEventDecision();

// The End-of-DXE handler: measures what the context says, closes its event, frees the context.
void EFIAPI SecurityEventHandler(EFI_EVENT event, void* context);

// Measures `length` bytes of `text` as an EV_EFI_ACTION event into PCR 7 (the same bytes are
// the event data and the data hashed).
// Returns: EFI_SUCCESS or EFI_VOLUME_FULL from TCG2 (the PCR was extended either way); else the
// TCG 1.2 result: its HashLogExtendEvent status, its locate status when absent, or
// EFI_BUFFER_TOO_SMALL when the text does not fit the record.
EFI_STATUS MeasureAction(const CHAR8* text, UINTN length);
