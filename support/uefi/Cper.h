// Common Platform Error Record layouts as the drivers write them into hardware error record
// variables: the record header, one section descriptor per section, then the section bodies.
// Byte-packed and little-endian.
#pragma once

#include "support/uefi/UefiBase.h"

// Hardware error record variables ("HwErrRec0000" ...) live under this vendor GUID.
inline constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE_GUID = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
// Notification type of an error found during boot.
inline constexpr EFI_GUID EFI_EVENT_NOTIFICATION_TYPE_BOOT_GUID = {0x3D61A466, 0xAB40, 0x409A, {0xA6, 0x98, 0xF3, 0x62, 0xD4, 0x64, 0xB3, 0x8F}};

#pragma pack(push, 1)

// Every field in binary-coded decimal.
struct EFI_ERROR_TIME_STAMP {
  UINT8 Seconds;
  UINT8 Minutes;
  UINT8 Hours;
  UINT8 Flag;  // bit 0: the time is precise
  UINT8 Day;
  UINT8 Month;
  UINT8 Year;     // within the century
  UINT8 Century;  // 0x20 for 2000-2099
};
static_assert(sizeof(EFI_ERROR_TIME_STAMP) == 8);

struct EFI_COMMON_ERROR_RECORD_HEADER {
  UINT32 SignatureStart;  // "CPER"
  UINT16 Revision;
  UINT32 SignatureEnd;  // 0xFFFFFFFF
  UINT16 SectionCount;
  UINT32 ErrorSeverity;
  UINT32 ValidationBits;
  UINT32 RecordLength;  // header, descriptors and sections
  EFI_ERROR_TIME_STAMP TimeStamp;
  EFI_GUID PlatformID;
  EFI_GUID PartitionID;
  EFI_GUID CreatorID;
  EFI_GUID NotificationType;
  UINT64 RecordID;
  UINT32 Flags;
  UINT64 PersistenceInfo;
  UINT8 Resv1[12];
};
static_assert(sizeof(EFI_COMMON_ERROR_RECORD_HEADER) == 128);

struct EFI_ERROR_SECTION_DESCRIPTOR {
  UINT32 SectionOffset;  // from the start of the record
  UINT32 SectionLength;
  UINT16 Revision;
  UINT8 SecValidMask;
  UINT8 Resv1;
  UINT32 SectionFlags;
  EFI_GUID SectionType;
  EFI_GUID FruId;
  UINT32 Severity;
  CHAR8 FruString[20];
};
static_assert(sizeof(EFI_ERROR_SECTION_DESCRIPTOR) == 72);

#pragma pack(pop)

inline constexpr UINT32 CPER_SIGNATURE_START = Signature32('C', 'P', 'E', 'R');
inline constexpr UINT32 CPER_SIGNATURE_END = 0xFFFFFFFF;
inline constexpr UINT16 CPER_RECORD_REVISION = 0x0101;
inline constexpr UINT16 CPER_SECTION_REVISION = 0x0100;
inline constexpr UINT32 CPER_SEVERITY_INFORMATIONAL = 3;

// Header validation bits.
inline constexpr UINT32 CPER_VALID_PLATFORM_ID = 0x1;
inline constexpr UINT32 CPER_VALID_TIME_STAMP = 0x2;
inline constexpr UINT32 CPER_VALID_PARTITION_ID = 0x4;

inline constexpr UINT32 CPER_SECTION_FLAGS_PRIMARY = 0x1;

// Offsets a reader of a stored record uses.
inline constexpr UINTN CPER_CREATOR_ID_OFFSET = 64;
inline constexpr UINTN CPER_FIRST_SECTION_TYPE_OFFSET = 128 + 16;
