// The after-Ready-to-Boot event group: signalled by the firmware core right after the Ready to
// Boot group, before the boot option's image is started.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_EVENT_GROUP_AFTER_READY_TO_BOOT = {
    0x3A2A00AD, 0x98B9, 0x4CDF, {0xA4, 0x78, 0x70, 0x27, 0x77, 0xF1, 0xC1, 0x0B}};
