// Memory-type ranges at Ready to Boot: one MTRR image computed on the boot processor from the
// firmware's current layout and written on every processor.
#include "board/MemoryTypes.h"

#include "board/BoardParts.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/uefi/MpServices.h"

namespace {

constexpr UINT64 FOUR_GIB = 0x100000000;
constexpr UINTN GRAPHICS_FUNCTION = PciConfigAddress(0, 2, 0, 0);
constexpr UINTN GRAPHICS_APERTURE_BAR = PciConfigAddress(0, 2, 0, 0x18);
constexpr UINTN HOST_BRIDGE_TOUUD = PciConfigAddress(0, 0, 0, 0xA8);

UINT64 AddressMask() { return ((1ULL << MtrrAddressWidth()) - 1) & ~0xFFFULL; }

UINT64 ReadTouud() {
  UINT64 low = PciConfigRead32(HOST_BRIDGE_TOUUD), high = PciConfigRead32(HOST_BRIDGE_TOUUD + 4);
  return ((high << 32) | low) & BOOT_TOUUD_MASK;
}

UINT32 Resolved(const TypeRange& r, UINT32 firmwareDefault) { return r.Type == MTRR_NONE ? firmwareDefault : r.Type; }

// What N is to hold, as one list: the firmware-default ranges, the write-back span (when given)
// over them, the typed ranges over that, then the [256 GiB, 512 GiB) window.
struct Plan {
  TypeRange Entries[MTRR_WORK_LIST_CAPACITY];
  TypeRangeList List;
};

bool PlanLayout(Plan* plan, const MtrrImage* N, const TypeRange* list, UINT32 count, UINT32 firmwareDefault,
                const TypeRange* span, bool highWindow) {
  plan->List = TypeRangeList{plan->Entries, 1, MTRR_WORK_LIST_CAPACITY};
  plan->Entries[0] = TypeRange{0, 1ULL << MtrrAddressWidth(), static_cast<UINT32>(N->DefaultType & 0x7)};
  for (int pass = 0; pass < 2; ++pass) {
    for (UINT32 i = 0; i < count; ++i)
      if ((list[i].Type == MTRR_NONE) == (pass == 0) &&
          SetTypeInList(&plan->List, list[i].Base, list[i].Length, Resolved(list[i], firmwareDefault)) == ListEdit::Full)
        return false;
    if (pass == 0 && span != nullptr && SetTypeInList(&plan->List, span->Base, span->Length, MTRR_WB) == ListEdit::Full)
      return false;
  }
  return !highWindow ||
         SetTypeInList(&plan->List, BOOT_HIGH_WINDOW_BASE, BOOT_HIGH_WINDOW_SIZE, MTRR_UC) != ListEdit::Full;
}

// Requests the planned ranges from N in address order, cut to start at 1 MiB: the fixed ranges
// are kept as read, and a range below 1 MiB off their boundaries would fail the whole run.
// Neighbours of one type are one request, so no request leaves a layout dearer than the goal.
EFI_STATUS LayPlan(MtrrImage* N, const Plan& plan) {
  for (UINT32 i = 0; i < plan.List.Count; ++i) {
    UINT64 base = plan.Entries[i].Base, end = base + plan.Entries[i].Length;
    if (end <= MTRR_FIXED_LIMIT) continue;
    if (base < MTRR_FIXED_LIMIT) base = MTRR_FIXED_LIMIT;
    EFI_STATUS status = SetRangeTypeInImage(N, base, end - base, plan.Entries[i].Type);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Lay(MtrrImage* N, const TypeRange* list, UINT32 count, UINT32 firmwareDefault, const TypeRange* span,
               bool highWindow) {
  Plan plan;
  if (!PlanLayout(&plan, N, list, count, firmwareDefault, span, highWindow)) return EFI_OUT_OF_RESOURCES;
  return LayPlan(N, plan);
}

}  // namespace

UINT32 UncacheFlashAndAperture(MtrrImage* S, TypeRange* uncached) {
  const UINT32 count = MtrrVariableCount();
  if (count == 0) return 0;
  const UINT64 mask = AddressMask();
  bool flashArmed = true;
  bool apertureArmed = PciConfigRead16(GRAPHICS_FUNCTION) != 0xFFFF;
  UINT64 apertureBase = 0;
  if (apertureArmed) {
    UINT64 bar = 0;
    PciConfigRead(GRAPHICS_APERTURE_BAR, sizeof bar, &bar);
    apertureBase = bar & mask;
  }

  // Decide on the registers as they are: each rule fires on the first slot it matches, at most
  // once, and no slot fires twice. Only then change S, which moves slots around.
  TypeRange planned[2];
  UINT32 plannedCount = 0;
  for (UINT32 slot = 0; slot < count; ++slot) {
    const UINT64 baseValue = S->Variables[slot].Base, a = baseValue & ~0xFFFULL;
    const UINT32 t = EffectiveTypeAt(baseValue);
    if (flashArmed && a == BOOT_FLASH_BASE && t == MTRR_WP) {
      planned[plannedCount++] = TypeRange{BOOT_FLASH_BASE, BOOT_FLASH_SIZE, MTRR_UC};
      flashArmed = false;
    } else if (apertureArmed && a == apertureBase && t == MTRR_WC) {
      UINT64 length = (~(S->Variables[slot].Mask & ~0xFFFULL) + 1) & mask;
      planned[plannedCount++] = TypeRange{apertureBase, length, MTRR_UC};
      apertureArmed = false;
    }
  }
  UINT32 done = 0;
  for (UINT32 i = 0; i < plannedCount; ++i)
    if (SetRangeTypeInImage(S, planned[i].Base, planned[i].Length, MTRR_UC) == EFI_SUCCESS) uncached[done++] = planned[i];
  return done;
}

EFI_STATUS ApplyBootRanges(MtrrImage* N, UINT64 touud, const TypeRange* list, UINT32 count, UINT32 firmwareDefault) {
  if (count == 0) return EFI_INVALID_PARAMETER;
  // The graphics configuration's large window wants [256 GiB, 512 GiB) UC.
  const bool highWindow = ApertureConfigLargeWindow();
  MtrrImage start;
  CopyMem(&start, N, sizeof start);

  // The layout and the window as they are; their errors are the result.
  EFI_STATUS status = Lay(N, list, count, firmwareDefault, nullptr, highWindow);
  if (EFI_ERROR(status)) return status;

  UINT32 last = 0;
  for (UINT32 i = 0; i < count; ++i)
    if (Resolved(list[i], firmwareDefault) == MTRR_WB) last = i;
  const UINT64 lastBase = list[last].Base, lastEnd = list[last].Base + list[last].Length;
  if (touud <= lastEnd) return EFI_SUCCESS;

  // DRAM above the last write-back range: [B, P) write-back with P the power of two not below
  // TOUUD, halved while the MTRRs do not suffice. The span goes under everything the layout
  // types and the window, so an uncached or write-combining range above the last write-back
  // range keeps its type; it replaces only the firmware's default type.
  UINT64 p = 1;
  while (p < touud) p <<= 1;
  const UINT64 b = lastBase > FOUR_GIB ? lastBase : FOUR_GIB;
  for (; p > lastEnd && p > b; p >>= 1) {
    MtrrImage trial;
    CopyMem(&trial, &start, sizeof trial);
    const TypeRange span = {b, p - b, MTRR_WB};
    if (!EFI_ERROR(Lay(&trial, list, count, firmwareDefault, &span, highWindow))) {
      CopyMem(N, &trial, sizeof trial);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BuildBootMtrrImage(MtrrImage* S) {
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(S, sizeof *S);
  LoadMtrrImage(S);
  const UINT32 count = MtrrVariableCount(), width = MtrrAddressWidth();

  TypeRange uncached[2];
  const UINT32 uncachedCount = UncacheFlashAndAperture(S, uncached);

  // The layout S describes. Where no MTRR reaches, the type is MTRR_NONE (the firmware's
  // default), so that a range an MTRR or a fix-up typed stays told apart from the background
  // even when it has the default's type. A layout that does not fit is refused: a range left
  // out would silently become write-back.
  TypeRange entries[BOOT_LAYOUT_CAPACITY];
  TypeRangeList list = {entries, 1, BOOT_LAYOUT_CAPACITY};
  entries[0] = TypeRange{0, 1ULL << width, MTRR_NONE};
  TypeRange decoded[MTRR_VARIABLE_MAX];
  const UINT32 decodedCount = DecodeVariableMtrrs(S, count, width, decoded);
  if (EFI_ERROR(ApplyVariableMtrrsToList(&list, decoded, decodedCount))) return EFI_OUT_OF_RESOURCES;
  for (UINT32 i = 0; i < uncachedCount; ++i)
    if (SetTypeInList(&list, uncached[i].Base, uncached[i].Length, MTRR_UC) == ListEdit::Full)
      return EFI_OUT_OF_RESOURCES;

  const UINT64 touud = ReadTouud();
  const UINT32 firmwareDefault = static_cast<UINT32>(S->DefaultType & 0x7);
  MtrrImage N;
  ZeroMem(&N, sizeof N);
  N.DefaultType = MTRR_WB;
  EFI_STATUS status = ApplyBootRanges(&N, touud, entries, list.Count, firmwareDefault);
  if (status == EFI_OUT_OF_RESOURCES) {
    // Too few MTRRs with write-back as the default: keep the firmware's own default type.
    ZeroMem(&N, sizeof N);
    N.DefaultType = S->DefaultType;
    status = ApplyBootRanges(&N, touud, entries, list.Count, firmwareDefault);
  }
  if (EFI_ERROR(status)) return status;

  // The fixed ranges stay as read; they are rewritten unchanged.
  CopyMem(S->Variables, N.Variables, sizeof S->Variables);
  S->DefaultType = N.DefaultType;
  ApplyMtrrImage(S);
  return EFI_SUCCESS;
}

void EFIAPI ProgramBootMemoryTypes(EFI_EVENT event, void*) {
  MtrrImage S;
  if (EFI_ERROR(BuildBootMtrrImage(&S))) return;
  EFI_MP_SERVICES_PROTOCOL* mp = nullptr;
  if (gFrame.BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&mp)) ==
          EFI_SUCCESS &&
      mp != nullptr) {
    LoadMtrrImage(&S);  // what the boot processor now holds
    mp->StartupAllAPs(mp, ApplyMtrrImage, FALSE, nullptr, 0, &S, nullptr);
  }
  gFrame.BootServices->CloseEvent(event);
}

// ---- The seam to the board's start-up sequence.

// The memory-type programming keeps no state between events: each run reads the registers anew.
void MemoryTypesStateReset() {}

void EFIAPI MemoryTypesReadyToBoot(EFI_EVENT event, void* context) { ProgramBootMemoryTypes(event, context); }
