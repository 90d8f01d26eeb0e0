// The board driver's walks over table bytes it does not control: a PHAT as the error-record
// writer and the boot-time patch read it, an FPDT as the boot performance lookup reads it, an
// SMBIOS structure table as the UUID lookup reads it. The first byte picks the walk; the rest is
// the table (its length field set to the bytes given). Any driver mistake or leaked buffer aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/BoardParts.h"
#include "board/Phat.h"
#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"

namespace {

// `pools` buffers are expected besides the reserve.
void Check(const sim::Platform& env, size_t pools) {
  if (!env.Mistakes().empty()) {
    std::fprintf(stderr, "driver mistake: %s\n", env.Mistakes()[0].c_str());
    std::abort();
  }
  if (env.OutstandingPools() != pools + (gPhat.HealthErrorRecordReserve != nullptr ? 1 : 0)) {
    std::fprintf(stderr, "%zu pool buffers outstanding, %zu expected\n", env.OutstandingPools(), pools);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sim::Platform env;
  FrameInit(env.SystemTable());
  PhatStateReset();
  const size_t pools = env.OutstandingPools();
  std::vector<uint8_t> table(data + 1, data + size);
  if (table.size() < 36) table.resize(36, 0);
  const uint32_t length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  uint8_t fbpt[56] = {'F', 'B', 'P', 'T', 56};
  fbpt[32] = 0x40;
  switch (data[0] % 3) {
    case 0: {
      (void)WriteHealthErrorRecords(table.data());  // first pass: devices, and the reserve
      Check(env, pools);
      const BootHealthRecord before{1000, 3, {}};
      const BootHealthRecord after{1000, 4, {}};
      UpdateBoardHealthRecord(table.data(), fbpt, &after, &before);
      gPhat.ExitingBootServices = TRUE;
      const bool reserved = gPhat.HealthErrorRecordReserve != nullptr;
      (void)WriteHealthErrorRecords(table.data());  // the board's, from the reserve
      gPhat.ExitingBootServices = FALSE;
      // A reserve used at exit boot services is forgotten, not freed.
      Check(env, pools + (reserved && gPhat.HealthErrorRecordReserve == nullptr ? 1 : 0));
      return 0;
    }
    case 1: {
      // The pointer records' addresses are the harness's: each becomes the FBPT, a buffer that is
      // no FBPT, or 0, by its low bits (a table cannot be told where memory is).
      uint8_t other[56] = {'S', '3', 'P', 'T', 56};
      for (size_t at = 36; at + 4 <= table.size() && table[at + 2] >= 4; at += table[at + 2]) {
        if (at + 16 > table.size()) break;
        uint64_t address = 0;
        std::memcpy(&address, table.data() + at + 8, 8);
        const uint8_t* target = address % 3 == 0 ? nullptr : address % 3 == 1 ? fbpt : other;
        address = reinterpret_cast<uint64_t>(target);
        std::memcpy(table.data() + at + 8, &address, 8);
      }
      const UINT8* found = BasicBootPerformanceTable(table.data());
      if (found != nullptr && found != fbpt) std::abort();
      break;
    }
    case 2: {
      // An SMBIOS 3.0 entry point over the bytes.
      static const EFI_GUID smbios3 = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
      uint8_t entry[24] = {'_', 'S', 'M', '3', '_'};
      const uint64_t address = reinterpret_cast<uint64_t>(data + 1);
      const uint32_t max = static_cast<uint32_t>(size - 1);
      std::memcpy(entry + 12, &max, 4);
      std::memcpy(entry + 16, &address, 8);
      env.AddConfigurationTable(smbios3, entry);
      FrameInit(env.SystemTable());
      UINT8 record[200];
      (void)BuildErrorRecordTemplate(record);
      env.AddConfigurationTable(smbios3, nullptr);
      break;
    }
  }
  Check(env, pools);
  return 0;
}
