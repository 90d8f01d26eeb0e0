// A small UEFI environment for the table driver's host tests: page and pool allocation with
// counts and one-at-a-time failure, the configuration table, TPL tracking, the PCD protocol, the
// "OAID" variable and a protocol database, all behind one EFI_SYSTEM_TABLE. Pages really lie
// below 4 GiB (mmap MAP_32BIT), so 32-bit RSDT entries address them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "acpitable/AcpiTableStore.h"
#include "support/uefi/SystemTable.h"

namespace acpitest {

struct PageRange {
  UINTN pages;
  EFI_MEMORY_TYPE type;
};

class AcpiTestEnv {
 public:
  AcpiTestEnv();
  ~AcpiTestEnv();
  AcpiTestEnv(const AcpiTestEnv&) = delete;
  AcpiTestEnv& operator=(const AcpiTestEnv&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &st_; }

  // Builder.
  void SetPcd32(UINTN token, UINT32 v) { pcd32_[token] = v; }
  void SetPcd64(UINTN token, UINT64 v) { pcd64_[token] = v; }
  void SetPcdPtr(UINTN token, std::vector<UINT8> v) { pcdPtr_[token] = std::move(v); }
  void SetPcdProtocolPresent(bool present) { pcdPresent_ = present; }
  void SetOaid(std::vector<UINT8> bytes) { oaid_ = std::move(bytes), hasOaid_ = true; }
  void DeleteOaid() { hasOaid_ = false; }

  // Fault injection: the n-th allocation (pool or pages, counted from 1 after the call) fails.
  void FailAllocation(UINTN n) { failAt_ = allocations_ + n; }
  void FailNoAllocation() { failAt_ = 0; }
  UINTN Allocations() const { return allocations_; }
  // The n-th InstallConfigurationTable call from now fails.
  void FailConfigInstall(UINTN n) { failConfigAt_ = configInstalls_ + n; }

  // Inspection.
  void* ConfigTable(const EFI_GUID& guid) const;
  const std::map<UINT64, PageRange>& Pages() const { return pages_; }
  const std::set<void*>& Pools() const { return pools_; }
  EFI_MEMORY_TYPE PageType(UINT64 address) const;  // type of the range starting at address
  const std::vector<EFI_TPL>& ConfigInstallTpls() const { return configTpls_; }
  EFI_TPL Tpl() const { return tpl_; }
  void* Protocol(const EFI_GUID& guid) const;
  EFI_HANDLE ProtocolHandle(const EFI_GUID& guid) const;
  UINTN ProtocolInstallCalls() const { return protocolCalls_; }
  std::vector<std::string> Mistakes() const { return mistakes_; }

  // The table protocol the driver installed (null before a successful start).
  EFI_ACPI_TABLE_PROTOCOL* TableProtocol() const;

 private:
  static AcpiTestEnv* self_;
  bool ShouldFail() { return ++allocations_ == failAt_; }

  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL tpl);
  static void EFIAPI RestoreTpl(EFI_TPL tpl);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  static EFI_STATUS EFIAPI FreePool(void* buffer);
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, void* table);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface);
  static EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE* handle, ...);
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                       void* data);
  static UINT32 EFIAPI PcdGet32(UINTN token);
  static UINT64 EFIAPI PcdGet64(UINTN token);
  static void* EFIAPI PcdGetPtr(UINTN token);

  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  PCD_PROTOCOL pcd_{};
  bool pcdPresent_ = true;
  std::map<UINTN, UINT32> pcd32_;
  std::map<UINTN, UINT64> pcd64_;
  std::map<UINTN, std::vector<UINT8>> pcdPtr_;
  std::vector<UINT8> oaid_;
  bool hasOaid_ = false;
  std::map<UINT64, PageRange> pages_;
  std::set<void*> pools_;
  UINTN allocations_ = 0;
  UINTN failAt_ = 0;
  UINTN configInstalls_ = 0;
  UINTN failConfigAt_ = 0;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<EFI_TPL> configTpls_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  struct Installed {
    EFI_GUID guid;
    void* iface;
    EFI_HANDLE handle;
  };
  std::vector<Installed> protocols_;
  UINTN protocolCalls_ = 0;
  int handleTag_ = 0;
  std::vector<std::string> mistakes_;
};

}  // namespace acpitest
