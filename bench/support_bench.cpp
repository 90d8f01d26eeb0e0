// Base routines on the sizes the drivers copy and compare (ACPI tables, pool buffers).
#include <benchmark/benchmark.h>

#include <vector>

#include "support/base/BaseLib.h"

static void BM_CopyMem(benchmark::State& state) {
  std::vector<UINT8> a(state.range(0), 1), b(state.range(0));
  for (auto _ : state) {
    CopyMem(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyMem)->Arg(36)->Arg(4096)->Arg(65536);

static void BM_StrHexToUint64(benchmark::State& state) {
  UINT64 v;
  for (auto _ : state) benchmark::DoNotOptimize(StrHexToUint64(u"  0x00FFAB12CD34", &v));
}
BENCHMARK(BM_StrHexToUint64);
