#include "sim/services/MpServices.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/machine/Machine.h"
#include "sim/platform/PlatformFixture.h"

namespace sim {
namespace {

struct MpServicesTest : PlatformTest {
  std::unique_ptr<Machine> machine;
  std::unique_ptr<MpServices> mp;
  void Build(unsigned cpus) {
    MachineConfig config;
    config.cpuCount = cpus;
    machine = std::make_unique<Machine>(platform().clock(), platform().trace(), config);
    HwBind(machine->Table());
    mp = std::make_unique<MpServices>(machine.get());
  }
  void SetUp() override { Build(4); }
  void TearDown() override { HwBind(&gNativeHwAccess); }
};

// What each run of the procedure saw: the current CPU's index and the argument.
struct Seen {
  std::vector<size_t> cpus;
  MpServices* nested = nullptr;
  EFI_STATUS nestedStatus = EFI_SUCCESS;
};
void EFIAPI Record(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  seen->cpus.push_back(Machine::Active()->CurrentCpuIndex());
  // Each processor writes its own MSR: the procedure acts on the CPU it runs on.
  Machine::Active()->WriteMsr(0x2FF, 0xC06);
  if (seen->nested) {
    EFI_MP_SERVICES_PROTOCOL* p = seen->nested->Protocol();
    seen->nestedStatus = p->StartupAllAPs(p, Record, FALSE, nullptr, 0, nullptr, nullptr);
  }
}

TEST_F(MpServicesTest, StartupAllApsRunsTheProcedureOnEveryApplicationProcessorAsTheCurrentCpu) {
  EFI_MP_SERVICES_PROTOCOL* p = mp->Protocol();
  Seen seen;
  UINTN* failed = reinterpret_cast<UINTN*>(1);
  ASSERT_EQ(p->StartupAllAPs(p, Record, FALSE, nullptr, 0, &seen, &failed), EFI_SUCCESS);
  EXPECT_EQ(seen.cpus, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(machine->CurrentCpuIndex(), 0u) << "the boot processor is current again";
  EXPECT_EQ(machine->Cpus()[0].msrs[0x2FF], 0u) << "the boot processor runs nothing";
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(machine->Cpus()[i].msrs[0x2FF], 0xC06u);
  EXPECT_EQ(mp->ProceduresRun(), 3u);

  // With a wait event the call returns once all ran, and the event is signalled.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(platform().BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  seen.cpus.clear();
  ASSERT_EQ(p->StartupAllAPs(p, Record, TRUE, event, 1000, &seen, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen.cpus.size(), 3u);
  EXPECT_EQ(platform().BootServices()->CheckEvent(event), EFI_SUCCESS);
}

TEST_F(MpServicesTest, StartupCallsRefusedAsTheProtocolDefines) {
  EFI_MP_SERVICES_PROTOCOL* p = mp->Protocol();
  Seen seen;
  EXPECT_EQ(p->StartupAllAPs(p, nullptr, FALSE, nullptr, 0, &seen, nullptr), EFI_INVALID_PARAMETER);
  // Only the boot processor may call: a procedure that asks again from its AP is refused.
  seen.nested = mp.get();
  ASSERT_EQ(p->StartupAllAPs(p, Record, FALSE, nullptr, 0, &seen, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen.nestedStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(seen.cpus.size(), 3u);
  // StartupThisAP: one application processor, not the boot processor, not one that is not there.
  seen = {};
  BOOLEAN finished = FALSE;
  EXPECT_EQ(p->StartupThisAP(p, Record, 2, nullptr, 0, &seen, &finished), EFI_SUCCESS);
  EXPECT_EQ(seen.cpus, (std::vector<size_t>{2}));
  EXPECT_TRUE(finished);
  EXPECT_EQ(p->StartupThisAP(p, Record, 0, nullptr, 0, &seen, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->StartupThisAP(p, Record, 4, nullptr, 0, &seen, nullptr), EFI_NOT_FOUND);
  // A machine with no application processor starts nothing.
  Build(1);
  p = mp->Protocol();
  EXPECT_EQ(p->StartupAllAPs(p, Record, FALSE, nullptr, 0, &seen, nullptr), EFI_NOT_STARTED);
}

TEST_F(MpServicesTest, ProcessorCountsInformationAndWhoAmI) {
  EFI_MP_SERVICES_PROTOCOL* p = mp->Protocol();
  UINTN total = 0, enabled = 0, me = 9;
  ASSERT_EQ(p->GetNumberOfProcessors(p, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 4u);
  EXPECT_EQ(p->GetNumberOfProcessors(p, nullptr, &enabled), EFI_INVALID_PARAMETER);
  ASSERT_EQ(p->WhoAmI(p, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 0u);
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(p->GetProcessorInfo(p, 0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.StatusFlag, PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);
  ASSERT_EQ(p->GetProcessorInfo(p, 3, &info), EFI_SUCCESS);
  EXPECT_EQ(info.ProcessorId, machine->Cpus()[3].apicId);
  EXPECT_EQ(info.StatusFlag, PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);
  EXPECT_EQ(p->GetProcessorInfo(p, 4, &info), EFI_NOT_FOUND);
  EXPECT_EQ(p->SwitchBSP(p, 1, TRUE), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim
