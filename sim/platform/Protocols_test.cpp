// The protocol database and the configuration table, through the boot-services table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/Guids.h"

namespace {

// Exercises a simulated platform's protocol database, driver opens, device-path lookup and
// configuration table by calling through its boot-services table. The checks compare returned
// statuses and out values, and also the platform's own records: its trace, its list of mistakes
// and its count of outstanding pool buffers. A test starts on a fresh platform, but state builds
// up inside it, so later counts depend on the installs, opens and signals before them. Interfaces
// are just addresses of ints, told apart by pointer.
constexpr EFI_GUID kProtoA = {0xAAAA0001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kProtoB = {0xBBBB0002, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kTable = {0xCCCC0003, 0, 0, {3, 3, 3, 3, 3, 3, 3, 3}};

// The notification writes through context, so the int behind it must outlive the event. The tests
// read the counter right after the triggering call, which relies on the notification having run
// before that call returns.
void EFIAPI Count(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }

// GoogleTest builds a new fixture for each TEST_F, so handles, registrations and mistakes don't
// carry over from one test to the next.
struct ProtocolsTest : ::testing::Test {
  sim::Platform platform;
  // Initialised from platform, so it has to stay declared after it.
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // Distinct addresses show which interface came back; the values are not looked at.
  int a1 = 0, a2 = 0, b1 = 0;
};

TEST_F(ProtocolsTest, RegisterProtocolNotifyReturnsEachNewHandleOncePerRegistration) {
  EFI_HANDLE before = platform.InstallProtocol(kProtoA, &a1);  // installed before: never reported
  int signals = 0;
  EFI_EVENT event;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &signals, &event), EFI_SUCCESS);
  // A second event on the same protocol gives a second registration, so the test can use up one
  // and find the other still untouched.
  int otherSignals = 0;
  EFI_EVENT otherEvent;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &otherSignals, &otherEvent), EFI_SUCCESS);
  void* key = nullptr;
  void* otherKey = nullptr;
  // Registering after the first install is what keeps that handle out of the results below.
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, event, &key), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, otherEvent, &otherKey), EFI_SUCCESS);

  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  // A null handle asks for a new one, which comes back in h1.
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kProtoA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kProtoB, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);  // not watched
  // h2 exists by now, so this adds a protocol to a known handle. That counts as news just like a
  // new handle, making two signals: h1 and h2.
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kProtoA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  EXPECT_EQ(signals, 2);

  EFI_HANDLE found[4] = {};
  // With a size of 0 the call can only report the space needed. That is one handle although two
  // are waiting, because a search by registration gives out one handle per call.
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  // The size is both input and output: the call before left it at one handle, so it is set back to
  // the full buffer before the next one.
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h1);  // the too-small probe did not use it up
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h2);
  size = sizeof found;
  // Both handles have been given out, so the cursor is at its end and the search finds nothing,
  // although h1 and h2 still carry the protocol.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_NOT_FOUND);

  // The second registration has its own cursor; LocateProtocol walks it too.
  void* iface = nullptr;
  // Starts again at h1, whose interface is a2, although the first key has already passed it; h2
  // with a1 follows, in install order.
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, otherKey, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &a2);
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, otherKey, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &a1);
  EXPECT_EQ(bs->LocateProtocol(&kProtoA, otherKey, &iface), EFI_NOT_FOUND);
  // A failed lookup clears the out pointer instead of leaving the previous interface in it.
  EXPECT_EQ(iface, nullptr);

  // A reinstall is news to the registration as well; an uninstalled one is not reported.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h1, &kProtoA, &a2, &b1), EFI_SUCCESS);
  // The third signal comes from the reinstall on h1, which swapped a2 for b1.
  EXPECT_EQ(signals, 3);
  EFI_HANDLE h3 = nullptr;
  // This install signals at once, but the uninstall on the next line removes h3 before the key is
  // asked for it.
  ASSERT_EQ(bs->InstallProtocolInterface(&h3, &kProtoA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(h3, &kProtoA, &a2), EFI_SUCCESS);
  size = sizeof found;
  // Only h1 is pending, because of its reinstall. h3 was queued after it and dropped out with its
  // protocol, so the next call finds nothing.
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h1);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_NOT_FOUND);

  // Closing the event ends its registrations.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  // Installed after the close to show that the first counter stands still while the second
  // registration keeps running.
  EFI_HANDLE h4 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h4, &kProtoA, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  EXPECT_EQ(signals, 4);  // the install of h3 signalled once more, h4 not at all
  size = sizeof found;
  // The key died with its event, so it is now an invalid argument and not merely an exhausted
  // search.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, found), EFI_INVALID_PARAMETER);
  // One signal each for h1, h2, the reinstall, h3 and h4; closing the first event did not disturb
  // this one.
  EXPECT_EQ(otherSignals, 5);
  EXPECT_NE(before, nullptr);
  // Passing the dead key is refused without being recorded as a mistake.
  EXPECT_TRUE(platform.Mistakes().empty());
}

// The variable arguments are pairs of GUID and interface, closed by a null GUID. Without that null
// the service would read past the last pair.
TEST_F(ProtocolsTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a1, &kProtoB, &b1, nullptr), EFI_SUCCESS);
  void* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoB, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &b1);

  // kProtoA is already there: kTable, installed first, is taken back out.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kTable, &a2, &kProtoA, &a2, nullptr), EFI_INVALID_PARAMETER);
  // EFI_UNSUPPORTED means the handle is known but lacks the protocol. A vanished handle would give
  // EFI_INVALID_PARAMETER, as seen at the end of this test.
  EXPECT_EQ(bs->HandleProtocol(h, &kTable, &iface), EFI_UNSUPPORTED);

  // A failed multiple uninstall leaves everything installed.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &a2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoA, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoB, &iface), EFI_SUCCESS);
  // With the right interface for both GUIDs the same call goes through, which also shows that the
  // failed attempt left a1 and b1 in place.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &b1, nullptr), EFI_SUCCESS);
  // The handle went with its last protocol.
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoA, &iface), EFI_INVALID_PARAMETER);
  // The one mistake is the lookup on the dead handle just above; the refused multiple install and
  // uninstall are ordinary failures and add none.
  ASSERT_EQ(platform.Mistakes().size(), 1u);
  EXPECT_NE(platform.Mistakes()[0].find("unknown handle"), std::string::npos);
  // Installs minus uninstalls must equal what the database still holds, so an install that is
  // rolled back has to appear in both trace lists or in neither.
  EXPECT_EQ(platform.trace().Of("install").size() - platform.trace().Of("uninstall").size(),
            platform.Protocols().size());
}

// Covers four ways to be refused and looks for side effects that a remove-and-restore approach
// would leave behind, even when the final set of protocols looks right.
TEST_F(ProtocolsTest, ARefusedUninstallMultipleChangesNothing) {
  int notifies = 0;
  EFI_EVENT event;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &notifies, &event), EFI_SUCCESS);
  void* key = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, event, &key), EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a1, &kProtoB, &b1, &kTable, &a2, nullptr),
            EFI_SUCCESS);
  // Three protocols went in, but only kProtoA is watched, so there is one signal.
  ASSERT_EQ(notifies, 1);
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof found;
  // Takes h from the registration, leaving its cursor at the end. If kProtoA were removed and put
  // back later, h would show up again.
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &found), EFI_SUCCESS);
  // A driver open needs an agent handle, and this one serves as that. It is installed before the
  // trace is counted, so it does not disturb the comparison below.
  EFI_HANDLE agent = platform.InstallProtocol(kProtoB, &b1);
  void* iface = nullptr;
  // This open is what makes the last refused case fail: kTable cannot leave h while the agent
  // holds it.
  ASSERT_EQ(bs->OpenProtocol(h, &kTable, &iface, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  const size_t installs = platform.trace().Of("install").size();

  struct Case {
    const char* what;
    EFI_STATUS got;
  };
  // The calls run here, in order, while the array is built; the loop afterwards only compares.
  // Each list begins with a removable kProtoA, so a service that removed pairs as it went would
  // already have changed something when it reached the bad one.
  const Case refused[] = {
      {"last pair has another interface",
       bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &a2, nullptr)},
      {"last GUID not on the handle", bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &b1,
                                                                              &EFI_DEVICE_PATH_PROTOCOL_GUID, &a1,
                                                                              nullptr)},
      {"the same pair twice", bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoA, &a1, nullptr)},
      {"last one opened by a driver",
       bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &b1, &kTable, &a2, nullptr)},
  };
  for (const auto& c : refused) EXPECT_EQ(c.got, EFI_INVALID_PARAMETER) << c.what;

  // Nothing was removed, put back, announced again or moved.
  EXPECT_TRUE(platform.trace().Of("uninstall").empty());
  EXPECT_EQ(platform.trace().Of("install").size(), installs);
  EXPECT_EQ(notifies, 1);
  size = sizeof found;
  // Nothing pending means that kProtoA was not installed afresh on h.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &found), EFI_NOT_FOUND);
  EFI_GUID** list = nullptr;
  UINTN n = 0;
  // The order matters too: kProtoA and kProtoB still stand first and second, where a protocol put
  // back would be expected at the end. The list is a pool buffer that the caller frees.
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &list, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(list[0], &kProtoA, sizeof kProtoA), 0);
  EXPECT_EQ(std::memcmp(list[1], &kProtoB, sizeof kProtoB), 0);
  EXPECT_EQ(bs->FreePool(list), EFI_SUCCESS);

  // Ends the agent's hold, after which the very call that was refused last succeeds.
  ASSERT_EQ(bs->CloseProtocol(h, &kTable, agent, h), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a1, &kProtoB, &b1, &kTable, &a2, nullptr),
            EFI_SUCCESS);
  // One trace entry per pair, all from the successful call.
  EXPECT_EQ(platform.trace().Of("uninstall").size(), 3u);
  EXPECT_TRUE(platform.Mistakes().empty());
}

// The GUID pointers come from the service's own list, so the uninstall must still be able to name
// the protocol after dropping its entry.
TEST_F(ProtocolsTest, UninstallByTheGuidPointersProtocolsPerHandleGaveOut) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a1, &kProtoB, &b1, nullptr), EFI_SUCCESS);
  EFI_GUID** list = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &list, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  // The second pass removes the last protocol, and the handle goes with it. The loop can still
  // finish because the count and the list were fetched beforehand.
  for (UINTN i = 0; i < n; ++i) {
    void* iface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(h, list[i], &iface), EFI_SUCCESS);
    EXPECT_EQ(bs->UninstallProtocolInterface(h, list[i], iface), EFI_SUCCESS) << i;
  }
  EXPECT_EQ(bs->FreePool(list), EFI_SUCCESS);
  // The trace must name both GUIDs in removal order. A GUID read from an entry that was already
  // gone could come out wrong here.
  EXPECT_EQ(platform.trace().Of("uninstall"),
            (std::vector<std::string>{sim::GuidText(kProtoA), sim::GuidText(kProtoB)}));
  EXPECT_TRUE(platform.HandlesWith(kProtoA).empty());
  EXPECT_TRUE(platform.Mistakes().empty());
}

// Device paths: PCI(0x1C,0) / PCI(0,0) / ..., each node six bytes, then the end node.
std::vector<uint8_t> Path(std::initializer_list<uint8_t> devices, bool fileNode = false) {
  std::vector<uint8_t> p;
  // The bytes are type, subtype, a little-endian length of 6, function 0 and the device number.
  // Path({0x1C, 0x00}) is thus 6 + 6 + 4 = 16 bytes long.
  for (uint8_t d : devices) p.insert(p.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, d});
  // A file node of 8 bytes: the 4-byte header, then the UTF-16 text "a" with its terminator.
  if (fileNode) p.insert(p.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, 0, 'a', 0, 0, 0});
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// Three nested paths are installed, but only the two shorter ones carry kProtoA, so the answer
// depends on the protocol asked for as well as on the length of the match.
TEST_F(ProtocolsTest, LocateDevicePathFindsTheLongestPrefixAndTheRemainingPath) {
  // The installed interfaces point into these vectors, so they must not be resized or destroyed
  // while the handles are in use.
  auto root = Path({0x1C}), bridge = Path({0x1C, 0x00}), disk = Path({0x1C, 0x00, 0x03});
  EFI_HANDLE hRoot = nullptr, hBridge = nullptr, hDisk = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hRoot, &EFI_DEVICE_PATH_PROTOCOL_GUID, root.data(), &kProtoA, &a1,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hBridge, &EFI_DEVICE_PATH_PROTOCOL_GUID, bridge.data(), &kProtoA,
                                                  &a2, nullptr),
            EFI_SUCCESS);
  // The longest prefix of all, but without the protocol asked for.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hDisk, &EFI_DEVICE_PATH_PROTOCOL_GUID, disk.data(), nullptr),
            EFI_SUCCESS);

  // Three PCI nodes, a file node and the end node: 18 + 8 + 4 = 30 bytes, longer than the
  // installed paths, so there is a rest to return.
  auto query = Path({0x1C, 0x00, 0x03}, true);
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(query.data());
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, hBridge);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(path) - query.data(), 12);  // at the third PCI node

  // The service moved path forward to the unmatched rest, so it is set back to the first node
  // before the next search.
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(query.data());
  // Asking for the device path protocol itself lets hDisk qualify. Its three nodes cover 18 bytes,
  // and the rest begins at the file node.
  ASSERT_EQ(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, hDisk);
  EXPECT_EQ(path->Type, MEDIA_DEVICE_PATH);

  auto exact = Path({0x1C});
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(exact.data());
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, hRoot);
  // A full match is still a success; the rest is then just the end node.
  EXPECT_TRUE(IsDevicePathEnd(path));

  // The first node already differs, 0x1D against 0x1C, so no installed path is a prefix. On
  // failure both in-out arguments keep their values.
  auto elsewhere = Path({0x1D, 0x00});
  auto* start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(elsewhere.data());
  path = start;
  device = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(path, start);
  EXPECT_EQ(device, nullptr);

  // A second device with the same path is refused.
  auto copy = Path({0x1C});
  EFI_HANDLE dup = nullptr;
  // The buffer is a different one with equal bytes, so the refusal has to come from comparing
  // contents, not pointers.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&dup, &EFI_DEVICE_PATH_PROTOCOL_GUID, copy.data(), nullptr),
            EFI_ALREADY_STARTED);

  // Malformed: a node of length 2 never ends the walk.
  std::vector<uint8_t> bad = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0};
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bad.data());
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &path, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, nullptr, &device), EFI_INVALID_PARAMETER);
}

// Follows one interface through its owners: driver1 holds it, driver2 takes over after the close,
// then driver1 holds it exclusively. The steps build on each other.
TEST_F(ProtocolsTest, OpenProtocolByDriverIsExclusiveOfOtherAgents) {
  EFI_HANDLE controller = platform.InstallProtocol(kProtoA, &a1);
  // Both drivers share one interface; only their handles tell them apart as agents.
  EFI_HANDLE driver1 = platform.InstallProtocol(kProtoB, &b1);
  EFI_HANDLE driver2 = platform.InstallProtocol(kProtoB, &b1);
  void* iface = nullptr;
  // A pure test for presence needs neither an out pointer nor an agent.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoB, &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(iface, &a1);
  // The holder asking again is told that it already has the interface, while another agent is
  // turned away with EFI_ACCESS_DENIED.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // A driver open must name its agent and controller. The missing handles are reported first, even
  // though driver1 also blocks the open.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, 0x40), EFI_INVALID_PARAMETER);
  // The single uninstall reports the driver's hold as EFI_ACCESS_DENIED, whereas the multiple form
  // reports it as EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kProtoA, &a1), EFI_ACCESS_DENIED);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(controller, &kProtoA, &info, &count), EFI_SUCCESS);
  // One entry, for driver1: the refused opens left no trace in the list.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(info[0].AgentHandle, driver1);
  EXPECT_EQ(bs->FreePool(info), EFI_SUCCESS);

  // An agent without an open cannot close another's. driver1 still holds the interface afterwards,
  // as its own close succeeds.
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtoA, driver2, controller), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtoA, driver1, controller), EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // Frees the interface again so that the exclusive open starts without a holder.
  ASSERT_EQ(bs->CloseProtocol(controller, &kProtoA, driver2, controller), EFI_SUCCESS);

  // Held BY_DRIVER|EXCLUSIVE: the holder asking again the same way already has it (and gets the
  // interface); any other open for a driver is refused.
  constexpr UINT32 kExclusiveDriver = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
  ASSERT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, kExclusiveDriver), EFI_SUCCESS);
  struct Case {
    const char* what;
    EFI_HANDLE agent;
    UINT32 attributes;
    EFI_STATUS want;
  };
  // Holds inputs only; the calls are made in the loop, because the out pointer has to be checked
  // after each one.
  const Case again[] = {
      {"holder, same attributes", driver1, kExclusiveDriver, EFI_ALREADY_STARTED},
      {"holder, BY_DRIVER only", driver1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
      {"holder, EXCLUSIVE only", driver1, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
      {"other agent, same attributes", driver2, kExclusiveDriver, EFI_ACCESS_DENIED},
  };
  for (const auto& c : again) {
    // Cleared each time, so a leftover from the previous case cannot pass for an answer.
    iface = nullptr;
    EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, c.agent, controller, c.attributes), c.want) << c.what;
    EXPECT_EQ(iface, c.want == EFI_ALREADY_STARTED ? &a1 : nullptr) << c.what;
  }
  ASSERT_EQ(bs->OpenProtocolInformation(controller, &kProtoA, &info, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  // The repeated request by the holder was not counted as a second open.
  EXPECT_EQ(info[0].OpenCount, 1u);
  EXPECT_EQ(bs->FreePool(info), EFI_SUCCESS);
}

// Most cases fail on one bad argument. The closing checks make sure that no protocol was added and
// no handle was created along the way.
TEST_F(ProtocolsTest, BadArgumentsGetTheirStatusAndChangeNothing) {
  EFI_HANDLE h = platform.InstallProtocol(kProtoA, &a1);
  size_t installed = platform.Protocols().size();
  EFI_HANDLE none = nullptr;
  // Its address serves as a key, an event and a handle that the platform did not give out.
  int stackObject = 0;
  void* iface = nullptr;
  // 64 bytes is room for the eight 8-byte handles of the buffer, so the locate cases do not fail
  // for lack of space.
  UINTN size = 64;
  EFI_HANDLE buffer[8];
  struct Case {
    const char* what;
    EFI_STATUS got;
    EFI_STATUS want;
  };
  // The calls run one after another while the array is built, all on the same platform, so a case
  // that changed something could upset those after it.
  const Case cases[] = {
      {"install, no handle pointer", bs->InstallProtocolInterface(nullptr, &kProtoA, EFI_NATIVE_INTERFACE, &a1),
       EFI_INVALID_PARAMETER},
      {"install, no GUID", bs->InstallProtocolInterface(&none, nullptr, EFI_NATIVE_INTERFACE, &a1),
       EFI_INVALID_PARAMETER},
      {"install, twice on a handle", bs->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, &a2),
       EFI_INVALID_PARAMETER},
      {"install, bad interface type",
       bs->InstallProtocolInterface(&none, &kProtoB, static_cast<EFI_INTERFACE_TYPE>(1), &a1), EFI_INVALID_PARAMETER},
      {"uninstall, other interface", bs->UninstallProtocolInterface(h, &kProtoA, &a2), EFI_NOT_FOUND},
      {"uninstall, absent protocol", bs->UninstallProtocolInterface(h, &kProtoB, &a1), EFI_NOT_FOUND},
      {"reinstall, other old interface", bs->ReinstallProtocolInterface(h, &kProtoA, &a2, &b1), EFI_NOT_FOUND},
      {"handle protocol, no out pointer", bs->HandleProtocol(h, &kProtoA, nullptr), EFI_INVALID_PARAMETER},
      {"handle protocol, absent", bs->HandleProtocol(h, &kProtoB, &iface), EFI_UNSUPPORTED},
      {"locate handle, no size", bs->LocateHandle(ByProtocol, &kProtoA, nullptr, nullptr, buffer),
       EFI_INVALID_PARAMETER},
      {"locate handle, no GUID", bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER},
      {"locate handle, bad type",
       bs->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &kProtoA, nullptr, &size, buffer),
       EFI_INVALID_PARAMETER},
      {"locate handle, unknown key", bs->LocateHandle(ByRegisterNotify, nullptr, &stackObject, &size, buffer),
       EFI_INVALID_PARAMETER},
      {"locate handle, nothing", bs->LocateHandle(ByProtocol, &kProtoB, nullptr, &size, buffer), EFI_NOT_FOUND},
      {"locate protocol, no out pointer", bs->LocateProtocol(&kProtoA, nullptr, nullptr), EFI_INVALID_PARAMETER},
      {"register notify, unknown event", bs->RegisterProtocolNotify(&kProtoA, &stackObject, &iface),
       EFI_INVALID_PARAMETER},
      {"unknown handle", bs->HandleProtocol(&stackObject, &kProtoA, &iface), EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(platform.Protocols().size(), installed);
  // The refused installs did not create a handle on the way to failing.
  EXPECT_EQ(none, nullptr);
  // The unknown registration key is refused too, but does not count as a mistake.
  EXPECT_EQ(platform.Mistakes().size(), 2u);  // the unknown event and the unknown handle
}

TEST_F(ProtocolsTest, LocateHandleBufferReturnsAPoolBufferAndFailsCleanlyWithoutMemory) {
  EFI_HANDLE h1 = platform.InstallProtocol(kProtoA, &a1);
  EFI_HANDLE h2 = platform.InstallProtocol(kProtoA, &a2);
  UINTN count = 0;
  EFI_HANDLE* list = nullptr;
  // The count is in handles, not bytes, and the list belongs to the caller, who returns it with
  // FreePool.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &count, &list), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  EXPECT_EQ(bs->FreePool(list), EFI_SUCCESS);
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &list), EFI_SUCCESS);
  EXPECT_EQ(count, 6u);  // the core image, PCD, console in, console out, h1, h2
  // Handles come back in the order they were created, so the newest is last.
  EXPECT_EQ(list[count - 1], h2);
  EXPECT_EQ(bs->FreePool(list), EFI_SUCCESS);

  // The call before left count at 6 and list non-null, so the null and 0 expected after the
  // failure show that the service resets both.
  platform.Faults().FailNextAllocation();
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &count, &list), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  // Both earlier lists were freed, and the failed call must not leave a buffer behind.
  EXPECT_EQ(platform.OutstandingPools(), 0u);
}

// Serves two events with separate counters, so a signal to the wrong group shows up in the wrong
// int.
void EFIAPI OnTable(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }

TEST_F(ProtocolsTest, ConfigurationTableAddReplaceRemoveSignalsTheGuidGroup) {
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  // The platform may start with tables of its own, so counts and positions are taken relative to
  // this; a new entry lands at index baseCount.
  UINTN baseCount = st->NumberOfTableEntries;
  int signals = 0;
  EFI_EVENT e;
  // The event joins the group named by the table's GUID, which is how it hears about changes to
  // that one table.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTable, &signals, &kTable, &e), EFI_SUCCESS);

  // Removing an absent table fails and, as the total of 3 below shows, does not signal.
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, &a1), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, baseCount + 1);
  EXPECT_EQ(platform.FindConfigurationTable(kTable), &a1);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, &a2), EFI_SUCCESS);
  // A known GUID keeps its slot and only gets a new pointer, so the count stays.
  EXPECT_EQ(st->NumberOfTableEntries, baseCount + 1);
  EXPECT_EQ(st->ConfigurationTable[baseCount].VendorTable, &a2);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, baseCount);
  EXPECT_EQ(platform.FindConfigurationTable(kTable), nullptr);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &a1), EFI_INVALID_PARAMETER);
  // Add, replace and remove signal once each; the two failed calls add nothing.
  EXPECT_EQ(signals, 3);
  std::string g = sim::GuidText(kTable);
  EXPECT_EQ(platform.trace().Of("config"), (std::vector<std::string>{"add " + g, "replace " + g, "remove " + g}));

  // Removing an entry by the GUID inside the table itself: the entries after it move up, yet the
  // removal is traced, signalled and recorded under the removed GUID.
  constexpr EFI_GUID kNext = {0xDDDD0004, 0, 0, {4, 4, 4, 4, 4, 4, 4, 4}};
  int nextSignals = 0;
  EFI_EVENT next;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTable, &nextSignals, &kNext, &next), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, &a1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kNext, &a2), EFI_SUCCESS);
  // The two installs above have signalled as well, so both counters start again to measure the
  // removal alone.
  signals = nextSignals = 0;
  // Makes sure that kTable sits in front of kNext. Otherwise no entry would move and the next call
  // would prove nothing.
  ASSERT_EQ(std::memcmp(&st->ConfigurationTable[baseCount].VendorGuid, &kTable, sizeof kTable), 0);
  // Once kNext moves down into this slot, the argument points at kNext. Reading the GUID only
  // after the move would signal the wrong group, which nextSignals would show.
  ASSERT_EQ(bs->InstallConfigurationTable(&st->ConfigurationTable[baseCount].VendorGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.FindConfigurationTable(kTable), nullptr);
  EXPECT_EQ(platform.FindConfigurationTable(kNext), &a2);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(nextSignals, 0);
  EXPECT_EQ(platform.trace().Of("config").back(), "remove " + g);
  EXPECT_EQ(std::memcmp(&platform.ConfigurationTableCalls().back().guid, &kTable, sizeof kTable), 0);

  // The system table's CRC follows every change.
  EFI_SYSTEM_TABLE copy = *st;
  // The checksum is computed with its own field set to 0. Working on a copy leaves the live header
  // as it is.
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(&copy, sizeof copy, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, st->Hdr.CRC32);
}

}  // namespace
