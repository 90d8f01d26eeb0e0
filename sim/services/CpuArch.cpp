/*
 * Stands in for the CPU driver's protocol and keeps a log of memory attribute requests for tests
 * to inspect. Each model owns a record whose first member is the protocol table; the static entry
 * points that need the model turn the pointer they receive back into it through From.
 * SetMemoryAttributes validates a request, applies a scripted refusal if one matches, and logs the
 * outcome, while the interrupt functions share one flag.
 */
#include "sim/services/CpuArch.h"

namespace sim {

// The protocol must remain the first member, since From casts its address straight to the record.
struct CpuArchModel::Record {
  EFI_CPU_ARCH_PROTOCOL protocol;
  CpuArchModel* self;
  uint64_t signature;
};

namespace {
constexpr uint64_t RECORD_SIGNATURE = 0x48435241555043ULL;  // "CPUARCH"
constexpr uint64_t CACHE_TYPES = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE;
constexpr uint64_t KNOWN = CACHE_TYPES | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
}  // namespace

CpuArchModel::CpuArchModel() : record_(std::make_unique<Record>()) {
  record_->protocol = {FlushDataCache, EnableInterrupt,          DisableInterrupt, GetInterruptState, Init,
                       RegisterInterruptHandler, GetTimerValue, SetMemoryAttributes, 1, 4};
  record_->self = this;
  record_->signature = RECORD_SIGNATURE;
}

CpuArchModel::~CpuArchModel() { record_->signature = 0; }

EFI_CPU_ARCH_PROTOCOL* CpuArchModel::Protocol() { return &record_->protocol; }

// Yields null for a null pointer or a record without the signature, which the callers turn into
// EFI_INVALID_PARAMETER.
CpuArchModel* CpuArchModel::From(EFI_CPU_ARCH_PROTOCOL* This) {
  auto* r = reinterpret_cast<Record*>(This);
  return r != nullptr && r->signature == RECORD_SIGNATURE ? r->self : nullptr;
}

// Holds one script at a time: a new call replaces the previous one, and 0 times switches refusals
// off.
void CpuArchModel::RefuseAttributes(uint64_t attributes, EFI_STATUS status, unsigned times) {
  refuseAttributes_ = attributes;
  refuseStatus_ = status;
  refuseTimes_ = times;
}

EFI_STATUS EFIAPI CpuArchModel::SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base,
                                                    UINT64 length, UINT64 attributes) {
  CpuArchModel* m = From(This);
  if (!m) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  // Clearing the lowest set bit leaves something only if two or more are set: UC | WC is 3, and 3
  // & 2 = 2 is refused; a single type or none gives 0.
  const uint64_t cache = attributes & CACHE_TYPES;
  // Or-ing base and length tests both for 4 KiB alignment at once. The sum catches ranges that
  // wrap, and also one ending exactly at 2^64, where the sum is 0.
  if (length == 0 || ((base | length) & 0xFFF) != 0 || base + length < base) status = EFI_INVALID_PARAMETER;
  else if ((cache & (cache - 1)) != 0) status = EFI_INVALID_PARAMETER;  // two cache types at once
  else if ((attributes & ~KNOWN) != 0) status = EFI_UNSUPPORTED;
  else if (m->refuseTimes_ > 0 && attributes == m->refuseAttributes_) {
    // Reached only by requests that passed the checks above, so malformed ones do not use up the
    // script. The attributes must match exactly, not merely contain the scripted bits.
    --m->refuseTimes_;
    status = m->refuseStatus_;
  }
  // Refused and invalid requests are logged too, with their status; only a call whose protocol
  // pointer From rejects leaves no entry.
  m->requests_.push_back({base, length, attributes, status});
  return status;
}

EFI_STATUS EFIAPI CpuArchModel::FlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS, UINT64,
                                               EFI_CPU_FLUSH_TYPE) {
  return From(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI CpuArchModel::EnableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  CpuArchModel* m = From(This);
  if (!m) return EFI_INVALID_PARAMETER;
  m->interrupts_ = true;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuArchModel::DisableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  CpuArchModel* m = From(This);
  if (!m) return EFI_INVALID_PARAMETER;
  m->interrupts_ = false;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuArchModel::GetInterruptState(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* state) {
  CpuArchModel* m = From(This);
  if (!m || state == nullptr) return EFI_INVALID_PARAMETER;
  *state = m->interrupts_ ? TRUE : FALSE;
  return EFI_SUCCESS;
}
// This and the next two functions refuse without looking at the protocol pointer.
EFI_STATUS EFIAPI CpuArchModel::Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CpuArchModel::RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE,
                                                         EFI_CPU_INTERRUPT_HANDLER) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CpuArchModel::GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}

}  // namespace sim
