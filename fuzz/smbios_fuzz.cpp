// The board driver's SMBIOS builders over arbitrary HOB contents: SmbiosRecordHob structures,
// CacheInfoHob and ProcessorInfoHob data of any length and bytes (and any HOB padding), for an
// SMBIOS protocol of any version. Every structure added must be whole (its string-set inside
// it), the published table must walk to its end, and no buffer may be left behind, or the
// target aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/BoardParts.h"
#include "board/SmbiosRecords.h"
#include "sim/platform/Platform.h"
#include "sim/services/Smbios.h"
#include "support/frame/Frame.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The table walks structure by structure to the end-of-table structure at its very end.
void CheckTable(const std::vector<uint8_t>& table) {
  size_t at = 0;
  while (at + 4 <= table.size()) {
    const size_t length = table[at + 1];
    if (length < 4) Fail("structure shorter than its header");
    size_t end = at + length;
    while (end + 1 < table.size() && (table[end] != 0 || table[end + 1] != 0)) ++end;
    if (end + 1 >= table.size()) Fail("string-set runs past the table");
    if (table[at] == SMBIOS_TYPE_END_OF_TABLE) {
      if (end + 2 != table.size()) Fail("end of table before the table's end");
      return;
    }
    at = end + 2;
  }
  Fail("no end-of-table structure");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sim::Platform platform;
  FrameInit(platform.SystemTable());
  sim::SmbiosService smbios(platform, {static_cast<uint8_t>(data[0] % 5 + 1), static_cast<uint8_t>(data[1] % 4)});
  smbios.Install();
  SmbiosStateReset();
  // HOBs: kind (0 structure, 1 cache, 2 processor; bit 7: pad with 0xFF), length, bytes.
  const EFI_GUID* names[3] = {&SMBIOS_RECORD_HOB_GUID, &CACHE_INFO_HOB_GUID, &PROCESSOR_INFO_HOB_GUID};
  size_t at = 2;
  for (int hobs = 0; hobs < 16 && at + 2 <= size; ++hobs) {
    const uint8_t kind = data[at], length = data[at + 1];
    at += 2;
    std::vector<uint8_t> body(data + at, data + at + std::min<size_t>(length, size - at));
    at += body.size();
    while (body.size() % 8 != 0) body.push_back((kind & 0x80) ? 0xFF : 0);
    const size_t hobLength = 24 + body.size();
    std::vector<uint8_t> hob = {0x04, 0x00, static_cast<uint8_t>(hobLength), static_cast<uint8_t>(hobLength >> 8),
                                0, 0, 0, 0};
    const auto* g = reinterpret_cast<const uint8_t*>(names[(kind & 0x7F) % 3]);
    hob.insert(hob.end(), g, g + 16);
    hob.insert(hob.end(), body.begin(), body.end());
    platform.AddRawHob(hob);
  }
  AddSmbiosHobStructures();
  BuildSmbiosCacheRecords();
  BuildSmbiosProcessorRecords();
  for (const auto* s : smbios.Structures()) {
    if (s->bytes.size() < 6 || s->bytes.back() != 0 || s->bytes[s->bytes.size() - 2] != 0) Fail("structure not whole");
    if (s->bytes[1] > s->bytes.size() - 2) Fail("formatted area past the structure");
  }
  CheckTable(smbios.Table());
  if (platform.OutstandingPools() != 0 || platform.OutstandingPages() != 0) Fail("memory left behind");
  if (!platform.Mistakes().empty()) Fail(platform.Mistakes()[0].c_str());
  return 0;
}
