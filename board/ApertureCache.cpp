// Graphics aperture caching: once PCI enumeration has placed the integrated graphics device's
// aperture, the processor maps it write-combining.
#include "board/BoardGuids.h"
#include "board/BoardInit.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/uefi/CpuArch.h"

namespace {
constexpr UINTN GFX_BUS = 0, GFX_DEVICE = 2, GFX_FUNCTION = 0;
constexpr UINTN GFX_APERTURE_SIZE = 0x60;  // bits 16-20: size code, (code + 1) x 128 MiB
constexpr UINTN GFX_APERTURE_BASE = 0x18;  // 64-bit base, low 4 bits are flags
constexpr UINT64 MIB_128 = 128ULL << 20;
constexpr UINT64 GIB_4 = 1ULL << 32;
constexpr UINT64 LARGE_APERTURE = 1ULL << 37;  // 128 GiB
}  // namespace

bool ApertureConfigLargeWindow() {
  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&APERTURE_CONFIG_HOB_GUID);
  if (hob == nullptr) return false;
  UINT8 flag = 0;
  return ByteReader(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob)).PeekAt(0, &flag) && flag == 1;
}

void EFIAPI ApertureCachingNotify(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  void* done = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_PCI_ENUMERATION_COMPLETE_GUID, nullptr, &done))) return;
  bs->CloseEvent(event);
  if (PciConfigRead16(PciConfigAddress(GFX_BUS, GFX_DEVICE, GFX_FUNCTION, 0)) == 0xFFFF) return;
  const UINT32 code = (PciConfigRead32(PciConfigAddress(GFX_BUS, GFX_DEVICE, GFX_FUNCTION, GFX_APERTURE_SIZE)) >> 16) & 0x1F;
  UINT64 length = (code + 1) * MIB_128;
  const UINT64 base =
      ((static_cast<UINT64>(PciConfigRead32(PciConfigAddress(GFX_BUS, GFX_DEVICE, GFX_FUNCTION, GFX_APERTURE_BASE + 4)))
        << 32) |
       PciConfigRead32(PciConfigAddress(GFX_BUS, GFX_DEVICE, GFX_FUNCTION, GFX_APERTURE_BASE))) &
      ~0xFULL;
  void* cpuProtocol = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &cpuProtocol))) return;
  auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(cpuProtocol);
  // An aperture above 4 GiB is mapped as 128 GiB when the board asks for a large window.
  if (base >= GIB_4 && ApertureConfigLargeWindow()) length = LARGE_APERTURE;
  if (!EFI_ERROR(cpu->SetMemoryAttributes(cpu, base, length, EFI_MEMORY_WC))) return;
  // Refused: make the 16 MiB below 4 GiB uncacheable and ask once more.
  cpu->SetMemoryAttributes(cpu, 0xFF000000, 0x1000000, EFI_MEMORY_UC);
  cpu->SetMemoryAttributes(cpu, base, length, EFI_MEMORY_WC);
}
