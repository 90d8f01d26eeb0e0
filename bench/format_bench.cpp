// The format engine against the C library's snprintf on the debug-message lines the drivers
// write: a POST code line, and a line mixing a string, a number, a GUID and a status. The
// *_Ratio benchmarks time both in alternating batches and report engine time / snprintf time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "support/format/Format.h"

namespace {

constexpr UINTN LINE = 256;  // the debug message writer's buffer
const EFI_GUID GUID = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

UINTN EnginePostcode(char* out, UINT64 code) { return PrintWithMode(out, LINE, 0, "POSTCODE = <%08x>\n", code); }
int CPostcode(char* out, unsigned code) { return std::snprintf(out, LINE, "POSTCODE = <%08x>\n", code); }

UINTN EngineMixed(char* out, const char* name, INT64 size, const EFI_GUID* guid, EFI_STATUS status) {
  return PrintWithMode(out, LINE, 0, "Image %a: %d bytes, file %g, %r\n", name, static_cast<UINT64>(size), guid,
                       status);
}
// The same line from the C library; %g and %r have no counterpart, so the GUID goes through its
// registry pattern and the status through the engine's own text table.
int CMixed(char* out, const char* name, int size, const EFI_GUID* g, EFI_STATUS status) {
  return std::snprintf(out, LINE, "Image %s: %d bytes, file %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X, %s\r\n",
                       name, size, g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
                       g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7], StatusText(status));
}

void BM_FormatCore_Postcode(benchmark::State& state) {
  char out[LINE];
  UINT64 code = 0xAB;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EnginePostcode(out, code++));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatCore_Postcode);

void BM_Snprintf_Postcode(benchmark::State& state) {
  char out[LINE];
  unsigned code = 0xAB;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CPostcode(out, code++));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf_Postcode);

void BM_FormatCore_Mixed(benchmark::State& state) {
  char out[LINE];
  INT64 size = 4096;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EngineMixed(out, "ShellPkg.efi", size++, &GUID, EFI_NOT_FOUND));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatCore_Mixed);

void BM_Snprintf_Mixed(benchmark::State& state) {
  char out[LINE];
  int size = 4096;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CMixed(out, "ShellPkg.efi", size++, &GUID, EFI_NOT_FOUND));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf_Mixed);

// Alternating batches of each, so both see the same machine state; reports the time ratio.
template <typename Engine, typename C>
void Ratio(benchmark::State& state, Engine engine, C c) {
  using Clock = std::chrono::steady_clock;
  constexpr int BATCH = 2000;
  char out[LINE];
  Clock::duration engineTime{}, cTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      benchmark::DoNotOptimize(engine(out, i));
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      benchmark::DoNotOptimize(c(out, i));
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    engineTime += t1 - t0;
    cTime += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * BATCH;
  const double engineNs = std::chrono::duration<double, std::nano>(engineTime).count() / calls;
  const double cNs = std::chrono::duration<double, std::nano>(cTime).count() / calls;
  state.counters["FormatCore_ns"] = engineNs;
  state.counters["snprintf_ns"] = cNs;
  state.counters["ratio"] = engineNs / cNs;
}

void BM_Ratio_Postcode(benchmark::State& state) {
  Ratio(
      state, [](char* out, int i) { return EnginePostcode(out, static_cast<UINT64>(i)); },
      [](char* out, int i) { return CPostcode(out, static_cast<unsigned>(i)); });
}
BENCHMARK(BM_Ratio_Postcode);

void BM_Ratio_Mixed(benchmark::State& state) {
  Ratio(
      state, [](char* out, int i) { return EngineMixed(out, "ShellPkg.efi", i, &GUID, EFI_NOT_FOUND); },
      [](char* out, int i) { return CMixed(out, "ShellPkg.efi", i, &GUID, EFI_NOT_FOUND); });
}
BENCHMARK(BM_Ratio_Mixed);

}  // namespace
