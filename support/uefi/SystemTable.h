// The UEFI system table, boot services and runtime services, every member in the standard's order.
#pragma once

#include "support/uefi/UefiBase.h"

// Gives drivers the binary layout through which they reach the firmware: the entry point receives
// an EFI_SYSTEM_TABLE, whose pointers lead to the boot services, the runtime services, the
// consoles and the configuration tables. The three big tables start with this header, and calls go
// through function pointers at fixed offsets, so inserting, removing or reordering a member would
// redirect every later call. Boot services end with a successful ExitBootServices, while runtime
// services stay callable. Enumerations are fixed at 32 bits to match the interface, and the size
// assertions catch layout drift at build time.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
// 8 + 4 * 4 = 24, a multiple of 8, so the first pointer after the header follows without padding.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The text is in memory order: the lowest byte, 0x49 'I', is stored first on a little-endian
// processor.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;    // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;   // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"
inline constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;
// The major version is in the upper 16 bits and the minor in the lower, so 2.70 is 0x00020046 and
// revisions compare as plain integers.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;

// Memory types.
enum EFI_MEMORY_TYPE : UINT32 {
  // Values follow from position, starting at 0, so EfiConventionalMemory is 7. A type inserted in
  // the middle would renumber those after it.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // One past the last listed type, 16 here; a bound for range checks or arrays, not a type to
  // allocate.
  EfiMaxMemoryType
};

// Selects how AllocatePages reads *Memory on entry: ignored for any pages, the highest permitted
// address for a maximum, or the exact address wanted. The chosen address is returned in the same
// variable.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Memory attributes (memory map and GCD).
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x10;
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
// Marks a region that runtime services still need after boot services end, so the operating system
// must keep it mapped.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// Four bytes of padding follow Type, giving 4 + 4 + 4 * 8 = 40. Walk a memory map by the
// DescriptorSize that GetMemoryMap returns, not by sizeof, because firmware may use larger
// records.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
// Rounds up to whole pages: 4097 gives (4097 + 4095) / 4096 = 2, 4096 gives 1 and 0 gives 0. The
// size must be at least 4095 below the UINTN maximum, or the addition wraps.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Event types.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// This and the next value are complete event types, not single flags: 0x201 already contains
// EVT_NOTIFY_SIGNAL, and 0x60000202 contains EVT_RUNTIME as well.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT Event, void* Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
// Records a driver as managing the controller, so a second BY_DRIVER open by another agent is
// refused until the first is closed.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
// Pad1 brings Nanosecond to offset 8, and Pad2 fills the end: 8 + 4 + 2 + 1 + 1 = 16.
static_assert(sizeof(EFI_TIME) == 16);
// 2047 lies outside the valid offset range of -1440 to 1440 minutes, so it cannot be mistaken for
// a real time zone.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS; runtime access alone is rejected.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Declared without a body because the tables below use these types only through pointers, which
// spares this header their full definitions.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_CAPSULE_HEADER;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
  // Callable only after ExitBootServices, and only once. ConvertPointer works just while this call
  // is notifying its virtual address change events.
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, void** Address);
  // DataSize goes in as the buffer capacity. If that is too small, the call fails with
  // EFI_BUFFER_TOO_SMALL and stores the size needed, so callers often call twice.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, void* Data);
  // Each call continues from the name and GUID the last one returned, so keep both unchanged
  // between calls. VariableNameSize is in bytes, not characters.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  // A DataSize of 0 without the append attribute deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const void* Data);
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void* ResetData);
  EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                        UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
};

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority.
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  // Takes the value the matching RaiseTPL returned; nested raises must be undone in reverse order.
  void(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
  // Memory.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MapKey identifies this state of the map. A later allocation or free can make it stale, and
  // ExitBootServices then refuses it, so fetch the map again just before exiting.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, UINT32* DescriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  // Only for memory from AllocatePool, including buffers that services allocate for the caller;
  // pages go back through FreePages with their page count.
  EFI_STATUS(EFIAPI* FreePool)(void* Buffer);
  // Events and timers.
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                                  EFI_EVENT* Event);
  // TriggerTime counts units of 100 ns, so 1 ms is 10000.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
  // Protocol handlers.
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                                 void* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  // Holds its 8-byte slot so that the members after it keep their offsets.
  void* Reserved;
  // The event reports later installations, not instances already present, so a caller must also
  // look for existing ones. Registration is the key for finding the new ones.
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration);
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer);
  // Moves *DevicePath on to the part that did not match, so pass a copy if the start of the path
  // is still needed.
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, void* Table);
  // Image services.
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                void* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  // Miscellaneous.
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
  // Driver support.
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
  // Open and close protocol.
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  // The agent and controller must be those given to OpenProtocol, or the open is not found.
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount);
  // Library services.
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
  // The handle array is allocated from pool, and the caller frees it with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, void* Registration, void** Interface);
  // The arguments are pairs of GUID pointer and interface, ended by a NULL of pointer width. If
  // one installation fails, those already made are undone.
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  // Takes the handle by value, unlike the install call, which takes its address so that it can
  // create one.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  // CRC.
  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* Data, UINTN DataSize, UINT32* Crc32);
  // Memory utilities.
  void(EFIAPI* CopyMem)(void* Destination, const void* Source, UINTN Length);
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, UINT8 Value);
  // Events sharing an EventGroup GUID are signalled together; a NULL group gives an ordinary
  // event.
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Simple text input and output, as far as the drivers use them.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  // An event for WaitForEvent rather than a function; once it is signalled, ReadKeyStroke fetches
  // the key.
  EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Bounds a search of ConfigurationTable by VendorGuid; the array has no terminator. Installing a
  // table can change both fields, so read them afresh.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// The image entry point every driver exports.
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
