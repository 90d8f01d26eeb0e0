// Reading what ImageAuthDriver publishes: the image execution information table (entries packed
// without alignment: Action, InfoSize, Name, DevicePath, an optional EFI_SIGNATURE_LIST) and the
// names of the signature types. Shared by the tests, `dxesim verify` and the boot report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/uefi/UefiBase.h"

namespace sim {

struct ExecutionRecord {
  uint32_t action;
  uint32_t infoSize;
  std::u16string name;
  std::vector<uint8_t> devicePath;  // end node included
  bool hasSignature;
  EFI_GUID signatureType;
  uint32_t signatureSize;     // the list's SignatureSize field
  std::vector<uint8_t> data;  // its first entry's data
};

// The records of the table at `table` (null: none). A record that runs past its InfoSize ends
// the reading there.
std::vector<ExecutionRecord> ReadExecutionInfoTable(const void* table);

// "EFI_CERT_SHA256", "EFI_CERT_X509", ... or the GUID's registry form.
std::string SignatureTypeName(const EFI_GUID& type);

// A record's action in words: its authentication result (low three bits) and whether the
// record was initialised, e.g. "10 (signature passed, initialised)".
std::string ExecutionActionText(uint32_t action);

}  // namespace sim
