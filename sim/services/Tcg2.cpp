/*
 * Models a TPM 2.0 with one SHA-256 PCR bank and an event log of fixed capacity. The constructor
 * writes the log's header event; HashLogExtendEvent then hashes data, extends a PCR and appends a
 * record, and GetEventLog hands out the log's address. Callbacks that need the model find it
 * through the Record around the protocol. When a record does not fit, the log is marked truncated
 * and takes no more records, while PCRs go on being extended.
 */
#include "sim/services/Tcg2.h"

#include <openssl/evp.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace sim {

// The protocol has to be the first member, since From casts its address to a Record.
struct Tcg2Model::Record {
  EFI_TCG2_PROTOCOL protocol;
  Tcg2Model* self;
  uint64_t signature;
};

namespace {
constexpr uint64_t RECORD_SIGNATURE = 0x324754534D4953ULL;  // "SIMTSG2"
constexpr UINT32 MAX_PCR = 23;

// Writes the low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  for (int i = 0; i < 2; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
}  // namespace

Tcg2Model::Digest Tcg2Model::Sha256(const void* data, size_t size) {
  Digest d{};
  unsigned length = 0;
  if (!EVP_Digest(data, size, d.data(), &length, EVP_sha256(), nullptr) || length != d.size())
    throw std::runtime_error("SHA-256 failed");
  return d;
}

// The old PCR value comes first and the digest second; swapping them would give values no log
// replay could match.
Tcg2Model::Digest Tcg2Model::Extend(const Digest& pcr, const Digest& digest) {
  uint8_t both[64];
  std::memcpy(both, pcr.data(), 32);
  std::memcpy(both + 32, digest.data(), 32);
  return Sha256(both, sizeof both);
}

// The log buffer gets its full size here, so appending never moves it and addresses handed out
// stay good.
Tcg2Model::Tcg2Model(size_t logCapacity) : record_(std::make_unique<Record>()), log_(logCapacity) {
  record_->protocol = {GetCapability,     GetEventLog,       HashLogExtendEvent,          SubmitCommand,
                       GetActivePcrBanks, SetActivePcrBanks, GetResultOfSetActivePcrBanks};
  record_->self = this;
  record_->signature = RECORD_SIGNATURE;
  // The log's first event, its header: a SHA-1-layout event, EV_NO_ACTION into PCR 0, whose data
  // names the log's format and its digest algorithms. It opens with the 16 bytes (NUL-terminated
  // ASCII) by which log readers recognise a crypto-agile log, as the log format fixes them.
  static constexpr uint8_t kCryptoAgileSignature[16] = {0x53, 0x70, 0x65, 0x63, 0x20, 0x49, 0x44, 0x20,
                                                        0x45, 0x76, 0x65, 0x6E, 0x74, 0x30, 0x33, 0x00};
  std::vector<uint8_t> idEvent(std::begin(kCryptoAgileSignature), std::end(kCryptoAgileSignature));
  Put32(idEvent, 0);        // platformClass: client
  idEvent.push_back(0);     // format version 2.0, errata 0
  idEvent.push_back(2);
  idEvent.push_back(0);
  idEvent.push_back(2);     // uintnSize: 64-bit UINTN
  Put32(idEvent, 1);        // numberOfAlgorithms
  Put16(idEvent, TPM_ALG_SHA256);
  Put16(idEvent, 32);
  idEvent.push_back(0);     // vendorInfoSize
  std::vector<uint8_t> first;
  Put32(first, 0);
  Put32(first, EV_NO_ACTION);
  // The SHA-1 digest field stays zero, because this event is not extended into PCR 0.
  first.insert(first.end(), 20, 0);
  Put32(first, static_cast<uint32_t>(idEvent.size()));
  first.insert(first.end(), idEvent.begin(), idEvent.end());
  // The header data is 33 bytes and the event around it adds 32, so a capacity below 65 is
  // refused. Append itself makes no such check.
  if (first.size() > log_.size()) throw std::invalid_argument("event log capacity below the log's header event");
  // The header goes to the log only; events_ stays empty until the first measurement.
  Append(first);
}

Tcg2Model::~Tcg2Model() { record_->signature = 0; }

EFI_TCG2_PROTOCOL* Tcg2Model::Protocol() { return &record_->protocol; }

Tcg2Model* Tcg2Model::From(EFI_TCG2_PROTOCOL* This) {
  auto* r = reinterpret_cast<Record*>(This);
  return r != nullptr && r->signature == RECORD_SIGNATURE ? r->self : nullptr;
}

// The caller must have checked that the record fits. lastEntry_ takes the old end of the log,
// where this record starts, so it is set before used_ moves on.
void Tcg2Model::Append(const std::vector<uint8_t>& record) {
  std::memcpy(log_.data() + used_, record.data(), record.size());
  lastEntry_ = used_;
  used_ += record.size();
}

// Returns the filled part only, not the unused rest of the buffer.
std::vector<uint8_t> Tcg2Model::EventLog() const { return std::vector<uint8_t>(log_.begin(), log_.begin() + used_); }

// Arms the next `times` well-formed calls to fail with this status.
void Tcg2Model::FailHashLogExtend(EFI_STATUS status, unsigned times) {
  failStatus_ = status;
  failTimes_ = times;
}

EFI_STATUS EFIAPI Tcg2Model::GetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* c) {
  if (!From(This) || c == nullptr) return EFI_INVALID_PARAMETER;
  // Size is both input and output: a caller with too small a structure learns the size needed, and
  // nothing else is written.
  if (c->Size < sizeof *c) {
    c->Size = sizeof *c;
    return EFI_BUFFER_TOO_SMALL;
  }
  *c = {};
  c->Size = sizeof *c;
  c->StructureVersion = {1, 1};
  c->ProtocolVersion = {1, 1};
  c->HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  c->SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  c->TPMPresentFlag = TRUE;
  c->MaxCommandSize = 4096;
  c->MaxResponseSize = 4096;
  c->ManufacturerID = 0x53494D20;  // "SIM "
  c->NumberOfPCRBanks = 1;
  c->ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tcg2Model::GetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* lastEntry,
                                         BOOLEAN* truncated) {
  Tcg2Model* m = From(This);
  if (!m || location == nullptr || lastEntry == nullptr || truncated == nullptr) return EFI_INVALID_PARAMETER;
  // Only the crypto-agile format is kept, so a request for another one is refused.
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
  *location = reinterpret_cast<uintptr_t>(m->log_.data());
  *lastEntry = reinterpret_cast<uintptr_t>(m->log_.data() + m->lastEntry_);
  *truncated = m->truncated_ ? TRUE : FALSE;
  // The addresses point into the live log, not a copy. Before any event is logged, the last entry
  // is the header event itself.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tcg2Model::HashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                UINT64 length, EFI_TCG2_EVENT* event) {
  Tcg2Model* m = From(This);
  if (!m || event == nullptr || (data == 0 && length != 0)) return EFI_INVALID_PARAMETER;
  UINT32 size, headerSize, pcr, type;
  UINT16 version;
  const auto* e = reinterpret_cast<const uint8_t*>(event);
  // The event is packed: total size at 0, header size at 4, version at 8, PCR at 10, type at 14,
  // data from 18. Copying by offset avoids unaligned reads.
  std::memcpy(&size, e, 4);
  std::memcpy(&headerSize, e + 4, 4);
  std::memcpy(&version, e + 8, 2);
  std::memcpy(&pcr, e + 10, 4);
  std::memcpy(&type, e + 14, 4);
  // The total size counts its own 4 bytes and the header, so a size of 28 leaves 10 data bytes.
  // The header size is pinned first, which keeps 4 + headerSize from overflowing.
  if (headerSize != sizeof(EFI_TCG2_EVENT_HEADER) || version != EFI_TCG2_EVENT_HEADER_VERSION || pcr > MAX_PCR ||
      size < 4 + headerSize)
    return EFI_INVALID_PARAMETER;
  if ((flags & ~EFI_TCG2_EXTEND_ONLY) != 0) return EFI_UNSUPPORTED;  // PE/COFF image hashing is not modelled
  // An armed failure comes after the checks, so malformed calls do not use it up, and before
  // hashing, so PCRs, log and events stay as they were.
  if (m->failTimes_ > 0) {
    --m->failTimes_;
    return m->failStatus_;
  }
  Event ev{pcr, type, Sha256(reinterpret_cast<const void*>(static_cast<uintptr_t>(data)), length),
           std::vector<uint8_t>(e + 4 + headerSize, e + size), false};
  // The PCR is extended before the log is considered, so a full log never costs a measurement.
  m->pcrs_[pcr] = Extend(m->pcrs_[pcr], ev.digest);
  EFI_STATUS status = EFI_SUCCESS;
  if ((flags & EFI_TCG2_EXTEND_ONLY) == 0) {
    std::vector<uint8_t> r;  // TCG_PCR_EVENT2
    Put32(r, pcr);
    Put32(r, type);
    // One digest follows, as there is a single bank.
    Put32(r, 1);  // TPML_DIGEST_VALUES.count
    Put16(r, TPM_ALG_SHA256);
    r.insert(r.end(), ev.digest.begin(), ev.digest.end());
    Put32(r, static_cast<uint32_t>(ev.data.size()));
    r.insert(r.end(), ev.data.begin(), ev.data.end());
    // A record takes 50 bytes plus its data, so 10 data bytes need 60 free. Once one record has
    // been dropped, later ones are too, even if they would fit, so the log has no gap in its
    // middle.
    if (m->truncated_ || m->used_ + r.size() > m->log_.size()) {
      m->truncated_ = true;
      status = EFI_VOLUME_FULL;  // extended, not logged
    } else {
      m->Append(r);
      ev.logged = true;
    }
  }
  // The event is kept even when it was not logged, with `logged` telling the two apart, so events_
  // still accounts for each extension.
  m->events_.push_back(std::move(ev));
  return status;
}

EFI_STATUS EFIAPI Tcg2Model::SubmitCommand(EFI_TCG2_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Tcg2Model::GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* banks) {
  if (!From(This) || banks == nullptr) return EFI_INVALID_PARAMETER;
  *banks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

// The SHA-256 bank is fixed, so a request to change banks is refused whatever it asks for.
EFI_STATUS EFIAPI Tcg2Model::SetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Tcg2Model::GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) {
  return EFI_UNSUPPORTED;
}

}  // namespace sim
