// Base memory, string and processor routines shared by every driver.
#pragma once

#include "support/uefi/UefiBase.h"

// Memory.
void ZeroMem(void* buffer, UINTN length);
// Overlap-safe: copies backwards when the destination lies inside the source range.
void CopyMem(void* destination, const void* source, UINTN length);
void SetMem(void* buffer, UINTN length, UINT8 value);
void SetMem32(void* buffer, UINTN length, UINT32 value);  // length in bytes, whole words
void SetMem64(void* buffer, UINTN length, UINT64 value);  // length in bytes, whole words
// The difference of the first differing bytes; 0 when equal or length 0.
INTN CompareMem(const void* a, const void* b, UINTN length);

// Strings.
inline constexpr UINTN STRING_MAX_LENGTH = 1000000;
UINTN HexCharValue(CHAR16 c);  // no validation
INTN HighBitSet64(UINT64 value);  // -1 for 0
// 0 for NULL or empty; the length when at most 1,000,000; 1,000,001 otherwise.
UINTN StrLenBounded(const CHAR16* s);
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER (NULL or too long), EFI_UNSUPPORTED (overflow; *value = 2^64-1).
EFI_STATUS StrHexToUint64(const CHAR16* s, UINT64* value);
// 0 for NULL, a zero bound or empty; else the length, or the bound when no NUL lies before it.
UINTN AsciiStrnLen(const CHAR8* s, UINTN bound);
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED (overlap).
EFI_STATUS AsciiStrCpyS(CHAR8* destination, UINTN destinationSize, const CHAR8* source);

// Processor routines, on top of the hardware table.
void AsmCpuid(UINT32 leaf, UINT32 subLeaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
UINT64 AsmReadCr0();
void AsmWriteCr0(UINT64 value);
UINT64 AsmReadCr4();
void AsmWriteCr4(UINT64 value);
void CpuFlushTlb();  // reloads CR3
void AsmEnableCache();
void AsmDisableCache();
void EnableInterrupts();
void DisableInterrupts();
UINT64 AsmReadFlags();
void CpuPause();
UINT64 AsmReadTsc();
