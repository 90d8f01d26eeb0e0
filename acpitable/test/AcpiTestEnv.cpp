/*
 * Fakes the firmware services that a UEFI driver calls, so that the driver can run in an ordinary
 * host process. The constructor fills the service tables with static functions, and these reach
 * the current environment through self_, because the service signatures carry no context argument.
 * Each call records what it handed out or the level it ran at, and tests read that state back
 * through the const accessors. Misuse such as a bad free goes into mistakes_ instead of stopping
 * the run. Pool and page allocations share one counter, which decides which of them is made to
 * fail.
 */
#include "acpitable/test/AcpiTestEnv.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "acpitable/OemIdentity.h"

namespace acpitest {

AcpiTestEnv* AcpiTestEnv::self_ = nullptr;

namespace {
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// The newest environment takes over self_, so services reached through an older environment's
// tables would act on the newer one's state. Entries not assigned here stay null from the member
// initializers.
AcpiTestEnv::AcpiTestEnv() {
  self_ = this;
  bs_.RaiseTPL = RaiseTpl;
  bs_.RestoreTPL = RestoreTpl;
  bs_.AllocatePages = AllocatePages;
  bs_.FreePages = FreePages;
  bs_.AllocatePool = AllocatePool;
  bs_.FreePool = FreePool;
  bs_.InstallConfigurationTable = InstallConfigurationTable;
  bs_.LocateProtocol = LocateProtocol;
  bs_.InstallMultipleProtocolInterfaces = InstallMultiple;
  rt_.GetVariable = GetVariable;
  pcd_.Get32 = PcdGet32;
  pcd_.Get64 = PcdGet64;
  pcd_.GetPtr = PcdGetPtr;
  st_.BootServices = &bs_;
  st_.RuntimeServices = &rt_;
}

AcpiTestEnv::~AcpiTestEnv() {
  // Ranges still held are unmapped with their recorded size, without logging a mistake, so a leak
  // test must look at Pages() before destruction.
  for (auto& [address, range] : pages_) munmap(reinterpret_cast<void*>(address), range.pages * EFI_PAGE_SIZE);
  for (void* p : pools_) std::free(p);
  // Cleared only when it still points here, so destroying an older environment doesn't disconnect
  // a newer one.
  if (self_ == this) self_ = nullptr;
}

void* AcpiTestEnv::ConfigTable(const EFI_GUID& guid) const {
  for (const auto& e : config_)
    if (SameGuid(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

EFI_MEMORY_TYPE AcpiTestEnv::PageType(UINT64 address) const {
  // Matches the start address only; an address inside a range yields EfiMaxMemoryType, the same as
  // an unknown one.
  auto it = pages_.find(address);
  return it == pages_.end() ? EfiMaxMemoryType : it->second.type;
}

void* AcpiTestEnv::Protocol(const EFI_GUID& guid) const {
  // Entries are searched in install order, so with a GUID installed twice the first interface is
  // returned.
  for (const auto& p : protocols_)
    if (SameGuid(p.guid, guid)) return p.iface;
  return nullptr;
}

EFI_HANDLE AcpiTestEnv::ProtocolHandle(const EFI_GUID& guid) const {
  for (const auto& p : protocols_)
    if (SameGuid(p.guid, guid)) return p.handle;
  return nullptr;
}

EFI_ACPI_TABLE_PROTOCOL* AcpiTestEnv::TableProtocol() const {
  return static_cast<EFI_ACPI_TABLE_PROTOCOL*>(Protocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
}

EFI_TPL EFIAPI AcpiTestEnv::RaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = self_->tpl_;
  // A wrong transition is logged but still carried out, so the tracked level follows what the
  // driver asked for.
  if (tpl < old) self_->mistakes_.push_back("RaiseTPL below the current level");
  self_->tpl_ = tpl;
  return old;
}

void EFIAPI AcpiTestEnv::RestoreTpl(EFI_TPL tpl) {
  if (tpl > self_->tpl_) self_->mistakes_.push_back("RestoreTPL above the current level");
  self_->tpl_ = tpl;
}

EFI_STATUS EFIAPI AcpiTestEnv::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  // Runs after the argument check, so rejected calls don't use up a count. After
  // FailAllocation(2), one pool request succeeds and a page request following it fails.
  if (self_->ShouldFail()) return EFI_OUT_OF_RESOURCES;
  if (type != AllocateMaxAddress || *memory != 0xFFFFFFFF) self_->mistakes_.push_back("pages not below 4 GiB");
  void* p = mmap(nullptr, pages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                 -1, 0);
  if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  // Fresh pages hold garbage on real firmware: make the driver's zeroing visible.
  std::memset(p, 0xA5, pages * EFI_PAGE_SIZE);
  *memory = reinterpret_cast<UINT64>(p);
  // Keyed by start address; FreePages and PageType depend on this exact key.
  self_->pages_[*memory] = {pages, memoryType};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = self_->pages_.find(memory);
  // The count must equal the allocated one: freeing 1 page of a 2-page range is logged as a
  // mistake and leaves the whole range mapped and recorded.
  if (it == self_->pages_.end() || it->second.pages != pages) {
    self_->mistakes_.push_back("FreePages of a range never given out");
    return EFI_NOT_FOUND;
  }
  munmap(reinterpret_cast<void*>(memory), pages * EFI_PAGE_SIZE);
  self_->pages_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::AllocatePool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (self_->ShouldFail()) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size ? size : 1);
  // Fills just the requested bytes, so a zero-size request writes nothing, though it still gets a
  // block of its own to track and free.
  std::memset(*buffer, 0x5A, size);
  self_->pools_.insert(*buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::FreePool(void* buffer) {
  // Erasing first makes a second free of the same buffer find nothing; it is logged and never
  // reaches std::free.
  if (self_->pools_.erase(buffer) == 0) {
    self_->mistakes_.push_back("FreePool of a buffer never given out");
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  // Recorded before the failure check, so refused calls show up in ConfigInstallTpls() too.
  self_->configTpls_.push_back(self_->tpl_);
  // The counter is incremented before the comparison, so the initial failConfigAt_ of 0 matches no
  // call.
  if (++self_->configInstalls_ == self_->failConfigAt_) return EFI_OUT_OF_RESOURCES;
  for (auto& e : self_->config_) {
    if (SameGuid(e.VendorGuid, *guid)) {
      e.VendorTable = table;
      return EFI_SUCCESS;
    }
  }
  self_->config_.push_back({*guid, table});
  // push_back may move the array, so the system table's pointer and count are refreshed after each
  // append. Replacing an entry in place above changes neither.
  self_->st_.ConfigurationTable = self_->config_.data();
  self_->st_.NumberOfTableEntries = self_->config_.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::LocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  *interface = nullptr;
  // With the PCD protocol switched off, the request falls through to the installed protocols and
  // normally ends as not found.
  if (SameGuid(*protocol, PCD_PROTOCOL_GUID) && self_->pcdPresent_) {
    *interface = &self_->pcd_;
    return EFI_SUCCESS;
  }
  if (void* p = self_->Protocol(*protocol)) {
    *interface = p;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AcpiTestEnv::InstallMultiple(EFI_HANDLE* handle, ...) {
  self_->protocolCalls_++;
  if (*handle == nullptr) *handle = &self_->handleTag_;
  // EFIAPI functions use the Microsoft calling convention on x86-64, so the standard va_list
  // macros of a Linux host would read the arguments wrongly.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    // The list is GUID and interface pairs ended by a null GUID; the end is tested before an
    // interface is read, since none follows the terminator.
    if (guid == nullptr) break;
    void* iface = __builtin_va_arg(args, void*);
    self_->protocols_.push_back({*guid, iface, *handle});
  }
  __builtin_ms_va_end(args);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTestEnv::GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32*, UINTN* size,
                                           void* data) {
  const bool isOaid = std::u16string_view(name) == u"OAID" && SameGuid(*vendor, OemIdentityVendorGuid);
  if (!isOaid || !self_->hasOaid_) return EFI_NOT_FOUND;
  // Follows the usual two-call pattern: a caller passing size 0 learns the needed size, allocates
  // and calls again. data isn't touched on this path.
  if (*size < self_->oaid_.size()) {
    *size = self_->oaid_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, self_->oaid_.data(), self_->oaid_.size());
  *size = self_->oaid_.size();
  return EFI_SUCCESS;
}

UINT32 EFIAPI AcpiTestEnv::PcdGet32(UINTN token) {
  auto it = self_->pcd32_.find(token);
  // An unset token reads as 0, which the caller can't tell from a token set to 0.
  return it == self_->pcd32_.end() ? 0 : it->second;
}
UINT64 EFIAPI AcpiTestEnv::PcdGet64(UINTN token) {
  auto it = self_->pcd64_.find(token);
  return it == self_->pcd64_.end() ? 0 : it->second;
}
void* EFIAPI AcpiTestEnv::PcdGetPtr(UINTN token) {
  auto it = self_->pcdPtr_.find(token);
  // Points into the stored vector, so setting the same token again can invalidate a pointer handed
  // out earlier.
  return it == self_->pcdPtr_.end() ? nullptr : it->second.data();
}

}  // namespace acpitest
