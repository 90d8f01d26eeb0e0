// Installing many SSDTs through the table protocol: a fresh driver each iteration, then N
// installs. The reported per_install counter is the time of one install at that store size
// (the root tables grow at the 220th and 440th members).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "acpitable/AcpiTable.h"
#include "acpitable/AcpiTableStore.h"
#include "sim/platform/Platform.h"

namespace {

std::vector<UINT8> Ssdt(UINT32 length) {
  std::vector<UINT8> t(length, 0xA3);  // body: Noop opcodes
  std::memcpy(t.data(), "SSDT", 4);
  AcpiWrite32(t.data(), 4, length);
  t[8] = 2;
  return t;
}

void BM_InstallSsdts(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const std::vector<UINT8> table = Ssdt(256);
  for (auto _ : state) {
    state.PauseTiming();
    {
      sim::Platform env;
      if (AcpiTableDriverEntry(env.CoreImageHandle(), env.SystemTable()) != EFI_SUCCESS) {
        state.SkipWithError("driver start failed");
        break;
      }
      auto* protocol = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(env.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
      state.ResumeTiming();
      for (int i = 0; i < count; ++i) {
        UINTN key = 0;
        if (protocol->InstallAcpiTable(protocol, table.data(), table.size(), &key) != EFI_SUCCESS) {
          state.SkipWithError("install failed");
          break;
        }
      }
      state.PauseTiming();
    }  // the platform's teardown (unmapping every page) is not timed
    state.ResumeTiming();
  }
  state.counters["per_install"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_InstallSsdts)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
