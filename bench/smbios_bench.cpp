// The board driver's SMBIOS work on the emulated platform: the records built from the board's
// HOBs (with 1 and 8 processor sockets), and the first boot's PHY read over MDI, whose virtual
// time (the PHY's power cycle and wake) is reported as a counter beside the host time.
#include <benchmark/benchmark.h>

#include "board/BoardParts.h"
#include "board/SmbiosRecords.h"
#include "sim/board/SmbiosBoard.h"
#include "sim/machine/Machine.h"
#include "sim/machine/Pci.h"
#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace {

void BM_SmbiosRecordsFromTheBoardsHobs(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  size_t structures = 0;
  for (auto _ : state) {
    sim::Platform platform;
    FrameInit(platform.SystemTable());
    sim::SmbiosService smbios(platform);
    smbios.Install();
    for (const auto& r : sim::BoardSmbiosRecords()) platform.AddGuidHob(SMBIOS_RECORD_HOB_GUID, r);
    for (int s = 0; s < sockets; ++s) {
      for (sim::CacheInfo c : sim::BoardCaches()) {
        c.socket = static_cast<uint16_t>(s);
        platform.AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
      }
      sim::ProcessorInfo p = sim::BoardProcessor();
      p.socket = static_cast<uint16_t>(s);
      platform.AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(p));
    }
    SmbiosStateReset();
    AddSmbiosHobStructures();
    BuildSmbiosCacheRecords();
    BuildSmbiosProcessorRecords();
    structures = smbios.Structures().size();
  }
  state.counters["structures"] = static_cast<double>(structures);
}
BENCHMARK(BM_SmbiosRecordsFromTheBoardsHobs)->Arg(1)->Arg(8);

void BM_LanPhyReadOnTheFirstBoot(benchmark::State& state) {
  double virtualMs = 0, operations = 0;
  for (auto _ : state) {
    sim::Platform platform;
    FrameInit(platform.SystemTable());
    sim::Machine machine(platform.clock(), platform.trace());
    machine.Pcie(0).Add(0x1F, 0, sim::MakeEndpoint("LPC/eSPI bridge", 0x8086, 0x7A83, 0x060100));
    machine.Pcie(0).Add(0x1F, 5, sim::MakeEndpoint("SPI flash controller", 0x8086, 0x7AA4, 0x0C8000));
    auto lan = sim::BuildSmbiosMachine(machine);  // the PHY asleep until its power is cycled
    HwBind(machine.Table());
    const uint64_t start = platform.clock().Nanoseconds();
    UINT16 version = 0;
    if (ReadLanPhyVersion(&version) != EFI_SUCCESS || version != 0x01A3) state.SkipWithError("the PHY read failed");
    virtualMs = static_cast<double>(platform.clock().Nanoseconds() - start) / 1e6;
    operations = static_cast<double>(lan->MdiLog().size());
  }
  state.counters["virtual_ms"] = virtualMs;
  state.counters["mdi_operations"] = operations;
}
BENCHMARK(BM_LanPhyReadOnTheFirstBoot);

}  // namespace
