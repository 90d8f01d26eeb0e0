#include "sim/board/DefaultBoard.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/platform/Platform.h"

namespace sim {
namespace {

uint64_t Cfg(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return Machine::PCIE_BASE + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + reg;
}

TEST(DefaultBoardTest, MachineHasTheChipsetAndTopologyTheDriversLookFor) {
  Clock clock;
  Trace trace{clock};
  Machine m{clock, trace, DefaultMachineConfig()};
  BuildDefaultMachine(m);
  EXPECT_EQ(m.MmioRead(Cfg(0, 0x1F, 0, 2), 2) & 0xFFE0, 0x7A80u);  // the 28-root-port chipset variant
  // Root port n: row n / 4 of the location table, function from its 4-bit field.
  struct Case { unsigned n, portId, device, function; };
  for (Case c : {Case{0, 0x80, 0x1C, 0}, Case{5, 0x81, 0x1C, 5}, Case{9, 0x82, 0x1D, 1}}) {
    uint32_t map = static_cast<uint32_t>(m.MmioRead(Machine::SIDEBAND_BASE + (uint64_t{c.portId} << 16) + 0x3E00, 4));
    unsigned fn = (map >> (4 * (c.n % 4))) & 7;
    EXPECT_EQ(fn, c.function) << c.n;
    EXPECT_EQ(m.MmioRead(Cfg(0, c.device, fn, 0), 2), 0x8086u) << c.n;
  }
  // The switch behind root port 1: its downstream ports on bus 3, two of them hot-plug slots.
  EXPECT_EQ(m.MmioRead(Cfg(2, 0, 0, 2), 2), 0x1136u);
  unsigned hotPlug = 0;
  for (unsigned d = 0; d < 4; ++d) {
    PciFunction* dsp = m.Pcie().Find(3, static_cast<uint8_t>(d), 0);
    ASSERT_NE(dsp, nullptr) << d;
    uint16_t cap = dsp->FindCapability(pci::CAP_ID_PCIE);
    hotPlug += (dsp->Get(cap + pci::PCIE_SLOT_CAPS, 4) & pci::SLOT_CAP_HOT_PLUG_CAPABLE) != 0;
  }
  EXPECT_EQ(hotPlug, 2u);
  // Every bridge's buses lie inside its parent's range.
  for (const auto& f : m.Pcie().Enumerate()) {
    if (!f.model->IsBridge()) continue;
    unsigned sec = f.model->Get(pci::SECONDARY_BUS, 1), sub = f.model->Get(pci::SUBORDINATE_BUS, 1);
    if (sec == 0) continue;  // a port with nothing behind it
    EXPECT_GT(sec, f.bus) << f.model->Name();
    EXPECT_LE(sec, sub) << f.model->Name();
    for (const auto& c : f.model->Children()) {
      if (!c.model->IsBridge()) continue;
      EXPECT_GE(c.model->Get(pci::SECONDARY_BUS, 1), sec) << c.model->Name();
      EXPECT_LE(c.model->Get(pci::SUBORDINATE_BUS, 1), sub) << c.model->Name();
    }
  }
  EXPECT_EQ(m.MmioRead(Machine::PCIE_BASE_1 + (1u << 15), 2), 0x8086u);  // root bridge 1
  EXPECT_EQ(m.MmioRead(Machine::TRACE_HUB_BASE, 4), 0x8086A76Fu);
  // A string message on master 72 channel 14 reaches the trace.
  m.MmioWrite(0xFE270390, 4, 0x00000002);  // D32TS header: a string, no GUID, no length
  m.MmioWrite(0xFE270380, 2, 0x6B6F);      // "ok"
  m.MmioWrite(0xFE2703B0, 4, 0);           // FLAG
  EXPECT_EQ(trace.Of("message"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(m.GetCmos().Extended(3), 1);
  EXPECT_EQ(m.Cpus().size(), 4u);
}

struct Heard {
  UINT32 type, value;
  EFI_TPL tpl;
};
std::vector<Heard> gHeard;
Platform* gPlatform = nullptr;
BoardComponents* gComponents = nullptr;
EFI_STATUS EFIAPI Listener(UINT32 type, UINT32 value, UINT32, EFI_GUID*, void*) {
  gHeard.push_back({type, value, gPlatform->CurrentTpl()});
  if (value == EXIT_BOOT_SERVICES_PROGRESS_CODE) gComponents->Unregister(Listener);  // once, as a listener does
  return EFI_SUCCESS;
}

TEST(DefaultBoardTest, PlatformKnowsTheMmioWindowsAndTheDxeVolume) {
  Platform platform;
  ConfigureDefaultPlatform(platform);
  bool pcie = false;
  for (const auto& d : platform.MemorySpaceMap())
    pcie |= d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && d.BaseAddress == Machine::PCIE_BASE &&
            d.Length >= PciSegment::WINDOW_SIZE;
  EXPECT_TRUE(pcie);
  // The FV2 HOB naming the DXE volume the drivers are dispatched from.
  const uint8_t* hob = static_cast<const uint8_t*>(platform.HobList());
  bool found = false;
  for (int guard = 0; hob && guard < 1000; ++guard) {
    uint16_t type = static_cast<uint16_t>(hob[0] | (hob[1] << 8)), length = static_cast<uint16_t>(hob[2] | (hob[3] << 8));
    if (type == 0xFFFF || length == 0) break;
    if (type == 0x0009 && std::memcmp(hob + 24, &board_guid::BOARD_DXE_FV, 16) == 0) found = true;  // FV2: name at 24
    hob += length;
  }
  EXPECT_TRUE(found);
}

TEST(DefaultBoardTest, StatusCodeRouterTracesAndCallsListenersAtTheirLevel) {
  Platform platform;
  BoardComponents components(platform);
  gPlatform = &platform;
  gComponents = &components;
  gHeard.clear();
  // The router's two protocols lead the core list; other components follow them.
  ASSERT_GE(components.CoreProtocols().size(), 2u);
  ASSERT_EQ(GuidText(components.CoreProtocols()[0].guid), GuidText(board_guid::RSC_HANDLER));
  ASSERT_EQ(GuidText(components.CoreProtocols()[1].guid), GuidText(board_guid::STATUS_CODE_RUNTIME));
  auto* rsc = static_cast<EFI_RSC_HANDLER_PROTOCOL*>(components.CoreProtocols()[0].interface);
  auto* rt = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(components.CoreProtocols()[1].interface);
  EXPECT_EQ(rsc->Register(Listener, 31), EFI_SUCCESS);
  EXPECT_EQ(rsc->Register(Listener, 31), EFI_ALREADY_STARTED);
  EXPECT_EQ(rt->ReportStatusCode(EFI_PROGRESS_CODE, 0x01000001, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(components.ReportStatusCode(EFI_PROGRESS_CODE, EXIT_BOOT_SERVICES_PROGRESS_CODE), EFI_SUCCESS);
  EXPECT_EQ(components.ReportStatusCode(EFI_PROGRESS_CODE, EXIT_BOOT_SERVICES_PROGRESS_CODE), EFI_SUCCESS);
  ASSERT_EQ(gHeard.size(), 2u);  // the listener left after the exit-boot-services code
  EXPECT_EQ(gHeard[1].value, EXIT_BOOT_SERVICES_PROGRESS_CODE);
  EXPECT_EQ(gHeard[0].tpl, 31u);
  EXPECT_EQ(platform.CurrentTpl(), 4u);  // restored
  EXPECT_EQ(rsc->Unregister(Listener), EFI_NOT_FOUND);
  auto codes = platform.trace().Of("status");
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[1], "type 0x00000001 value 0x03101019 instance 0");
}

}  // namespace
}  // namespace sim
