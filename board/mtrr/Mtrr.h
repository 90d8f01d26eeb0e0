// The board driver's memory-type range (MTRR) engine: it reads and writes the running processor's
// whole MTRR set, tells the memory type of an address, and edits an in-memory image of the
// registers so that a requested range gets a type while the variable MTRRs stay as few as it can
// make them (overlapping ones where that saves registers). Nothing here allocates: each request
// works on the stack (a 66-entry layout list and 16 KiB of scratch for the window solver).
#pragma once

#include "support/uefi/UefiBase.h"

// Memory types as the registers hold them. MTRR_NONE marks a range no register has typed yet.
inline constexpr UINT32 MTRR_UC = 0, MTRR_WC = 1, MTRR_WT = 4, MTRR_WP = 5, MTRR_WB = 6, MTRR_NONE = 7;

inline constexpr UINT32 MTRR_MSR_CAP = 0xFE;         // bits 0-7 variable count, bit 8 fixed ranges present
inline constexpr UINT32 MTRR_MSR_DEF_TYPE = 0x2FF;   // bits 0-2 default type, bit 10 FE, bit 11 E
inline constexpr UINT32 MTRR_MSR_PHYS_BASE0 = 0x200; // pair i: base 0x200 + 2i, mask 0x201 + 2i
inline constexpr UINT64 MTRR_CAP_FIXED = 1ULL << 8;
inline constexpr UINT64 MTRR_DEF_FIXED_ENABLE = 1ULL << 10;
inline constexpr UINT64 MTRR_DEF_ENABLE = 1ULL << 11;
inline constexpr UINT64 MTRR_MASK_VALID = 1ULL << 11;

inline constexpr UINT32 MTRR_FIXED_COUNT = 11;
inline constexpr UINT32 MTRR_VARIABLE_MAX = 32;      // a larger count is treated as 32
inline constexpr UINT64 MTRR_FIXED_LIMIT = 0x100000; // the fixed ranges cover [0, 1 MiB)
inline constexpr UINT32 MTRR_FIXED_MSRS[MTRR_FIXED_COUNT] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                             0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

inline constexpr UINTN MTRR_SCRATCH_SIZE = 16384;    // window solver working space per request
inline constexpr UINTN MTRR_VERTEX_SIZE = 32;        // bytes per window vertex in the scratch
inline constexpr UINT32 MTRR_WORK_LIST_CAPACITY = 66;

struct MtrrVariablePair {
  UINT64 Base;  // address bits | type in bits 0-7
  UINT64 Mask;  // address mask bits | MTRR_MASK_VALID
};

// The complete register set of one processor.
struct MtrrImage {
  UINT64 Fixed[MTRR_FIXED_COUNT];  // in MTRR_FIXED_MSRS order; byte n types sub-range n
  MtrrVariablePair Variables[MTRR_VARIABLE_MAX];
  UINT64 DefaultType;  // MSR 0x2FF
};

struct TypeRange {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};

// Ranges sorted by base, without gaps, covering [0, 2^width); the storage belongs to the owner.
struct TypeRangeList {
  TypeRange* Entries;
  UINT32 Count;
  UINT32 Capacity;
};

// CPUID reports MTRRs, the processor has variable MTRRs and fixed-range MTRRs.
bool MtrrSupported();
// The variable MTRR count (MSR 0xFE bits 0-7), at most MTRR_VARIABLE_MAX.
UINT32 MtrrVariableCount();
// The physical address width: CPUID 0x80000008 EAX bits 0-7 when the leaf exists, else 36.
UINT32 MtrrAddressWidth();

// When supported: reads the fixed-range MSRs, the first VCNT variable pairs and MSR 0x2FF into
// the image (the other pairs are left as they are).
void LoadMtrrImage(MtrrImage* image);
// When supported: writes the whole image to the running processor with interrupts off, caches
// disabled and flushed, global pages off and the MTRRs disabled during the writes. An MP
// services procedure: its argument is the MtrrImage.
void EFIAPI ApplyMtrrImage(void* image);
// The memory type the running processor's registers give `address`.
UINT32 EffectiveTypeAt(UINT64 address);
// The running processor's whole memory-type map: [0, 2^width) as ranges of one type each, in
// address order, neighbours of one type joined, the type of each from EffectiveTypeAt. Returns
// the number of ranges; at most `capacity` are stored (MTRR_MAP_CAPACITY always suffice).
inline constexpr UINT32 MTRR_MAP_CAPACITY = 3 + 88 + 2 * MTRR_VARIABLE_MAX;
UINT32 EffectiveTypeMap(TypeRange* out, UINT32 capacity);

// Gives [base, base + length) the memory type `type` in the image: fixed-range bytes below 1 MiB,
// a recomputed variable set above it (surviving MTRRs keep their slots), and MTRRs enabled.
// Returns: EFI_SUCCESS (also when nothing changed); EFI_UNSUPPORTED (no MTRRs, a base or end
// outside the address width or not 4 KiB aligned, fixed-range sub-range boundaries not met);
// EFI_INVALID_PARAMETER (no image, length 0, a type other than UC WC WT WP WB);
// EFI_OUT_OF_RESOURCES (the layout needs more variable MTRRs than the processor has);
// EFI_BUFFER_TOO_SMALL (a window of the layout needs more than 112 vertices). On any error the
// image is unchanged.
EFI_STATUS SetRangeTypeInImage(MtrrImage* image, UINT64 base, UINT64 length, UINT32 type);

// ---- The calculation's parts, for the board's boot programming and for tests.

enum class ListEdit : UINT8 { Changed, Already, Full };

// Gives [base, base + length) `type` in the list, joining neighbours of the same type. Already:
// the range has the type; Full: the list would exceed its capacity (and is unchanged).
ListEdit SetTypeInList(TypeRangeList* list, UINT64 base, UINT64 length, UINT32 type);

// Decodes the valid pairs among the first `count` of the image (at most MTRR_VARIABLE_MAX)
// into `out` in register order; returns how many.
UINT32 DecodeVariableMtrrs(const MtrrImage* image, UINT32 count, UINT32 width, TypeRange* out);

// Lays decoded MTRRs over the list: every WB one, then those neither WB nor UC, then every UC
// one, so that the list shows the types the processor resolves.
// Returns: EFI_SUCCESS or EFI_OUT_OF_RESOURCES (the list's capacity).
EFI_STATUS ApplyVariableMtrrsToList(TypeRangeList* list, const TypeRange* mtrrs, UINT32 count);

// The variable MTRRs that give the list's layout with `defaultType` as the default, into
// out[0..capacity). alignZero is the alignment address 0 counts as (2^(width-1)).
// Returns: EFI_SUCCESS with *count set; EFI_OUT_OF_RESOURCES (more than `capacity` needed);
// EFI_BUFFER_TOO_SMALL with *needed the scratch bytes the largest window wanted.
EFI_STATUS ComputeVariableMtrrs(UINT32 defaultType, UINT64 alignZero, const TypeRangeList* list, void* scratch,
                                UINTN scratchSize, TypeRange* out, UINT32 capacity, UINT32* count, UINTN* needed);
