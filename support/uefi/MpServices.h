// EFI_MP_SERVICES_PROTOCOL (PI, volume 2: multiprocessor services): runs procedures on the application
// processors. The board driver uses StartupAllAPs to program every processor's MTRRs.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// A procedure the MP services run on a processor; its one argument is the caller's.
using EFI_AP_PROCEDURE = void(EFIAPI*)(void* ProcedureArgument);

// EFI_PROCESSOR_INFORMATION.StatusFlag bits.
inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x00000001;
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x00000002;
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x00000004;

// GetProcessorInfo's ProcessorNumber may carry this flag to ask for the extended location.
inline constexpr UINTN CPU_V2_EXTENDED_TOPOLOGY = 1ULL << 24;

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_CPU_PHYSICAL_LOCATION2 {
  UINT32 Package;
  UINT32 Module;
  UINT32 Tile;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};

union EXTENDED_PROCESSOR_INFORMATION {
  EFI_CPU_PHYSICAL_LOCATION2 Location2;
};

struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;  // the local APIC ID
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EXTENDED_PROCESSOR_INFORMATION ExtendedInformation;
};

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetNumberOfProcessors)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfProcessors,
                                            UINTN* NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI* GetProcessorInfo)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                       EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
  // Runs Procedure on every enabled application processor. With WaitEvent NULL the call blocks
  // until all are done; TimeoutInMicroSeconds 0 means no limit; FailedCpuList may be NULL.
  EFI_STATUS(EFIAPI* StartupAllAPs)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                    EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds, void* ProcedureArgument,
                                    UINTN** FailedCpuList);
  EFI_STATUS(EFIAPI* StartupThisAP)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                    EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds, void* ProcedureArgument,
                                    BOOLEAN* Finished);
  EFI_STATUS(EFIAPI* SwitchBSP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI* EnableDisableAP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                      UINT32* HealthFlag);
  EFI_STATUS(EFIAPI* WhoAmI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
