// A ten-second firmware wait on the emulated machine: the support library's PM-timer delay
// through the hardware table, with the default machine's PM-timer quantum. The goal is at most
// 50 ms of real time per wait.
#include <benchmark/benchmark.h>

#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"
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

void EFIAPI CountNotify(EFI_EVENT, void* context) { ++*static_cast<uint64_t*>(context); }

// The same wait on a platform's clock with a 1 ms periodic timer armed: ten thousand
// notifications run from inside the wait, one per period, as timer interrupts would.
void BM_TenSecondDelayWithAPeriodicTimer(benchmark::State& state) {
  sim::Platform platform;
  sim::Machine machine{platform.clock(), platform.trace()};
  HwBind(machine.Table());
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  uint64_t notified = 0;
  EFI_EVENT timer;
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &timer);
  bs->SetTimer(timer, TimerPeriodic, 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(MicroSecondDelay(10'000'000));
  HwBind(&gNativeHwAccess);
  state.counters["notifies_per_wait"] = benchmark::Counter(static_cast<double>(notified) / state.iterations());
}
BENCHMARK(BM_TenSecondDelayWithAPeriodicTimer)->Unit(benchmark::kMillisecond);

}  // namespace
