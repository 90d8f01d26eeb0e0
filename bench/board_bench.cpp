// BoardInitDriver's slow paths in real time: a debug message (format, switch and presence tests,
// 37 trace-hub writes) once the handle exists, and the host-router query against a router that
// never answers (about 10 s of firmware waits on the PM timer, run on the virtual clock).
#include <benchmark/benchmark.h>

#include "board/BoardRig.h"
#include "board/DebugMessage.h"
#include "board/HostRouter.h"

namespace {

void BM_DebugMessage(benchmark::State& state) {
  boardtest::Rig rig;
  BoardStateReset();  // a fresh load: no handle from an earlier platform
  DebugMessage("warm-up");
  for (auto _ : state) DebugMessage("POSTCODE = <%08x>\n", 0x7600u);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugMessage);

void BM_HostRouterQuerySilentRouter(benchmark::State& state) {
  boardtest::Rig rig;
  BoardStateReset();
  boardtest::AddChipset(rig);
  boardtest::AddChipsetRouter(rig, 1, boardtest::SilentRouter());
  rig.platform.AddGuidHob(boardtest::HOST_ROUTER_INFO_HOB, boardtest::HostRouterHob({1, 1, 1}));
  GetHobList();
  const UINT8 enables[2] = {1, 0};
  uint64_t virtualNs = 0;
  for (auto _ : state) {
    const uint64_t before = rig.platform.clock().Nanoseconds();
    BOOLEAN downgraded = FALSE;
    benchmark::DoNotOptimize(HostRouterSecurityLevel(enables, &downgraded));
    virtualNs = rig.platform.clock().Nanoseconds() - before;
  }
  state.counters["virtual_s"] = static_cast<double>(virtualNs) / 1e9;
}
BENCHMARK(BM_HostRouterQuerySilentRouter)->Unit(benchmark::kMillisecond);

}  // namespace
