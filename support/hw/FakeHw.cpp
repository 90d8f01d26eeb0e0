/*
 * Lets tests drive hardware-dependent code with no real hardware: the table functions either act
 * on the FakeHw that `current` points to or return fixed values. The constructor sets `current`
 * before binding kFakeTable, so calls through Hw() find an object, and the destructor rebinds the
 * native table before clearing the pointer. Functions that go through F() dereference `current`
 * and therefore need a live FakeHw.
 */
#include "support/hw/FakeHw.h"

FakeHw* FakeHw::current = nullptr;

namespace {
FakeHw& F() { return *FakeHw::current; }

uint32_t EFIAPI IoRead32(UINT16 port) {
  if (port != 0x1808) return 0xFFFFFFFF;
  FakeHw& f = F();
  uint32_t v;
  // pmReads is both the read count and the script index. With script {5, 9}, counter 100 and step
  // 1, the reads give 5, 9, 100, 101; the counter stands still while the script lasts.
  if (f.pmReads < f.pmScript.size()) {
    v = f.pmScript[f.pmReads];
  } else {
    v = f.pmCounter;
    f.pmCounter = (f.pmCounter + f.pmStep) & 0xFFFFFF;
  }
  ++f.pmReads;
  // The flag starts false, so the very first read is recorded too unless Pause ran before it.
  if (!f.pausedSinceRead) f.pmReadsWithoutPause.push_back(v);
  f.pausedSinceRead = false;
  return v;
}
UINT8 EFIAPI IoRead8(UINT16) { return 0xFF; }
UINT16 EFIAPI IoRead16(UINT16) { return 0xFFFF; }
void EFIAPI IoWrite8(UINT16, UINT8) {}
void EFIAPI IoWrite16(UINT16, UINT16) {}
void EFIAPI IoWrite32(UINT16, UINT32) {}

template <typename T>
T Read(UINT64 a) {
  F().mmioReads.emplace_back(sizeof(T), a);
  uint64_t v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) {
    auto it = F().mmio.find(a + i);
    // Bytes never written read as 0xFF: with only 0x34 stored at `a`, a 16-bit read gives 0xFF34.
    v |= static_cast<uint64_t>(it == F().mmio.end() ? 0xFF : it->second) << (8 * i);
  }
  return static_cast<T>(v);
}
template <typename T>
void Write(UINT64 a, T v) {
  for (unsigned i = 0; i < sizeof(T); ++i) F().mmio[a + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
UINT8 EFIAPI R8(UINT64 a) { return Read<UINT8>(a); }
UINT16 EFIAPI R16(UINT64 a) { return Read<UINT16>(a); }
UINT32 EFIAPI R32(UINT64 a) { return Read<UINT32>(a); }
UINT64 EFIAPI R64(UINT64 a) { return Read<UINT64>(a); }
void EFIAPI W8(UINT64 a, UINT8 v) { Write(a, v); }
void EFIAPI W16(UINT64 a, UINT16 v) { Write(a, v); }
void EFIAPI W32(UINT64 a, UINT32 v) { Write(a, v); }
void EFIAPI W64(UINT64 a, UINT64 v) { Write(a, v); }
UINT64 EFIAPI ReadMsr(UINT32) { return 0; }
void EFIAPI WriteMsr(UINT32, UINT64) {}
void EFIAPI Cpuid(UINT32 leaf, UINT32, UINT32* a, UINT32* b, UINT32* c, UINT32* d) {
  if (a) *a = leaf;
  if (b) *b = 0;
  if (c) *c = 0;
  if (d) *d = 0;
}
UINT64 EFIAPI ReadCr0() { return F().cr0; }
void EFIAPI WriteCr0(UINT64 v) { F().cr0 = v; }
UINT64 EFIAPI ReadCr3() { return F().cr3; }
void EFIAPI WriteCr3(UINT64 v) {
  F().cr3 = v;
  ++F().cr3Writes;
}
UINT64 EFIAPI ReadCr4() { return 0; }
void EFIAPI WriteCr4(UINT64) {}
void EFIAPI Wbinvd() { ++F().wbinvds; }
void EFIAPI Nop() {}
// Bit 9, the interrupt flag, is set, so callers see interrupts as enabled.
UINT64 EFIAPI ReadFlags() { return 0x202; }
void EFIAPI Pause() {
  ++F().pauses;
  F().pausedSinceRead = true;
}
// Time moves only when the PM timer is read.
UINT64 EFIAPI ReadTsc() { return F().pmReads; }

// Entries are positional and must follow the HW_ACCESS_TABLE order. The three Nop entries fill
// EnableInterrupts, DisableInterrupts and Halt.
const HW_ACCESS_TABLE kFakeTable = {IoRead8, IoRead16, IoRead32, IoWrite8, IoWrite16, IoWrite32, R8,     R16,
                                    R32,     R64,      W8,       W16,      W32,       W64,       ReadMsr, WriteMsr,
                                    Cpuid,   ReadCr0,  WriteCr0, ReadCr3,  WriteCr3,  ReadCr4,   WriteCr4, Wbinvd,
                                    Nop,     Nop,      ReadFlags, Pause,   ReadTsc,   Nop};
}  // namespace

FakeHw::FakeHw() {
  current = this;
  HwBind(&kFakeTable);
}

FakeHw::~FakeHw() {
  HwBind(&gNativeHwAccess);
  current = nullptr;
}
