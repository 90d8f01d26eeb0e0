// EFI_TCG2_PROTOCOL (TPM 2.0): the members in order, the event record handed to
// HashLogExtendEvent, and the event-log formats.
#pragma once

#include "support/uefi/UefiBase.h"

// Gives driver code the binary interface for measuring data through TPM 2.0 firmware. The GUID
// locates a table of function pointers whose first argument is the table itself. A caller builds
// one packed event record, and HashLogExtendEvent takes it together with the address and length of
// the data to hash. Algorithms and log formats are bit values, so one UINT32 can describe several
// at once.
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

using EFI_TCG2_EVENT_ALGORITHM_BITMAP = UINT32;
// One bit per algorithm: SHA-1 and SHA-256 together read as 0x1 | 0x2 = 0x3, so test with a mask,
// not with equality.
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x1;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x2;

// HashLogExtendEvent flags.
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
// Asks for the data to be hashed as a PE/COFF image, which leaves out fields such as the checksum,
// so the digest differs from a flat hash of the same bytes.
inline constexpr UINT64 PE_COFF_IMAGE = 0x10;

inline constexpr UINT32 EV_NO_ACTION = 0x00000003;
inline constexpr UINT32 EV_EFI_ACTION = 0x80000007;

#pragma pack(push, 1)
// Packing matters here: with natural alignment PCRIndex would move from offset 6 to 8 and the size
// would grow to 16.
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // 14
  UINT16 HeaderVersion;  // 1
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
  // Unlike EventSize in TCG_PCR_EVENT, this includes the head: 10 data bytes give 28.
  UINT32 Size;  // the whole record: 18 + the event data
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
// Use this instead of sizeof(EFI_TCG2_EVENT), which is 19 because it counts the one-byte Event
// placeholder.
inline constexpr UINT32 EFI_TCG2_EVENT_HEAD_SIZE = 18;
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_FORMAT SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
#pragma pack(pop)

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                    UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8* OutputParameterBlock);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
  // A bank change is carried out across a restart, so its outcome is read here on a later boot,
  // not from the status of SetActivePcrBanks.
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent,
                                                   UINT32* Response);
};
