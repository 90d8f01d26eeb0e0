// The S3 register save hook: at End of DXE two writes to the power-management I/O block are
// recorded in the boot script, which the S3 resume path replays; nothing is written now.
#include "board/BoardInit.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace {
constexpr UINT16 PM_IO_ENABLES = 0x1830;
constexpr UINT32 PM_IO_ENABLES_KEEP = 0xFFFDBFB7;  // clears bits 3, 6, 14 and 17
constexpr UINT16 PM1_STATUS = 0x1800;
constexpr UINT16 PM1_STATUS_CLEAR_BIT4 = 0x0010;   // write-1-to-clear on resume
}  // namespace

void EFIAPI S3RegisterSaveHook(EFI_EVENT event, void*) {
  gFrame.BootServices->CloseEvent(event);
  if (gBoard.S3Saved) return;
  EFI_S3_SAVE_STATE_PROTOCOL* s3 = gBoard.S3SaveState;
  if (s3 == nullptr) return;
  const UINT32 enables = Hw().IoRead32(PM_IO_ENABLES);
  // All ones means the register did not decode: replaying it would set nearly every enable bit
  // on resume, so it is not recorded.
  if (enables != 0xFFFFFFFF) {
    UINT32 value = enables & PM_IO_ENABLES_KEEP;
    s3->Write(s3, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint32, static_cast<UINT64>(PM_IO_ENABLES),
              static_cast<UINTN>(1), &value);
  }
  UINT16 clear = PM1_STATUS_CLEAR_BIT4;
  s3->Write(s3, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint16, static_cast<UINT64>(PM1_STATUS),
            static_cast<UINTN>(1), &clear);
  gBoard.S3Saved = TRUE;
}
