// GopVersionProtocol: produced by the board's graphics (GOP) driver. Its second member gives the
// driver's version as UTF-16 text for an ASCII language code; the string belongs to the driver.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID GOP_VERSION_PROTOCOL_GUID = {0x651B7EBD, 0xCE13, 0x41D0, {0x82, 0xE5, 0xA0, 0x63, 0xAB, 0xBE, 0x9B, 0xB6}};

struct GOP_VERSION_PROTOCOL;

struct GOP_VERSION_PROTOCOL {
  void* FirstMember;  // not called by the drivers
  EFI_STATUS(EFIAPI* GetVersion)(GOP_VERSION_PROTOCOL* This, const CHAR8* Language, CHAR16** Version);
};
