// ConsoleReadySignalProtocol: installed (with no interface) by the board's console component
// once the consoles are up.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID CONSOLE_READY_SIGNAL_PROTOCOL_GUID = {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
