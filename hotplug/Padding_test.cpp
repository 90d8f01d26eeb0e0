// GetResourcePadding: root-port values from the setup variables and host-router policies, the
// switch share, the cache, both root bridges, the capability walk and the parent search.
#include "hotplug/HotPlugPolicy.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include "hotplug/HotPlugTestSupport.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "support/frame/Frame.h"

namespace hotplug_test {
namespace {

using K = sim::PcieNode::Kind;
using sim::PaddingRecordValues;
using sim::PcieBoardLayout;
using sim::PciFunction;

// PciRoot(uid) followed by one Pci(function, device) node per hop.
std::vector<uint8_t> Path(uint32_t uid, std::vector<std::pair<uint8_t, uint8_t>> hops) {
  // An ACPI node (type 2, subtype 1, 12 bytes) whose ID is PNP0A03 in its compressed form, then
  // the UID. Only the low byte of uid is stored, enough for the root bridges 0 and 1 used here.
  std::vector<uint8_t> p = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, uint8_t(uid), 0, 0, 0};
  // A PCI node is 6 bytes long and holds the function before the device, the reverse of the order
  // in each hop pair.
  for (auto [dev, fn] : hops) p.insert(p.end(), {0x01, 0x01, 0x06, 0x00, fn, dev});
  // The end node; code that walks the path stops here.
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}
// The layout GetResourcePadding takes apart again: bus from bit 24, device from bit 16, function
// from bit 8. Address(0, 0x1C, 1) is 0x1C0100. The root bridge is not part of it; the driver sets
// or clears bit 32 from the path's text.
constexpr uint64_t Address(unsigned bus, unsigned dev, unsigned fn) { return (uint64_t{bus} << 24) | (dev << 16) | (fn << 8); }

// Expected padding in the driver's own units: a count of buses, mem and pmem in MiB, io in KiB,
// and alignments as exponents of two. An empty Values{} is what the tests below expect wherever
// the driver falls back to its defaults.
struct Values {
  unsigned bus = 0, mem = 0, memAlign = 1, pmem = 0, pmemAlign = 1, io = 0;
};
// Shifting a 64-bit value by 64 or more is undefined in C++, so those exponents take the other
// branch. Exponent 1 gives 1 and 22 gives 0x3FFFFF.
uint64_t Mask(unsigned exponent) { return exponent >= 64 ? ~0ULL : (1ULL << exponent) - 1; }
// The descriptors expected for v. Memory sizes are shifted by 20 and I/O by 10 to become bytes.
std::vector<Qword> Of(Values v, uint64_t pmemGranularity = 32) {
  // The bus descriptor holds the count less one, and the driver raises a count of 0 to 1 before
  // writing it. Counts 0 and 1 therefore both give length 0, and a comparison through this helper
  // cannot tell them apart.
  return Descriptors({v.bus == 0 ? 0 : v.bus - 1u, uint64_t{v.mem} << 20, Mask(v.memAlign), uint64_t{v.pmem} << 20,
                      Mask(v.pmemAlign), uint64_t{v.io} << 10, pmemGranularity});
}

// Contents of the Setup variable at its full size, given as pairs of an offset and the bytes that
// go there.
std::vector<uint8_t> SetupBytes(std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes) {
  return sim::VariableBytes(SETUP_VARIABLE_SIZE, bytes);
}

// Sends requests through the protocol's function pointer, as a bus driver would, and compares
// decoded descriptors.
class Padding : public HotPlugFixture {
 protected:
  // One request; checks the status, state and attributes, and decodes the list.
  std::vector<Qword> Ask(const std::vector<uint8_t>& path, uint64_t address) {
    // The three outputs start with values a successful call must replace, so a field the driver
    // forgot to write fails the checks below.
    void* list = nullptr;
    EFI_HPC_STATE state = 0;
    auto attributes = static_cast<EFI_HPC_PADDING_ATTRIBUTES>(7);
    auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(path.data()));
    EXPECT_EQ(hp->GetResourcePadding(hp, dp, address, &state, &list, &attributes), EFI_SUCCESS);
    EXPECT_EQ(state, EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED);
    EXPECT_EQ(attributes, EfiPaddingPciBus);
    // Without a list there is nothing to decode or free; the empty result then fails the caller's
    // comparison instead of crashing the test.
    if (!list) return {};
    // The list belongs to the caller, so it is decoded first and then returned to the pool; the
    // leak check in the allocation test relies on that ownership.
    auto out = DecodePadding(list);
    gFrame.BootServices->FreePool(list);
    return out;
  }
  // For a controller directly on bus 0. The address carries no root bridge bit even for uid 1: the
  // driver has to derive it from the PciRoot(0x1) text.
  std::vector<Qword> AskRoot(uint32_t uid, uint8_t dev, uint8_t fn) { return Ask(Path(uid, {{dev, fn}}), Address(0, dev, fn)); }
};

// The ports RootPortPadding tells apart, and the padding the variables give them.
PcieBoardLayout RootPorts() {
  PcieBoardLayout s = EmptyBoard();
  // The third argument is the Port Number, which for devices 0x1A to 0x1D picks the PchSetup
  // entry. The ports at devices 1 and 6 carry 7, yet their expected values come from entries 0 and
  // 2, which shows that the function number is the index there.
  s.rootBridges[0] = {RootPort(0x1C, 0, 1, true),  RootPort(0x1C, 1, 3, true),  RootPort(0x1D, 0, 0, true),
                      RootPort(0x1D, 1, 29, true), RootPort(0x1A, 0, 28, true), RootPort(0x01, 0, 7, true),
                      RootPort(0x01, 2, 7, true),  RootPort(0x06, 0, 7, true),  RootPort(0x05, 0, 1, true)};
  // Counts and I/O sizes are one byte per port, memory sizes two, so n 2 has its memory at +4 and
  // n 27 at +54. The bytes 0x1B, 0x01 are 0x011B, or 283 MiB; both are non-zero and different, so
  // swapped or dropped bytes would show.
  s.pchSetup = sim::VariableBytes(PCH_SETUP_VARIABLE_SIZE, {{PCH_SETUP_RP_BUS_COUNT + 0, {7}},
                                                            {PCH_SETUP_RP_BUS_COUNT + 2, {5}},
                                                            {PCH_SETUP_RP_BUS_COUNT + 27, {9}},
                                                            {PCH_SETUP_RP_MEM_SIZE + 0, {100, 0}},
                                                            {PCH_SETUP_RP_MEM_SIZE + 4, {10, 0}},
                                                            {PCH_SETUP_RP_MEM_SIZE + 54, {0x1B, 0x01}},
                                                            {PCH_SETUP_RP_IO_SIZE + 0, {2}},
                                                            {PCH_SETUP_RP_IO_SIZE + 2, {4}},
                                                            {PCH_SETUP_RP_IO_SIZE + 27, {1}}});
  // Indexed by function number. Function 2 has 3 buses and 0x012C, or 300 MiB, but no I/O entry
  // here, hence the I/O of 0 expected for port 1.2.
  s.saSetup = sim::VariableBytes(SA_SETUP_VARIABLE_SIZE, {{SA_SETUP_RP_BUS_COUNT + 0, {16}},
                                                          {SA_SETUP_RP_BUS_COUNT + 2, {3}},
                                                          {SA_SETUP_RP_MEM_SIZE + 0, {64, 0}},
                                                          {SA_SETUP_RP_MEM_SIZE + 4, {0x2C, 0x01}},
                                                          {SA_SETUP_RP_IO_SIZE + 0, {4}}});
  return s;
}

// The two records differ in every field, so reading the wrong router's record cannot pass
// unnoticed.
const PaddingRecordValues kRecord0{.busCount = 43, .memAlign = 22, .memSize = 352, .pmemSize = 544, .pmemAlign = 28};
const PaddingRecordValues kRecord1{.busCount = 20, .memAlign = 21, .memSize = 96, .pmemSize = 128, .pmemAlign = 27};
// I/O is 0 because a padding record has no I/O field: ReadPaddingRecord clears IoSize, and the
// value from the setup variable is lost once a record is taken.
const Values kFromRecord0{43, 352, 22, 544, 28, 0};
const Values kFromRecord1{20, 96, 21, 128, 27, 0};

// Discrete host router r on root port `rootPort` (from 1) of `kind`, with the override on.
void DiscreteOverride(PcieBoardLayout& s, uint8_t kind, uint8_t rootPort, unsigned r = 0) {
  // The record that is not filled in stays not present, so only router r can match.
  std::array<sim::HostRouterRecord, 2> records{};
  records[r] = {true, kind, rootPort};
  s.hostRouterInfoHob = sim::HostRouterInfoHobData(records);
  // Both policy records are supplied whichever router is chosen, so the index r alone decides
  // which one is expected.
  s.discreteHostRouterPolicy = sim::DiscreteHostRouterPolicyBytes({kRecord0, kRecord1});
  // This replaces the whole Setup image. A case that wants other Setup bytes must assign them
  // after this call.
  s.setup = SetupBytes({{SETUP_DISCRETE_HR_OVERRIDE, {1}}, {SETUP_DISCRETE_HR_ENABLE + r, {1}}});
}

TEST_F(Padding, ChipsetRootPortWithPortNumberThree) {
  Start(RootPorts());
  // n = 2: PchSetup gives 5 buses, 10 MiB and 4 KiB; no host-router override.
  EXPECT_EQ(AskRoot(0, 0x1C, 1), Of({5, 10, 1, 0, 1, 4}));
  // A repeated request, now answered from the cache. Its fields are checked against plain numbers,
  // so an error shared by the driver and the Of helper would still be seen: 5 buses give 4, 10 MiB
  // is 0xA00000, and 4 KiB is 4096.
  auto d = AskRoot(0, 0x1C, 1);
  EXPECT_EQ(d[0].length, 4u);
  EXPECT_EQ(d[1].length, 0xA00000u);
  // The default alignment exponent 1 becomes the mask 2^1 - 1 = 1.
  EXPECT_EQ(d[1].maximum, 1u);
  EXPECT_EQ(d[3].length, 4096u);
  EXPECT_EQ(d[3].maximum, 1u);
}

// Each row changes one thing on the RootPorts board and asks one port, covering where the values
// come from and each condition that a host-router override needs.
TEST_F(Padding, RootPortValuesBySourceAndOverride) {
  struct Case {
    const char* what;
    std::function<void(PcieBoardLayout&)> change;
    uint8_t dev, fn;
    Values expected;
  };
  auto none = [](PcieBoardLayout&) {};
  const Case cases[] = {
      {"chipset Port Number 1: n 0", none, 0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"chipset Port Number 28: n 27, the last entry", none, 0x1A, 0, {9, 0x11B, 1, 0, 1, 1}},
      {"chipset Port Number 0: defaults", none, 0x1D, 0, {}},
      {"chipset Port Number 29: defaults", none, 0x1D, 1, {}},
      {"processor 6.0 uses SaSetup index 0", none, 0x06, 0, {16, 64, 1, 0, 1, 4}},
      {"processor 1.0 uses SaSetup index 0 too", none, 0x01, 0, {16, 64, 1, 0, 1, 4}},
      {"processor 1.2 uses index 2", none, 0x01, 2, {3, 300, 1, 0, 1, 0}},
      {"any other device: defaults", none, 0x05, 0, {}},
      {"device 0x1F without the integrated block: defaults", none, 0x1F, 0, {}},
      {"no PchSetup: chipset defaults", [](auto& s) { s.pchSetup.reset(); }, 0x1C, 0, {}},
      {"no SaSetup: processor defaults", [](auto& s) { s.saSetup.reset(); }, 0x06, 0, {}},
      {"discrete router 0 on chipset port 1", [](auto& s) { DiscreteOverride(s, 1, 1); }, 0x1C, 0, kFromRecord0},
      {"discrete router 1 on processor port n 0 (6.0)", [](auto& s) { DiscreteOverride(s, 2, 1, 1); }, 0x06, 0,
       kFromRecord1},
      {"discrete router on processor port n 0 also matches 1.0", [](auto& s) { DiscreteOverride(s, 2, 1); }, 0x01, 0,
       kFromRecord0},
      {"router on another port: no override", [](auto& s) { DiscreteOverride(s, 1, 2); }, 0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"router of the other kind: no override", [](auto& s) { DiscreteOverride(s, 2, 1); }, 0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"router disabled in Setup: no override",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         // Leaves the override switch on but drops router 0's enable byte, so FindHostRouter
         // passes over a record that otherwise matches.
         s.setup = SetupBytes({{SETUP_DISCRETE_HR_OVERRIDE, {1}}});
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"override switch off: no override",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         // The reverse: the router is found, but with the switch byte not 1 its record is not
         // read.
         s.setup = SetupBytes({{SETUP_DISCRETE_HR_ENABLE, {1}}});
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"no Setup: no override",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         // When Setup cannot be read, RootPortPadding returns before it looks for a router; the
         // values already taken from PchSetup remain.
         s.setup.reset();
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"no HostRouterInfoHob: no override",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         s.hostRouterInfoHob.reset();
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"HostRouterInfoHob too short for record 1: absent",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         // The matching record 0 is still complete, but FindHostRouter demands the first three
         // bytes of both records before it looks at either.
         s.hostRouterInfoHob->resize(40);  // HOB data is padded to 8 bytes: 40 stays 40
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"router found but no policy installed: the variable's values stand",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         s.discreteHostRouterPolicy.reset();
       },
       0x1C, 0, {7, 100, 1, 0, 1, 2}},
      {"integrated router port 0 on device 0x1F",
       [](auto& s) {
         // kRecord1 sits only in port 0's place, so a read from another port's place would give
         // kRecord0 and fail.
         s.hostRouterPolicyTable = sim::HostRouterPolicyTableBytes({kRecord1, kRecord0, kRecord0, kRecord0});
         s.setup = SetupBytes({{SETUP_INTEGRATED_HR_OVERRIDE, {1}}, {SETUP_INTEGRATED_HR_PORT_ENABLE, {1}}});
       },
       0x1F, 0, kFromRecord1},
      {"integrated port 0 disabled: defaults",
       [](auto& s) {
         s.hostRouterPolicyTable = sim::HostRouterPolicyTableBytes({kRecord1, kRecord0, kRecord0, kRecord0});
         // Device 0x1F is looked up with n 0. Port 1 is enabled but is not n, so no router is
         // found and the defaults stay.
         s.setup = SetupBytes({{SETUP_INTEGRATED_HR_OVERRIDE, {1}}, {SETUP_INTEGRATED_HR_PORT_ENABLE + 1, {1}}});
       },
       0x1F, 0, {}},
      {"alignment exponents of 64 and above give all ones",
       [](auto& s) {
         DiscreteOverride(s, 1, 1);
         // Exponent 64 is the first that cannot be shifted and 255 the largest a byte holds; both
         // must give a mask of all ones. The 2 buses, 1 MiB and 1 MiB are converted as usual.
         s.discreteHostRouterPolicy = sim::DiscreteHostRouterPolicyBytes(
             {PaddingRecordValues{.busCount = 2, .memAlign = 64, .memSize = 1, .pmemSize = 1, .pmemAlign = 255}, kRecord1});
       },
       0x1C, 0, {2, 1, 64, 1, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows ask for port 0x1C.0, and a cached answer from an earlier row would hide the
    // row's own variables. The change must also be made before Start, which takes the finished
    // layout.
    Fresh();
    PcieBoardLayout s = RootPorts();
    c.change(s);
    Start(s);
    EXPECT_EQ(AskRoot(0, c.dev, c.fn), Of(c.expected));
  }
}

TEST_F(Padding, PrefetchableGranularityFromSaSetupOnEveryCall) {
  struct Case {
    // No value means that the SaSetup variable does not exist at all.
    std::optional<uint8_t> byte126;
    uint64_t granularity;
  };
  // Only a byte of exactly 1 selects 64; the 2 shows that other non-zero values count as off.
  for (Case c : {Case{1, 64}, Case{0, 32}, Case{2, 32}, Case{std::nullopt, 32}}) {
    SCOPED_TRACE(c.byte126 ? int(*c.byte126) : -1);
    Fresh();
    PcieBoardLayout s = RootPorts();
    if (c.byte126)
      (*s.saSetup)[SA_SETUP_PREFETCH_64] = *c.byte126;
    else
      s.saSetup.reset();
    Start(s);
    // Descriptor 2 is the prefetchable range. Port 0x1C.1 takes its sizes from PchSetup, so
    // removing SaSetup affects nothing here but the granularity.
    EXPECT_EQ(AskRoot(0, 0x1C, 1)[2].granularity, c.granularity);
  }
  // A cached answer still reads the byte again.
  auto sa = *RootPorts().saSetup;
  // The loop's last round ran without SaSetup and left this port cached with granularity 32.
  // Creating the variable now must turn the answer to 64, because the granularity is not part of
  // the cached values.
  sa[SA_SETUP_PREFETCH_64] = 1;
  SetVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID, sa);
  EXPECT_EQ(AskRoot(0, 0x1C, 1)[2].granularity, 64u);
}

TEST_F(Padding, TheCacheAnswersAgainEvenAfterTheVariablesChange) {
  Start(RootPorts());
  EXPECT_EQ(AskRoot(0, 0x1C, 1), Of({5, 10, 1, 0, 1, 4}));
  // Every byte is 0x33, so a recalculated answer would show 0x33 buses, 0x3333 MiB and 0x33 KiB.
  // The old answer below proves that the variable was not consulted.
  SetVariable(u"PchSetup", PCH_SETUP_VARIABLE_GUID, std::vector<uint8_t>(PCH_SETUP_VARIABLE_SIZE, 0x33));
  EXPECT_EQ(AskRoot(0, 0x1C, 1), Of({5, 10, 1, 0, 1, 4}));
  // The same controller under another path is the same key.
  EXPECT_EQ(Ask(Path(0, {{0x1C, 1}, {0, 0}}), Address(0, 0x1C, 1)), Of({5, 10, 1, 0, 1, 4}));
  // 255 more keys fill the table; the 257th new key takes position 0, so the first controller is
  // worked out again, now from the changed variable.
  for (unsigned k = 1; k <= 256; ++k) AskRoot(0, 0x05, static_cast<uint8_t>(k % 8)), Ask(Path(0, {{0x05, 0}}), Address(0, 5, 0) | (uint64_t{k} << 40));
  // The loop adds 264 new keys, 8 from the functions of device 5 and 256 from the bits at 40 and
  // above, which the driver leaves in the key. That is more than the 255 positions that were free,
  // so position 0 has been overwritten.
  EXPECT_EQ(AskRoot(0, 0x1C, 1), Of({0x33, 0x3333, 1, 0, 1, 0x33}));
}

// Bus 0, device 0, function 0 on root bridge 0 gives key 0, the same value that marks an empty
// slot. FindCached refuses it, since otherwise an unused slot would count as an answer.
TEST_F(Padding, AKeyOfZeroIsNeverAnsweredFromTheCache) {
  Start(RootPorts());
  AskRoot(0, 0, 0);
  AskRoot(0, 0, 0);
  EXPECT_EQ(gHotPlug.CacheFill, 2);  // each request worked out and added anew
  EXPECT_EQ(gHotPlug.PaddingCache[1].Key, 0u);
}

// A root port on chipset port 1 with a switch: downstream ports 0, 2 and 3 hot-plug capable,
// 1 not (H = 3, N = 1, the last hot-plug port is device 3).
PcieBoardLayout SwitchBoard(uint8_t busCount, uint16_t memSize, uint8_t ioSize, std::vector<bool> hotPlug = {true, false, true, true}) {
  PcieBoardLayout s = EmptyBoard();
  // Port Number 1 means n 0, so the values go into the first PchSetup entry of each kind.
  auto rp = RootPort(0x1C, 0, 1, true);
  auto up = SwitchPort(K::SwitchUpstream, 0, false);
  // The ports take devices 0, 1, 2 and so on. They are added before the upstream port is pushed
  // below the root port, because push_back stores a copy and later additions to up would be lost.
  for (uint8_t d = 0; d < hotPlug.size(); ++d) up.children.push_back(SwitchPort(K::SwitchDownstream, d, hotPlug[d]));
  rp.children.push_back(up);
  s.rootBridges[0] = {rp};
  s.pchSetup = sim::VariableBytes(PCH_SETUP_VARIABLE_SIZE, {{PCH_SETUP_RP_BUS_COUNT, {busCount}},
                                                            {PCH_SETUP_RP_MEM_SIZE, {uint8_t(memSize), uint8_t(memSize >> 8)}},
                                                            {PCH_SETUP_RP_IO_SIZE, {ioSize}}});
  return s;
}

TEST_F(Padding, SwitchPortsShareTheirRootPortsPadding) {
  struct Case {
    const char* what;
    PcieBoardLayout topology;
    bool askParent;
    std::array<Values, 4> expected;  // downstream ports 0 to 3
  };
  // The setup variables have no prefetchable size, so a parent with some needs a host-router
  // record. Its 31 MiB over 3 ports give 10 with the rest dropped, and its I/O is 0, so the ports
  // get none.
  auto withPmem = [] {
    PcieBoardLayout s = SwitchBoard(10, 100, 7);
    DiscreteOverride(s, 1, 1);
    s.discreteHostRouterPolicy = sim::DiscreteHostRouterPolicyBytes(
        {PaddingRecordValues{.busCount = 10, .memAlign = 20, .memSize = 100, .pmemSize = 31, .pmemAlign = 25}, kRecord1});
    return s;
  };
  // Memory is (100 - 1) / 3 = 33 and I/O 7 / 3 = 2 in the first row. With 2 buses for N + 2 = 3
  // the bus share is 0 while memory and I/O are still divided. With a single hot-plug port, N is
  // 3: 12 - 3 - 2 = 7 buses and 100 - 3 = 97 MiB.
  const Case cases[] = {
      {"(10 - 1 - 2) / 3 = 2 each, the remainder 1 to device 3", SwitchBoard(10, 100, 7), true,
       {Values{2, 33, 1, 0, 1, 2}, Values{2, 33, 1, 0, 1, 2}, Values{2, 33, 1, 0, 1, 2}, Values{3, 33, 1, 0, 1, 2}}},
      {"prefetchable memory divided, alignments back to 1", withPmem(), true,
       {Values{2, 33, 1, 10, 1, 0}, Values{2, 33, 1, 10, 1, 0}, Values{2, 33, 1, 10, 1, 0}, Values{3, 33, 1, 10, 1, 0}}},
      {"parent not worked out yet: defaults", SwitchBoard(10, 100, 7), false, {}},
      {"parent with no buses: its sizes stand undivided", SwitchBoard(0, 100, 7), true,
       {Values{0, 100, 1, 0, 1, 7}, Values{0, 100, 1, 0, 1, 7}, Values{0, 100, 1, 0, 1, 7}, Values{0, 100, 1, 0, 1, 7}}},
      {"fewer buses than N + 2: none, never a wrapped count", SwitchBoard(2, 100, 7), true,
       {Values{0, 33, 1, 0, 1, 2}, Values{0, 33, 1, 0, 1, 2}, Values{0, 33, 1, 0, 1, 2}, Values{0, 33, 1, 0, 1, 2}}},
      {"exactly N + 2 buses: none left to share", SwitchBoard(3, 0, 0), true, {}},
      {"memory below N: none", SwitchBoard(10, 0, 3), true,
       {Values{2, 0, 1, 0, 1, 1}, Values{2, 0, 1, 0, 1, 1}, Values{2, 0, 1, 0, 1, 1}, Values{3, 0, 1, 0, 1, 1}}},
      {"no hot-plug port on the switch (H = 0): defaults", SwitchBoard(10, 100, 7, {false, false, false, false}), true, {}},
      {"one hot-plug port takes all but N + 2", SwitchBoard(12, 100, 7, {false, true, false, false}), true,
       {Values{7, 97, 1, 0, 1, 7}, Values{7, 97, 1, 0, 1, 7}, Values{7, 97, 1, 0, 1, 7}, Values{7, 97, 1, 0, 1, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Start(c.topology);
    // SwitchPortPadding only looks its parent up in the cache and never works it out, so the root
    // port must be asked first for a share to exist.
    if (c.askParent) AskRoot(0, 0x1C, 0);
    // The bus numbers come from the bridges themselves: the root port's secondary bus holds the
    // upstream port, whose own secondary bus holds the downstream ports.
    PciFunction* up = machine().Pcie().Find(machine().Pcie().Find(0, 0x1C, 0)->Get(sim::pci::SECONDARY_BUS, 1), 0, 0);
    ASSERT_NE(up, nullptr);
    uint8_t bus = static_cast<uint8_t>(up->Get(sim::pci::SECONDARY_BUS, 1));
    // Ports that are not hot-plug capable are asked too, since the driver does not check the
    // asking port and gives it the same share. The first request counts the switch; the others
    // find its record.
    for (uint8_t d = 0; d < 4; ++d)
      EXPECT_EQ(Ask(Path(0, {{0x1C, 0}, {0, 0}, {d, 0}}), Address(bus, d, 0)), Of(c.expected[d])) << "device " << int(d);
  }
}

TEST_F(Padding, AFullSwitchBusTableGivesTheDefaultsAndIsNotOverrun) {
  Start(SwitchBoard(10, 100, 7));
  // With the parent cached at 10 buses the request goes on to CountSwitchPorts; without it the
  // defaults would come back before the table was looked at.
  AskRoot(0, 0x1C, 0);
  // No entry has Bus 0, the mark of a free record, and none matches this switch, so
  // CountSwitchPorts returns null.
  for (SwitchBusRecord& r : gHotPlug.SwitchBuses) r = {1, 0xEE, 0, 1, 0};  // 384 other switch buses
  uint8_t bus = static_cast<uint8_t>(machine().Pcie().Find(0, 0x1C, 0)->Get(sim::pci::SECONDARY_BUS, 1) + 1);
  // The defaults are expected, not the parent's 10 buses and 100 MiB: without a count, handing out
  // the undivided values could promise the same space to every port.
  EXPECT_EQ(Ask(Path(0, {{0x1C, 0}, {0, 0}, {0, 0}}), Address(bus, 0, 0)), Of({}));
  // A count written into a used record would have changed its Bus.
  for (const SwitchBusRecord& r : gHotPlug.SwitchBuses) EXPECT_EQ(r.Bus, 0xEE);
}

TEST_F(Padding, RootBridgeOneIsReadThroughItsOwnWindow) {
  // The same shape on both root bridges with the same bus numbers: root bridge 0's root port is
  // chipset port 1, root bridge 1's is chipset port 3 (n 2: 5 buses, 10 MiB, 4 KiB).
  PcieBoardLayout s = SwitchBoard(10, 100, 7, {true, true});
  (*s.pchSetup)[PCH_SETUP_RP_BUS_COUNT + 2] = 14;
  (*s.pchSetup)[PCH_SETUP_RP_MEM_SIZE + 4] = 42;
  (*s.pchSetup)[PCH_SETUP_RP_IO_SIZE + 2] = 8;
  // The copy is made before the Port Number changes, so the bridges differ in that alone. Both
  // read the same PchSetup, and only the Port Number read through the right window leads to 14
  // buses, 42 MiB and 8 KiB.
  s.rootBridges[1] = s.rootBridges[0];
  s.rootBridges[1][0].port.portNumber = 3;
  Start(s);
  // Both root ports are asked first so that each switch finds its own parent in the cache.
  EXPECT_EQ(AskRoot(1, 0x1C, 0), Of({14, 42, 1, 0, 1, 8}));
  EXPECT_EQ(AskRoot(0, 0x1C, 0), Of({10, 100, 1, 0, 1, 7}));
  uint8_t bus = static_cast<uint8_t>(machine().Pcie(1).Find(0, 0x1C, 0)->Get(sim::pci::SECONDARY_BUS, 1) + 1);
  // The test depends on equal bus numbers: the keys of the two switches then differ in bit 32
  // only.
  ASSERT_EQ(bus, machine().Pcie(0).Find(0, 0x1C, 0)->Get(sim::pci::SECONDARY_BUS, 1) + 1);
  // (14 - 0 - 2) / 2 = 6 each on root bridge 1; (10 - 2) / 2 = 4 on root bridge 0.
  EXPECT_EQ(Ask(Path(1, {{0x1C, 0}, {0, 0}, {1, 0}}), Address(bus, 1, 0)), Of({6, 21, 1, 0, 1, 4}));
  // Memory and I/O follow the same split with no other ports to pay for: 42 / 2 = 21 and 8 / 2 = 4
  // above, 100 / 2 = 50 and 7 / 2 = 3 here.
  EXPECT_EQ(Ask(Path(0, {{0x1C, 0}, {0, 0}, {1, 0}}), Address(bus, 1, 0)), Of({4, 50, 1, 0, 1, 3}));
  // The cache keeps the two apart, and the parent search found root bridge 1's port with bit 32.
  UINT64 parent = 0;
  ASSERT_TRUE(FindParentPort(1, bus, &parent));
  EXPECT_EQ(parent, ROOT_BRIDGE_BIT | Address(0, 0x1C, 0));
  // A path that names neither root bridge leaves the caller's bit 32 as it is.
  std::vector<uint8_t> other = {0x01, 0x03, 0x18, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  // This key equals the one cached for the PciRoot(0x1) request. Had the bit been cleared, root
  // bridge 0's 4 buses and 50 MiB would be returned.
  EXPECT_EQ(Ask(other, ROOT_BRIDGE_BIT | Address(bus, 1, 0)), Of({6, 21, 1, 0, 1, 4}));
}

TEST_F(Padding, BadArgumentsAndEveryAllocationFailed) {
  Start(RootPorts());
  auto path = Path(0, {{0x1C, 1}});
  auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  void* list = nullptr;
  EFI_HPC_STATE state = 0;
  EFI_HPC_PADDING_ATTRIBUTES attributes{};
  // Each pointer is null in turn. The driver checks all four before it allocates anything or
  // writes an output.
  EXPECT_EQ(hp->GetResourcePadding(hp, nullptr, 0, &state, &list, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hp->GetResourcePadding(hp, dp, 0, nullptr, &list, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hp->GetResourcePadding(hp, dp, 0, &state, nullptr, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hp->GetResourcePadding(hp, dp, 0, &state, &list, nullptr), EFI_INVALID_PARAMETER);

  size_t baseline = platform().OutstandingPools();
  uint64_t before = platform().Faults().AllocationCount();
  // A request that is not cached, run once without faults to learn how many allocations a complete
  // one makes.
  ASSERT_EQ(hp->GetResourcePadding(hp, dp, Address(0, 0x1C, 1), &state, &list, &attributes), EFI_SUCCESS);
  gFrame.BootServices->FreePool(list);
  uint64_t allocations = platform().Faults().AllocationCount() - before;
  ASSERT_GE(allocations, 2u);  // the list and the path's text
  // Another controller than the one just cached, so a request that got past the failure would add
  // an entry and move CacheFill.
  auto other = Path(0, {{0x1C, 0}});
  // Fails the first allocation, then the second and so on, which reaches each early return. When
  // the path's text fails, the list already allocated must be freed.
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    uint8_t fill = gHotPlug.CacheFill;
    platform().Faults().FailAllocationFromNow(n);
    // A non-null start value proves that the driver itself sets the pointer to null on failure, so
    // a caller cannot free a stale one.
    list = reinterpret_cast<void*>(1);
    EXPECT_EQ(hp->GetResourcePadding(hp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(other.data()), Address(0, 0x1C, 0), &state,
                                     &list, &attributes),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(platform().OutstandingPools(), baseline);
    EXPECT_EQ(gHotPlug.CacheFill, fill);  // nothing worked out, nothing cached
    platform().Faults().Clear();
  }
  // After the failures the same controller is worked out normally, so no wrong answer was left in
  // the cache.
  EXPECT_EQ(Ask(other, Address(0, 0x1C, 0)), Of({7, 100, 1, 0, 1, 2}));
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

// Hostile configuration spaces for the capability walk, as raw registers.
TEST_F(Padding, CapabilityWalkEndsOnEveryList) {
  Start(EmptyBoard());
  // One function whose registers are rewritten for each row; the reference f is the device that
  // FindPcieCapability reads at 0x10.0.
  auto& f = machine().Pcie().Add(0x10, 0, sim::MakeEndpoint("probe", 0x8086, 0x1234, 0x020000));
  struct Case {
    const char* what;
    uint16_t status;
    uint8_t headerType;
    std::vector<std::pair<uint16_t, uint16_t>> words;  // offset, 16-bit value
    uint16_t expected;
  };
  // In a capability's first word the low byte is its ID and the high byte the next pointer. 0x5301
  // is ID 1 with next 0x53, masked to 0x50. Looping lists end at the limit of 48 steps, and a
  // header type of 0x82 counts as 2 once the multi-function bit is removed.
  const Case cases[] = {
      {"PCI Express at 0x40", 0x10, 0, {{0x34, 0x40}, {0x40, 0x0010}}, 0x40},
      {"after two others", 0x10, 0, {{0x34, 0x50}, {0x50, 0x6001}, {0x60, 0x7005}, {0x70, 0x0010}}, 0x70},
      {"no capability list bit", 0x00, 0, {{0x34, 0x40}, {0x40, 0x0010}}, 0},
      {"pointer low bits masked", 0x10, 0, {{0x34, 0x43}, {0x40, 0x5301}, {0x50, 0x0010}}, 0x50},
      {"a list that loops ends", 0x10, 0, {{0x34, 0x40}, {0x40, 0x5001}, {0x50, 0x4005}}, 0},
      {"a self-loop ends", 0x10, 0, {{0x34, 0x40}, {0x40, 0x4001}}, 0},
      {"pointer 0xFF reads an ID of 0xFF", 0x10, 0, {{0x34, 0x40}, {0x40, 0xFF01}, {0xFC, 0xFFFF}}, 0},
      {"PCI Express found below 0x40 is refused", 0x10, 0, {{0x34, 0x20}, {0x20, 0x0010}}, 0},
      {"a walk into the header", 0x10, 0, {{0x34, 0x40}, {0x40, 0x0801}, {0x08, 0x0010}}, 0},
      {"header type 2 starts at 0x14", 0x10, 0x82, {{0x14, 0x44}, {0x34, 0x40}, {0x44, 0x0010}}, 0x44},
      {"next pointer 0 ends", 0x10, 0, {{0x34, 0x40}, {0x40, 0x0001}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous row planted, here and at the three offsets below 0x40 that some
    // rows use. The pointer at 0x34 needs no clearing because every row sets it.
    for (uint16_t at = 0x40; at < 0x100; at += 4) f.Set(at, 4, 0);
    f.Set(0x14, 4, 0);
    f.Set(0x20, 4, 0);
    f.Set(0x08, 4, 0);
    f.Set(sim::pci::STATUS, 2, c.status);
    f.Set(sim::pci::HEADER_TYPE, 1, c.headerType);
    for (auto [at, v] : c.words) f.Set(at, 2, v);
    EXPECT_EQ(FindPcieCapability(0, 0, 0x10, 0), c.expected);
  }
}

TEST_F(Padding, ParentSearchThroughSwitchesEndsOnCycles) {
  PcieBoardLayout s = SwitchBoard(10, 100, 7);
  Start(s);
  PciFunction* rp = machine().Pcie().Find(0, 0x1C, 0);
  uint8_t upBus = static_cast<uint8_t>(rp->Get(sim::pci::SECONDARY_BUS, 1));
  PciFunction* up = machine().Pcie().Find(upBus, 0, 0);
  uint8_t dspBus = static_cast<uint8_t>(up->Get(sim::pci::SECONDARY_BUS, 1));
  UINT64 key = 0;
  // The bridge leading to dspBus is the upstream port, of type 5, so the search starts again for
  // the bus that port sits on and there meets the root port.
  ASSERT_TRUE(FindParentPort(0, dspBus, &key));
  EXPECT_EQ(key, Address(0, 0x1C, 0));  // through the upstream port to the root port
  // Here the root port leads to the bus directly, without a second search.
  EXPECT_TRUE(FindParentPort(0, upBus, &key));
  EXPECT_FALSE(FindParentPort(0, 0x77, &key));  // no bridge leads there
  // Upstream ports on bus 0 that point back at bus 0: the search for bus 0x90 finds the first,
  // which sends it to bus 0, where the second sends it to bus 0 again, and so on. It ends at its
  // depth limit with no parent.
  auto& u1 = machine().Pcie().Add(0x14, 0, sim::MakeSwitchUpstreamPort("to 0x90", 0x8086, 2));
  u1.SetBusNumbers(0, 0x90, 0x90);
  // Device 0x13 comes before 0x14 in the scan and its secondary bus is 0, the bus it sits on, so
  // each search for bus 0 finds it again.
  machine().Pcie().Add(0x13, 0, sim::MakeSwitchUpstreamPort("to bus 0", 0x8086, 3));  // secondary 0
  // A recognisable value, to show that a failed search leaves *key untouched.
  key = 0x1234;
  EXPECT_FALSE(FindParentPort(0, 0x90, &key));
  EXPECT_EQ(key, 0x1234u);
  // A switch port on that bus gets the defaults, and the request ends.
  EXPECT_EQ(Ask(Path(0, {{0x14, 0}, {0, 0}}), Address(0x90, 0, 0)), Of({}));
}

// The configuration reads the driver makes, passed on to the machine's table.
struct ReadLog {
  // The functions are static because the access table holds plain function pointers; the table to
  // pass reads on to and the log therefore have to be static as well.
  static inline const HW_ACCESS_TABLE* inner = nullptr;
  static inline std::vector<uint64_t> reads;
  // The comma operator logs the address first and then returns the real read's value, so the
  // driver sees the same registers as without the log.
  static UINT8 EFIAPI Read8(UINT64 a) { return reads.push_back(a), inner->MmioRead8(a); }
  static UINT16 EFIAPI Read16(UINT64 a) { return reads.push_back(a), inner->MmioRead16(a); }
  static UINT32 EFIAPI Read32(UINT64 a) { return reads.push_back(a), inner->MmioRead32(a); }
  // The Device ID reads of root bridge 0, as (bus, device, function) in the order made.
  static std::vector<std::array<unsigned, 3>> DeviceIdReads() {
    // Keeps reads within root bridge 0's window whose register offset is 2, the Device ID. The
    // address holds the bus from bit 20, the device from bit 15 and the function from bit 12.
    std::vector<std::array<unsigned, 3>> out;
    for (uint64_t a : reads)
      if (a >= 0xC0000000 && a < 0xD0000000 && (a & 0xFFF) == 2)
        out.push_back({unsigned(a >> 20) & 0xFF, unsigned(a >> 15) & 0x1F, unsigned(a >> 12) & 7});
    return out;
  }
};

// The search reads every Device ID in bus, device, function order, passes over the other
// functions of a device without function 0 but not those after a gap, and stops at the first
// candidate (one further on the same bus is never reached).
TEST_F(Padding, ParentSearchReadsInScanOrderAndTheFirstCandidateDecides) {
  Start(EmptyBoard());
  sim::PciSegment& seg = machine().Pcie();
  // Device 0x11 has functions 0 and 2 but not 1, so the port at function 2 is found only if the
  // scan goes on after an absent function.
  seg.Add(0x11, 0, sim::MakeEndpoint("function 0", 0x8086, 0x1111, 0x020000));
  seg.Add(0x11, 2, sim::MakeRootPort("after a gap", 0x8086, 0x2222, false, 0)).SetBusNumbers(0, 0x40, 0x40);
  // It leads to the same bus 0x40 as 0x11.2, so the returned key tells which candidate decided.
  seg.Add(0x12, 0, sim::MakeRootPort("later", 0x8086, 0x3333, false, 0)).SetBusNumbers(0, 0x40, 0x40);
  // Reads the walk must make: function 0 of each device, and every function of a present one.
  auto expected = [&](unsigned lastBus, std::array<unsigned, 3> stop) {
    std::vector<std::array<unsigned, 3>> out;
    for (unsigned b = 0; b <= lastBus; ++b)
      for (unsigned d = 0; d < 32; ++d)
        for (unsigned f = 0; f < 8; ++f) {
          out.push_back({b, d, f});
          // The stopping function is itself included, since the driver reads its Device ID before
          // recognising it.
          if (out.back() == stop) return out;
          // Only an absent function 0 ends the device, the rule NextPresentFunction follows.
          if (!seg.Find(uint8_t(b), uint8_t(d), uint8_t(f)) && f == 0) break;
        }
    return out;
  };
  // A copy of the machine's table with the three reads replaced; its other entries keep working.
  // ReadLog::inner must be set before HwBind, because the first logged read already goes through
  // it.
  HW_ACCESS_TABLE logged = *machine().Table();
  ReadLog::inner = machine().Table();
  logged.MmioRead8 = ReadLog::Read8;
  logged.MmioRead16 = ReadLog::Read16;
  logged.MmioRead32 = ReadLog::Read32;
  HwBind(&logged);

  ReadLog::reads.clear();
  UINT64 key = 0;
  ASSERT_TRUE(FindParentPort(0, 0x40, &key));
  EXPECT_EQ(key, Address(0, 0x11, 2));
  auto found = ReadLog::DeviceIdReads();
  // Comparing the whole sequence also catches a Device ID read twice or a read past the deciding
  // port.
  EXPECT_EQ(found, expected(0, {0, 0x11, 2}));
  // The gap 0x11.1 is absent but must be read, because its device has a function 0. Nothing is at
  // device 0x10, so its function 1 must not be read.
  const std::array<unsigned, 3> gap = {0, 0x11, 1}, hidden = {0, 0x10, 1};
  EXPECT_NE(std::find(found.begin(), found.end(), gap), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), hidden), found.end());

  // No candidate: the whole root bridge, bus by bus.
  ReadLog::reads.clear();
  // The stop {256, 0, 0} can never be reached, so the expected list covers all 256 buses.
  EXPECT_FALSE(FindParentPort(0, 0x77, &key));
  EXPECT_EQ(ReadLog::DeviceIdReads(), expected(255, {256, 0, 0}));
  // The logging table is a local variable, so the machine's own table is bound again before the
  // test returns and it goes out of scope.
  HwBind(machine().Table());
}

}  // namespace
}  // namespace hotplug_test
