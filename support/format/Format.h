// Formatted text: a small printf-style engine for narrow (8-bit) and wide (UTF-16) text that knows
// the firmware's own types (GUIDs, UEFI times, status codes). It never allocates, keeps no state
// between calls and calls no firmware service; only TextBuilderAppend allocates (boot-services pool).
//
// Arguments: every argument takes one 64-bit slot of the variable argument list. The engine reads
// each slot as a UINT64 and narrows it itself (a 32-bit %d/%u/%x uses the low 32 bits), so callers
// on either side of an image boundary may pass 32-bit integers, 64-bit integers or pointers. The
// list is the Microsoft x64 one (__builtin_ms_va_list) in both builds, and the variadic entry
// points are EFIAPI, so host code and PE32+ code can call each other.
#pragma once

#include "support/uefi/UefiBase.h"

// The argument list handed to FormatCore: the Microsoft x64 variable argument list (a pointer to
// consecutive 8-byte slots) in both builds.
using FORMAT_VA_LIST = __builtin_ms_va_list;
#define FORMAT_VA_START(list, last) __builtin_ms_va_start(list, last)
#define FORMAT_VA_END(list) __builtin_ms_va_end(list)
#define FORMAT_VA_COPY(dest, src) __builtin_ms_va_copy(dest, src)

// Mode word bits. Only these three have meaning; any other bit is ignored.
inline constexpr UINTN OutputWide = 0x0040;  // output characters are 16-bit, else 8-bit
inline constexpr UINTN FormatWide = 0x0100;  // format characters are 16-bit, else 8-bit
inline constexpr UINTN CountOnly = 0x2000;   // write nothing; return the count the call would produce

// Largest capacity (characters, NUL included) and format length the engine accepts.
inline constexpr UINTN FORMAT_MAX_CHARACTERS = 1000000;

// The entry points have C names: they are looked up and kept by name in the images.
extern "C" {

// Formats `format` (8- or 16-bit characters by FormatWide) into `buffer` (8- or 16-bit characters
// by OutputWide), at most `capacity` characters including the terminating NUL.
//
// Conversions: %a (narrow string), %s/%S (wide string), %c, %d, %u, %x, %X (hexadecimal is always
// upper-case), %p, %g (EFI_GUID*), %t (EFI_TIME*), %r (EFI_STATUS), %% and line ends; flags '-',
// '+', ' ', ',', '0', width and precision (digits or '*' from a 64-bit slot), 'l'/'L' for 64-bit.
// "\n" is written as "\r\n".
//
// Returns: the number of characters written (not counting the NUL), or with CountOnly the number
// of characters the call would produce. 0 and nothing written for a refused call: NULL format,
// NULL buffer or capacity 0 when writing, capacity above FORMAT_MAX_CHARACTERS, or a format longer
// than FORMAT_MAX_CHARACTERS characters. Output that does not fit is cut off; whenever a buffer is
// written it ends with a NUL.
UINTN EFIAPI FormatCore(void* buffer, UINTN capacity, UINTN mode, const void* format, FORMAT_VA_LIST args);

// Wide format into a wide buffer of `bufferSize` bytes (capacity = bufferSize / 2 characters).
// Returns: as FormatCore.
UINTN EFIAPI PrintWide(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...);

// FormatCore with the caller's mode word; `format` is narrow or wide by FormatWide.
// Returns: as FormatCore.
UINTN EFIAPI PrintWithMode(void* buffer, UINTN capacity, UINTN mode, const void* format, ...);

// A growing UTF-16 text in boot-services pool memory. A zero-filled record is an empty builder.
// The holder owns Text and frees it with PoolFree when done.
struct TextBuilder {
  CHAR16* Text;     // NUL-terminated, or NULL before the first append
  UINTN Length;     // characters, not counting the NUL
  UINTN Capacity;   // bytes of the allocation
};

// Appends the formatted wide text to the builder, growing it when needed.
// Returns: builder->Text after the append; NULL when the allocation failed or the piece is too
// long for one FormatCore call (FORMAT_MAX_CHARACTERS or more, e.g. a huge "*" width). Then the
// builder is reset to empty (Text NULL, Length 0, Capacity 0) and the old text is freed, since
// nothing could reach it afterwards; a later append starts a fresh text.
CHAR16* EFIAPI TextBuilderAppend(TextBuilder* builder, const CHAR16* format, ...);

// The text of a UEFI status (%r): "Success", "Not Found", ..., or NULL for a code with no text
// (warnings 6 and above, error 0 and errors 34 and above).
const CHAR8* StatusText(EFI_STATUS status);

}  // extern "C"
