// The S3 register save hook and the resume that replays what it recorded.
#include <gtest/gtest.h>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"
#include "support/uefi/Guids.h"

namespace boardtest {
namespace {

using Entry = sim::S3SaveStateModel::Entry;

void EndOfDxe(Rig& rig) { rig.platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }

// What port 0x1830 reads at End of DXE, and what the script then holds.
TEST(S3SaveHook, RecordsTheEnableRegisterMaskedAndThePm1StatusClear) {
  struct Case {
    uint32_t read;
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {0x00000004, {"io write 32-bit 0x1830 = 0x4", "io write 16-bit 0x1800 = 0x10"}},
      {0x0002404C, {"io write 32-bit 0x1830 = 0x4", "io write 16-bit 0x1800 = 0x10"}},  // bits 3, 6, 14, 17 cleared
      {0x12345678, {"io write 32-bit 0x1830 = 0x12341630", "io write 16-bit 0x1800 = 0x10"}},
      // A register that did not decode is not replayed: it would set nearly every enable bit.
      {0xFFFFFFFF, {"io write 16-bit 0x1800 = 0x10"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.InstallComponents();
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
    rig.machine.IoWrite(0x1830, 4, c.read);
    EXPECT_TRUE(rig.components->s3.Script().empty());  // nothing before End of DXE
    const auto io = rig.machine.UnclaimedAccesses();
    EndOfDxe(rig);
    std::vector<std::string> script;
    for (const Entry& e : rig.components->s3.Script()) script.push_back(sim::S3SaveStateModel::Describe(e));
    EXPECT_EQ(script, c.script) << std::hex << c.read;
    EXPECT_EQ(rig.machine.IoRead(0x1830, 4), c.read);  // the hardware is not written now
    EXPECT_EQ(rig.machine.UnclaimedAccesses(), io);
  }
}

TEST(S3SaveHook, RunsOnceAndNeedsTheSaveStateProtocol) {
  {
    Rig rig;
    rig.InstallComponents();
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
    EndOfDxe(rig);
    EndOfDxe(rig);
    EXPECT_EQ(rig.components->s3.Script().size(), 2u);
    EXPECT_TRUE(sim::NoMistakes(rig.platform));
  }
  {
    // Installed only after the start-up looked for it: the hook records nothing.
    Rig rig;
    rig.InstallComponents(true, /*s3=*/false);
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
    rig.platform.InstallProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID, rig.components->s3.Protocol());
    EndOfDxe(rig);
    EXPECT_TRUE(rig.components->s3.Script().empty());
  }
}

// An S3 resume replays the script: the enable register gets the value recorded at this boot and
// PM1 status gets the write of 0x0010.
TEST(S3Resume, ReplayingTheScriptRestoresThePmRegisters) {
  Rig rig;
  rig.InstallComponents();
  ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
  rig.machine.IoWrite(0x1830, 4, 0x0002404C);
  EndOfDxe(rig);
  // Sleep: the block loses its contents.
  rig.machine.IoWrite(0x1830, 4, 0xDEAD0000);
  rig.machine.PmIo().Byte(0) = 0x11;  // PM1 status as the wake left it
  rig.machine.PmIo().Byte(1) = 0x80;
  rig.components->s3.Replay(rig.machine);
  EXPECT_EQ(rig.machine.IoRead(0x1830, 4), 0x00000004u);
  EXPECT_EQ(rig.platform.trace().Of("s3"),
            (std::vector<std::string>{"io write 32-bit 0x1830 = 0x4", "io write 16-bit 0x1800 = 0x10"}));
  // PM1 status holds what the recorded write of 0x0010 leaves in that register.
  sim::Clock clock;
  sim::Trace trace{clock};
  sim::Machine reference{clock, trace};
  reference.PmIo().Byte(0) = 0x11;
  reference.PmIo().Byte(1) = 0x80;
  reference.IoWrite(0x1800, 2, 0x0010);
  EXPECT_EQ(rig.machine.IoRead(0x1800, 2), reference.IoRead(0x1800, 2));
  EXPECT_NE(rig.machine.IoRead(0x1800, 2), 0x8011u);
}

}  // namespace
}  // namespace boardtest
