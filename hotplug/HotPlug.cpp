// HotPlugPolicyDriver's start: the root hot-plug controller list, from the chipset root ports
// that PchSetup enables, the processor root ports the SA policy enables and the ports the
// earlier boot phase adds in AdditionalRootPortHob; then the protocol.
#include "hotplug/HotPlug.h"

#include "hotplug/HotPlugPolicy.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "hotplug/chipset/ChipsetRootPort.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

HotPlugState gHotPlug;

const UINT8 RootHpcPathTemplate[ROOT_HPC_PATH_SIZE] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0x0)
    0x01, 0x01, 0x06, 0x00, 0xFF, 0xFF,                                      // Pci(function, device)
    0x7F, 0xFF, 0x04, 0x00,                                                  // end
};

namespace {

// The processor root ports, in SaPcieConfigBlock byte order.
struct ProcessorRootPort {
  UINT8 Device, Function;
};
constexpr ProcessorRootPort PROCESSOR_ROOT_PORTS[4] = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};

// Appends {path, path} for bus-0 device/function. Returns false when the pool is exhausted.
bool AddRootHpc(UINT8 device, UINT8 function) {
  if (gHotPlug.RootHpcCount >= ROOT_HPC_MAX) return true;  // cannot happen: 24 + 4 + 4 sources
  auto* path = static_cast<UINT8*>(PoolAllocateCopy(ROOT_HPC_PATH_SIZE, RootHpcPathTemplate));
  if (!path) return false;
  path[ROOT_HPC_PATH_FUNCTION] = function;
  path[ROOT_HPC_PATH_DEVICE] = device;
  EFI_HPC_LOCATION& entry = gHotPlug.RootHpcList[gHotPlug.RootHpcCount++];
  entry.HpcDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  entry.HpbDevicePath = entry.HpcDevicePath;
  return true;
}

// A start that ran out of pool installs nothing and keeps nothing.
EFI_STATUS AbandonStart() {
  for (UINTN i = 0; i < gHotPlug.RootHpcCount; ++i) PoolFree(gHotPlug.RootHpcList[i].HpcDevicePath);
  gHotPlug.RootHpcCount = 0;
  return EFI_OUT_OF_RESOURCES;
}

bool AddChipsetRootPorts() {
  SetupVariables& v = gHotPlug.Variables;
  if (!ReadSetupVariable(u"PchSetup", &PCH_SETUP_VARIABLE_GUID, v.PchSetup, sizeof v.PchSetup, &v.PchSetupSize)) return true;
  ByteReader pch(v.PchSetup, v.PchSetupSize);
  for (UINTN n = 0; n < PCH_SETUP_HOT_PLUG_PORTS; ++n) {
    UINT8 enabled = 0;
    if (!pch.PeekAt(PCH_SETUP_RP_HOT_PLUG + n, &enabled) || enabled == 0) continue;
    UINT8 device = 0, function = 0;
    if (EFI_ERROR(LocateChipsetRootPort(n, &device, &function))) continue;
    if (!AddRootHpc(device, function)) return false;
  }
  return true;
}

bool AddProcessorRootPorts() {
  void* policy = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&SA_POLICY_PROTOCOL_GUID, nullptr, &policy)) || !policy) return true;
  void* block = nullptr;
  UINTN blockSize = 0;
  if (EFI_ERROR(FindConfigBlock(policy, &SA_PCIE_CONFIG_BLOCK_GUID, &block, &blockSize))) return true;
  ByteReader enables(static_cast<const UINT8*>(block), blockSize);
  for (UINTN i = 0; i < 4; ++i) {
    UINT8 enabled = 0;
    if (!enables.PeekAt(SA_PCIE_CONFIG_HOT_PLUG + i, &enabled) || enabled == 0) continue;
    if (!AddRootHpc(PROCESSOR_ROOT_PORTS[i].Device, PROCESSOR_ROOT_PORTS[i].Function)) return false;
  }
  return true;
}

// Each entry: byte 0 enabled, byte 1 PCI device, byte 2 PCI function (byte 3 reserved); entries
// naming no valid device or function are skipped.
bool AddHobRootPorts() {
  const EFI_HOB_GUID_TYPE* hob = gHotPlug.AdditionalRootPortHob;
  if (!hob) return true;
  ByteReader data(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob));
  if (!data.Covers(0, (ADDITIONAL_ROOT_PORTS - 1) * ADDITIONAL_ROOT_PORT_ENTRY_SIZE + 3)) return true;
  for (UINTN i = 0; i < ADDITIONAL_ROOT_PORTS; ++i) {
    UINTN at = i * ADDITIONAL_ROOT_PORT_ENTRY_SIZE;
    UINT8 enabled = 0, device = 0, function = 0;
    if (!data.PeekAt(at, &enabled) || !data.PeekAt(at + 1, &device) || !data.PeekAt(at + 2, &function)) continue;
    if (enabled == 0 || device > 31 || function > 7) continue;
    if (!AddRootHpc(device, function)) return false;
  }
  return true;
}

}  // namespace

bool ReadSetupVariable(const CHAR16* name, const EFI_GUID* guid, UINT8* buffer, UINTN capacity, UINTN* size) {
  ZeroMem(buffer, capacity);
  UINTN dataSize = capacity;
  *size = 0;
  EFI_STATUS s = gFrame.RuntimeServices->GetVariable(name, guid, nullptr, &dataSize, buffer);
  if (EFI_ERROR(s) || dataSize > capacity) return false;
  *size = dataSize;
  return true;
}

EFI_STATUS HotPlugEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gHotPlug = HotPlugState{};  // the padding cache and switch-bus records start empty
  ChipsetStateInit();
  gHotPlug.AdditionalRootPortHob = GetFirstGuidHob(&ADDITIONAL_ROOT_PORT_HOB_GUID);

  if (!AddChipsetRootPorts() || !AddProcessorRootPorts() || !AddHobRootPorts()) return AbandonStart();

  auto* context = static_cast<HotPlugPolicyContext*>(PoolAllocateZeroed(sizeof(HotPlugPolicyContext)));
  if (!context) return AbandonStart();
  context->Signature = HOT_PLUG_POLICY_SIGNATURE;
  context->Handle = nullptr;
  context->Protocol.GetRootHpcList = GetRootHpcList;
  context->Protocol.InitializeRootHpc = InitializeRootHpc;
  context->Protocol.GetResourcePadding = GetResourcePadding;
  gHotPlug.Context = context;
  // A failed install leaves the driver loaded and silent; the start still succeeds.
  gFrame.BootServices->InstallProtocolInterface(&context->Handle, &EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID,
                                                EFI_NATIVE_INTERFACE, &context->Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, UINTN* HpcCount, EFI_HPC_LOCATION** HpcList) {
  if (!HpcCount || !HpcList) return EFI_INVALID_PARAMETER;
  *HpcCount = gHotPlug.RootHpcCount;
  *HpcList = gHotPlug.RootHpcList;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT64, EFI_EVENT Event,
                                    EFI_HPC_STATE* HpcState) {
  if (!HpcState) return EFI_INVALID_PARAMETER;
  if (Event) gFrame.BootServices->SignalEvent(Event);
  *HpcState = EFI_HPC_STATE_INITIALIZED;
  return EFI_SUCCESS;
}
