// The power-management controller snapshot: 48 controller registers read through its command
// mailbox into one page of ACPI NVS memory, whose address the board's ASL finds in the platform
// NVS area.
#include "board/BoardInit.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/PlatformNvsArea.h"

// Each register read is one mailbox transaction: request words, command, polling, response.
// PmcSnapshot runs them in index order into a freshly allocated page and stores its address in the
// NVS area only after the last read succeeds, so the ASL never finds a partial snapshot. An
// earlier failure leaves that field untouched.
EFI_STATUS PmcMailboxRead(UINT32 registerOffset, UINT32* value) {
  const HW_ACCESS_TABLE& hw = Hw();
  hw.MmioWrite32(PMC_MAILBOX_BASE + PMC_REQUEST, registerOffset);
  hw.MmioWrite32(PMC_MAILBOX_BASE + PMC_REQUEST + 4, 0);
  hw.MmioWrite32(PMC_MAILBOX_BASE + PMC_REQUEST + 8, 0);
  hw.MmioWrite32(PMC_MAILBOX_BASE + PMC_REQUEST + 12, 0);
  // Written last, so all four request words are in place when the command arrives.
  hw.MmioWrite32(PMC_MAILBOX_BASE + PMC_COMMAND, PMC_COMMAND_READ_REGISTER);
  UINT32 status = hw.MmioRead32(PMC_MAILBOX_BASE + PMC_STATUS);
  for (UINTN waits = 0; (status & PMC_STATUS_BUSY) != 0 && waits < PMC_MAILBOX_WAITS; ++waits) {
    MicroSecondDelay(10);
    status = hw.MmioRead32(PMC_MAILBOX_BASE + PMC_STATUS);
  }
  // Tested before busy: a status with both bits set gives EFI_DEVICE_ERROR, not EFI_TIMEOUT.
  if ((status & PMC_STATUS_ERROR) != 0) return EFI_DEVICE_ERROR;
  if ((status & PMC_STATUS_BUSY) != 0) return EFI_TIMEOUT;
  UINT32 response[4];
  for (UINTN i = 0; i < 4; ++i) response[i] = hw.MmioRead32(PMC_MAILBOX_BASE + PMC_RESPONSE + 4 * i);
  *value = response[0];
  return EFI_SUCCESS;
}

void PmcSnapshot() {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  void* protocol = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&PLATFORM_NVS_AREA_PROTOCOL_GUID, nullptr, &protocol)) || protocol == nullptr) return;
  auto* nvs = static_cast<UINT8*>(static_cast<PLATFORM_NVS_AREA_PROTOCOL*>(protocol)->Area);
  if (nvs == nullptr) return;
  // AllocateMaxAddress takes this as the highest acceptable address, keeping the page below 4 GB
  // so the UINT32 cast below loses nothing.
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page))) return;
  auto* values = reinterpret_cast<UINT32*>(static_cast<UINTN>(page));
  // Value i lands at byte 4 * i; the last of 48 starts at 188, well within the 4096-byte page.
  for (UINTN i = 0; i < PMC_SNAPSHOT_VALUES; ++i) {
    if (EFI_ERROR(PmcMailboxRead(PmcSnapshotRegister(i), &values[i]))) {
      // Not published: nobody would ever find the page.
      bs->FreePages(page, 1);
      return;
    }
  }
  const UINT32 address = static_cast<UINT32>(page);
  CopyMem(nvs + PLATFORM_NVS_PMC_SNAPSHOT_OFFSET, &address, sizeof address);
}
