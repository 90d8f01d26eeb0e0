// The handler table: registration order, growth, eligibility by operation and image bytes, the
// first error ending a dispatch, and the device-path policy handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageauth/ImageAuthTest.h"
#include "imageauth/VerifyState.h"
#include "sim/services/DevicePathPolicy.h"
#include "support/uefi/Guids.h"

namespace imageauthtest {
namespace {

// Recording handlers: each appends its letter and returns the status set for it.
std::string gCalls;
EFI_STATUS gResult[4];
const EFI_DEVICE_PATH_PROTOCOL* gLastFile;
template <int N>
EFI_STATUS Recorder(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, void*, UINTN, BOOLEAN) {
  gCalls += static_cast<char>('A' + N);
  gLastFile = file;
  return gResult[N];
}
constexpr AUTH_HANDLER kRecorders[4] = {Recorder<0>, Recorder<1>, Recorder<2>, Recorder<3>};

class AuthHandlerTableTest : public ImageAuthTest {
 protected:
  void SetUp() override {
    gCalls.clear();
    for (EFI_STATUS& s : gResult) s = EFI_SUCCESS;
    gLastFile = nullptr;
    gImageAuth = ImageAuthState{};
  }
  std::string Order() {
    std::string order;
    for (UINT32 i = 0; i < gImageAuth.Handlers.Count; ++i)
      for (int n = 0; n < 4; ++n)
        if (gImageAuth.Handlers.Entries[i].Handler == kRecorders[n]) order += static_cast<char>('A' + n);
    return order;
  }
  std::vector<uint8_t> path_ = sim::DevicePathBuilder().PciRoot().Pci(0x1C, 4).End();
};

TEST_F(AuthHandlerTableTest, MeasuringHandlersStayLastInRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, UINT32>> registrations;
    const char* order;
  } cases[] = {
      {"measure first", {{0, 0x80000004}, {1, 0x80000001}, {2, 0x00000009}}, "BCA"},
      {"two of each, interleaved", {{0, 0x00000004}, {1, 0x00000001}, {2, 0x80000004}, {3, 0x00000008}}, "BDAC"},
      {"no measuring handler", {{0, 0x1}, {1, 0x8}, {2, 0x10}}, "ABC"},
      {"measure bit among others", {{0, 0x0000000F}, {1, 0x1}}, "BA"},
  };
  for (const Case& c : cases) {
    if (gImageAuth.Handlers.Entries) PoolFree(gImageAuth.Handlers.Entries);
    gImageAuth = ImageAuthState{};
    for (auto [n, mask] : c.registrations) ASSERT_EQ(RegisterAuthHandler(kRecorders[n], mask), EFI_SUCCESS) << c.name;
    EXPECT_EQ(Order(), c.order) << c.name;
    EXPECT_EQ(DispatchAuthHandlers(0xFF, 0, AsDevicePath(path_), image_, sizeof image_, FALSE), EFI_SUCCESS);
    gCalls.clear();
  }
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

TEST_F(AuthHandlerTableTest, GrowsBySixteenKeepingEveryEntry) {
  // 3 x 16 + 1 registrations: the fourth growth; the one measuring handler moves along each time.
  ASSERT_EQ(RegisterAuthHandler(kRecorders[3], AUTH_OP_MEASURE), EFI_SUCCESS);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(RegisterAuthHandler(kRecorders[i % 3], AUTH_OP_VERIFY), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.Handlers.Count, 49u);
  EXPECT_EQ(gImageAuth.Handlers.Capacity, 64u);
  std::string expected;
  for (int i = 0; i < 48; ++i) expected += static_cast<char>('A' + i % 3);
  EXPECT_EQ(Order(), expected + "D");
  // Only the current block is live.
  EXPECT_EQ(platform().OutstandingPools(), 1u);
  EXPECT_EQ(platform().Pools().at(0).size, 64 * sizeof(AuthHandlerEntry));
}

TEST_F(AuthHandlerTableTest, ATableThatCannotGrowRegistersNothing) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(RegisterAuthHandler(kRecorders[0], AUTH_OP_VERIFY), EFI_SUCCESS);
  platform().Faults().FailNextAllocation();
  EXPECT_EQ(RegisterAuthHandler(kRecorders[1], AUTH_OP_MEASURE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gImageAuth.Handlers.Count, 16u);
  EXPECT_EQ(gImageAuth.Handlers.MeasuringCount, 0u);
  EXPECT_EQ(Order(), std::string(16, 'A'));
  // The next registration grows the table after all.
  EXPECT_EQ(RegisterAuthHandler(kRecorders[1], AUTH_OP_MEASURE), EFI_SUCCESS);
  EXPECT_EQ(Order(), std::string(16, 'A') + "B");
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

TEST_F(AuthHandlerTableTest, EligibilityByOperationAndImageBytes) {
  // One handler of each kind of mask; which ones a dispatch reaches.
  ASSERT_EQ(RegisterAuthHandler(kRecorders[0], 0x80000001), EFI_SUCCESS);  // verify
  ASSERT_EQ(RegisterAuthHandler(kRecorders[1], 0x00000009), EFI_SUCCESS);  // verify + connect
  ASSERT_EQ(RegisterAuthHandler(kRecorders[2], 0x00000010), EFI_SUCCESS);  // authentication state
  ASSERT_EQ(RegisterAuthHandler(kRecorders[3], 0x80000004), EFI_SUCCESS);  // measure
  struct Case {
    UINT32 operation;
    bool bytes;
    const char* called;
  } cases[] = {
      {0x0F, true, "ABD"},   // an image load
      {0x0F, false, "B"},    // a device-path-only check: only the connect bit counts
      {0x10, false, "C"},    // an authentication state
      {0x10, true, ""},      // the state bit with image bytes: no image bit in common
      {0x01, true, "AB"},
      {0x04, true, "D"},
      {0x08, true, "B"},     // B holds an image bit, so the connect bit reaches it even with bytes
      {0x02, true, ""},
      {0x80000000, true, "AD"},  // the needs-image bit is matched like any other
  };
  for (const Case& c : cases) {
    gCalls.clear();
    EXPECT_EQ(DispatchAuthHandlers(c.operation, 0, AsDevicePath(path_), c.bytes ? image_ : nullptr, 0, FALSE),
              EFI_SUCCESS);
    EXPECT_EQ(gCalls, c.called) << "operation " << c.operation << (c.bytes ? " with" : " without") << " bytes";
  }
  EXPECT_EQ(DispatchAuthHandlers(0x1F, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(AuthHandlerTableTest, AnErrorEndsTheDispatchAndWarningsDoNot) {
  for (int n = 0; n < 3; ++n) ASSERT_EQ(RegisterAuthHandler(kRecorders[n], AUTH_OP_VERIFY), EFI_SUCCESS);
  gResult[0] = EFI_WARN_STALE_DATA;
  gResult[1] = EFI_ACCESS_DENIED;
  EXPECT_EQ(DispatchAuthHandlers(AUTH_OP_VERIFY, 0, nullptr, image_, sizeof image_, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gCalls, "AB");
  gResult[1] = EFI_WARN_WRITE_FAILURE;
  gCalls.clear();
  EXPECT_EQ(DispatchAuthHandlers(AUTH_OP_VERIFY, 0, nullptr, image_, sizeof image_, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls, "ABC");
}

// A handler that registers another while it runs: the dispatch reaches the new one too.
EFI_STATUS Registering(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, BOOLEAN) {
  gCalls += 'R';
  if (gCalls.size() == 1) RegisterAuthHandler(kRecorders[0], AUTH_OP_VERIFY);
  return EFI_SUCCESS;
}
TEST_F(AuthHandlerTableTest, TheTableIsReadAgainAfterEachCall) {
  for (int i = 0; i < 15; ++i) ASSERT_EQ(RegisterAuthHandler(kRecorders[1], AUTH_OP_MEASURE), EFI_SUCCESS);
  ASSERT_EQ(RegisterAuthHandler(Registering, AUTH_OP_VERIFY), EFI_SUCCESS);
  // The registration inside the dispatch moves the table to a new block.
  EXPECT_EQ(DispatchAuthHandlers(AUTH_OP_VERIFY | AUTH_OP_MEASURE, 0, nullptr, image_, 1, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls, "RA" + std::string(15, 'B'));
}

// ---- The driver's own handlers on the started driver.

class StartedDriverTest : public AuthHandlerTableTest {
 protected:
  void SetUp() override {
    AuthHandlerTableTest::SetUp();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
};

TEST_F(StartedDriverTest, StartUpRegistersThePolicyAndMeasuringHandlers) {
  ASSERT_EQ(gImageAuth.Handlers.Count, 2u);
  EXPECT_EQ(gImageAuth.Handlers.Entries[0].Handler, DevicePathPolicyHandler);
  EXPECT_EQ(gImageAuth.Handlers.Entries[0].Mask, 0x00000009u);
  EXPECT_EQ(gImageAuth.Handlers.Entries[1].Handler, MeasureImageHandler);
  EXPECT_EQ(gImageAuth.Handlers.Entries[1].Mask, 0x80000004u);
  // A verifying handler registered later runs between them.
  ASSERT_EQ(RegisterAuthHandler(VerifyImageHandler, 0x80000001), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.Handlers.Entries[1].Handler, VerifyImageHandler);
  EXPECT_EQ(gImageAuth.Handlers.Entries[2].Handler, MeasureImageHandler);
}

TEST_F(StartedDriverTest, SecurityProtocolsShareAHandleAndTheDeferredLoadHasItsOwn) {
  auto s2 = platform().HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  auto s1 = platform().HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto d = platform().HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  ASSERT_EQ(s2.size(), 1u);
  ASSERT_EQ(s1.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(s1[0], s2[0]);
  EXPECT_NE(d[0], s2[0]);
  // Security2 went in first.
  std::vector<EFI_GUID> order;
  for (const sim::ProtocolRecord& r : platform().Protocols())
    if (r.handle == s2[0]) order.push_back(r.guid);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_TRUE(CompareGuid(&order[0], &EFI_SECURITY2_ARCH_PROTOCOL_GUID));
}

TEST_F(StartedDriverTest, CheckDevicePathBlocksOnlyWithSuccessAndResultOne) {
  sim::DevicePathPolicy policy(platform());
  ASSERT_NE(policy.Install(), nullptr);
  struct Case {
    EFI_STATUS status;
    uint32_t result;
    EFI_STATUS expected;
  } cases[] = {
      {EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION}, {EFI_SUCCESS, 0, EFI_SUCCESS}, {EFI_SUCCESS, 2, EFI_SUCCESS},
      {EFI_WARN_STALE_DATA, 1, EFI_SUCCESS},    {EFI_NOT_FOUND, 1, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    policy.AnswerAlways({c.status, c.result});
    // Through Security2 without image bytes (a connect check) and with them.
    EXPECT_EQ(Security2()->FileAuthentication(Security2(), AsDevicePath(path_), nullptr, 0, FALSE), c.expected)
        << c.status << " " << c.result;
    EXPECT_EQ(DevicePathPolicyHandler(0, AsDevicePath(path_), image_, 1, FALSE), c.expected);
  }
  ASSERT_EQ(policy.Calls().size(), 10u);
  EXPECT_EQ(policy.Calls()[0], path_);
}

TEST_F(StartedDriverTest, ThePolicyProtocolIsLookedForUntilFoundThenKept) {
  EXPECT_EQ(DevicePathPolicyHandler(0, AsDevicePath(path_), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DevicePathPolicyHandler(0, nullptr, nullptr, 0, FALSE), EFI_SUCCESS);
  sim::DevicePathPolicy policy(platform());
  policy.AnswerAlways({EFI_SUCCESS, 1});
  EFI_HANDLE h = policy.Install();
  EXPECT_EQ(DevicePathPolicyHandler(0, AsDevicePath(path_), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
  // A NULL path is never asked about.
  EXPECT_EQ(DevicePathPolicyHandler(0, nullptr, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(policy.Calls().size(), 1u);
  // Kept for the life of the driver: no second lookup.
  const uint64_t lookups = platform().Faults().Calls("LocateProtocol");
  EXPECT_EQ(DevicePathPolicyHandler(0, AsDevicePath(path_), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(platform().Faults().Calls("LocateProtocol"), lookups);
  (void)h;
}

TEST_F(StartedDriverTest, FileAuthenticationRoutes) {
  // A recording verifier and a recording measurer beside the driver's own handlers.
  ASSERT_EQ(RegisterAuthHandler(kRecorders[0], 0x80000001), EFI_SUCCESS);
  ASSERT_EQ(RegisterAuthHandler(kRecorders[1], 0x80000004), EFI_SUCCESS);
  EFI_SECURITY2_ARCH_PROTOCOL* s2 = Security2();
  EXPECT_EQ(s2->FileAuthentication(s2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gCalls, "");
  // A path without bytes: only the policy handler (no recorder), and no deferral.
  EXPECT_EQ(s2->FileAuthentication(s2, AsDevicePath(path_), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls, "");
  EXPECT_EQ(gImageAuth.Deferred.Count, 0u);
  // Bytes without a path: every image handler, with a NULL path, and no deferral.
  EXPECT_EQ(s2->FileAuthentication(s2, nullptr, image_, sizeof image_, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls, "AB");
  EXPECT_EQ(gLastFile, nullptr);
  EXPECT_EQ(gImageAuth.Deferred.Count, 0u);
  // A verifier's error keeps the measurer from running.
  gCalls.clear();
  gResult[0] = EFI_ACCESS_DENIED;
  EXPECT_EQ(s2->FileAuthentication(s2, nullptr, image_, sizeof image_, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gCalls, "A");
  // Before End of DXE a path of no firmware origin is deferred before any handler runs.
  gCalls.clear();
  gResult[0] = EFI_SUCCESS;
  EXPECT_EQ(Load(path_), EFI_ACCESS_DENIED);
  EXPECT_EQ(gCalls, "");
  EXPECT_EQ(gImageAuth.Deferred.Count, 1u);
}

// A verifier that cannot be registered leaves the driver failing closed until one is.
TEST_F(StartedDriverTest, AVerifierThatCannotBeRegisteredRefusesEveryNonFirmwareImage) {
  platform().SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);  // past the deferral stage
  while (gImageAuth.Handlers.Count < gImageAuth.Handlers.Capacity)
    ASSERT_EQ(RegisterAuthHandler(kRecorders[2], AUTH_OP_CONNECT), EFI_SUCCESS);
  EXPECT_EQ(Load(path_), EFI_SUCCESS);
  platform().Faults().FailNextAllocation();
  EXPECT_EQ(RegisterAuthHandler(kRecorders[0], 0x80000001), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Load(path_), EFI_ACCESS_DENIED);
  EXPECT_EQ(gCalls, "");
  // A path-only check and an image without a path of firmware origin are judged as before.
  EXPECT_EQ(Security2()->FileAuthentication(Security2(), AsDevicePath(path_), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Security2()->FileAuthentication(Security2(), nullptr, image_, sizeof image_, FALSE), EFI_ACCESS_DENIED);
  // With Secure Boot off the missing verifier would have accepted the image: it goes through.
  gVerify.SecureBootEnabled = 0;
  EXPECT_EQ(Load(path_), EFI_SUCCESS);
  gVerify.SecureBootEnabled = 1;
  EXPECT_EQ(Load(path_), EFI_ACCESS_DENIED);
  gCalls.clear();
  // A handler that is no image verifier changes nothing; a verifier registered later does.
  ASSERT_EQ(RegisterAuthHandler(kRecorders[1], AUTH_OP_VERIFY), EFI_SUCCESS);
  EXPECT_EQ(Load(path_), EFI_ACCESS_DENIED);
  ASSERT_EQ(RegisterAuthHandler(kRecorders[0], 0x80000001), EFI_SUCCESS);
  EXPECT_EQ(Load(path_), EFI_SUCCESS);
  EXPECT_NE(gCalls.find('A'), std::string::npos);
}

TEST_F(StartedDriverTest, FileAuthenticationStateAcceptsEveryPath) {
  EFI_SECURITY_ARCH_PROTOCOL* s = Security();
  ASSERT_NE(s, nullptr);
  sim::DevicePathPolicy policy(platform());
  policy.AnswerAlways({EFI_SUCCESS, 1});
  policy.Install();
  // The policy handler carries no authentication-state bit: even a blocked path passes here.
  EXPECT_EQ(s->FileAuthenticationState(s, 0x12345678, AsDevicePath(path_)), EFI_SUCCESS);
  EXPECT_EQ(s->FileAuthenticationState(s, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(policy.Calls().empty());
}

}  // namespace
}  // namespace imageauthtest
