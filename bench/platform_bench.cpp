// The emulated platform's own costs: creating and tearing one down (every test does), with and
// without a board's worth of setup, and the service calls drivers make most.
#include <benchmark/benchmark.h>

#include "sim/platform/Platform.h"

namespace {

// One GUID serves as variable namespace, HOB name, PCD token space and protocol, since these
// benchmarks need only a valid key.
constexpr EFI_GUID kGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Construction and destruction both fall inside the timed loop, because the platform's scope is
// one iteration.
void BM_PlatformCreateDestroy(benchmark::State& state) {
  for (auto _ : state) {
    sim::Platform platform;
    benchmark::DoNotOptimize(platform.SystemTable());
  }
}
BENCHMARK(BM_PlatformCreateDestroy);

// A typical test's setup: variables, HOBs, PCD tokens, a few foreign protocols, some pages.
void BM_PlatformBoardSetup(benchmark::State& state) {
  std::vector<uint8_t> setup(4453, 1), hob(64, 2);
  // Only the address is used, as a non-null interface pointer; static storage keeps it valid
  // beyond each platform's lifetime.
  static int iface;
  for (auto _ : state) {
    sim::Platform platform;
    platform.SetVariable(u"Setup", kGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, setup);
    platform.SetVariable(u"SaSetup", kGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, setup);
    for (int i = 0; i < 4; ++i) platform.AddGuidHob(kGuid, hob);
    platform.SetPcd(502, true);
    platform.SetPcd(kGuid, 0x200001, UINT32{0x10000000});
    for (int i = 0; i < 4; ++i) platform.InstallProtocol(kGuid, &iface);
    // AllocateMaxAddress reads this as the highest acceptable address and overwrites it with the
    // result, so it must be set again before each call.
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 4, &a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_PlatformBoardSetup);

void BM_AllocateFreePool(benchmark::State& state) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  for (auto _ : state) {
    void* p;
    // Freeing in the same iteration keeps the pool from growing with the iteration count.
    bs->AllocatePool(EfiBootServicesData, 256, &p);
    bs->FreePool(p);
  }
}
BENCHMARK(BM_AllocateFreePool);

void BM_LocateProtocol(benchmark::State& state) {
  sim::Platform platform;
  static int iface;
  // These GUIDs differ only in their first field, 0 to 99, so none equals kGuid and the lookup
  // must tell its target from 100 others.
  for (int i = 0; i < 100; ++i) platform.InstallProtocol({static_cast<UINT32>(i), 0, 0, {}}, &iface);
  platform.InstallProtocol(kGuid, &iface);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  for (auto _ : state) {
    void* p;
    benchmark::DoNotOptimize(bs->LocateProtocol(&kGuid, nullptr, &p));
  }
}
BENCHMARK(BM_LocateProtocol);

// The empty body leaves only the cost of signalling and dispatch to measure.
void EFIAPI Nothing(EFI_EVENT, void*) {}

void BM_SignalEvent(benchmark::State& state) {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_EVENT e;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &e);
  for (auto _ : state) bs->SignalEvent(e);
}
BENCHMARK(BM_SignalEvent);

}  // namespace
