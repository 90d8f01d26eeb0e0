// VerificationReadyProtocol: installed by the board once the signature verification service
// may be used and the Secure Boot state may be read. Only its installation matters.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID VERIFICATION_READY_PROTOCOL_GUID = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0x2F, 0xD0, 0xAB, 0x8E}};
