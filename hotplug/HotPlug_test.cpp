// The driver's start and the root hot-plug controller list.
#include "hotplug/HotPlug.h"

#include "hotplug/HotPlugPolicy.h"
#include "hotplug/HotPlugTestSupport.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace hotplug_test {
namespace {

using sim::PcieBoardLayout;

// Starts the driver on simulated boards and checks the root hot-plug controller list it publishes,
// along with the initialisation call and the failure paths of its start. A board layout supplies
// the setup variable, the policy table and the HOB. Board() places them on the platform before the
// entry point runs, and the tests then go through the installed protocol. List() turns the
// returned device paths back into device and function pairs, so expected lists are compared in
// order. A test that starts the driver repeatedly calls Fresh() before each new board.
struct Listed {
  uint8_t device, function;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Listed& l) { return o << int(l.device) << "." << int(l.function); }

class RootHpcList : public HotPlugFixture {
 protected:
  // The list, checking each entry's path byte by byte against the template with its device and
  // function filled in, and both members naming the same path.
  std::vector<Listed> List() {
    // Starts non-zero, so an empty list passes only if the driver really writes 0.
    UINTN count = 99;
    EFI_HPC_LOCATION* list = nullptr;
    EXPECT_EQ(hp->GetRootHpcList(hp, &count, &list), EFI_SUCCESS);
    std::vector<Listed> out;
    for (UINTN i = 0; i < count; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(list[i].HpcDevicePath);
      EXPECT_EQ(list[i].HpcDevicePath, list[i].HpbDevicePath);
      // An ACPI node of 12 bytes (PNP0A03, UID 0), a PCI node of 6 bytes and the end node. Bytes
      // 16 and 17 are copied from the path itself, so this comparison cannot fail on them; the
      // caller's expected list checks them.
      const uint8_t expected[22] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x01, 0x06, 0x00, p[16], p[17], 0x7F, 0xFF, 0x04, 0x00};
      EXPECT_EQ(std::memcmp(p, expected, 22), 0) << "entry " << i;
      // A PCI node stores the function before the device, hence the swapped indices.
      out.push_back({p[17], p[16]});
    }
    return out;
  }
};

PcieBoardLayout With(std::function<void(PcieBoardLayout&)> change, uint16_t lpc = 0x7A83) {
  PcieBoardLayout s = EmptyBoard(lpc);
  change(s);
  return s;
}
// The ports are zero-based indices and are written without a bounds check, so each must fall
// inside the given size.
std::vector<uint8_t> PchEnables(std::vector<size_t> ports, size_t size = PCH_SETUP_VARIABLE_SIZE) {
  std::vector<uint8_t> v(size, 0);
  for (size_t n : ports) v[PCH_SETUP_RP_HOT_PLUG + n] = 0x5A;  // any non-zero byte enables
  return v;
}

TEST_F(RootHpcList, DefaultBoardListsChipsetThenProcessorThenHobPorts) {
  Start(sim::DefaultPcieBoard());
  ASSERT_EQ(started, EFI_SUCCESS);
  ASSERT_NE(hp, nullptr);
  // The order is by source, not by device number: 0x1A comes last because it is from the HOB.
  EXPECT_EQ(List(), (std::vector<Listed>{{0x1C, 0}, {0x1C, 2}, {0x01, 0}, {0x1A, 0}}));
  UINTN count = 0;
  EFI_HPC_LOCATION* list = nullptr;
  ASSERT_EQ(hp->GetRootHpcList(hp, &count, &list), EFI_SUCCESS);
  CHAR16* text = DevicePathText(list[1].HpcDevicePath, true, true);
  ASSERT_NE(text, nullptr);
  // GetResourcePadding matches the leading "PciRoot(0x0)" of this text to choose the root bridge.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"PciRoot(0x0)/Pci(0x1C,0x2)");
  PoolFree(text);
  // A second call hands out the same array, not a copy.
  UINTN count2 = 0;
  EFI_HPC_LOCATION* list2 = nullptr;
  ASSERT_EQ(hp->GetRootHpcList(hp, &count2, &list2), EFI_SUCCESS);
  EXPECT_EQ(list2, list);
  EXPECT_EQ(count2, count);
  // The protocol lives in the driver's context record.
  auto* context = reinterpret_cast<HotPlugPolicyContext*>(reinterpret_cast<uint8_t*>(hp) - offsetof(HotPlugPolicyContext, Protocol));
  EXPECT_EQ(context->Signature, uint64_t{HOT_PLUG_POLICY_SIGNATURE});
  EXPECT_NE(context->Handle, nullptr);
  EXPECT_EQ(hp->GetRootHpcList(hp, nullptr, &list), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(RootHpcList, SourcesAndTheirEdges) {
  struct Case {
    const char* what;
    PcieBoardLayout topology;
    std::vector<Listed> expected;
  };
  // With variant 4, ports 0, 10, 14 and 23 show the numbering: eight ports to a device, in the
  // order 0x1C, 0x1D, 0x1B. Port 23 is 2 * 8 + 7, so it gives 0x1B function 7 and is listed last
  // despite its lower device number.
  const Case cases[] = {
      {"nothing enabled", EmptyBoard(), {}},
      {"no variable, policy or HOB", With([](auto& s) { s.pchSetup.reset(); }), {}},
      // Variant 5 has 12 chipset root ports: 14 is beyond them. Port 10 is row 2 (device 0x1D,
      // port ID 0x82), k = 2; the map at offset 0 says function 2.
      {"variant 5 lists port 10, not 14", With([](auto& s) { s.pchSetup = PchEnables({10, 14}); }, 0x5180), {{0x1D, 2}}},
      {"variant 4 lists both, ascending", With([](auto& s) { s.pchSetup = PchEnables({14, 10, 0, 23}); }),
       {{0x1C, 0}, {0x1D, 2}, {0x1D, 6}, {0x1B, 7}}},
      {"unknown chipset: processor and HOB ports only", With([](auto& s) {
         // Both chipset ports are enabled, yet neither may appear, because LPC ID 0x1234 selects
         // no known chipset.
         s.pchSetup = PchEnables({0, 1});
         s.saPolicyTable = sim::SaPolicyTableBytes({0, 0, 0, 1});
         s.additionalRootPortHob = sim::AdditionalRootPortHobData({{1, 0x1A, 3, 0}});
       }, 0x1234),
       {{6, 0}, {0x1A, 3}}},
      {"PchSetup larger than the 2001-byte buffer is unreadable",
       With([](auto& s) { s.pchSetup = PchEnables({0}, PCH_SETUP_VARIABLE_SIZE + 1); }), {}},
      {"a short PchSetup enables only what it holds", With([](auto& s) { s.pchSetup = PchEnables({0, 3}, 595); }),
       {{0x1C, 0}, {0x1C, 3}}},
      {"processor ports in block byte order", With([](auto& s) { s.saPolicyTable = sim::SaPolicyTableBytes({1, 2, 3, 4}); }),
       {{1, 0}, {1, 1}, {1, 2}, {6, 0}}},
      {"a policy table without the PCIe block", With([](auto& s) {
         // The table is valid but holds only another block, so the search by GUID finds no
         // enables.
         s.saPolicyTable = sim::ConfigBlockTable({{INTEGRATED_HOST_ROUTER_BLOCK_GUID, sim::ConfigBlock(64)}});
       }),
       {}},
      {"a PCIe block too short for its enables", With([](auto& s) {
         // The block is found, but its 33 bytes end before the enables, which then count as off.
         s.saPolicyTable = sim::ConfigBlockTable({{SA_PCIE_CONFIG_BLOCK_GUID, sim::ConfigBlock(33)}});
       }),
       {}},
      {"HOB entries: enabled ones with their own device and function", With([](auto& s) {
         // Entry 7.1 is left out for its zero enable; 2 enables as well as 1 does, and the fourth
         // byte, 0xEE here, changes nothing.
         s.additionalRootPortHob = sim::AdditionalRootPortHobData({{1, 0x07, 0, 0}, {0, 0x07, 1, 0}, {2, 0x07, 2, 0xEE}, {1, 0x10, 7, 0}});
       }),
       {{7, 0}, {7, 2}, {0x10, 7}}},
      {"HOB entries naming no valid device or function are skipped", With([](auto& s) {
         // Devices go up to 31 and functions up to 7, so 32.0 and 5.8 fall just outside and 31.7
         // is the last valid pair.
         s.additionalRootPortHob = sim::AdditionalRootPortHobData({{1, 32, 0, 0}, {1, 5, 8, 0}, {1, 0xFF, 0xFF, 0}, {1, 31, 7, 0}});
       }),
       {{31, 7}}},
      {"a HOB too short for its four entries counts as absent",
       With([](auto& s) { s.additionalRootPortHob = std::vector<uint8_t>{1, 7, 0, 0, 1, 7, 1, 0}; }), {}},
      {"all three sources in order", With([](auto& s) {
         s.pchSetup = PchEnables({4});
         s.saPolicyTable = sim::SaPolicyTableBytes({0, 1, 0, 0});
         s.additionalRootPortHob = sim::AdditionalRootPortHobData({{1, 0x1A, 1, 0}});
       }),
       {{0x1C, 4}, {1, 1}, {0x1A, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a new platform, the previous case's variables and protocol would still be there.
    Fresh();
    Start(c.topology);
    ASSERT_EQ(started, EFI_SUCCESS);
    // List() calls through hp, so a missing protocol has to end the test here.
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(List(), c.expected);
  }
}

TEST_F(RootHpcList, InitializeRootHpcSignalsTheEventAndReportsInitialised) {
  Start(EmptyBoard());
  EFI_HPC_STATE state = 0;
  EXPECT_EQ(hp->InitializeRootHpc(hp, nullptr, 0, nullptr, &state), EFI_SUCCESS);
  EXPECT_EQ(state, EFI_HPC_STATE_INITIALIZED);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gFrame.BootServices->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  // Shows the event is unsignalled beforehand, so the later success can only come from
  // InitializeRootHpc.
  EXPECT_EQ(gFrame.BootServices->CheckEvent(event), EFI_NOT_READY);
  // Cleared so that the second call must write the state again.
  state = 0;
  EXPECT_EQ(hp->InitializeRootHpc(hp, nullptr, 0x1C0000, event, &state), EFI_SUCCESS);
  EXPECT_EQ(state, EFI_HPC_STATE_INITIALIZED);
  EXPECT_EQ(gFrame.BootServices->CheckEvent(event), EFI_SUCCESS);  // signalled
  gFrame.BootServices->CloseEvent(event);
  EXPECT_EQ(hp->InitializeRootHpc(hp, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RootHpcList, EveryAllocationOfStartFailedOneAtATime) {
  sim::PcieBoardLayout topology = sim::DefaultPcieBoard();
  Board(topology);
  size_t baseline = 0;
  // Counted after Board(), so only the driver's own allocations are measured.
  uint64_t before = platform().Faults().AllocationCount();
  StartDriver();
  ASSERT_EQ(started, EFI_SUCCESS);
  uint64_t allocations = platform().Faults().AllocationCount() - before;
  EXPECT_EQ(allocations, 5u);  // four paths and the context
  // Each pass fails the nth allocation on a new platform, so every point at which the start can
  // run out of memory is reached once.
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    Fresh();
    Board(topology);
    // Taken with the board in place and the driver not yet started; a path left behind by the
    // failed start would raise the count above it.
    baseline = platform().OutstandingPools();
    platform().Faults().FailAllocationFromNow(n);
    EXPECT_EQ(HotPlugPolicyDriverEntry(nullptr, platform().SystemTable()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(platform().FindProtocol(EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(platform().OutstandingPools(), baseline);
    EXPECT_TRUE(sim::NoMistakes(platform()));
  }
}

TEST_F(RootHpcList, AFailedInstallStillStartsSuccessfully) {
  Board(sim::DefaultPcieBoard());
  // Set after Board(), which installs protocols of its own, so that the fault is met by the
  // driver's start.
  platform().Faults().FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  StartDriver();
  // The entry point does not pass the install error on; the absent protocol is the only sign of
  // it.
  EXPECT_EQ(started, EFI_SUCCESS);
  EXPECT_EQ(hp, nullptr);
}

}  // namespace
}  // namespace hotplug_test
