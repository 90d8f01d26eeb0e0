// The record through which FormatTestImage hands its format engine entry points to a host test.
#pragma once

#include "support/format/Format.h"

inline constexpr EFI_GUID FORMAT_TEST_RECORD_GUID = {
    0x3D4E5F60, 0x7182, 0x4A93, {0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09, 0x1A, 0x2B}};

struct FormatTestRecord {
  UINTN(EFIAPI* FormatCore)(void* buffer, UINTN capacity, UINTN mode, const void* format, FORMAT_VA_LIST args);
  UINTN(EFIAPI* PrintWithMode)(void* buffer, UINTN capacity, UINTN mode, const void* format, ...);
  UINTN(EFIAPI* PrintWide)(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...);
  CHAR16*(EFIAPI* TextBuilderAppend)(TextBuilder* builder, const CHAR16* format, ...);
  char Inside[64];
  UINTN InsideLength;
};
