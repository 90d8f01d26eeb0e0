// A ten-second firmware wait on the emulated machine: the support library's PM-timer delay
// through the hardware table, with the default machine's PM-timer quantum. The goal is at most
// 50 ms of real time per wait.
#include <benchmark/benchmark.h>

#include "sim/machine/Machine.h"
#include "support/frame/Frame.h"

namespace {

void BM_TenSecondPmTimerDelay(benchmark::State& state) {
  sim::Clock clock;
  sim::Trace trace{clock};
  sim::Machine machine{clock, trace};
  HwBind(machine.Table());
  uint64_t reads = 0, virtualNs = 0;
  for (auto _ : state) {
    uint64_t startReads = machine.PmIo().TimerReads(), start = clock.Nanoseconds();
    benchmark::DoNotOptimize(MicroSecondDelay(10'000'000));
    reads += machine.PmIo().TimerReads() - startReads;
    virtualNs += clock.Nanoseconds() - start;
  }
  HwBind(&gNativeHwAccess);
  state.counters["virtual_s_per_wait"] = benchmark::Counter(static_cast<double>(virtualNs) / 1e9 / state.iterations());
  state.counters["timer_reads_per_wait"] = benchmark::Counter(static_cast<double>(reads) / state.iterations());
}
BENCHMARK(BM_TenSecondPmTimerDelay)->Unit(benchmark::kMillisecond);

}  // namespace
