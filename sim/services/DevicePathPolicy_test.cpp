/*
 * Calls the policy model through its protocol pointer, as firmware would: two scripted answers,
 * the standing answer, then a call with a bad argument.
 */
#include "sim/services/DevicePathPolicy.h"

#include <gtest/gtest.h>

#include "sim/services/DeviceHandle.h"

namespace sim {
namespace {

TEST(DevicePathPolicyModel, ScriptedAnswersThenTheStandingOneAndEveryPathRecorded) {
  Platform p;
  DevicePathPolicy policy(p);
  ASSERT_NE(policy.Install(), nullptr);
  EXPECT_EQ(p.FindProtocol(DEVICE_PATH_POLICY_PROTOCOL_GUID), policy.Protocol());
  policy.AnswerAlways({EFI_SUCCESS, 0});
  policy.Script({{EFI_SUCCESS, 1}, {EFI_NOT_FOUND, 7}});
  auto a = DevicePathBuilder().PciRoot().End(), b = DevicePathBuilder().PciRoot().Pci(1, 0).End();
  DEVICE_PATH_POLICY_PROTOCOL* pp = policy.Protocol();
  // 99 matches no configured answer, so a call that leaves the result unwritten is noticed.
  UINT32 r = 99;
  EXPECT_EQ(pp->CheckDevicePath(pp, AsDevicePath(a), &r), EFI_SUCCESS);
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(pp->CheckDevicePath(pp, AsDevicePath(b), &r), EFI_NOT_FOUND);
  EXPECT_EQ(r, 7u);
  EXPECT_EQ(pp->CheckDevicePath(pp, AsDevicePath(a), &r), EFI_SUCCESS);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(pp->CheckDevicePath(pp, AsDevicePath(a), nullptr), EFI_INVALID_PARAMETER);
  // Four calls were made, but the one with a null result is not recorded.
  ASSERT_EQ(policy.Calls().size(), 3u);
  EXPECT_EQ(policy.Calls()[1], b);
}

}  // namespace
}  // namespace sim
