// The platform's state and the internal operations the EFIAPI service functions forward to.
// Private to sim/platform.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <unordered_map>

#include "sim/platform/Platform.h"
#include "sim/platform/PoolArena.h"
#include "support/uefi/LoadedImage.h"
#include "support/uefi/Pcd.h"

namespace sim {

#define SIM_SERVICES(X)                                                                                      \
  X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool) X(FreePool)       \
  X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent) X(CheckEvent)                     \
  X(InstallProtocolInterface) X(ReinstallProtocolInterface) X(UninstallProtocolInterface) X(HandleProtocol) \
  X(RegisterProtocolNotify) X(LocateHandle) X(LocateDevicePath) X(InstallConfigurationTable) X(LoadImage)   \
  X(StartImage) X(Exit) X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount) X(Stall)                \
  X(SetWatchdogTimer) X(ConnectController) X(DisconnectController) X(OpenProtocol) X(CloseProtocol)         \
  X(OpenProtocolInformation) X(ProtocolsPerHandle) X(LocateHandleBuffer) X(LocateProtocol)                  \
  X(InstallMultipleProtocolInterfaces) X(UninstallMultipleProtocolInterfaces) X(CalculateCrc32) X(CopyMem)  \
  X(SetMem) X(CreateEventEx)                                                                                \
  X(GetTime) X(SetTime) X(GetWakeupTime) X(SetWakeupTime) X(SetVirtualAddressMap) X(ConvertPointer)         \
  X(GetVariable) X(GetNextVariableName) X(SetVariable) X(GetNextHighMonotonicCount) X(ResetSystem)          \
  X(UpdateCapsule) X(QueryCapsuleCapabilities) X(QueryVariableInfo)                                         \
  X(AddMemorySpace) X(AllocateMemorySpace) X(FreeMemorySpace) X(RemoveMemorySpace)                          \
  X(GetMemorySpaceDescriptor) X(SetMemorySpaceAttributes) X(GetMemorySpaceMap) X(AddIoSpace)                \
  X(AllocateIoSpace) X(FreeIoSpace) X(RemoveIoSpace) X(GetIoSpaceDescriptor) X(GetIoSpaceMap) X(Dispatch)   \
  X(Schedule) X(Trust) X(ProcessFirmwareVolume) X(SetMemorySpaceCapabilities)                               \
  X(ReadKeyStroke) X(OutputString)

enum class Svc : int {
#define SIM_ENUM(n) n,
  SIM_SERVICES(SIM_ENUM)
#undef SIM_ENUM
      Count
};
const char* ServiceName(Svc s);
int ServiceByName(std::string_view name);  // -1 when unknown

inline constexpr uint32_t kHandleSignature = 0x444E4148;  // "HAND"
inline constexpr uint32_t kEventSignature = 0x544E5645;   // "EVNT"
inline constexpr uint32_t kRegistrationSignature = 0x47455250;  // "PREG"

struct OpenRecord {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  uint32_t attributes;
  uint32_t count;
};

struct InterfaceRec {
  EFI_GUID guid;
  void* interface;
  std::vector<OpenRecord> opens;
};

struct HandleRec {
  uint32_t signature = kHandleSignature;
  bool live = true;
  uint64_t order = 0;
  std::vector<std::unique_ptr<InterfaceRec>> protocols;
};

struct EventRec {
  uint32_t signature = kEventSignature;
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void* context = nullptr;
  bool hasGroup = false;
  EFI_GUID group{};
  bool signaled = false;
  bool queued = false;
  bool closed = false;
  bool internal = false;  // created by the platform itself (WaitForKey)
  // Timer.
  bool timerArmed = false;
  uint64_t due = 0;     // virtual ns
  uint64_t period = 0;  // ns, 0 = one shot
};

struct Registration {
  uint32_t signature = kRegistrationSignature;
  bool live = true;
  EFI_GUID guid;
  EventRec* event;
  std::deque<std::pair<HandleRec*, void*>> pending;  // new installs not yet returned
};

struct PageRange {
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

struct PoolRec {
  size_t size;
  EFI_MEMORY_TYPE type;
  bool live;  // false: freed (kept to tell a double free from a foreign pointer)
};

struct PcdValue {
  int width;  // 1, 2, 4, 8 bytes; 0 = bool; -1 = pointer (bytes)
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
  size_t maxBytes = 0;  // a pointer token holds at most what the board first gave it
};

// A function the PCD protocols call when a token is set (CallbackOnSet).
struct PcdCallbackRec {
  bool ex;  // registered for a token space (false: the default space)
  std::array<uint8_t, 16> space;
  uint64_t token;
  void* function;
};

struct ConsoleIn {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;  // first: the protocol pointer is the record
};
struct ConsoleOut {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  SIMPLE_TEXT_OUTPUT_MODE mode;
};

struct Platform::Impl final : Clock::Listener {
  explicit Impl(Platform& owner, PlatformOptions opts);
  ~Impl();

  Platform& owner;
  PlatformOptions options;
  Clock clock;
  Trace trace{clock};
  FaultInjector faults;
  std::vector<std::string> mistakes;
  std::vector<std::string> warnings;

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_DXE_SERVICES dxe{};
  bool exited = false;
  bool constructing = true;

  // Records a driver mistake.
  void Mistake(std::string text);
  // Records a call that is allowed but outside the service's usual rules.
  void Warning(std::string text);
  // Entry check of every service: counts the call, refuses boot services after ExitBootServices,
  // applies injected failures. Returns true when the call is to return *status at once.
  bool Gate(Svc service, bool bootService, EFI_STATUS* status);
  void UpdateSystemTableCrc();

  // ---- Memory (Memory.cpp).
  std::map<uint64_t, PageRange> pages;        // base -> range, page-aligned host mappings
  std::map<uint64_t, bool> internalPages;     // ranges the platform holds itself (HOB lists)
  // Page ranges freed whole, kept mapped but inaccessible (any access faults, as on a range
  // given back) for a later allocation of the same size, the longest-kept first: a fresh mapping
  // costs two system calls and a fault on every page it fills, more than most page allocations'
  // own work. At most kSpareLimit bytes; released at destruction.
  static constexpr uint64_t kSpareLimit = 64ULL << 20;
  std::multimap<uint64_t, uint64_t> spares;  // bytes -> base, in the order they were kept
  uint64_t spareBytes = 0;
  void* TakeSpare(uint64_t bytes, uint64_t max);
  void KeepSpare(uint64_t base, uint64_t bytes);
  void DropSparesIn(uint64_t base, uint64_t bytes);  // unmaps the spares that overlap the range
  // Every pool buffer handed out, live or freed. One record per address, reused when the heap
  // hands the address out again, so a pool call costs one lookup and no bookkeeping allocation.
  std::unordered_map<void*, PoolRec> pools;
  // Records DropHistory took out of `pools`, kept as nodes so that the next AllocatePool reuses
  // one instead of allocating: a fuzz target drops history after every input.
  std::vector<std::unordered_map<void*, PoolRec>::node_type> spareRecords;
  PoolArena poolArena;  // where the pool buffers live
  size_t livePools = 0;
  uint64_t bytesOutstanding = 0;
  uint64_t mapKey = 1;
  bool inExitBootServicesNotify = false;
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count);
  EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptorSize, UINT32* version);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS FreePool(void* buffer);
  // The whole memory map (what GetMemoryMap returns), and the page allocations alone.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  std::vector<EFI_MEMORY_DESCRIPTOR> PageDescriptors() const;
  // Whether [base, base + bytes) lies wholly in GCD system memory.
  bool InSystemMemory(uint64_t base, uint64_t bytes) const;
  // p when its mapping lies in system memory; otherwise unmaps it and returns null.
  void* MapInSystemMemory(void* p, size_t bytes) const;
  // A host mapping in system memory whose last byte is at most max; null when there is none.
  void* MapBelow(uint64_t max, size_t bytes) const;
  void* ReservePoolArena(uint64_t bytes);
  void FreeAllMemory();
  // Pages below 4 GiB for the platform's own data, shown in the memory map; null on failure.
  void* InternalPages(size_t bytes, EFI_MEMORY_TYPE type);

  // ---- Events and TPL (Events.cpp).
  EFI_TPL tpl = TPL_APPLICATION;
  std::vector<std::unique_ptr<EventRec>> events;  // every event ever created; closed ones stay
  std::unordered_map<void*, EventRec*> eventIndex;
  // Pending notifications by TPL. Vectors, not deques: a deque allocates when it is constructed,
  // and a platform is built for every test.
  std::array<std::vector<EventRec*>, 32> queues;
  uint32_t queuedLevels = 0;  // bit t set while queues[t] holds an event: RestoreTPL looks once
  uint64_t monotonic = 0;
  EventRec* FindEvent(EFI_EVENT e);  // live events only
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, const void* ctx, const EFI_GUID* group,
                         EFI_EVENT* out, bool internal = false);
  EFI_STATUS SignalEvent(EFI_EVENT e);
  EFI_STATUS CloseEvent(EFI_EVENT e);
  EFI_STATUS CheckEvent(EFI_EVENT e);
  EFI_STATUS WaitForEvent(UINTN n, EFI_EVENT* list, UINTN* index);
  EFI_STATUS SetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, uint64_t trigger);
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  void SignalGroup(const EFI_GUID& group, bool traced = true);
  void Queue(EventRec* e);              // marks signalled and queues a NOTIFY_SIGNAL notify
  void DispatchAbove(EFI_TPL level);    // runs queued notifies above `level`
  void RunNotify(EventRec* e, EFI_TPL at);
  void FireTimers();
  bool NextTimer(uint64_t* due) const;
  // Tells the clock when the next armed timer is due.
  void UpdateTimerDeadline();
  void DeadlineReached() override { FireTimers(); }
  // Set once the before-exit-boot-services handlers have run: no timer fires after that.
  bool timersStopped = false;

  // ---- Protocol database (Protocols.cpp).
  std::vector<std::unique_ptr<HandleRec>> handles;  // creation order; dead ones stay
  std::unordered_map<void*, HandleRec*> handleIndex;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::unordered_map<void*, Registration*> registrationIndex;
  uint64_t handleOrder = 0;
  EFI_HANDLE coreImage = nullptr;
  HandleRec* FindHandle(EFI_HANDLE h);  // live handles only
  InterfaceRec* FindInterface(HandleRec* h, const EFI_GUID& guid);
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* oldIface, void* newIface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface, EFI_HANDLE agent,
                          EFI_HANDLE controller, uint32_t attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* guid,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size, EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, void* registration, void** iface);
  EFI_STATUS LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
  // Handles matching a search (ByRegisterNotify peeks the next one without taking it).
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, std::vector<HandleRec*>* out);
  void DropRegistrationsOf(EventRec* e);
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> loadedImages;
  std::vector<std::unique_ptr<uint8_t[]>> ownedBlobs;  // device-path copies and the like
  ImageServices imageServices;

  // ---- Configuration table (Platform.cpp).
  std::vector<EFI_CONFIGURATION_TABLE> config;
  std::vector<ConfigurationTableCall> configCalls;
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table, bool traced);
  void PublishConfig();

  // ---- HOB list (Hob.cpp).
  std::vector<std::vector<uint8_t>> hobs;  // added HOBs, in order
  void* hobList = nullptr;
  size_t hobCapacity = 0;  // bytes of the pages under hobList
  void RebuildHobList();

  // ---- PCDs (Pcd.cpp).
  std::map<uint64_t, PcdValue> pcdLocal;
  std::map<std::pair<std::array<uint8_t, 16>, uint64_t>, PcdValue> pcdEx;
  std::vector<PcdCallbackRec> pcdCallbacks;  // in registration order
  std::map<std::array<uint8_t, 16>, EFI_GUID> pcdSpaces;  // the space GUIDs GetNextTokenSpace gave out
  PCD_PROTOCOL pcd{};
  EFI_PCD_PROTOCOL efiPcd{};
  PcdValue* FindPcd(const EFI_GUID* space, uint64_t token);
  void InstallPcdProtocols();

  // ---- Variables (Variables.cpp).
  std::vector<Variable> variables;  // creation order (GetNextVariableName order)
  Variable* FindVariable(std::u16string_view name, const EFI_GUID& guid);
  uint64_t Footprint(const Variable& v) const;
  uint64_t Used(int cls) const;  // 0 volatile, 1 non-volatile, 2 hardware error records
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, void* data);
  EFI_STATUS GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining, UINT64* maxSize);
  // Writes the non-volatile variables to the variable file when one is configured; false when
  // that write failed.
  bool PersistIfConfigured();

  // ---- Runtime (Runtime.cpp).
  int64_t timeOffsetNs = 0;  // SetTime moves the wall clock against the virtual clock
  EFI_TIME setTimeZone{};
  std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap;  // the runtime descriptors SetVirtualAddressMap took
  bool virtualMapSet = false;
  bool inVirtualChange = false;
  // Signals the virtual-address-change group with `runtime` as the map ConvertPointer follows.
  EFI_STATUS SetVirtualAddressMap(std::vector<EFI_MEMORY_DESCRIPTOR> runtime);
  std::vector<PointerConversion> conversions;
  std::optional<ResetRecord> reset;
  std::function<void(const ResetRecord&)> resetHandler;
  std::function<void(const std::string&)> hangHandler;
  void (*hangStop)(void*, const char*) = nullptr;
  void* hangContext = nullptr;
  char hangReason[160] = {};
  // Reports a wait that can never end to the hang handler; returns only when a test's handler does.
  void Hang(const char* reason);
  uint64_t keyPolls = 0;     // CheckEvent polls of WaitForKey in a row with no key and no time passing
  uint64_t keyPollTime = 0;  // the virtual time of those polls
  uint32_t highMonotonic = 0;

  // ---- DXE services (Dxe.cpp).
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd;  // sorted, covering [0, kGcdTop)
  void InitGcd();
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t caps);
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out);
  EFI_STATUS SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  EFI_STATUS SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t caps);
  EFI_STATUS GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map);
  EFI_STATUS RemoveMemorySpace(uint64_t base, uint64_t length);
  void SplitGcd(uint64_t at);
  void MergeGcd();

  // ---- Console (Console.cpp).
  ConsoleIn conIn{};
  ConsoleOut conOut{};
  std::vector<EFI_INPUT_KEY> keys;
  std::u16string output;
  void InitConsole();
};

// The live platform's state; aborts with a message when a service is called with none live.
Platform::Impl& Live();

// Service-table installers, one per file.
void InstallMemoryServices(EFI_BOOT_SERVICES& bs);
void InstallEventServices(EFI_BOOT_SERVICES& bs);
void InstallProtocolServices(EFI_BOOT_SERVICES& bs);
void InstallMiscServices(EFI_BOOT_SERVICES& bs);
void InstallRuntimeServices(EFI_RUNTIME_SERVICES& rt);
void InstallDxeServices(EFI_DXE_SERVICES& dxe);
void InstallVariableServices(EFI_RUNTIME_SERVICES& rt);

// Reads a NUL-terminated UTF-16 string from a driver, at most `max` characters.
std::u16string ReadString16(const CHAR16* s, size_t max = 65536);
// The byte length of a device path up to and including its end node; 0 when malformed.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t max = 65536);
uint32_t Crc32(const void* data, size_t size);
std::array<uint8_t, 16> GuidKey(const EFI_GUID& g);

}  // namespace sim

// Entry check in a service function: returns early on a refused or failed call.
#define SIM_GATE(name, boot)                                       \
  do {                                                             \
    EFI_STATUS gateStatus_;                                        \
    if (::sim::Live().Gate(::sim::Svc::name, boot, &gateStatus_)) \
      return gateStatus_;                                          \
  } while (0)
