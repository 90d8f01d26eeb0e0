// The board's final memory-type ranges, programmed at Ready to Boot on every processor: write
// back as the default, the variable MTRRs recomputed from the firmware's layout, the flash window
// and the integrated graphics aperture uncached, DRAM above 4 GiB up to the top of upper usable
// DRAM write-back, and optionally [256 GiB, 512 GiB) uncached.
#pragma once

#include "board/BoardGuids.h"
#include "board/mtrr/Mtrr.h"
#include "support/uefi/SystemTable.h"

// The Ready-to-Boot notification: builds the image, writes it on the boot processor and through
// EFI_MP_SERVICES_PROTOCOL on every application processor, then closes its event. When the
// image cannot be built nothing is written and the event stays open for a later signal.
void EFIAPI ProgramBootMemoryTypes(EFI_EVENT event, void* context);

// Reads the boot processor's MTRRs into S, computes the final setting and writes it to the boot
// processor. Returns: EFI_SUCCESS; EFI_UNSUPPORTED (no MTRRs); EFI_INVALID_PARAMETER (no S);
// EFI_OUT_OF_RESOURCES (the firmware's layout holds more ranges than the list, or the final
// layout needs more variable MTRRs than there are even with the firmware's default type); any
// other SetRangeTypeInImage error. On error the processor is unchanged.
EFI_STATUS BuildBootMtrrImage(MtrrImage* S);

// The fix-up rules on S: the WP flash window [0xFF000000, +16 MiB) and the WC integrated graphics
// aperture (when the device exists) become UC. Which slots match is decided on the processor's
// registers before S changes. The ranges made UC are stored in uncached[0..2); returns how many.
UINT32 UncacheFlashAndAperture(MtrrImage* S, TypeRange* uncached);

// Lays the firmware's layout (ranges of type MTRR_NONE stand for the firmware's default type
// `firmwareDefault`, where no MTRR reached), the optional [256 GiB, 512 GiB) UC window and a
// write-back span for DRAM from the last write-back range up to TOUUD into N. The span never
// overrides a range the layout types or the window: it is laid first and they over it. When the
// span cannot be had, its end halves until it would add nothing.
// Returns: EFI_SUCCESS, or the first SetRangeTypeInImage error of the layout or the window.
EFI_STATUS ApplyBootRanges(MtrrImage* N, UINT64 touud, const TypeRange* list, UINT32 count, UINT32 firmwareDefault);

// Board inputs.
inline constexpr UINT64 BOOT_FLASH_BASE = 0xFF000000, BOOT_FLASH_SIZE = 0x1000000;
inline constexpr UINT64 BOOT_TOUUD_MASK = 0x7FFFF00000;
inline constexpr UINT64 BOOT_HIGH_WINDOW_BASE = 0x4000000000, BOOT_HIGH_WINDOW_SIZE = 0x4000000000;
inline constexpr UINT32 BOOT_LAYOUT_CAPACITY = 32;
