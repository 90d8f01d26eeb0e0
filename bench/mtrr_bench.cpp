// SetRangeTypeInImage, the board driver's MTRR calculation, on the machine model's processor:
// one request on the board's typical boot layout (the flash window made uncached over DRAM
// write-back below 2 GiB and from 4 GiB to 18 GiB), the Ready-to-Boot requests of that layout
// under a write-back default, and one request whose window holds the most vertices the 16 KiB
// scratch takes (112: seven WB and WT ranges with ends full of low bits under a UC default).
#include <benchmark/benchmark.h>

#include <vector>

#include "board/mtrr/Mtrr.h"
#include "sim/machine/Machine.h"

namespace {

constexpr uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;

struct Bound {
  sim::Clock clock;
  sim::Trace trace{clock};
  sim::Machine machine;
  explicit Bound(unsigned vcnt) : machine(clock, trace, Config(vcnt)) { HwBind(machine.Table()); }
  ~Bound() { HwBind(&gNativeHwAccess); }
  static sim::MachineConfig Config(unsigned vcnt) {
    sim::MachineConfig c;
    c.cpuCount = 1;
    c.variableMtrrs = vcnt;
    return c;
  }
};

MtrrImage Typical() {
  MtrrImage image{};
  image.DefaultType = MTRR_UC;
  for (auto [base, length, type] : std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>{
           {0, 2 * GiB, MTRR_WB}, {4 * GiB, 14 * GiB, MTRR_WB}, {0xFF000000, 16 * MiB, MTRR_WP}})
    SetRangeTypeInImage(&image, base, length, type);
  return image;
}

void BM_TypicalBootRequest(benchmark::State& state) {
  Bound bound(10);
  const MtrrImage start = Typical();
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    MtrrImage image = start;
    status = SetRangeTypeInImage(&image, 0xFF000000, 16 * MiB, MTRR_UC);
    benchmark::DoNotOptimize(image);
  }
  if (status != EFI_SUCCESS) state.SkipWithError("the request failed");
}
BENCHMARK(BM_TypicalBootRequest);

// The requests Ready to Boot makes for the board's layout under a write-back default: DRAM,
// the MMIO hole with the flash, DRAM above 4 GiB, everything above TOUUD uncached.
void BM_TypicalBootLayoutUnderWriteBack(benchmark::State& state) {
  Bound bound(10);
  const uint64_t top = 1ULL << 39;
  const std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> requests = {
      {MiB, 2 * GiB - MiB, MTRR_WB}, {2 * GiB, 2 * GiB, MTRR_UC}, {4 * GiB, 14 * GiB, MTRR_WB}, {18 * GiB, top - 18 * GiB, MTRR_UC}};
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    MtrrImage image{};
    image.DefaultType = MTRR_WB;
    for (auto [base, length, type] : requests) status |= SetRangeTypeInImage(&image, base, length, type);
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
  if (status != EFI_SUCCESS) state.SkipWithError("a request failed");
}
BENCHMARK(BM_TypicalBootLayoutUnderWriteBack);

// Seven ranges from 0, WB and WT in turn, ends chosen so that the window [0, 2^38) has exactly
// 112 vertices (checked with the solver's own cut into pieces).
unsigned Pieces(uint64_t a, uint64_t b) {
  unsigned n = 0;
  while (a < b) {
    uint64_t p = a == 0 ? 1ULL << 38 : a & (~a + 1);
    while (p > b - a) p >>= 1;
    a += p, ++n;
  }
  return n;
}
std::vector<uint64_t> WorstEnds() {
  for (unsigned extra = 0; extra < 200; ++extra) {
    std::vector<uint64_t> ends;
    uint64_t at = GiB + 0x1000;
    for (unsigned i = 0; i < 7; ++i) ends.push_back(at += i % 2 == 0 ? 0x5555000 : 0x2AAB000);
    ends.back() += extra * 0x1000ULL;
    unsigned v = 0;
    uint64_t from = 0;
    for (uint64_t e : ends) v += Pieces(from, e), from = e;
    if (v + Pieces(from, 1ULL << 38) + 1 == 112) return ends;
  }
  return {};
}

void BM_WorstCaseWindow(benchmark::State& state) {
  Bound bound(32);
  const std::vector<uint64_t> ends = WorstEnds();
  if (ends.empty()) return state.SkipWithError("no 112-vertex layout");
  MtrrImage start{};
  start.DefaultType = MTRR_UC;
  uint64_t from = 0;
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    SetRangeTypeInImage(&start, from, ends[i] - from, i % 2 == 0 ? MTRR_WB : MTRR_WT);
    from = ends[i];
  }
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    MtrrImage image = start;
    status = SetRangeTypeInImage(&image, from, ends.back() - from, MTRR_WB);
    benchmark::DoNotOptimize(image);
  }
  // The layout needs more than 32 MTRRs, so the request ends in EFI_OUT_OF_RESOURCES after the
  // whole calculation; a too-small scratch would be EFI_BUFFER_TOO_SMALL.
  if (status == EFI_BUFFER_TOO_SMALL) state.SkipWithError("the window did not fit the scratch");
  state.counters["out_of_resources"] = status == EFI_OUT_OF_RESOURCES;
}
BENCHMARK(BM_WorstCaseWindow);

}  // namespace
