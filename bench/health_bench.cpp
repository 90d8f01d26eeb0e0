// The board driver's platform-health work on the default board: one table build (count, fill,
// install, stale deletion, error records), and the walk of a full capsule result index range
// (CapsuleLast naming CapsuleFFFF: 65,536 names looked up for one image).
#include <benchmark/benchmark.h>

#include "acpitable/AcpiTable.h"
#include "board/BoardParts.h"
#include "board/Phat.h"
#include "sim/board/HealthBoard.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "support/uefi/FirmwareManagement.h"
#include "support/frame/Frame.h"

namespace {

void BM_BuildPhatDefaultBoard(benchmark::State& state) {
  sim::Platform platform;
  sim::SetBoardAcpiPcds(platform);
  AcpiTableDriverEntry(platform.CoreImageHandle(), platform.SystemTable());
  sim::InstallBoardAcpiTables(platform);
  sim::HealthComponents health(platform);
  FrameInit(platform.SystemTable());
  PhatStateReset();
  for (auto _ : state) BuildPhat();
}
BENCHMARK(BM_BuildPhatDefaultBoard);

void BM_CapsuleIndexRangeWalked(benchmark::State& state) {
  sim::Platform platform;
  FrameInit(platform.SystemTable());
  const EFI_GUID image = {0x6A1B5E9C, 0x27D4, 0x4F0B, {0x9C, 0x51, 0x3D, 0x8E, 0x0A, 0x72, 0xB4, 0x11}};
  sim::FirmwareManagementInstance fmp(platform, {{image, u"System Firmware"}});
  std::vector<uint8_t> last;
  for (char16_t c : std::u16string(u"CapsuleFFFF") + u'\0') last.insert(last.end(), {static_cast<uint8_t>(c), 0});
  platform.SetVariable(u"CapsuleLast", EFI_CAPSULE_REPORT_GUID, 7, last);
  for (auto _ : state) {
    UINT8* list = nullptr;
    UINT32 size = 0;
    if (!EFI_ERROR(CollectFirmwareUpdateTimes(&list, &size))) PoolFree(list);
  }
}
BENCHMARK(BM_CapsuleIndexRangeWalked)->Unit(benchmark::kMillisecond);

}  // namespace
