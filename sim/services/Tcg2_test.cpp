// The TPM models: what HashLogExtendEvent refuses, extend-only events, and the log's shape.
#include "sim/services/Tcg2.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/services/Tcg.h"

namespace sim {
namespace {

// Packs an EFI_TCG2_EVENT by hand: total size at 0, header size at 4, version at 8, PCR at 10,
// type at 14, data from 18. The total counts those 18 bytes, so "x" gives 19. A valid header size
// is 14 (4 + 2 + 4 + 4) and leaves out the size field itself. The arguments go in unchecked so
// that a test can make a bad header, and memcpy is used because offsets 10 and 14 are not 4-byte
// aligned.
std::vector<uint8_t> Event(uint32_t headerSize, uint16_t version, uint32_t pcr, const std::string& data) {
  std::vector<uint8_t> e(18 + data.size());
  uint32_t size = static_cast<uint32_t>(e.size()), type = EV_EFI_ACTION;
  std::memcpy(e.data(), &size, 4);
  std::memcpy(e.data() + 4, &headerSize, 4);
  std::memcpy(e.data() + 8, &version, 2);
  std::memcpy(e.data() + 10, &pcr, 4);
  std::memcpy(e.data() + 14, &type, 4);
  std::memcpy(e.data() + 18, data.data(), data.size());
  return e;
}

// The bytes measured are `data`; the event's own payload is only what gets logged, so the two may
// differ. `event` is taken by value to give the call a writable buffer.
EFI_STATUS Extend(Tcg2Model& tpm, std::vector<uint8_t> event, const std::string& data, UINT64 flags = 0) {
  return tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), flags, reinterpret_cast<uintptr_t>(data.data()), data.size(),
                                            reinterpret_cast<EFI_TCG2_EVENT*>(event.data()));
}

TEST(Tcg2Model, RefusedEventsExtendNothing) {
  Tcg2Model tpm;
  struct Case {
    const char* what;
    std::vector<uint8_t> event;
    UINT64 flags;
    EFI_STATUS status;
  };
  // Each case departs from an acceptable call (header size 14, version 1, PCR 7, no flags) in one
  // respect. PCR 24 is the first index past the bank, which runs from 0 to 23.
  const Case cases[] = {
      {"header size 12", Event(12, 1, 7, "x"), 0, EFI_INVALID_PARAMETER},
      {"header version 2", Event(14, 2, 7, "x"), 0, EFI_INVALID_PARAMETER},
      {"PCR 24", Event(14, 1, 24, "x"), 0, EFI_INVALID_PARAMETER},
      {"PE/COFF image hashing", Event(14, 1, 7, "x"), PE_COFF_IMAGE, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(Extend(tpm, c.event, "x", c.flags), c.status) << c.what;
  // All the cases share one model, so a single check after the loop catches an extend by any of
  // them.
  EXPECT_TRUE(tpm.Events().empty());
  EXPECT_EQ(tpm.Pcr(7), Tcg2Model::Digest{});
  EXPECT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), 0, 0, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Tcg2Model, ExtendOnlyEventsAreNotLoggedAndTheLogEndsAtItsLastEntry) {
  Tcg2Model tpm;
  // The log already holds its header event, so this size is also the offset at which the first
  // record will start.
  const size_t headerEnd = tpm.EventLog().size();
  EXPECT_EQ(Extend(tpm, Event(14, 1, 7, "one"), "one", EFI_TCG2_EXTEND_ONLY), EFI_SUCCESS);
  EXPECT_EQ(tpm.EventLog().size(), headerEnd);
  EXPECT_EQ(Extend(tpm, Event(14, 1, 7, "two"), "two"), EFI_SUCCESS);
  // Replays both events from an all-zero register. "one" must be included although it was not
  // logged, and the order matters because each extend hashes the previous value.
  auto pcr = Tcg2Model::Extend(Tcg2Model::Extend({}, Tcg2Model::Sha256("one", 3)), Tcg2Model::Sha256("two", 3));
  EXPECT_EQ(tpm.Pcr(7), pcr);
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  // Starts as TRUE so that the later EXPECT_FALSE shows that the call really wrote it.
  BOOLEAN truncated = TRUE;
  EXPECT_EQ(tpm.Protocol()->GetEventLog(tpm.Protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(tpm.Protocol()->GetEventLog(tpm.Protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
            EFI_SUCCESS);
  EXPECT_FALSE(truncated);
  // The last entry is the TCG_PCR_EVENT2 of "two": PCR, type, one SHA-256 digest, size, data.
  EXPECT_EQ(last - location, headerEnd);
  // Offsets within the record: PCR 0, type 4, digest count 8, algorithm 12, digest 14, data size
  // 46, data 50. That is where the 50 + 3 bytes at the end of the test come from.
  const auto* e = reinterpret_cast<const uint8_t*>(last);
  uint32_t index, count, size;
  uint16_t alg;
  std::memcpy(&index, e, 4);
  std::memcpy(&count, e + 8, 4);
  std::memcpy(&alg, e + 12, 2);
  std::memcpy(&size, e + 14 + 32, 4);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(alg, Tcg2Model::TPM_ALG_SHA256);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(e + 14, Tcg2Model::Sha256("two", 3).data(), 32), 0);
  EXPECT_EQ(tpm.EventLog().size(), headerEnd + 50u + 3u);
}

TEST(TcgModel, OnlySha1IsAccepted) {
  TcgModel tpm;
  // A TCG 1.2 event has a 32-byte header: PCR, type, a 20-byte SHA-1 digest, then the data size at
  // 28. One data byte follows.
  uint8_t event[32 + 1] = {7};
  event[28] = 1;
  UINT32 number = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  const char data = 'x';
  EXPECT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), reinterpret_cast<uintptr_t>(&data), 1, 0x0B,
                                               reinterpret_cast<TCG_PCR_EVENT*>(event), &number, &last),
            EFI_UNSUPPORTED);
  EXPECT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), reinterpret_cast<uintptr_t>(&data), 1, TPM_ALG_SHA,
                                               reinterpret_cast<TCG_PCR_EVENT*>(event), &number, &last),
            EFI_SUCCESS);
  // Number 1 at the very start of the log shows that the refused call used up neither an event
  // number nor log space.
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(last, reinterpret_cast<uintptr_t>(tpm.EventLog().data()));
  EXPECT_EQ(tpm.Events().size(), 1u);
}

}  // namespace
}  // namespace sim
