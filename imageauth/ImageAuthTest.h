// What the driver's host tests share: a platform with the driver started on it, its protocols,
// and a check that every pool buffer left is one the driver still holds.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "imageauth/ImageAuth.h"
#include "sim/platform/PlatformFixture.h"
#include "sim/services/DeviceHandle.h"

namespace imageauthtest {
using sim::AsDevicePath;

class ImageAuthTest : public sim::PlatformTest {
 protected:
  EFI_STATUS Start() { return ImageAuthDriverEntry(platform().CoreImageHandle(), platform().SystemTable()); }
  EFI_SECURITY2_ARCH_PROTOCOL* Security2() {
    return static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform().FindProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  }
  EFI_SECURITY_ARCH_PROTOCOL* Security() {
    return static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(platform().FindProtocol(EFI_SECURITY_ARCH_PROTOCOL_GUID));
  }
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* Deferred() {
    return static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(
        platform().FindProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
  }
  EFI_STATUS Load(const std::vector<uint8_t>& path, bool bootPolicy = false) {
    return Security2()->FileAuthentication(Security2(), sim::AsDevicePath(path), image_, sizeof image_, bootPolicy);
  }

  uint8_t image_[64] = {'M', 'Z'};
};

// Passes when every live pool buffer is one the driver's state holds (the handler table, the
// volume table copy and its published copy, the trusted-volume list, the deferred list and its
// path copies) and no driver mistake was recorded: nothing else was left behind.
inline ::testing::AssertionResult OnlyDriverStateOutstanding(const sim::Platform& p) {
  std::set<const void*> held = {gImageAuth.Handlers.Entries, gImageAuth.VolumeTable.Entries,
                                gImageAuth.TrustedVolumes.Handles, gImageAuth.Deferred.Entries};
  for (UINTN i = 0; i < gImageAuth.Deferred.Count; ++i) held.insert(gImageAuth.Deferred.Entries[i].ImageDevicePath);
  held.insert(p.FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID));
  for (const sim::PoolBuffer& b : p.Pools())
    if (!held.count(b.buffer))
      return ::testing::AssertionFailure() << "a pool buffer of " << b.size << " bytes is held by nothing";
  if (p.OutstandingPages() != 0) return ::testing::AssertionFailure() << p.OutstandingPages() << " page(s) outstanding";
  return sim::NoMistakes(p);
}

}  // namespace imageauthtest
