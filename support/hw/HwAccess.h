// The one table through which driver code reaches hardware. Every image holds a pointer to it,
// exported under HW_ACCESS_EXPORT_NAME; on real hardware it points at the native implementation,
// and the emulated platform's loader (or a host test) rebinds it to a machine model.
#pragma once

#include "support/uefi/UefiBase.h"

struct HW_ACCESS_TABLE {
  UINT8(EFIAPI* IoRead8)(UINT16 Port);
  UINT16(EFIAPI* IoRead16)(UINT16 Port);
  UINT32(EFIAPI* IoRead32)(UINT16 Port);
  void(EFIAPI* IoWrite8)(UINT16 Port, UINT8 Value);
  void(EFIAPI* IoWrite16)(UINT16 Port, UINT16 Value);
  void(EFIAPI* IoWrite32)(UINT16 Port, UINT32 Value);
  UINT8(EFIAPI* MmioRead8)(UINT64 Address);
  UINT16(EFIAPI* MmioRead16)(UINT64 Address);
  UINT32(EFIAPI* MmioRead32)(UINT64 Address);
  UINT64(EFIAPI* MmioRead64)(UINT64 Address);
  void(EFIAPI* MmioWrite8)(UINT64 Address, UINT8 Value);
  void(EFIAPI* MmioWrite16)(UINT64 Address, UINT16 Value);
  void(EFIAPI* MmioWrite32)(UINT64 Address, UINT32 Value);
  void(EFIAPI* MmioWrite64)(UINT64 Address, UINT64 Value);
  UINT64(EFIAPI* ReadMsr)(UINT32 Index);
  void(EFIAPI* WriteMsr)(UINT32 Index, UINT64 Value);
  // Leaf and sub-leaf in; each output may be NULL.
  void(EFIAPI* Cpuid)(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
  UINT64(EFIAPI* ReadCr0)();
  void(EFIAPI* WriteCr0)(UINT64 Value);
  UINT64(EFIAPI* ReadCr3)();
  void(EFIAPI* WriteCr3)(UINT64 Value);
  UINT64(EFIAPI* ReadCr4)();
  void(EFIAPI* WriteCr4)(UINT64 Value);
  void(EFIAPI* Wbinvd)();
  void(EFIAPI* EnableInterrupts)();
  void(EFIAPI* DisableInterrupts)();
  UINT64(EFIAPI* ReadFlags)();
  void(EFIAPI* Pause)();
  UINT64(EFIAPI* ReadTsc)();
  void(EFIAPI* Halt)();
};

// The exported symbol name of the image's table pointer (a HW_ACCESS_TABLE*).
#define HW_ACCESS_EXPORT_NAME "HwAccessBinding"

#if defined(_WIN32)
#define HW_EXPORT __declspec(dllexport)
#else
#define HW_EXPORT
#endif

extern "C" {
// The binding point: the image's pointer to its hardware table, the image's only export.
extern HW_EXPORT const HW_ACCESS_TABLE* HwAccessBinding;
}

// The native implementation (inline assembly).
extern const HW_ACCESS_TABLE gNativeHwAccess;

inline const HW_ACCESS_TABLE& Hw() { return *HwAccessBinding; }

// Rebinds the image's table (host tests; the loader writes the exported pointer directly).
inline void HwBind(const HW_ACCESS_TABLE* table) { HwAccessBinding = table; }
