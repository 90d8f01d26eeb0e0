/*
 * Decodes the packed image execution table into records, and turns action codes and signature
 * types into text. The reader walks by byte offset and copies fields out with memcpy because
 * entries may be unaligned. InfoSize both bounds the parts of a record and locates the next one.
 */
#include "sim/services/ExecutionInfoTable.h"

#include <cstring>

#include "sim/platform/Platform.h"
#include "support/uefi/ImageSecurityDatabase.h"

namespace sim {

std::vector<ExecutionRecord> ReadExecutionInfoTable(const void* table) {
  std::vector<ExecutionRecord> out;
  if (table == nullptr) return out;
  const auto* b = static_cast<const uint8_t*>(table);
  uint64_t count;
  std::memcpy(&count, b, 8);
  size_t at = 8;
  for (uint64_t i = 0; i < count && i < 100000; ++i) {
    ExecutionRecord r{};
    std::memcpy(&r.action, b + at, 4);
    std::memcpy(&r.infoSize, b + at + 4, 4);
    const size_t end = at + r.infoSize;
    // InfoSize counts the 8 bytes of Action and InfoSize themselves. Without this check a size of
    // 0 would leave the walk at the same entry.
    if (r.infoSize < 8) break;
    size_t p = at + 8;
    // The condition does the reading: it copies a character, steps p past it and stops at the
    // null, which leaves p at the device path.
    for (char16_t c; p + 2 <= end && (std::memcpy(&c, b + p, 2), p += 2, c != 0);) r.name += c;
    const size_t pathStart = p;
    while (p + 4 <= end) {
      uint16_t length = b[p + 2] | (b[p + 3] << 8);
      bool last = b[p] == 0x7F && b[p + 1] == 0xFF;
      // A node shorter than its 4-byte header is malformed, and a length of 0 would never advance
      // p.
      if (length < 4 || p + length > end) break;
      p += length;
      if (last) break;
    }
    r.devicePath.assign(b + pathStart, b + p);
    // 28 bytes is the fixed part of EFI_SIGNATURE_LIST: a 16-byte type GUID and three 32-bit
    // sizes, with SignatureSize last.
    if (p + 28 <= end) {
      r.hasSignature = true;
      std::memcpy(&r.signatureType, b + p, 16);
      std::memcpy(&r.signatureSize, b + p + 24, 4);
      // SignatureSize includes the 16-byte owner GUID, which is skipped: a size of 48 yields 32
      // bytes of data.
      if (r.signatureSize >= 16 && p + 28 + r.signatureSize <= end) r.data.assign(b + p + 28 + 16, b + p + 28 + r.signatureSize);
    }
    out.push_back(std::move(r));
    at = end;
  }
  return out;
}

std::string ExecutionActionText(uint32_t action) {
  static const char* const results[] = {"untested",        "signature failed", "signature passed", "signature not found",
                                        "signature found", "policy failed",    "result 6",         "result 7"};
  return std::to_string(action) + " (" + results[action & 7] + ((action & 8) ? ", initialised" : "") + ")";
}

std::string SignatureTypeName(const EFI_GUID& type) {
  struct Named {
    const EFI_GUID* guid;
    const char* name;
  };
  static const Named kNames[] = {
      {&EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1"},
      {&EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256"},
      {&EFI_CERT_SHA384_GUID, "EFI_CERT_SHA384"},
      {&EFI_CERT_SHA512_GUID, "EFI_CERT_SHA512"},
      {&EFI_CERT_X509_GUID, "EFI_CERT_X509"},
      {&EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256"},
      {&EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384"},
      {&EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512"},
  };
  for (const Named& n : kNames)
    if (CompareGuid(&type, n.guid)) return n.name;
  return GuidText(type);
}

}  // namespace sim
