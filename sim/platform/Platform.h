// sim::Platform: one emulated UEFI environment (boot services, runtime services, the DXE
// services table, the HOB list, both PCD protocols, a console, a variable store) that the driver
// images run against, on the host. Tests build it through the builder calls below; dxesim builds
// it from a board scenario. Only one Platform is live in a process at a time: the EFIAPI service
// functions find it through Platform::Current(). Destruction frees everything it handed out.
//
// Addresses are host addresses: a page handed out below a maximum address really lies below it
// in this process, so 32-bit table pointers (RSDT entries, NVS fields) reach it.
//
// Trace kinds the platform writes (text in quotes):
//   install / uninstall / reinstall  the protocol GUID
//   variable    a SetVariable that changed the store: "Name" or "Name deleted"
//   event       an event group signalled: the group GUID
//   config      InstallConfigurationTable: "add GUID", "replace GUID", "remove GUID"
//   console     the text of one OutputString;  key  one key read ("y", "scan 23")
//   mistake     a driver mistake the platform detected (also in Mistakes())
//   warning     a call outside a service's usual rules that is not a mistake (also in Warnings())
//   exit, reset, gcd, pcd, hang, watchdog   ExitBootServices, ResetSystem, memory-space
//               changes, unknown PCD tokens, a WaitForEvent that could never return, the watchdog
// After ExitBootServices every boot service (and DXE service, and the console) refuses with
// EFI_UNSUPPORTED and records a mistake; the runtime services go on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/Clock.h"
#include "sim/core/Trace.h"
#include "support/uefi/DevicePath.h"
#include "support/uefi/DxeServices.h"
#include "support/uefi/SystemTable.h"

namespace sim {

// GUID in the registry form, upper-case hexadecimal: "7739F24C-93D7-11D4-9A3A-0090273FC14D".
std::string GuidText(const EFI_GUID& guid);
// Parses the registry form (either case). Returns false and leaves *guid alone on bad text.
bool ParseGuid(std::string_view text, EFI_GUID* guid);
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// The variable store's space. A variable takes headerSize + name bytes (with terminator) + data
// bytes of its class's storage; hardware-error-record variables have their own storage.
struct VariableLimits {
  uint64_t nvStorage = 256 * 1024;
  uint64_t volatileStorage = 256 * 1024;
  uint64_t hwErrStorage = 64 * 1024;
  uint64_t maxVariableSize = 64 * 1024;       // name + data of one variable
  uint64_t maxHwErrVariableSize = 32 * 1024;  // name + data of one hardware error record
  uint64_t headerSize = 64;
};

// A range of the processor's address space.
struct AddressRange {
  uint64_t base;
  uint64_t length;
};

// What the GCD memory-space map starts with: system memory, as the earlier boot phases describe
// it. The memory services hand out memory only inside it. The host process's address space
// stands in for DRAM, so the default runs from 4 GiB to the top of the user address space; below
// 4 GiB it leaves the legacy video range and the MMIO hole from 2 GiB free for the board's
// windows.
inline std::vector<AddressRange> DefaultSystemMemory() {
  return {{0, 0xA0000}, {0x100000, 0x80000000 - 0x100000}, {1ULL << 32, (1ULL << 47) - (1ULL << 32)}};
}
// Capabilities of system memory; its attributes start write-back.
inline constexpr uint64_t SYSTEM_MEMORY_CAPABILITIES = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB |
                                                       EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

struct PlatformOptions {
  uint32_t systemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bool conIn = true;         // system table ConIn (scripted keys); false leaves it NULL
  bool conOut = true;        // system table ConOut/StdErr (captured text); false leaves them NULL
  bool pcdProtocols = true;  // PCD_PROTOCOL and EFI_PCD_PROTOCOL installed
  bool hobList = true;       // the HOB list published in the configuration table
  bool dxeServices = true;   // the DXE services table published in the configuration table
  VariableLimits variableLimits;
  // When set: the non-volatile variables are loaded from this file at construction (when it
  // exists) and written back after every change, so a second Platform sees the first's.
  std::string variableFile;
  uint64_t memoryLimit = 1ULL << 30;  // pages + pool bytes outstanding at once
  // Wall-clock time at virtual time 0 (GetTime adds the clock).
  EFI_TIME bootTime = {2026, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  uint32_t bootMode = 0;  // PHIT boot mode (0 = full configuration)
  std::vector<AddressRange> systemMemory = DefaultSystemMemory();
};

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct ProtocolRecord {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void* interface;
};

// One ConvertPointer call made during the virtual address change: a pointer into no runtime
// descriptor of the virtual map is refused (EFI_NOT_FOUND) and stays as it was.
struct PointerConversion {
  uint64_t before;
  uint64_t after;
  EFI_STATUS status = EFI_SUCCESS;
};

// One InstallConfigurationTable call made through the boot services (the builder's
// AddConfigurationTable is not one): what was asked, at which TPL, and what it returned.
struct ConfigurationTableCall {
  EFI_GUID guid;  // zero when the caller passed no GUID
  void* table;
  EFI_TPL tpl;
  EFI_STATUS status;
};

// A live pool buffer: its start as AllocatePool returned it, the size asked for and its pool type.
struct PoolBuffer {
  void* buffer;
  uint64_t size;
  EFI_MEMORY_TYPE type;
};

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<uint8_t> data;
};

// Image services of the firmware core, supplied by the image loader (dxesim); without them
// LoadImage and StartImage return EFI_UNSUPPORTED.
struct ImageServices {
  std::function<EFI_STATUS(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, void* source,
                           UINTN sourceSize, EFI_HANDLE* image)>
      load;
  std::function<EFI_STATUS(EFI_HANDLE image, UINTN* exitDataSize, CHAR16** exitData)> start;
  std::function<EFI_STATUS(EFI_HANDLE image)> unload;
  std::function<EFI_STATUS(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData)> exit;
};

// Deterministic fault injection. Allocations are numbered from 1 in the order they are asked
// for (AllocatePages, AllocatePool, and the pool buffers services hand back, such as
// LocateHandleBuffer's); a request refused for a bad argument is not numbered.
class FaultInjector {
 public:
  static constexpr uint64_t kForever = ~0ULL;

  // Allocation number n fails with `status`.
  void FailAllocation(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // The nth allocation from now fails: 1 is the next (number AllocationCount() + 1).
  void FailAllocationFromNow(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES) {
    FailAllocation(count_ + n, status);
  }
  void FailNextAllocation(EFI_STATUS status = EFI_OUT_OF_RESOURCES) { FailAllocationFromNow(1, status); }
  // Every allocation of this memory/pool type fails.
  void FailAllocationsOfType(EFI_MEMORY_TYPE type, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // Every allocation of exactly this many bytes (pool size, or pages x 4096) fails.
  void FailAllocationsOfSize(uint64_t bytes, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // The named service (a boot, runtime or DXE service by its member name, such as
  // "LocateProtocol", "GetVariable" or "GetMemorySpaceDescriptor", or the console's
  // "ReadKeyStroke" and "OutputString") returns `status` without acting, after `skip` calls that
  // act normally, for `times` calls. The PCD getters return values, not statuses, and cannot be
  // failed. Unknown names throw std::invalid_argument.
  void FailService(std::string_view name, EFI_STATUS status, uint64_t skip = 0, uint64_t times = kForever);
  void Clear();

  uint64_t AllocationCount() const { return count_; }
  uint64_t Injected() const { return injected_; }  // failures injected so far
  uint64_t Calls(std::string_view service) const;  // calls made to a service so far

  // Used by the platform: numbers an allocation and says whether it fails (status in *status).
  bool OnAllocation(EFI_MEMORY_TYPE type, uint64_t bytes, EFI_STATUS* status);
  // Used by the platform: counts a call and says whether it is to fail.
  bool OnCall(int service, EFI_STATUS* status);

 private:
  struct AllocRule {
    int kind;  // 0 nth, 1 type, 2 size
    uint64_t value;
    EFI_STATUS status;
  };
  struct CallRule {
    int service;
    EFI_STATUS status;
    uint64_t skip;
    uint64_t times;
  };
  uint64_t count_ = 0;
  uint64_t injected_ = 0;
  std::vector<AllocRule> allocRules_;
  std::vector<CallRule> callRules_;
  std::vector<uint64_t> calls_;
};

class Platform {
 public:
  explicit Platform(PlatformOptions options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The live platform, or nullptr.
  static Platform* Current();

  Clock& clock();
  Trace& trace();
  const PlatformOptions& options() const;

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_DXE_SERVICES* DxeServices();
  // The firmware core's own image handle (parent of every image handle created here).
  EFI_HANDLE CoreImageHandle();

  // ---- Builder: what the board and other firmware components provide.

  // Stores a variable as the board's earlier phases left it (no attribute or size rules, but it
  // counts against the storage). Empty data deletes it.
  void SetVariable(std::u16string_view name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data);
  // GUID-extension HOB; the data is padded to a multiple of 8 bytes as in any HOB list.
  void AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data);
  void AddFvHob(uint64_t base, uint64_t length);
  void AddFv2Hob(uint64_t base, uint64_t length, const EFI_GUID& fvName, const EFI_GUID& fileName);
  void AddFv3Hob(uint64_t base, uint64_t length, uint32_t authenticationStatus, bool extractedFv,
                 const EFI_GUID& fvName, const EFI_GUID& fileName);
  // Any bytes as one HOB (malformed lists for tests). Placed before the end-of-list HOB.
  void AddRawHob(std::span<const uint8_t> bytes);
  // The HOB list as published (first HOB).
  const void* HobList() const;

  // PCD tokens by number (PCD_PROTOCOL) and by token space and number (EFI_PCD_PROTOCOL and the
  // *Ex members of PCD_PROTOCOL). The value's type fixes the token's type.
  void SetPcd(UINTN token, UINT8 value);
  void SetPcd(UINTN token, UINT16 value);
  void SetPcd(UINTN token, UINT32 value);
  void SetPcd(UINTN token, UINT64 value);
  void SetPcd(UINTN token, bool value);
  void SetPcd(UINTN token, std::vector<uint8_t> value);
  void SetPcd(const EFI_GUID& space, UINTN token, UINT8 value);
  void SetPcd(const EFI_GUID& space, UINTN token, UINT16 value);
  void SetPcd(const EFI_GUID& space, UINTN token, UINT32 value);
  void SetPcd(const EFI_GUID& space, UINTN token, UINT64 value);
  void SetPcd(const EFI_GUID& space, UINTN token, bool value);
  void SetPcd(const EFI_GUID& space, UINTN token, std::vector<uint8_t> value);

  // A protocol of another firmware component: installed like InstallProtocolInterface (notifies
  // fire, traced). Returns the handle (a new one when `handle` is null), or null on failure.
  EFI_HANDLE InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // Adds or replaces a configuration-table entry (null removes it), as InstallConfigurationTable.
  EFI_STATUS AddConfigurationTable(const EFI_GUID& guid, void* table);
  // Keys the operator will type, in order (ConIn).
  void ScriptKeys(std::u16string_view text);
  void ScriptKeys(const std::vector<EFI_INPUT_KEY>& keys);
  // A new image handle with EFI_LOADED_IMAGE_PROTOCOL for an image mapped at base (the image
  // loader calls this). The device path is copied; it may be null.
  EFI_HANDLE CreateImageHandle(void* base, uint64_t size, const EFI_DEVICE_PATH_PROTOCOL* devicePath);
  // A GCD memory-space range (MMIO windows and the like), as AddMemorySpace.
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities);
  void SetImageServices(ImageServices services);
  // Called by ResetSystem after recording it (dxesim ends the boot there).
  void SetResetHandler(std::function<void(const ResetRecord&)> handler);
  // Called when a driver waits for events nothing can ever signal: no wait-notify event of its
  // own, no armed timer, no scripted key left; or polls for a key with CheckEvent 10,000 times
  // in a row with no key left and no virtual time passing. On a real machine the boot would stop
  // there. The first form must not return (dxesim long-jumps out, ending the boot at its step;
  // the reason is a fixed buffer, so nothing is left unfreed); when the second returns (a test),
  // WaitForEvent returns EFI_UNSUPPORTED. With neither, the process ends with the reason on
  // stderr.
  void SetHangHandler(void (*stop)(void* context, const char* reason), void* context);
  void SetHangHandler(std::function<void(const std::string& what)> handler);

  // ---- What the firmware core does during a boot.

  // Signals every event of the group (End of DXE, Ready to Boot, any GUID), as the core does.
  void SignalEventGroup(const EFI_GUID& group);
  // ExitBootServices with the current memory-map key (the boot services' own; it must be called
  // at TPL_APPLICATION, and services that allocate are mistakes inside its notifications).
  EFI_STATUS ExitBootServices();
  // SetVirtualAddressMap after ExitBootServices, as the operating system calls it: the memory
  // map with a virtual address in each runtime descriptor. The first form moves every runtime
  // range by `offset`; the second passes `virtualMap` as given; the third lays the runtime ranges
  // out one after another from `base`, in address order, as an OS loader packs them.
  EFI_STATUS VirtualAddressChange(int64_t offset);
  EFI_STATUS VirtualAddressChange(std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap);
  EFI_STATUS VirtualAddressChangeAt(uint64_t base);
  // Advances the virtual clock; each timer period it passes fires (as with any advance of the
  // clock: Stall, PM-timer and TSC reads), none once ExitBootServices has run the
  // before-exit-boot-services handlers.
  void AdvanceTime(uint64_t nanoseconds);

  // ---- Inspection.

  std::vector<ProtocolRecord> Protocols() const;  // every installed interface, by handle order
  void* FindProtocol(const EFI_GUID& guid) const;  // first interface of that protocol, or null
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables() const;
  // Every InstallConfigurationTable call through the boot services, in order, refused ones too.
  const std::vector<ConfigurationTableCall>& ConfigurationTableCalls() const;
  void* FindConfigurationTable(const EFI_GUID& guid) const;
  std::vector<Variable> Variables() const;
  std::optional<Variable> FindVariable(std::u16string_view name, const EFI_GUID& guid) const;
  // The memory map GetMemoryMap returns, by address: page allocations (the platform's own
  // HOB-list pages included), the pages of pool buffers, runtime MMIO, free memory.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  // Its descriptors with EFI_MEMORY_RUNTIME: what an operating system maps for runtime services.
  std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeMemoryMap() const;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceMap() const;
  std::u16string ConsoleOutput() const;  // everything ConOut/StdErr were given
  std::string ConsoleText() const;       // the same as UTF-8
  size_t PendingKeys() const;
  EFI_TPL CurrentTpl() const;
  bool BootServicesExited() const;
  std::optional<ResetRecord> Reset() const;
  std::vector<PointerConversion> Conversions() const;  // every ConvertPointer of a pointer, in order
  // The runtime descriptors SetVirtualAddressMap took, with their virtual addresses (empty before).
  std::vector<EFI_MEMORY_DESCRIPTOR> VirtualMap() const;
  size_t OutstandingPools() const;   // pool buffers not freed
  // The pool type of a live pool buffer (its start, as AllocatePool returned it), or none.
  std::optional<EFI_MEMORY_TYPE> PoolType(const void* buffer) const;
  std::vector<PoolBuffer> Pools() const;  // the live pool buffers, by address
  uint64_t OutstandingPages() const;  // pages handed out and not freed (not the platform's own)
  // The page ranges behind OutstandingPages(), by address (a partly freed range is listed as the
  // pieces left).
  std::vector<EFI_MEMORY_DESCRIPTOR> AllocatedPages() const;
  // How many ranges AllocatedPages() lists, and the pages of the one that starts at `address` (0
  // when none does), without building the list: for checks that run after every call.
  size_t AllocatedPageRanges() const;
  uint64_t AllocatedPagesAt(uint64_t address) const;
  size_t OpenEvents() const;          // events created through the services and not closed
  // Driver mistakes the environment detected (also traced with kind "mistake").
  const std::vector<std::string>& Mistakes() const;
  // Calls allowed but outside a service's usual rules, apart from the mistakes (traced with kind
  // "warning"): variable and time services above TPL_CALLBACK.
  const std::vector<std::string>& Warnings() const;

  FaultInjector& Faults();

  // Forgets what has ended, as a platform built afresh would not know it: closed events, handles
  // whose last interface went, protocol-notify registrations of closed events, freed pool
  // records, the trace, the InstallConfigurationTable calls, the mistakes and the warnings.
  // Everything live stays as it is. For a harness that runs many inputs on one platform, so that
  // its records do not grow with every input. A handle or event of before reads as unknown, until
  // its address is handed out again (as on a platform built afresh).
  void DropHistory();

  // The non-volatile variables to and from a JSON file. Returns false when the file cannot be
  // written or read, or is malformed (nothing is loaded then): a record whose name is empty or
  // holds a NUL, or whose attributes SetVariable would not store for a non-volatile variable,
  // makes the whole file malformed.
  bool SaveVariables(const std::string& path) const;
  bool LoadVariables(const std::string& path);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void Build();
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
