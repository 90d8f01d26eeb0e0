// Graphics aperture caching after PCI enumeration: the size code, the large-aperture HOB, the
// refused request and its retry.
#include <gtest/gtest.h>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"

namespace boardtest {
namespace {

constexpr const EFI_GUID& APERTURE_HOB = APERTURE_CONFIG_HOB_GUID;
constexpr uint64_t MIB = 1ULL << 20, GIB = 1ULL << 30;

// The integrated graphics device with its aperture size code and 64-bit aperture base.
void AddGraphics(Rig& rig, uint32_t code, uint64_t base) {
  auto& gfx = rig.machine.Pcie(0).Add(2, 0, sim::MakeEndpoint("integrated graphics", 0x8086, 0x4680, 0x030000));
  gfx.Set(0x60, 4, (code << 16) | 0x0000FFFF);  // other bits of the register are not the size
  gfx.Set(0x18, 4, static_cast<uint32_t>(base) | 0xC);  // 64-bit prefetchable flags in the low bits
  gfx.Set(0x1C, 4, static_cast<uint32_t>(base >> 32));
}

std::vector<sim::CpuArchModel::Request> RunAfterEnumeration(Rig& rig) {
  rig.InstallComponents();
  EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
  EXPECT_TRUE(rig.components->cpu.Requests().empty());  // nothing before enumeration completes
  rig.platform.InstallProtocol(PCI_ENUMERATION_COMPLETE, nullptr);
  rig.platform.InstallProtocol(PCI_ENUMERATION_COMPLETE, nullptr);  // handled once
  return rig.components->cpu.Requests();
}

TEST(ApertureCaching, TheApertureIsMadeWriteCombining) {
  struct Case {
    const char* what;
    uint32_t code;
    uint64_t base;
    uint8_t hobByte;  // ApertureConfigHob byte 0
    uint64_t length;
  };
  const Case cases[] = {
      {"code 0x00", 0x00, 0x40000000, 0, 128 * MIB},
      {"code 0x0F", 0x0F, 0x40000000, 0, 2 * GIB},
      {"code 0x1F", 0x1F, 0x400000000, 0, 4 * GIB},
      {"256 GiB base, HOB byte 1", 0x01, 256 * GIB, 1, 128 * GIB},
      {"256 GiB base, HOB byte 0", 0x01, 256 * GIB, 0, 256 * MIB},
      {"base below 4 GiB, HOB byte 1", 0x01, 0x80000000, 1, 256 * MIB},
  };
  for (const Case& c : cases) {
    Rig rig;
    AddGraphics(rig, c.code, c.base);
    // The board's ApertureConfigHob, as the earlier phase filled it for this case.
    const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&APERTURE_HOB);
    ASSERT_NE(hob, nullptr);
    const_cast<uint8_t*>(static_cast<const uint8_t*>(GuidHobData(hob)))[0] = c.hobByte;
    const auto requests = RunAfterEnumeration(rig);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].base, c.base) << c.what;
    EXPECT_EQ(requests[0].length, c.length) << c.what;
    EXPECT_EQ(requests[0].attributes, EFI_MEMORY_WC) << c.what;
  }
}

// ApertureConfigHob is outside data: only the first HOB counts, and one too short to hold its
// byte 0 counts as absent. The aperture mapping and the boot memory types both ask this.
TEST(ApertureConfig, OnlyAFirstHobWhoseByte0Is1AsksForTheLargeWindow) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> hobs;
    bool large;
  };
  const Case cases[] = {
      {"no HOB", {}, false},
      {"byte 0 = 1", {{1}}, true},
      {"byte 0 = 2", {{2, 1}}, false},
      {"an empty HOB", {{}}, false},
      {"an empty first HOB, then one with byte 0 = 1", {{}, {1}}, false},
  };
  for (const Case& c : cases) {
    sim::Platform platform;
    for (const auto& data : c.hobs) platform.AddGuidHob(APERTURE_HOB, data);
    FrameInit(platform.SystemTable());
    EXPECT_EQ(ApertureConfigLargeWindow(), c.large) << c.what;
  }
}

TEST(ApertureCaching, ARefusedRequestIsRetriedOnceAfterTheTop16MiBAreUncacheable) {
  for (unsigned refusals : {1u, 2u}) {
    Rig rig;
    AddGraphics(rig, 0x01, 0x40000000);
    rig.components->cpu.RefuseAttributes(EFI_MEMORY_WC, EFI_OUT_OF_RESOURCES, refusals);
    const auto r = RunAfterEnumeration(rig);
    ASSERT_EQ(r.size(), 3u) << refusals;
    EXPECT_EQ(r[0].status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r[1].base, 0xFF000000u);
    EXPECT_EQ(r[1].length, 16 * MIB);
    EXPECT_EQ(r[1].attributes, EFI_MEMORY_UC);
    EXPECT_EQ(r[2].base, 0x40000000u);
    EXPECT_EQ(r[2].attributes, EFI_MEMORY_WC);
    EXPECT_EQ(r[2].status, refusals == 1 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  }
}

TEST(ApertureCaching, NoGraphicsDeviceOrNoCpuProtocolChangesNothing) {
  {
    Rig rig;  // no device at 0:2.0
    EXPECT_TRUE(RunAfterEnumeration(rig).empty());
  }
  {
    Rig rig;
    AddGraphics(rig, 0x01, 0x40000000);
    rig.InstallComponents(true, true, /*cpu=*/false);
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
    rig.platform.InstallProtocol(PCI_ENUMERATION_COMPLETE, nullptr);
    rig.platform.InstallProtocol(EFI_CPU_ARCH_PROTOCOL_GUID, rig.components->cpu.Protocol());
    rig.platform.InstallProtocol(PCI_ENUMERATION_COMPLETE, nullptr);
    EXPECT_TRUE(rig.components->cpu.Requests().empty());  // the handler ran once, and closed
  }
}

}  // namespace
}  // namespace boardtest
