// HotPlugPolicyDriver's state and internal operations: the root hot-plug controller list built
// at start, and the resource padding worked out per hot-plug controller and cached for the boot.
//
// Deliberate behaviour where the plain algorithm would be unsafe or undefined:
// - every protocol member refuses NULL output pointers (EFI_INVALID_PARAMETER);
// - the capability walk stops after 48 entries (all that fit in 192 bytes), masking the low two
//   bits of every pointer, so a looping list ends;
// - the parent-port search through switch upstream ports stops at a depth of 256 buses and then
//   answers "no parent", so bridges forming a cycle end;
// - a switch share that cannot be formed (no hot-plug port counted, switch-bus table full)
//   gives the defaults; a difference that would go below zero gives 0 for that value;
// - a chipset root port whose Port Number is 0 or above 28 gets the defaults;
// - an alignment exponent of 64 or more gives a maximum of all ones instead of a shift the
//   processor does not define;
// - when the device-path text cannot be made, the descriptor buffer is freed and *Padding is NULL;
// - HOBs shorter than the bytes read, and policy blocks shorter than their records, count as absent.
#pragma once

#include "hotplug/HotPlugProtocol.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "support/uefi/Hob.h"

inline constexpr UINT32 HOT_PLUG_POLICY_SIGNATURE = Signature32('G', 'U', 'L', 'P');

// The path every root hot-plug controller list entry is made from: PciRoot(0x0)/Pci(0xFF,0xFF).
inline constexpr UINTN ROOT_HPC_PATH_SIZE = 22;
inline constexpr UINTN ROOT_HPC_PATH_FUNCTION = 16;
inline constexpr UINTN ROOT_HPC_PATH_DEVICE = 17;
extern const UINT8 RootHpcPathTemplate[ROOT_HPC_PATH_SIZE];

inline constexpr UINTN ROOT_HPC_MAX = 32;  // 24 chipset + 4 processor + 4 from the HOB
inline constexpr UINTN PADDING_CACHE_SIZE = 256;
inline constexpr UINTN SWITCH_BUS_RECORDS = 384;

// Padding of one controller: bus numbers, I/O (KiB), memory and prefetchable memory (MiB), and
// alignment exponents.
struct PaddingValues {
  UINT8 BusCount;
  UINT8 IoSize;
  UINT16 MemSize;
  UINT8 MemAlign;
  UINT16 PmemSize;
  UINT8 PmemAlign;
};
inline constexpr PaddingValues PADDING_DEFAULTS = {0, 0, 0, 1, 0, 1};

struct PaddingCacheEntry {
  const EFI_DEVICE_PATH_PROTOCOL* Path;
  UINT64 Key;  // 0 = empty
  PaddingValues Values;
};

// The hot-plug census of one switch's internal bus. Bus 0 ends the used part of the table.
struct SwitchBusRecord {
  UINT8 RootBridge;
  UINT8 Bus;
  UINT8 LastHotPlugDevice;
  UINT8 HotPlugPorts;
  UINT8 OtherPorts;
};

struct HotPlugPolicyContext {
  UINT64 Signature;  // "GULP" in the low four bytes
  EFI_HANDLE Handle;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL Protocol;
};

// The scratch buffers of the setup variables, filled by ReadSetupVariable.
struct SetupVariables {
  bool SetupRead, SaSetupRead, PchSetupRead;
  UINTN SetupSize, SaSetupSize, PchSetupSize;
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINT8 SaSetup[SA_SETUP_VARIABLE_SIZE];
  UINT8 PchSetup[PCH_SETUP_VARIABLE_SIZE];
};

// The image's one state record; HotPlugEntry value-initialises it.
struct HotPlugState {
  EFI_HPC_LOCATION RootHpcList[ROOT_HPC_MAX];
  UINTN RootHpcCount;
  PaddingCacheEntry PaddingCache[PADDING_CACHE_SIZE];
  UINT8 CacheFill;
  SwitchBusRecord SwitchBuses[SWITCH_BUS_RECORDS];
  HotPlugPolicyContext* Context;
  const EFI_HOB_GUID_TYPE* AdditionalRootPortHob;
  SetupVariables Variables;
};
extern HotPlugState gHotPlug;

// Protocol members.
EFI_STATUS EFIAPI GetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, UINTN* HpcCount, EFI_HPC_LOCATION** HpcList);
EFI_STATUS EFIAPI InitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                    UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE* HpcState);
EFI_STATUS EFIAPI GetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                     UINT64 HpcPciAddress, EFI_HPC_STATE* HpcState, void** Padding,
                                     EFI_HPC_PADDING_ATTRIBUTES* Attributes);

// Internal operations. Keys: root bridge in bit 32, bus 31:24, device 23:16, function 15:8.
inline constexpr UINT64 ROOT_BRIDGE_BIT = 1ULL << 32;
PaddingValues RootPortPadding(UINT8 rootBridge, UINT8 device, UINT8 function);
PaddingValues SwitchPortPadding(UINT8 rootBridge, UINT8 bus, UINT8 device);
UINT8 FindHostRouter(UINT8 kind, UINTN n);
// Returns the parent key, or false (no parent).
bool FindParentPort(UINT8 rootBridge, UINT8 bus, UINT64* key);
// The record of (rootBridge, bus), made on first use; NULL when the table is full.
const SwitchBusRecord* CountSwitchPorts(UINT8 rootBridge, UINT8 bus);
UINT16 FindPcieCapability(UINT8 rootBridge, UINT8 bus, UINT8 device, UINT8 function);
inline constexpr UINTN PADDING_DESCRIPTORS_SIZE = 186;
void BuildPaddingDescriptors(UINT8* buffer, const PaddingValues& values, bool prefetchable64);

// GetVariable into `buffer` (zeroed first, `capacity` bytes). Returns true when the variable was
// read; *size is then its size. A variable larger than the buffer cannot be read.
bool ReadSetupVariable(const CHAR16* name, const EFI_GUID* guid, UINT8* buffer, UINTN capacity, UINTN* size);
