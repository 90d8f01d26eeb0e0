// EFI_TCG_PROTOCOL over a modelled TPM 1.2 with its SHA-1 PCRs: HashLogExtendEvent hashes the
// data with OpenSSL (SHA-1 only), fills the event's digest, extends the PCR and appends the
// TCG_PCR_EVENT to a SHA-1 event log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/uefi/Tcg.h"

namespace sim {

class TcgModel {
 public:
  using Digest = std::array<uint8_t, 20>;
  static constexpr unsigned PCR_COUNT = 24;

  TcgModel();
  ~TcgModel();
  // The record holds a raw pointer to its model, so a copied or moved model would leave callbacks
  // acting on the wrong object.
  TcgModel(const TcgModel&) = delete;
  TcgModel& operator=(const TcgModel&) = delete;

  // The pointer leads into record_ and is valid as long as the model lives.
  EFI_TCG_PROTOCOL* Protocol();

  // A parsed copy of one log entry. Its position in Events(), counted from 1, is the event number
  // the caller received.
  struct Event {
    uint32_t pcr;
    uint32_t type;
    Digest digest;
    std::vector<uint8_t> data;
  };
  const std::vector<Event>& Events() const { return events_; }
  const std::vector<uint8_t>& EventLog() const { return log_; }
  // The index is bounds-checked: 24 or more throws std::out_of_range.
  const Digest& Pcr(unsigned index) const { return pcrs_.at(index); }

  static Digest Sha1(const void* data, size_t size);

 private:
  struct Record;
  // Returns null for a null pointer or a record without the expected signature, which
  // HashLogExtendEvent reports as an invalid parameter.
  static TcgModel* From(EFI_TCG_PROTOCOL* This);
  static EFI_STATUS EFIAPI StatusCheck(EFI_TCG_PROTOCOL*, TCG_EFI_BOOT_SERVICE_CAPABILITY*, UINT32*,
                                       EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI HashAll(EFI_TCG_PROTOCOL*, UINT8*, UINT64, TCG_ALGORITHM_ID, UINT64*, UINT8**);
  static EFI_STATUS EFIAPI LogEvent(EFI_TCG_PROTOCOL*, TCG_PCR_EVENT*, UINT32*, UINT32);
  static EFI_STATUS EFIAPI PassThroughToTpm(EFI_TCG_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*);
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                              TCG_ALGORITHM_ID algorithm, TCG_PCR_EVENT* event, UINT32* number,
                                              EFI_PHYSICAL_ADDRESS* lastEntry);

  std::unique_ptr<Record> record_;
  std::vector<uint8_t> log_;
  // PCRs start as zeros, and HashLogExtendEvent alone changes them.
  std::array<Digest, PCR_COUNT> pcrs_{};
  std::vector<Event> events_;
};

}  // namespace sim
