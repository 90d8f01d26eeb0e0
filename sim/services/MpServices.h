// The MP services protocol of the board's processor driver, on the machine model: every
// procedure runs on the processor it is meant for, that CPU being the machine's current CPU for
// the call, and the boot processor is current again afterwards. Procedures run one after the
// other (the emulation has one thread); a call with a wait event runs them at once and then
// signals the event.
//
// Trace kind "mp": one line per StartupAllAPs/StartupThisAP naming the CPUs the procedure ran on.
#pragma once

#include <cstddef>

#include "support/uefi/MpServices.h"

namespace sim {

class Machine;

class MpServices {
 public:
  // On `machine`, or with none on whichever machine the hardware table is bound to when called
  // (a board whose machine is built per boot).
  explicit MpServices(Machine* machine = nullptr);
  MpServices(const MpServices&) = delete;
  MpServices& operator=(const MpServices&) = delete;

  EFI_MP_SERVICES_PROTOCOL* Protocol() { return &record_.protocol; }
  // The instance behind a protocol pointer this class handed out (null for null).
  static MpServices* From(EFI_MP_SERVICES_PROTOCOL* This);

  Machine& machine() const;
  // Runs the procedure on the CPU with that index as the current CPU, then makes the boot
  // processor current again.
  void RunOn(size_t index, EFI_AP_PROCEDURE procedure, void* argument);
  size_t ProceduresRun() const { return proceduresRun_; }

 private:
  struct Record {
    EFI_MP_SERVICES_PROTOCOL protocol;  // first: the members find the record from This
    MpServices* self;
  } record_;
  Machine* machine_;
  size_t proceduresRun_ = 0;
};

}  // namespace sim
