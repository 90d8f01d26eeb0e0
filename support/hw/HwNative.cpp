// Native hardware access with inline assembly: what a real board runs.
#include "support/hw/HwAccess.h"

namespace {

UINT8 EFIAPI NativeIoRead8(UINT16 port) {
  UINT8 v;
  // The "a" constraint ties the value to the accumulator, which port instructions require, and
  // "Nd" lets the port be an 8-bit constant or DX. `volatile` keeps repeated reads from being
  // merged or dropped, since each one may return something new.
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT16 EFIAPI NativeIoRead16(UINT16 port) {
  UINT16 v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT32 EFIAPI NativeIoRead32(UINT16 port) {
  UINT32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
// AT&T operand order puts the source first, so the value precedes the port here, while the reads
// name the port first.
void EFIAPI NativeIoWrite8(UINT16 port, UINT8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void EFIAPI NativeIoWrite16(UINT16 port, UINT16 v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
void EFIAPI NativeIoWrite32(UINT16 port, UINT32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

// MMIO through volatile accesses of the register's own width.
template <typename T>
T MmioRead(UINT64 address) {
  return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address));
}
template <typename T>
void MmioWrite(UINT64 address, T value) {
  *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address)) = value;
}
UINT8 EFIAPI NativeMmioRead8(UINT64 a) { return MmioRead<UINT8>(a); }
UINT16 EFIAPI NativeMmioRead16(UINT64 a) { return MmioRead<UINT16>(a); }
UINT32 EFIAPI NativeMmioRead32(UINT64 a) { return MmioRead<UINT32>(a); }
UINT64 EFIAPI NativeMmioRead64(UINT64 a) { return MmioRead<UINT64>(a); }
// T is deduced from `v`, so the parameter type alone decides the width of the bus access.
void EFIAPI NativeMmioWrite8(UINT64 a, UINT8 v) { MmioWrite(a, v); }
void EFIAPI NativeMmioWrite16(UINT64 a, UINT16 v) { MmioWrite(a, v); }
void EFIAPI NativeMmioWrite32(UINT64 a, UINT32 v) { MmioWrite(a, v); }
void EFIAPI NativeMmioWrite64(UINT64 a, UINT64 v) { MmioWrite(a, v); }

UINT64 EFIAPI NativeReadMsr(UINT32 index) {
  UINT32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  // RDMSR returns its result in two halves, EDX:EAX. The high half is widened before the shift,
  // because shifting a 32-bit value by 32 is undefined; hi = 1 and lo = 2 give 0x100000002.
  return (static_cast<UINT64>(hi) << 32) | lo;
}
void EFIAPI NativeWriteMsr(UINT32 index, UINT64 v) {
  asm volatile("wrmsr" : : "c"(index), "a"(static_cast<UINT32>(v)), "d"(static_cast<UINT32>(v >> 32)));
}
void EFIAPI NativeCpuid(UINT32 leaf, UINT32 sub, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  UINT32 a, b, c, d;
  // CPUID overwrites all four registers, so each is captured in a local even when the caller
  // passes NULL for that output.
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(sub));
  if (eax) *eax = a;
  if (ebx) *ebx = b;
  if (ecx) *ecx = c;
  if (edx) *edx = d;
}
UINT64 EFIAPI NativeReadCr0() {
  UINT64 v;
  asm volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
// The "memory" clobber stops the compiler from moving memory accesses across the register write,
// which may change how those accesses behave.
void EFIAPI NativeWriteCr0(UINT64 v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
UINT64 EFIAPI NativeReadCr3() {
  UINT64 v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
// Page-table stores made before this call must be emitted before the new root is loaded; the
// clobber ensures that.
void EFIAPI NativeWriteCr3(UINT64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
UINT64 EFIAPI NativeReadCr4() {
  UINT64 v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
void EFIAPI NativeWriteCr4(UINT64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
// Here the clobber makes the compiler write pending values out to memory before the caches are
// flushed.
void EFIAPI NativeWbinvd() { asm volatile("wbinvd" : : : "memory"); }
void EFIAPI NativeEnableInterrupts() { asm volatile("sti"); }
void EFIAPI NativeDisableInterrupts() { asm volatile("cli"); }
UINT64 EFIAPI NativeReadFlags() {
  UINT64 v;
  // RFLAGS cannot be read with a plain move, so it travels through the stack.
  asm volatile("pushfq; popq %0" : "=r"(v));
  return v;
}
void EFIAPI NativePause() { asm volatile("pause"); }
UINT64 EFIAPI NativeReadTsc() {
  UINT32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
// Execution resumes after an interrupt; with maskable interrupts disabled, only events such as an
// NMI or a reset end the wait.
void EFIAPI NativeHalt() { asm volatile("hlt"); }

}  // namespace

// Positional like the struct: swapping two entries of the same signature would compile and
// silently call the wrong operation.
constinit const HW_ACCESS_TABLE gNativeHwAccess = {
    NativeIoRead8,       NativeIoRead16,   NativeIoRead32,    NativeIoWrite8,          NativeIoWrite16,
    NativeIoWrite32,     NativeMmioRead8,  NativeMmioRead16,  NativeMmioRead32,        NativeMmioRead64,
    NativeMmioWrite8,    NativeMmioWrite16, NativeMmioWrite32, NativeMmioWrite64,      NativeReadMsr,
    NativeWriteMsr,      NativeCpuid,      NativeReadCr0,     NativeWriteCr0,          NativeReadCr3,
    NativeWriteCr3,      NativeReadCr4,    NativeWriteCr4,    NativeWbinvd,            NativeEnableInterrupts,
    NativeDisableInterrupts, NativeReadFlags, NativePause, NativeReadTsc, NativeHalt,
};

extern "C" {
// `constinit` sets the pointer at load time, so Hw() works before any constructor runs. The
// pointer itself stays writable, which HwBind relies on.
constinit HW_EXPORT const HW_ACCESS_TABLE* HwAccessBinding = &gNativeHwAccess;
}
