// The MTRR engine: register access, the effective type of an address, and the variable-MTRR
// calculation behind SetRangeTypeInImage.
//
// The calculation walks the layout list from address 0. Where the current address's alignment
// fits inside the current range, that aligned block is one MTRR ("full step"). Elsewhere it takes
// a window: the largest aligned power-of-two block from the current address over the ranges that
// may be laid over each other without an undefined combination (UC over anything, WT over WB).
// The window is cut into aligned pieces (vertices); for each power-of-two span of pieces the
// solver prices a direct cover (one MTRR of the span's lowest-precedence type with the other
// types laid over it), and a least-cost path from the window's start to its end picks the
// covers. Below 1 MiB the fixed-range MTRRs rule, so the variable calculation never cares which
// type the variable MTRRs would give there.
#include "board/mtrr/Mtrr.h"

#include "support/base/BaseLib.h"
#include "support/hw/HwAccess.h"

namespace {

constexpr UINT64 FIXED_START[MTRR_FIXED_COUNT] = {0x00000, 0x80000, 0xA0000, 0xC0000, 0xC8000, 0xD0000,
                                                  0xD8000, 0xE0000, 0xE8000, 0xF0000, 0xF8000};
constexpr UINT64 FIXED_SUB_SIZE[MTRR_FIXED_COUNT] = {0x10000, 0x4000, 0x4000, 0x1000, 0x1000, 0x1000,
                                                     0x1000,  0x1000, 0x1000, 0x1000, 0x1000};

constexpr UINT64 CR4_PGE = 1ULL << 7;
constexpr UINT64 FLAGS_IF = 1ULL << 9;
constexpr UINT32 CPUID_MTRR = 1u << 12;  // leaf 1 EDX
constexpr UINT8 WEIGHT_NONE = 255;       // a span that cannot be covered directly
constexpr UINT8 WEIGHT_MAX = 254;        // path weights saturate below WEIGHT_NONE

bool ValidType(UINT32 type) { return type == MTRR_UC || type == MTRR_WC || (type >= MTRR_WT && type <= MTRR_WB); }
UINT32 TypeBit(UINT32 type) { return type < 8 ? 1u << type : 0u; }
// The numerically largest type of a set: the one every other type of the set overrides.
UINT32 LowestPrecedence(UINT32 types) { return static_cast<UINT32>(HighBitSet64(types)); }
UINT32 TypeCount(UINT32 types) {
  UINT32 n = 0;
  for (; types != 0; types &= types - 1) ++n;
  return n;
}
UINT64 PowerOfTwoNotAbove(UINT64 value) { return 1ULL << HighBitSet64(value); }
bool PowerOfTwo(UINT64 value) { return value != 0 && (value & (value - 1)) == 0; }
UINT8 Saturate(UINT32 value) { return value > WEIGHT_MAX ? WEIGHT_MAX : static_cast<UINT8>(value); }

UINT64 AddressTop(UINT32 width) { return 1ULL << width; }
UINT64 AddressMask(UINT32 width) { return (AddressTop(width) - 1) & ~0xFFFULL; }

UINT64 EntryEnd(const TypeRange& r) { return r.Base + r.Length; }

// The range and type of one variable pair (its valid bit not looked at).
TypeRange DecodePair(UINT64 physBase, UINT64 physMask, UINT32 width) {
  const UINT64 mask = AddressMask(width);
  return TypeRange{physBase & mask, ((AddressTop(width) - 1) & ~(physMask & mask)) + 1,
                   static_cast<UINT32>(physBase & 0xFF)};
}

}  // namespace

// ---- Processor registers.

bool MtrrSupported() {
  UINT32 edx = 0;
  Hw().Cpuid(1, 0, nullptr, nullptr, nullptr, &edx);
  if ((edx & CPUID_MTRR) == 0) return false;
  UINT64 cap = Hw().ReadMsr(MTRR_MSR_CAP);
  return (cap & 0xFF) != 0 && (cap & MTRR_CAP_FIXED) != 0;
}

UINT32 MtrrVariableCount() {
  UINT32 count = static_cast<UINT32>(Hw().ReadMsr(MTRR_MSR_CAP) & 0xFF);
  return count > MTRR_VARIABLE_MAX ? MTRR_VARIABLE_MAX : count;
}

UINT32 MtrrAddressWidth() {
  UINT32 maxLeaf = 0;
  Hw().Cpuid(0x80000000, 0, &maxLeaf, nullptr, nullptr, nullptr);
  if (maxLeaf < 0x80000008) return 36;
  UINT32 eax = 0;
  Hw().Cpuid(0x80000008, 0, &eax, nullptr, nullptr, nullptr);
  UINT32 width = eax & 0xFF;
  // A width the address arithmetic cannot hold (or no width at all) counts as the classic 36.
  return width < 32 || width > 52 ? 36 : width;
}

void LoadMtrrImage(MtrrImage* image) {
  if (image == nullptr || !MtrrSupported()) return;
  for (UINT32 i = 0; i < MTRR_FIXED_COUNT; ++i) image->Fixed[i] = Hw().ReadMsr(MTRR_FIXED_MSRS[i]);
  UINT32 count = MtrrVariableCount();
  for (UINT32 i = 0; i < count; ++i) {
    image->Variables[i].Base = Hw().ReadMsr(MTRR_MSR_PHYS_BASE0 + 2 * i);
    image->Variables[i].Mask = Hw().ReadMsr(MTRR_MSR_PHYS_BASE0 + 2 * i + 1);
  }
  image->DefaultType = Hw().ReadMsr(MTRR_MSR_DEF_TYPE);
}

void EFIAPI ApplyMtrrImage(void* argument) {
  const auto* image = static_cast<const MtrrImage*>(argument);
  if (image == nullptr || !MtrrSupported()) return;
  UINT64 flags = AsmReadFlags();
  DisableInterrupts();
  AsmDisableCache();  // CR0.CD set, NW clear, then WBINVD
  UINT64 cr4 = AsmReadCr4();
  AsmWriteCr4(cr4 & ~CR4_PGE);
  CpuFlushTlb();
  Hw().WriteMsr(MTRR_MSR_DEF_TYPE, Hw().ReadMsr(MTRR_MSR_DEF_TYPE) & ~MTRR_DEF_ENABLE);

  for (UINT32 i = 0; i < MTRR_FIXED_COUNT; ++i) Hw().WriteMsr(MTRR_FIXED_MSRS[i], image->Fixed[i]);
  UINT32 count = MtrrVariableCount();
  for (UINT32 i = 0; i < count; ++i) {
    Hw().WriteMsr(MTRR_MSR_PHYS_BASE0 + 2 * i, image->Variables[i].Base);
    Hw().WriteMsr(MTRR_MSR_PHYS_BASE0 + 2 * i + 1, image->Variables[i].Mask);
  }
  Hw().WriteMsr(MTRR_MSR_DEF_TYPE, image->DefaultType);

  CpuFlushTlb();
  AsmEnableCache();  // WBINVD, then CR0.CD and NW clear
  AsmWriteCr4(cr4);
  if (flags & FLAGS_IF) EnableInterrupts();
}

UINT32 DecodeVariableMtrrs(const MtrrImage* image, UINT32 count, UINT32 width, TypeRange* out) {
  if (count > MTRR_VARIABLE_MAX) count = MTRR_VARIABLE_MAX;
  UINT32 n = 0;
  for (UINT32 i = 0; i < count; ++i) {
    const MtrrVariablePair& pair = image->Variables[i];
    if ((pair.Mask & MTRR_MASK_VALID) != 0) out[n++] = DecodePair(pair.Base, pair.Mask, width);
  }
  return n;
}

UINT32 EffectiveTypeAt(UINT64 address) {
  if (!MtrrSupported()) return MTRR_UC;
  UINT64 def = Hw().ReadMsr(MTRR_MSR_DEF_TYPE);
  if ((def & MTRR_DEF_ENABLE) == 0) return MTRR_UC;
  if (address < MTRR_FIXED_LIMIT && (def & MTRR_DEF_FIXED_ENABLE) != 0) {
    for (UINT32 i = MTRR_FIXED_COUNT; i-- > 0;)
      if (address >= FIXED_START[i]) {
        UINT64 sub = (address - FIXED_START[i]) / FIXED_SUB_SIZE[i];
        return static_cast<UINT32>((Hw().ReadMsr(MTRR_FIXED_MSRS[i]) >> (8 * sub)) & 0xFF);
      }
  }
  const UINT32 width = MtrrAddressWidth(), count = MtrrVariableCount();
  bool covered = false;
  UINT32 type = MTRR_UC;
  for (UINT32 i = 0; i < count; ++i) {
    UINT64 physMask = Hw().ReadMsr(MTRR_MSR_PHYS_BASE0 + 2 * i + 1);
    if ((physMask & MTRR_MASK_VALID) == 0) continue;
    const TypeRange r = DecodePair(Hw().ReadMsr(MTRR_MSR_PHYS_BASE0 + 2 * i), physMask, width);
    if (address < r.Base || address - r.Base >= r.Length) continue;
    const UINT32 t = r.Type;
    if (!covered) {
      covered = true;
      type = t;
    } else if (!(type == t || type == MTRR_UC || (type == MTRR_WT && t == MTRR_WB))) {
      type = t;
    }
  }
  return covered ? type : static_cast<UINT32>(def & 0x7);
}

UINT32 EffectiveTypeMap(TypeRange* out, UINT32 capacity) {
  const UINT32 width = MtrrAddressWidth();
  const UINT64 top = AddressTop(width);
  // Every address where a register's range starts or ends; the type is constant between two.
  UINT64 cuts[MTRR_MAP_CAPACITY + 1];
  UINT32 n = 0;
  cuts[n++] = 0;
  cuts[n++] = MTRR_FIXED_LIMIT;
  cuts[n++] = top;
  for (UINT32 i = 0; i < MTRR_FIXED_COUNT; ++i)
    for (UINT64 sub = 0; sub < 8; ++sub) cuts[n++] = FIXED_START[i] + sub * FIXED_SUB_SIZE[i];
  if (MtrrSupported()) {
    MtrrImage image;
    ZeroMem(&image, sizeof image);
    LoadMtrrImage(&image);
    TypeRange decoded[MTRR_VARIABLE_MAX];
    UINT32 count = DecodeVariableMtrrs(&image, MtrrVariableCount(), width, decoded);
    for (UINT32 i = 0; i < count; ++i) {
      cuts[n++] = decoded[i].Base;
      cuts[n++] = decoded[i].Length > top - decoded[i].Base ? top : decoded[i].Base + decoded[i].Length;
    }
  }
  for (UINT32 i = 1; i < n; ++i)  // insertion sort: a few hundred values at most
    for (UINT32 j = i; j > 0 && cuts[j - 1] > cuts[j]; --j) {
      UINT64 t = cuts[j];
      cuts[j] = cuts[j - 1];
      cuts[j - 1] = t;
    }
  UINT32 stored = 0;
  TypeRange current = {0, 0, MTRR_NONE};
  for (UINT32 i = 0; i + 1 < n; ++i) {
    if (cuts[i] == cuts[i + 1]) continue;
    UINT32 type = EffectiveTypeAt(cuts[i]);
    if (current.Length != 0 && current.Type == type) {
      current.Length += cuts[i + 1] - cuts[i];
      continue;
    }
    if (current.Length != 0 && stored < capacity) out[stored] = current;
    if (current.Length != 0) ++stored;
    current = TypeRange{cuts[i], cuts[i + 1] - cuts[i], type};
  }
  if (stored < capacity) out[stored] = current;
  return stored + 1;
}

// ---- The layout list.

ListEdit SetTypeInList(TypeRangeList* list, UINT64 base, UINT64 length, UINT32 type) {
  TypeRange* e = list->Entries;
  if (list->Count == 0 || length == 0) return ListEdit::Already;
  // A range running past the list's end (a register whose base does not sit on its mask's
  // alignment) is cut there; nothing outside the list needs a type.
  const UINT64 listEnd = EntryEnd(e[list->Count - 1]);
  if (base >= listEnd) return ListEdit::Already;
  const UINT64 end = length > listEnd - base ? listEnd : base + length;
  UINT32 first = 0, last = 0;
  while (EntryEnd(e[first]) <= base) ++first;
  last = first;
  while (EntryEnd(e[last]) < end) ++last;
  if (first == last && e[first].Type == type) return ListEdit::Already;

  // An end entry of the same type is taken in whole, and so is a neighbour of the same type
  // that the range touches, so the list never holds two neighbours of one type.
  UINT64 newBase = base, newEnd = end;
  if (e[first].Type == type) newBase = e[first].Base;
  if (e[last].Type == type) newEnd = EntryEnd(e[last]);
  if (newBase == e[first].Base && first > 0 && e[first - 1].Type == type) newBase = e[--first].Base;
  if (newEnd == EntryEnd(e[last]) && last + 1 < list->Count && e[last + 1].Type == type) newEnd = EntryEnd(e[++last]);

  const bool left = newBase > e[first].Base, right = newEnd < EntryEnd(e[last]);
  const UINT32 replaced = last - first + 1, added = 1 + (left ? 1 : 0) + (right ? 1 : 0);
  if (list->Count - replaced + added > list->Capacity) return ListEdit::Full;

  TypeRange leftPart = {e[first].Base, newBase - e[first].Base, e[first].Type};
  TypeRange rightPart = {newEnd, EntryEnd(e[last]) - newEnd, e[last].Type};
  UINT32 tail = list->Count - (last + 1);
  CopyMem(&e[first + added], &e[last + 1], tail * sizeof(TypeRange));
  UINT32 at = first;
  if (left) e[at++] = leftPart;
  e[at++] = TypeRange{newBase, newEnd - newBase, type};
  if (right) e[at++] = rightPart;
  list->Count = list->Count - replaced + added;
  return ListEdit::Changed;
}

EFI_STATUS ApplyVariableMtrrsToList(TypeRangeList* list, const TypeRange* mtrrs, UINT32 count) {
  for (int pass = 0; pass < 3; ++pass)
    for (UINT32 i = 0; i < count; ++i) {
      UINT32 t = mtrrs[i].Type;
      int want = t == MTRR_WB ? 0 : t == MTRR_UC ? 2 : 1;
      if (want != pass) continue;
      if (SetTypeInList(list, mtrrs[i].Base, mtrrs[i].Length, t) == ListEdit::Full) return EFI_OUT_OF_RESOURCES;
    }
  return EFI_SUCCESS;
}

// ---- The variable calculation.

namespace {

struct WindowVertex {
  UINT64 Address;
  UINT64 Alignment;
  UINT64 Length;  // of the piece starting here (0 for the window's end)
  UINT8 Type;
  UINT8 Visited;
  UINT8 Weight;
  UINT8 Previous;
  UINT8 Reserved[4];
};
static_assert(sizeof(WindowVertex) == MTRR_VERTEX_SIZE, "a vertex takes 32 bytes of the scratch");
constexpr UINT32 MAX_VERTICES = 112;  // 112 x 32 + 112 x 112 bytes fit 16 KiB

enum class CoverMode : UINT8 { Cost, Emit };

struct Calculation {
  UINT32 DefaultType;
  UINT64 AlignZero;
  const TypeRangeList* List;
  UINT8* Scratch;
  UINTN ScratchSize;
  TypeRange* Out;
  UINT32 Capacity;
  UINT32 Count;
  UINTN Needed;      // the largest window need that did not fit (0: none)
  bool Full;         // the output overflowed
  // The window being solved.
  WindowVertex* V;
  UINT8* W;          // V x V: M(x, y) at [x][y] for x < y, O(x, y) at [y][x]
  UINT32 N;

  UINT64 Align(UINT64 a) const { return a == 0 ? AlignZero : a & (~a + 1); }
  UINT8& M(UINT32 x, UINT32 y) { return W[x * N + y]; }
  UINT8& O(UINT32 x, UINT32 y) { return W[y * N + x]; }

  void Emit(UINT64 base, UINT64 length, UINT32 type) {
    if (Needed != 0 || Full) return;  // a window did not fit: the set is going to be refused anyway
    if (Count == Capacity) {
      Full = true;
      return;
    }
    Out[Count++] = TypeRange{base, length, type};
  }

  // The types of the pieces from vertex s up to (not including) vertex e.
  UINT32 SpanTypes(UINT32 s, UINT32 e) const {
    UINT32 types = 0;
    for (UINT32 x = s; x < e; ++x) types |= TypeBit(V[x].Type);
    return types;
  }

  void LeastPath(UINT32 s, UINT32 e, bool optional);
  void SubtractiveCover(UINT32 s, UINT32 e, UINT32 types, UINT32 k, CoverMode mode);
  void SolveWindow(UINT32 first, UINT64 start, UINT32 last, UINT64 end);
  UINT32 CompatibleTypes(UINT32 index) const;
};

// Least-cost path over the vertices s..e (edges only go upward). With `optional` the weights of
// spans that have the default type count too: that is the cost inside a span another MTRR
// covers. Each vertex's Weight and Previous give the result.
void Calculation::LeastPath(UINT32 s, UINT32 e, bool optional) {
  for (UINT32 i = s; i <= e; ++i) {
    UINT32 m = i == s ? 0 : M(s, i);
    UINT32 w = m;
    if (optional && m != WEIGHT_NONE && i != s) w += O(s, i);
    V[i].Visited = 0;
    V[i].Weight = m == WEIGHT_NONE ? WEIGHT_NONE : Saturate(w);
    V[i].Previous = static_cast<UINT8>(s);
  }
  V[s].Visited = 1;
  V[s].Weight = 0;
  UINT32 current = s;
  // Each round settles one vertex, so the loop ends within e - s rounds.
  for (UINT32 round = s; round < e && !V[e].Visited; ++round) {
    UINT32 distance = V[current].Weight;
    for (UINT32 i = current + 1; i <= e; ++i) {
      if (V[i].Visited || M(current, i) == WEIGHT_NONE) continue;
      UINT32 w = distance + M(current, i) + (optional ? O(current, i) : 0);
      if (Saturate(w) <= V[i].Weight) {
        V[i].Weight = Saturate(w);
        V[i].Previous = static_cast<UINT8>(current);
      }
    }
    UINT32 next = e + 1;
    for (UINT32 i = s; i <= e; ++i)
      if (!V[i].Visited && (next > e || V[i].Weight < V[next].Weight)) next = i;
    if (next > e || V[next].Weight == WEIGHT_NONE) break;
    V[next].Visited = 1;
    current = next;
  }
}

// The cover of the span s..e by one MTRR of its lowest-precedence type with the rest laid over
// it: priced into M(s, e)/O(s, e) or emitted.
void Calculation::SubtractiveCover(UINT32 s, UINT32 e, UINT32 types, UINT32 k, CoverMode mode) {
  const UINT32 lowest = LowestPrecedence(types);
  const UINT32 precedent = types & ~TypeBit(lowest);
  const UINT32 lowestPrecedent = precedent ? LowestPrecedence(precedent) : MTRR_UC;
  UINT32 cost = 0;
  if (mode == CoverMode::Cost) {
    const bool isDefault = lowest == DefaultType;
    M(s, e) = isDefault ? 0 : 1;
    O(s, e) = isDefault ? 1 : 0;
    cost = M(s, e);
  }
  UINT32 x = s;
  while (x < e) {
    if ((TypeBit(V[x].Type) & precedent) == 0) {
      ++x;
      continue;
    }
    UINT32 runStart = x;
    while (x < e && (TypeBit(V[x].Type) & precedent) != 0) ++x;
    UINT32 runEnd = x;
    if (k == 2 || runEnd - runStart == 1) {
      if (mode == CoverMode::Cost) {
        cost += runEnd - runStart;
      } else {
        for (UINT32 p = runStart; p < runEnd; ++p) Emit(V[p].Address, V[p].Length, V[p].Type);
      }
      continue;
    }
    LeastPath(runStart, runEnd, true);
    if (mode == CoverMode::Cost) {
      cost += V[runEnd].Weight;
      continue;
    }
    // The path is read out before any emission: a nested cover must not see it half rewritten.
    UINT8 path[MAX_VERTICES + 1];
    UINT32 hops = 0;
    for (UINT32 c = runEnd; c != runStart && hops <= MAX_VERTICES; c = V[c].Previous) path[hops++] = static_cast<UINT8>(c);
    for (UINT32 h = 0; h < hops; ++h) {
      UINT32 c = path[h], p = h + 1 < hops ? path[h + 1] : runStart;
      if (M(p, c) + O(p, c) == 0) continue;
      Emit(V[p].Address, V[c].Address - V[p].Address, p + 1 == c ? V[p].Type : lowestPrecedent);
      if (p + 1 != c) SubtractiveCover(p, c, precedent, 2, CoverMode::Emit);
    }
  }
  if (mode == CoverMode::Cost) M(s, e) = Saturate(cost);
}

UINT32 Calculation::CompatibleTypes(UINT32 index) const {
  const TypeRange* e = List->Entries;
  while (index < List->Count && e[index].Type == MTRR_UC) ++index;
  if (index >= List->Count) return TypeBit(MTRR_UC);
  UINT32 t = e[index].Type;
  if (t == MTRR_WB || t == MTRR_WT) return TypeBit(MTRR_UC) | TypeBit(MTRR_WT) | TypeBit(MTRR_WB);
  return TypeBit(t) | TypeBit(MTRR_UC);
}

// Solves the window [start, end) over the list entries first..last.
void Calculation::SolveWindow(UINT32 first, UINT64 start, UINT32 last, UINT64 end) {
  const TypeRange* entries = List->Entries;
  // Pass 1 counts the pieces, pass 2 stores them once the scratch is known to hold them.
  UINT32 vertices = 0;
  for (int pass = 0; pass < 2; ++pass) {
    UINT32 n = 0;
    for (UINT32 i = first; i <= last; ++i) {
      UINT64 a = i == first ? start : entries[i].Base;
      UINT64 stop = EntryEnd(entries[i]) < end ? EntryEnd(entries[i]) : end;
      while (a < stop) {
        UINT64 piece = Align(a);
        if (piece > stop - a) piece = PowerOfTwoNotAbove(stop - a);
        if (pass == 1) V[n] = WindowVertex{a, Align(a), piece, static_cast<UINT8>(entries[i].Type), 0, 0, 0, {}};
        ++n;
        a += piece;
      }
    }
    if (pass == 1) {
      V[n] = WindowVertex{end, Align(end), 0, static_cast<UINT8>(MTRR_NONE), 0, 0, 0, {}};
      break;
    }
    vertices = n + 1;
    UINTN need = vertices * MTRR_VERTEX_SIZE + static_cast<UINTN>(vertices) * vertices;
    if (vertices > MAX_VERTICES || need > ScratchSize) {
      if (need > Needed) Needed = need;
      return;
    }
    V = reinterpret_cast<WindowVertex*>(Scratch);
    W = Scratch + vertices * MTRR_VERTEX_SIZE;
    N = vertices;
  }

  for (UINT32 x = 0; x < N; ++x)
    for (UINT32 y = 0; y < N; ++y) W[x * N + y] = x < y ? WEIGHT_NONE : 0;
  for (UINT32 x = 0; x + 1 < N; ++x) {
    bool isDefault = V[x].Type == DefaultType;
    M(x, x + 1) = isDefault ? 0 : 1;
    O(x, x + 1) = isDefault ? 1 : 0;
  }

  // Direct covers of power-of-two spans inside their start's alignment: two-type spans first,
  // since a three-type span's price is built from the two-type spans inside it.
  for (UINT32 k = 2; k <= 3; ++k)
    for (UINT32 s = 0; s < N; ++s) {
      UINT32 types = TypeBit(V[s].Type);
      for (UINT32 e = s + 2; e < N; ++e) {
        types |= TypeBit(V[e - 1].Type);
        UINT64 span = V[e].Address - V[s].Address;
        if (span > V[s].Alignment) break;
        if (M(s, e) != WEIGHT_NONE || !PowerOfTwo(span)) continue;
        if (TypeCount(types) == k) SubtractiveCover(s, e, types, k, CoverMode::Cost);
        else if (k == 2) break;
      }
    }

  LeastPath(0, N - 1, false);
  UINT8 path[MAX_VERTICES + 1];
  UINT32 hops = 0;
  for (UINT32 c = N - 1; c != 0 && hops <= MAX_VERTICES; c = V[c].Previous) path[hops++] = static_cast<UINT8>(c);
  for (UINT32 h = 0; h < hops; ++h) {
    UINT32 c = path[h], p = h + 1 < hops ? path[h + 1] : 0;
    UINT32 types = SpanTypes(p, c);
    UINT32 lowest = LowestPrecedence(types);
    // The span's own MTRR only when its lowest type is not the default: a default-type span
    // needs none, and its price never counted one.
    if (lowest != DefaultType) Emit(V[p].Address, V[c].Address - V[p].Address, lowest);
    if (p + 1 != c) SubtractiveCover(p, c, types, TypeCount(types), CoverMode::Emit);
  }
}

}  // namespace

EFI_STATUS ComputeVariableMtrrs(UINT32 defaultType, UINT64 alignZero, const TypeRangeList* list, void* scratch,
                                UINTN scratchSize, TypeRange* out, UINT32 capacity, UINT32* count, UINTN* needed) {
  Calculation c = {};
  c.DefaultType = defaultType;
  c.AlignZero = alignZero;
  c.List = list;
  c.Scratch = static_cast<UINT8*>(scratch);
  c.ScratchSize = scratchSize;
  c.Out = out;
  c.Capacity = capacity;
  const TypeRange* e = list->Entries;

  UINT32 i = 0;
  UINT64 b = list->Count ? e[0].Base : 0;
  while (i < list->Count && !c.Full) {
    const UINT64 end = EntryEnd(e[i]);
    while (b < end && c.Align(b) <= end - b) {
      if (e[i].Type != defaultType) c.Emit(b, c.Align(b), e[i].Type);
      b += c.Align(b);
    }
    if (b >= end) {
      if (++i < list->Count) b = e[i].Base;
      continue;
    }
    const UINT32 compatible = c.CompatibleTypes(i);
    UINT32 reach = i;
    while (reach + 1 < list->Count && (TypeBit(e[reach + 1].Type) & compatible) != 0) ++reach;
    UINT64 size = PowerOfTwoNotAbove(EntryEnd(e[reach]) - b);
    if (c.Align(b) < size) size = c.Align(b);
    const UINT64 windowEnd = b + size;
    UINT32 last = i;
    while (EntryEnd(e[last]) < windowEnd) ++last;
    c.SolveWindow(i, b, last, windowEnd);
    if (windowEnd < EntryEnd(e[last])) {
      i = last;
      b = windowEnd;
    } else if ((i = last + 1) < list->Count) {
      b = e[i].Base;
    }
  }

  if (needed) *needed = c.Needed;
  if (count) *count = c.Count;
  if (c.Needed != 0) return EFI_BUFFER_TOO_SMALL;
  if (c.Full) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// ---- Editing an image.

EFI_STATUS SetRangeTypeInImage(MtrrImage* image, UINT64 base, UINT64 length, UINT32 type) {
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  if (image == nullptr || length == 0 || !ValidType(type)) return EFI_INVALID_PARAMETER;
  const UINT32 width = MtrrAddressWidth(), count = MtrrVariableCount();
  const UINT64 top = AddressTop(width), mask = AddressMask(width);
  if ((base & ~mask) != 0 || length > top - base) return EFI_UNSUPPORTED;
  const UINT64 end = base + length;
  if (end != top && (end & ~mask) != 0) return EFI_UNSUPPORTED;

  // The variable part: the layout the image's MTRRs give, with the request laid over it.
  bool slotChanged[MTRR_VARIABLE_MAX] = {};
  TypeRange slotValue[MTRR_VARIABLE_MAX] = {};
  if (end > MTRR_FIXED_LIMIT) {
    TypeRange prior[MTRR_VARIABLE_MAX];
    const UINT32 priorCount = DecodeVariableMtrrs(image, count, width, prior);
    TypeRange entries[MTRR_WORK_LIST_CAPACITY];
    TypeRangeList list = {entries, 1, MTRR_WORK_LIST_CAPACITY};
    entries[0] = TypeRange{0, top, static_cast<UINT32>(image->DefaultType & 0x7)};
    if (ApplyVariableMtrrsToList(&list, prior, priorCount) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    if (SetTypeInList(&list, 0, MTRR_FIXED_LIMIT, MTRR_UC) == ListEdit::Full) return EFI_OUT_OF_RESOURCES;
    const UINT64 from = base < MTRR_FIXED_LIMIT ? MTRR_FIXED_LIMIT : base;
    ListEdit edit = SetTypeInList(&list, from, end - from, type);
    if (edit == ListEdit::Full) return EFI_OUT_OF_RESOURCES;
    if (edit == ListEdit::Changed) {
      // Below 1 MiB the fixed ranges rule: the calculation may give [0, 1 MiB) whatever type
      // costs least, so it takes the type of the range at 1 MiB (one range instead of two).
      UINT32 atLimit = 0;
      while (EntryEnd(entries[atLimit]) <= MTRR_FIXED_LIMIT) ++atLimit;
      if (SetTypeInList(&list, 0, MTRR_FIXED_LIMIT, entries[atLimit].Type) == ListEdit::Full)
        return EFI_OUT_OF_RESOURCES;
      TypeRange computed[MTRR_VARIABLE_MAX + 1];
      UINT32 computedCount = 0;
      UINTN needed = 0;
      alignas(8) UINT8 scratch[MTRR_SCRATCH_SIZE];
      EFI_STATUS status = ComputeVariableMtrrs(static_cast<UINT32>(image->DefaultType & 0x7), top >> 1, &list,
                                               scratch, sizeof scratch, computed, count + 1, &computedCount, &needed);
      if (EFI_ERROR(status)) return status;
      for (UINT32 j = 0; j < computedCount; ++j)
        if (computed[j].Base == 0 && computed[j].Length == MTRR_FIXED_LIMIT) {
          CopyMem(&computed[j], &computed[j + 1], (computedCount - j - 1) * sizeof(TypeRange));
          --computedCount;
          break;
        }
      if (computedCount > count) return EFI_OUT_OF_RESOURCES;

      // Surviving MTRRs keep their slots; the others are cleared and the new ones placed in the
      // lowest free slots.
      bool matched[MTRR_VARIABLE_MAX + 1] = {};
      bool kept[MTRR_VARIABLE_MAX] = {};
      for (UINT32 slot = 0; slot < count; ++slot) {
        const MtrrVariablePair& pair = image->Variables[slot];
        if ((pair.Mask & MTRR_MASK_VALID) == 0) continue;
        const TypeRange r = DecodePair(pair.Base, pair.Mask, width);
        for (UINT32 j = 0; j < computedCount && !kept[slot]; ++j)
          if (!matched[j] && computed[j].Base == r.Base && computed[j].Length == r.Length && computed[j].Type == r.Type)
            matched[j] = kept[slot] = true;
        if (!kept[slot]) slotChanged[slot] = true;  // cleared unless a new MTRR lands here
      }
      UINT32 slot = 0;
      for (UINT32 j = 0; j < computedCount; ++j) {
        if (matched[j]) continue;
        while (slot < count && (kept[slot] || slotValue[slot].Length != 0)) ++slot;
        if (slot == count) return EFI_OUT_OF_RESOURCES;  // cannot happen: computedCount <= count
        slotValue[slot] = computed[j];
        slotChanged[slot] = true;
      }
    }
  }

  // The fixed part: whole sub-ranges from the base up to 1 MiB.
  UINT64 fixed[MTRR_FIXED_COUNT];
  CopyMem(fixed, image->Fixed, sizeof fixed);
  if (base < MTRR_FIXED_LIMIT) {
    UINT64 at = base;
    UINT32 index = 0;
    while (at < MTRR_FIXED_LIMIT && at < end) {
      while (index < MTRR_FIXED_COUNT && !(at >= FIXED_START[index] && at - FIXED_START[index] < 8 * FIXED_SUB_SIZE[index]))
        ++index;
      if (index == MTRR_FIXED_COUNT) return EFI_UNSUPPORTED;
      const UINT64 start = FIXED_START[index], sub = FIXED_SUB_SIZE[index], msrEnd = start + 8 * sub;
      const UINT64 stop = end < msrEnd ? end : msrEnd;
      if ((at - start) % sub != 0 || (stop - start) % sub != 0) return EFI_UNSUPPORTED;
      for (UINT64 n = (at - start) / sub; n < (stop - start) / sub; ++n)
        fixed[index] = (fixed[index] & ~(0xFFULL << (8 * n))) | (static_cast<UINT64>(type) << (8 * n));
      at = stop;
      ++index;
    }
  }

  // Write back.
  CopyMem(image->Fixed, fixed, sizeof fixed);
  for (UINT32 slot = 0; slot < count; ++slot) {
    if (!slotChanged[slot]) continue;
    const TypeRange& r = slotValue[slot];
    if (r.Length == 0) {
      image->Variables[slot] = MtrrVariablePair{0, 0};
    } else {
      image->Variables[slot] = MtrrVariablePair{(r.Base & mask) | r.Type, (~(r.Length - 1) & mask) | MTRR_MASK_VALID};
    }
  }
  image->DefaultType |= MTRR_DEF_FIXED_ENABLE | MTRR_DEF_ENABLE;
  return EFI_SUCCESS;
}
