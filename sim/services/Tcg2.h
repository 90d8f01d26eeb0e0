// EFI_TCG2_PROTOCOL over a modelled TPM 2.0 with one SHA-256 PCR bank: HashLogExtendEvent hashes
// the data with OpenSSL, extends the PCR with that digest and appends the event to a TCG PC
// Client crypto-agile event log (a header event first, then TCG_PCR_EVENT2 records), whose
// bytes GetEventLog hands out and tpm2_eventlog reads.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <vector>

#include "support/uefi/Tcg2.h"

namespace sim {

class Tcg2Model {
 public:
  using Digest = std::array<uint8_t, 32>;
  static constexpr unsigned PCR_COUNT = 24;
  static constexpr uint16_t TPM_ALG_SHA256 = 0x000B;

  // `logCapacity`: bytes of the event-log area. An event that does not fit still extends its
  // PCR; the log is then marked truncated and HashLogExtendEvent returns EFI_VOLUME_FULL.
  explicit Tcg2Model(size_t logCapacity = 64 * 1024);
  ~Tcg2Model();
  Tcg2Model(const Tcg2Model&) = delete;
  Tcg2Model& operator=(const Tcg2Model&) = delete;

  EFI_TCG2_PROTOCOL* Protocol();

  struct Event {
    uint32_t pcr;
    uint32_t type;
    Digest digest;
    std::vector<uint8_t> data;
    bool logged;  // false when the log was full
  };
  // Every event extended, logged or not, in order.
  const std::vector<Event>& Events() const { return events_; }
  // The event log as GetEventLog publishes it (EFI_TCG2_EVENT_LOG_FORMAT_TCG_2).
  std::vector<uint8_t> EventLog() const;
  const Digest& Pcr(unsigned index) const { return pcrs_.at(index); }
  bool Truncated() const { return truncated_; }

  // The next `times` HashLogExtendEvent calls return `status` without extending or logging.
  void FailHashLogExtend(EFI_STATUS status, unsigned times = 1);

  // Extends and logs as HashLogExtendEvent does (also used by tests to replay a log).
  static Digest Sha256(const void* data, size_t size);
  static Digest Extend(const Digest& pcr, const Digest& digest);

 private:
  struct Record;
  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability);
  static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                       EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* lastEntry,
                                       BOOLEAN* truncated);
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                              UINT64 length, EFI_TCG2_EVENT* event);
  static EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*);
  static EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* banks);
  static EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32);
  static EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32*, UINT32*);
  static Tcg2Model* From(EFI_TCG2_PROTOCOL* This);
  void Append(const std::vector<uint8_t>& record);

  std::unique_ptr<Record> record_;
  std::vector<uint8_t> log_;  // fixed capacity: GetEventLog's addresses stay valid
  size_t used_ = 0;
  size_t lastEntry_ = 0;
  bool truncated_ = false;
  std::array<Digest, PCR_COUNT> pcrs_{};
  std::vector<Event> events_;
  EFI_STATUS failStatus_ = EFI_SUCCESS;
  unsigned failTimes_ = 0;
};

}  // namespace sim
