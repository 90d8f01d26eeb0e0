// sim::GopVersionProducer: the graphics (GOP) driver's GopVersionProtocol. GetVersion answers
// its version text for the language "en-US" (or "en"); other languages get EFI_UNSUPPORTED, a
// missing out pointer EFI_INVALID_PARAMETER. A producer may be set to fail with any status.
#pragma once

#include <string>

#include "support/uefi/GopVersion.h"

namespace sim {

class GopVersionProducer {
 public:
  explicit GopVersionProducer(std::u16string version = u"21.0.1071", EFI_STATUS status = EFI_SUCCESS);
  GopVersionProducer(const GopVersionProducer&) = delete;
  GopVersionProducer& operator=(const GopVersionProducer&) = delete;

  GOP_VERSION_PROTOCOL* Protocol() { return &record_.protocol; }
  const std::u16string& Version() const { return version_; }
  uint64_t Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI GetVersion(GOP_VERSION_PROTOCOL* This, const CHAR8* Language, CHAR16** Version);
  struct Record {
    GOP_VERSION_PROTOCOL protocol;  // first: the protocol pointer is the record
    GopVersionProducer* owner;
  };
  Record record_;
  std::u16string version_;
  EFI_STATUS status_;
  uint64_t calls_ = 0;
};

}  // namespace sim
