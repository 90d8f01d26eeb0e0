// A small image for the loader's tests: it calls back into the firmware services and through the
// hardware table with enough arguments to use registers and the stack, checks what comes back,
// and hands the host a notify function to call into it. Each failed check returns its own status.
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/LoadedImage.h"

extern "C" const UINT8 __ImageBase;  // provided by the linker: this image's load address

namespace {

constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kCallbackGroup = {0x6A1F2C3E, 0x0B5D, 0x4C1E, {0x9A, 0x7B, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// Called by the host through the event's notify function pointer.
void EFIAPI CallbackNotify(EFI_EVENT event, void* context) {
  UINT64* out = static_cast<UINT64*>(context);
  out[0] = 0xC0FFEE;
  out[1] = reinterpret_cast<UINT64>(event);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CallbackTestEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;

  // The loaded image protocol on our own handle describes this very image.
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (bs->HandleProtocol(imageHandle, &kLoadedImageGuid, reinterpret_cast<void**>(&loaded)) != EFI_SUCCESS || !loaded)
    return EfiErrorCode(100);
  if (loaded->ImageBase != &__ImageBase) return EfiErrorCode(101);

  // Pool through the frame's wrapper; the host sees the pattern we leave in it.
  UINT8* buffer = static_cast<UINT8*>(PoolAllocate(64));
  if (!buffer) return EfiErrorCode(102);
  for (UINTN i = 0; i < 64; ++i) buffer[i] = static_cast<UINT8>(i * 3 + 1);

  // Six arguments: the fifth and sixth travel on the stack.
  EFI_EVENT event = nullptr;
  EFI_STATUS s = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CallbackNotify, buffer + 32, &kCallbackGroup, &event);
  if (s != EFI_SUCCESS) return EfiErrorCode(103);
  if (!event) return EfiErrorCode(104);

  // Through the hardware table: a POST code, CPUID with six arguments, a PM-timer delay.
  Hw().IoWrite16(0x80, 0xCA11);
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  Hw().Cpuid(0x80000008, 0, &eax, &ebx, &ecx, &edx);
  if ((eax & 0xFF) < 32) return EfiErrorCode(105);
  UINT32 before = Hw().IoRead32(PM_TIMER_PORT) & 0xFFFFFF;
  MicroSecondDelay(1000);
  UINT32 after = Hw().IoRead32(PM_TIMER_PORT) & 0xFFFFFF;
  if (((after - before) & 0xFFFFFF) < 3579) return EfiErrorCode(106);  // at least 1 ms of ticks
  Hw().IoWrite8(0x80, static_cast<UINT8>(eax));  // report the physical address width seen
  return EFI_SUCCESS;
}
