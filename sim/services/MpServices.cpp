/*
 * Answers the MP services calls on the machine model, one procedure at a time. The start-up calls
 * go through RunOn, which makes the target CPU current while the procedure runs. The check that
 * the caller is the boot processor looks at that same current CPU, so a start-up call made from
 * inside a procedure gets EFI_DEVICE_ERROR. The timeout and the single-thread flag are ignored,
 * since procedures have finished by the time a call returns.
 */
#include "sim/services/MpServices.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {
namespace {

bool CallerIsBsp(Machine& m) { return m.CurrentCpu().bsp; }

// Falls back to index 0 when no CPU is marked as the boot processor.
size_t BspIndex(Machine& m) {
  for (size_t i = 0; i < m.Cpus().size(); ++i)
    if (m.Cpus()[i].bsp) return i;
  return 0;
}

void SignalWhenGiven(EFI_EVENT event) {
  if (event == nullptr) return;
  if (Platform* p = Platform::Current()) p->BootServices()->SignalEvent(event);
}

EFI_STATUS EFIAPI GetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL* This, UINTN* total, UINTN* enabled) {
  MpServices* mp = MpServices::From(This);
  if (!mp || !total || !enabled) return EFI_INVALID_PARAMETER;
  if (!CallerIsBsp(mp->machine())) return EFI_DEVICE_ERROR;
  *total = *enabled = mp->machine().Cpus().size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL* This, UINTN number, EFI_PROCESSOR_INFORMATION* info) {
  MpServices* mp = MpServices::From(This);
  if (!mp || !info) return EFI_INVALID_PARAMETER;
  Machine& m = mp->machine();
  if (!CallerIsBsp(m)) return EFI_DEVICE_ERROR;
  // The flag travels inside the processor number, so it is noted and stripped before the range
  // check and before the number is used as an index.
  const bool extended = (number & CPU_V2_EXTENDED_TOPOLOGY) != 0;
  number &= ~CPU_V2_EXTENDED_TOPOLOGY;
  if (number >= m.Cpus().size()) return EFI_NOT_FOUND;
  const Cpu& cpu = m.Cpus()[number];
  *info = {};
  info->ProcessorId = cpu.apicId;
  info->StatusFlag = (cpu.bsp ? PROCESSOR_AS_BSP_BIT : 0) | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT;
  // One package, one thread per core.
  info->Location = {0, static_cast<UINT32>(number), 0};
  if (extended) info->ExtendedInformation.Location2 = {0, 0, 0, 0, static_cast<UINT32>(number), 0};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE procedure, BOOLEAN,
                                EFI_EVENT waitEvent, UINTN, void* argument, UINTN** failedCpuList) {
  MpServices* mp = MpServices::From(This);
  if (!mp || !procedure) return EFI_INVALID_PARAMETER;
  Machine& m = mp->machine();
  if (!CallerIsBsp(m)) return EFI_DEVICE_ERROR;
  if (m.Cpus().size() < 2) return EFI_NOT_STARTED;
  if (failedCpuList) *failedCpuList = nullptr;  // no processor fails
  std::string ran;
  for (size_t i = 0; i < m.Cpus().size(); ++i) {
    // Skipping the boot processor leaves the others in index order: with four CPUs and CPU 0 as
    // boot processor, the trace names 1, 2, 3.
    if (m.Cpus()[i].bsp) continue;
    mp->RunOn(i, procedure, argument);
    ran += (ran.empty() ? "" : ", ") + std::to_string(i);
  }
  m.GetTrace().Add("mp", "StartupAllAPs: the procedure ran on CPU " + ran);
  // Signalled only after the last procedure has returned, so a waiter finds their results
  // complete.
  SignalWhenGiven(waitEvent);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE procedure, UINTN number,
                                EFI_EVENT waitEvent, UINTN, void* argument, BOOLEAN* finished) {
  MpServices* mp = MpServices::From(This);
  if (!mp || !procedure) return EFI_INVALID_PARAMETER;
  Machine& m = mp->machine();
  if (!CallerIsBsp(m)) return EFI_DEVICE_ERROR;
  if (number >= m.Cpus().size()) return EFI_NOT_FOUND;
  // An index past the end was already answered with EFI_NOT_FOUND; the boot processor exists but
  // is not a valid target, hence the different status.
  if (m.Cpus()[number].bsp) return EFI_INVALID_PARAMETER;
  mp->RunOn(number, procedure, argument);
  m.GetTrace().Add("mp", "StartupThisAP: the procedure ran on CPU " + std::to_string(number));
  if (finished) *finished = TRUE;
  SignalWhenGiven(waitEvent);
  return EFI_SUCCESS;
}

// The board keeps its boot processor and every processor enabled.
EFI_STATUS EFIAPI SwitchBSP(EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN, UINT32*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL* This, UINTN* number) {
  MpServices* mp = MpServices::From(This);
  if (!mp || !number) return EFI_INVALID_PARAMETER;
  *number = mp->machine().CurrentCpuIndex();
  return EFI_SUCCESS;
}

}  // namespace

MpServices::MpServices(Machine* machine)
    : record_{{GetNumberOfProcessors, GetProcessorInfo, StartupAllAPs, StartupThisAP, SwitchBSP, EnableDisableAP,
               WhoAmI},
              this},
      machine_(machine) {}

// A machine given at construction wins; otherwise the active one is looked up on each call, so it
// may change between calls. With neither there is nothing to answer from, and the process aborts
// with a message.
Machine& MpServices::machine() const {
  if (machine_) return *machine_;
  Machine* active = Machine::Active();
  if (!active) {
    std::fprintf(stderr, "dxesim: MP services called with no machine bound\n");
    std::abort();
  }
  return *active;
}

// The boot processor's index, not the previously current CPU, is what gets restored. The count
// rises only once the procedure has returned.
void MpServices::RunOn(size_t index, EFI_AP_PROCEDURE procedure, void* argument) {
  Machine& m = machine();
  const size_t bsp = BspIndex(m);
  m.SetCurrentCpu(index);
  procedure(argument);
  ++proceduresRun_;
  m.SetCurrentCpu(bsp);
}

// The cast works because the protocol is the first member of Record, so a pointer to it is also a
// pointer to the record. It holds only for pointers that came from Protocol().
MpServices* MpServices::From(EFI_MP_SERVICES_PROTOCOL* This) {
  return This ? reinterpret_cast<Record*>(This)->self : nullptr;
}

}  // namespace sim
