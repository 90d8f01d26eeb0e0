// The cost of padding requests on the default board's emulated machine. A switch port's first
// request searches its parent bus by bus and stops at the first bridge leading to it; with no
// parent at all the search reads every bus of the root bridge (256 buses x 32 devices), the
// slowest request the PCI bus driver can make. Also the whole enumeration of the default board's
// nine hot-plug controllers, cache cold.
#include <benchmark/benchmark.h>

#include <vector>

#include "hotplug/HotPlug.h"
#include "hotplug/HotPlugProtocol.h"
#include "sim/board/DefaultBoard.h"
#include "sim/board/PcieBoard.h"
#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"

namespace {

std::vector<uint8_t> Path(uint8_t root, std::vector<std::pair<uint8_t, uint8_t>> hops) {
  std::vector<uint8_t> p = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, root, 0, 0, 0};
  for (auto [dev, fn] : hops) p.insert(p.end(), {0x01, 0x01, 0x06, 0x00, fn, dev});
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}

struct Request {
  std::vector<uint8_t> path;
  uint64_t address;
};

void Run(benchmark::State& state, const std::vector<Request>& requests, size_t measuredFrom) {
  sim::Platform platform;
  FrameInit(platform.SystemTable());
  sim::Machine machine{platform.clock(), platform.trace()};
  sim::BuildDefaultMachine(machine);
  sim::PcieBoardData data(sim::DefaultPcieBoard());
  data.Configure(platform);
  data.InstallProtocols(platform);
  HwBind(machine.Table());
  for (auto _ : state) {
    state.PauseTiming();
    HotPlugPolicyDriverEntry(nullptr, platform.SystemTable());  // a cold cache
    auto* hp = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(platform.FindProtocol(EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID));
    auto ask = [&](const Request& r) {
      void* list = nullptr;
      EFI_HPC_STATE s = 0;
      EFI_HPC_PADDING_ATTRIBUTES a{};
      hp->GetResourcePadding(hp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(r.path.data())),
                             r.address, &s, &list, &a);
      platform.BootServices()->FreePool(list);
    };
    for (size_t i = 0; i < measuredFrom; ++i) ask(requests[i]);
    state.ResumeTiming();
    for (size_t i = measuredFrom; i < requests.size(); ++i) ask(requests[i]);
  }
  HwBind(&gNativeHwAccess);
}

void BM_SwitchPortFirstRequest(benchmark::State& state) {
  // Root port 1 first (the parent must be worked out), then the switch's downstream port 1.
  Run(state, {{Path(0, {{0x1C, 0}}), 0x001C0000}, {Path(0, {{0x1C, 0}, {0, 0}, {1, 0}}), 0x03010000}}, 1);
}
BENCHMARK(BM_SwitchPortFirstRequest)->Unit(benchmark::kMillisecond);

void BM_SwitchPortWithoutParent(benchmark::State& state) {
  Run(state, {{Path(0, {{0x1C, 0}, {0, 0}, {1, 0}}), 0xF0010000}}, 0);
}
BENCHMARK(BM_SwitchPortWithoutParent)->Unit(benchmark::kMillisecond);

void BM_DefaultBoardEnumeration(benchmark::State& state) {
  Run(state,
      {{Path(0, {{0x1C, 0}}), 0x001C0000},
       {Path(0, {{0x1C, 2}}), 0x001C0200},
       {Path(0, {{0x01, 0}}), 0x00010000},
       {Path(0, {{0x1A, 0}}), 0x001A0000},
       {Path(1, {{0x01, 0}}), 0x00010000},
       {Path(0, {{0x1C, 0}, {0, 0}, {0, 0}}), 0x03000000},
       {Path(0, {{0x1C, 0}, {0, 0}, {1, 0}}), 0x03010000},
       {Path(1, {{0x01, 0}, {0, 0}, {0, 0}}), 0x02000000},
       {Path(1, {{0x01, 0}, {0, 0}, {1, 0}}), 0x02010000}},
      0);
}
BENCHMARK(BM_DefaultBoardEnumeration)->Unit(benchmark::kMillisecond);

}  // namespace
