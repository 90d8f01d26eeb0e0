// EFI_CPU_ARCH_PROTOCOL of the board's CPU driver, as far as DXE drivers call it: every
// SetMemoryAttributes request is recorded with its answer. A request must be page aligned, of
// non-zero length, and name at most one cache type; scripted refusals stand for a CPU driver
// that runs out of MTRRs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/uefi/CpuArch.h"

namespace sim {

class CpuArchModel {
 public:
  CpuArchModel();
  ~CpuArchModel();
  CpuArchModel(const CpuArchModel&) = delete;
  CpuArchModel& operator=(const CpuArchModel&) = delete;

  EFI_CPU_ARCH_PROTOCOL* Protocol();

  struct Request {
    uint64_t base, length, attributes;
    EFI_STATUS status;
  };
  const std::vector<Request>& Requests() const { return requests_; }

  // The next `times` valid requests for `attributes` (e.g. EFI_MEMORY_WC) are refused with
  // `status`.
  void RefuseAttributes(uint64_t attributes, EFI_STATUS status = EFI_OUT_OF_RESOURCES, unsigned times = 1);

 private:
  struct Record;
  static CpuArchModel* From(EFI_CPU_ARCH_PROTOCOL* This);
  static EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE);
  static EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*);
  static EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*);
  static EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN*);
  static EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE);
  static EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE, EFI_CPU_INTERRUPT_HANDLER);
  static EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64*, UINT64*);
  static EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                               UINT64 attributes);

  std::unique_ptr<Record> record_;
  std::vector<Request> requests_;
  bool interrupts_ = true;
  uint64_t refuseAttributes_ = 0;
  EFI_STATUS refuseStatus_ = EFI_SUCCESS;
  unsigned refuseTimes_ = 0;
};

}  // namespace sim
