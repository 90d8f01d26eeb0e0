// The PCI Express configuration window marked EFI_MEMORY_RUNTIME, so that the operating system
// maps it for runtime services.
#include "board/BoardGuids.h"
#include "board/BoardInit.h"
#include "support/frame/Frame.h"
#include "support/uefi/Pcd.h"

void ConfigWindowRuntimeMapping() {
  void* pcd = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pcd))) return;
  const UINT64 length = static_cast<EFI_PCD_PROTOCOL*>(pcd)->Get32(&BOARD_PCD_TOKEN_SPACE_GUID, PCD_PCIE_WINDOW_LENGTH);
  EFI_DXE_SERVICES* dxe = gFrame.DxeServices;
  if (dxe == nullptr) return;
  // The window may span several memory-space descriptors: each keeps its own attributes and
  // gains the runtime bit, instead of all taking the first one's.
  const UINT64 end = PCIE_CONFIG_BASE + length;
  for (UINT64 at = PCIE_CONFIG_BASE; at < end;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    if (EFI_ERROR(dxe->GetMemorySpaceDescriptor(at, &d))) return;
    if (d.Length == 0 || at < d.BaseAddress || at - d.BaseAddress >= d.Length) return;  // not a descriptor of `at`
    const UINT64 descriptorEnd = d.BaseAddress + d.Length;
    if (descriptorEnd <= at) return;  // a descriptor running past the top of the address space
    const UINT64 pieceEnd = descriptorEnd < end ? descriptorEnd : end;
    dxe->SetMemorySpaceAttributes(at, pieceEnd - at, d.Attributes | EFI_MEMORY_RUNTIME);
    at = pieceEnd;
  }
}
