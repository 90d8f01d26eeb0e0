/*
 * Models TPM 1.2 measurement in memory. Callers hold a protocol pointer, which HashLogExtendEvent
 * turns back into the model through the enclosing Record. It then hashes the data, extends the
 * PCR, and stores the event twice: as raw log bytes and as a parsed entry. The other services
 * answer EFI_UNSUPPORTED.
 */
#include "sim/services/Tcg.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace sim {

// The protocol must stay the first member, because From casts the protocol's address straight to a
// Record.
struct TcgModel::Record {
  EFI_TCG_PROTOCOL protocol;
  TcgModel* self;
  uint64_t signature;
};

namespace {
constexpr uint64_t RECORD_SIGNATURE = 0x314754534D4953ULL;  // "SIMTSG1"
constexpr UINT32 MAX_PCR = 23;
constexpr size_t LOG_RESERVE = 64 * 1024;  // entries keep their addresses
}  // namespace

TcgModel::Digest TcgModel::Sha1(const void* data, size_t size) {
  Digest d{};
  unsigned length = 0;
  if (!EVP_Digest(data, size, d.data(), &length, EVP_sha1(), nullptr) || length != d.size())
    throw std::runtime_error("SHA-1 failed");
  return d;
}

TcgModel::TcgModel() : record_(std::make_unique<Record>()) {
  record_->protocol = {StatusCheck, HashAll, LogEvent, PassThroughToTpm, HashLogExtendEvent};
  record_->self = this;
  record_->signature = RECORD_SIGNATURE;
  log_.reserve(LOG_RESERVE);
}

TcgModel::~TcgModel() { record_->signature = 0; }

EFI_TCG_PROTOCOL* TcgModel::Protocol() { return &record_->protocol; }

TcgModel* TcgModel::From(EFI_TCG_PROTOCOL* This) {
  auto* r = reinterpret_cast<Record*>(This);
  return r != nullptr && r->signature == RECORD_SIGNATURE ? r->self : nullptr;
}

EFI_STATUS EFIAPI TcgModel::StatusCheck(EFI_TCG_PROTOCOL*, TCG_EFI_BOOT_SERVICE_CAPABILITY*, UINT32*,
                                        EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TcgModel::HashAll(EFI_TCG_PROTOCOL*, UINT8*, UINT64, TCG_ALGORITHM_ID, UINT64*, UINT8**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TcgModel::LogEvent(EFI_TCG_PROTOCOL*, TCG_PCR_EVENT*, UINT32*, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TcgModel::PassThroughToTpm(EFI_TCG_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TcgModel::HashLogExtendEvent(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                               TCG_ALGORITHM_ID algorithm, TCG_PCR_EVENT* event, UINT32* number,
                                               EFI_PHYSICAL_ADDRESS* lastEntry) {
  TcgModel* m = From(This);
  // Null data is accepted with length 0, which measures the empty input.
  if (!m || event == nullptr || number == nullptr || lastEntry == nullptr || (data == 0 && length != 0))
    return EFI_INVALID_PARAMETER;
  if (algorithm != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  auto* e = reinterpret_cast<uint8_t*>(event);
  UINT32 pcr, type, size;
  // The event is read by offset: PCR at 0, type at 4, a 20-byte digest at 8, data size at 28, then
  // the data.
  std::memcpy(&pcr, e, 4);
  std::memcpy(&type, e + 4, 4);
  std::memcpy(&size, e + 28, 4);
  if (pcr > MAX_PCR) return EFI_INVALID_PARAMETER;
  const size_t recordSize = TCG_PCR_EVENT_HEAD_SIZE + size;
  // Checked before anything is written, so a full log leaves the PCR and the caller's event
  // unchanged.
  if (m->log_.size() + recordSize > LOG_RESERVE) return EFI_OUT_OF_RESOURCES;
  Digest digest = Sha1(reinterpret_cast<const void*>(static_cast<uintptr_t>(data)), length);
  // The digest goes into the caller's event first, because the log entry below is copied from
  // there.
  std::memcpy(e + 8, digest.data(), digest.size());
  uint8_t both[40];
  std::memcpy(both, m->pcrs_[pcr].data(), 20);
  std::memcpy(both + 20, digest.data(), 20);
  // The new PCR value is SHA-1 over the old value followed by the digest, so the order of events
  // matters.
  m->pcrs_[pcr] = Sha1(both, sizeof both);
  const size_t at = m->log_.size();
  // The capacity reserved at construction keeps this insert from reallocating, so entry addresses
  // returned earlier stay valid.
  m->log_.insert(m->log_.end(), e, e + recordSize);
  m->events_.push_back({pcr, type, digest, std::vector<uint8_t>(e + TCG_PCR_EVENT_HEAD_SIZE, e + recordSize)});
  *number = static_cast<UINT32>(m->events_.size());
  *lastEntry = reinterpret_cast<uintptr_t>(m->log_.data() + at);
  return EFI_SUCCESS;
}

}  // namespace sim
