/*
 * Hands out the producer's own version string for English, after the argument checks and any
 * scripted failure.
 */
#include "sim/services/GopVersion.h"

#include <cstring>

namespace sim {

GopVersionProducer::GopVersionProducer(std::u16string version, EFI_STATUS status)
    : record_{{nullptr, GetVersion}, this}, version_(std::move(version)), status_(status) {}

EFI_STATUS EFIAPI GopVersionProducer::GetVersion(GOP_VERSION_PROTOCOL* This, const CHAR8* Language, CHAR16** Version) {
  if (This == nullptr || Version == nullptr || Language == nullptr) return EFI_INVALID_PARAMETER;
  GopVersionProducer* self = reinterpret_cast<Record*>(This)->owner;
  // Counted after the argument check: a null argument leaves the count alone, while a scripted
  // failure or refused language still raises it.
  ++self->calls_;
  if (EFI_ERROR(self->status_)) return self->status_;
  if (std::strcmp(Language, "en-US") != 0 && std::strcmp(Language, "en") != 0) return EFI_UNSUPPORTED;
  *Version = self->version_.data();
  return EFI_SUCCESS;
}

}  // namespace sim
