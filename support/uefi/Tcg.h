// EFI_TCG_PROTOCOL (TPM 1.2): the members in order and the TCG_PCR_EVENT log record.
#pragma once

#include "support/uefi/UefiBase.h"

// Gives driver code the binary interface for measuring data through TPM 1.2 firmware. The GUID
// locates a table of function pointers, and the caller passes that table back as This in every
// call. An event record carries the PCR number, event type and event data, with a fixed slot for a
// SHA-1 digest between them.
inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

using TCG_ALGORITHM_ID = UINT32;
inline constexpr TCG_ALGORITHM_ID TPM_ALG_SHA = 0x00000004;  // SHA-1

inline constexpr UINT32 TCG_SHA1_DIGEST_SIZE = 20;

#pragma pack(push, 1)
struct TCG_PCR_EVENT {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[TCG_SHA1_DIGEST_SIZE];
  UINT32 EventSize;
  // Marks where the variable data starts, so sizeof is 33, one more than the head. Size a record
  // as head plus EventSize: 12 data bytes need 32 + 12 = 44.
  UINT8 Event[1];
};
#pragma pack(pop)
inline constexpr UINT32 TCG_PCR_EVENT_HEAD_SIZE = 32;

struct TCG_EFI_BOOT_SERVICE_CAPABILITY;

// Calls go through slot positions, so inserting or reordering a member would make callers jump to
// the wrong firmware function.
struct EFI_TCG_PROTOCOL {
  EFI_STATUS(EFIAPI* StatusCheck)(EFI_TCG_PROTOCOL* This, TCG_EFI_BOOT_SERVICE_CAPABILITY* ProtocolCapability,
                                  UINT32* TCGFeatureFlags, EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
  EFI_STATUS(EFIAPI* HashAll)(EFI_TCG_PROTOCOL* This, UINT8* HashData, UINT64 HashDataLen,
                              TCG_ALGORITHM_ID AlgorithmId, UINT64* HashedDataLen, UINT8** HashedDataResult);
  EFI_STATUS(EFIAPI* LogEvent)(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber,
                               UINT32 Flags);
  EFI_STATUS(EFIAPI* PassThroughToTpm)(EFI_TCG_PROTOCOL* This, UINT32 TpmInputParameterBlockSize,
                                       UINT8* TpmInputParameterBlock, UINT32 TpmOutputParameterBlockSize,
                                       UINT8* TpmOutputParameterBlock);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                         TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT* TCGLogData,
                                         UINT32* EventNumber, EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
};
