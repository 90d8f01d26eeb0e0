// What the board's earlier boot phases and policy code leave for the drivers that place its
// PCI Express resources: the setup variables, the host-router HOB and the policy protocols,
// named here once for HotPlugPolicyDriver, BoardInitDriver and the emulated board.
#pragma once

#include "support/uefi/UefiBase.h"

// Setup variables (written by the board's setup forms).
inline constexpr EFI_GUID SETUP_VARIABLE_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID SA_SETUP_VARIABLE_GUID = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr EFI_GUID PCH_SETUP_VARIABLE_GUID = {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
inline constexpr UINTN SETUP_VARIABLE_SIZE = 4453;
inline constexpr UINTN SA_SETUP_VARIABLE_SIZE = 1159;
inline constexpr UINTN PCH_SETUP_VARIABLE_SIZE = 2001;

// Bytes of the setup variables that the PCI Express resource policy reads.
inline constexpr UINTN SETUP_DISCRETE_HR_OVERRIDE = 1947;    // 1 = discrete host-router padding applies
inline constexpr UINTN SETUP_INTEGRATED_HR_OVERRIDE = 1948;  // 1 = integrated host-router padding applies
inline constexpr UINTN SETUP_DISCRETE_HR_ENABLE = 1960;      // + r: discrete host router r enabled (1)
inline constexpr UINTN SETUP_INTEGRATED_HR_PORT_ENABLE = 1998;  // + p: integrated host-router port p enabled (1)
inline constexpr UINTN SA_SETUP_RP_BUS_COUNT = 101;     // + n, processor root port n
inline constexpr UINTN SA_SETUP_RP_MEM_SIZE = 105;      // + 2n, 16 bits, MiB
inline constexpr UINTN SA_SETUP_RP_IO_SIZE = 113;       // + n, KiB
inline constexpr UINTN SA_SETUP_PREFETCH_64 = 126;      // 1 = 64-bit prefetchable windows
inline constexpr UINTN PCH_SETUP_RP_HOT_PLUG = 591;     // + n, chipset root port n (0 to 23)
inline constexpr UINTN PCH_SETUP_RP_BUS_COUNT = 1311;   // + n (0 to 27)
inline constexpr UINTN PCH_SETUP_RP_MEM_SIZE = 1339;    // + 2n, 16 bits, MiB
inline constexpr UINTN PCH_SETUP_RP_IO_SIZE = 1395;     // + n, KiB
inline constexpr UINTN PCH_SETUP_HOT_PLUG_PORTS = 24;
inline constexpr UINTN PCH_SETUP_RESOURCE_PORTS = 28;

// HOBs of the earlier boot phases.
inline constexpr EFI_GUID HOST_ROUTER_INFO_HOB_GUID = {0xC2D628A1, 0xDD7A, 0x4865, {0xA8, 0xEC, 0x89, 0x61, 0xF3, 0x57, 0xF8, 0x63}};
inline constexpr EFI_GUID ADDITIONAL_ROOT_PORT_HOB_GUID = {0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};
// HostRouterInfoHob: two 32-byte records from data offset 8.
inline constexpr UINTN HOST_ROUTER_RECORDS = 2;
inline constexpr UINTN HOST_ROUTER_RECORD_OFFSET = 8;
inline constexpr UINTN HOST_ROUTER_RECORD_SIZE = 32;
inline constexpr UINT8 HOST_ROUTER_KIND_CHIPSET = 1;    // record byte 1: the root port it sits on
inline constexpr UINT8 HOST_ROUTER_KIND_PROCESSOR = 2;
// AdditionalRootPortHob: four 4-byte entries {enabled, PCI device, PCI function, reserved}.
inline constexpr UINTN ADDITIONAL_ROOT_PORTS = 4;
inline constexpr UINTN ADDITIONAL_ROOT_PORT_ENTRY_SIZE = 4;

// Policy protocols of the board's system-agent and host-router code.
inline constexpr EFI_GUID SA_POLICY_PROTOCOL_GUID = {0xC6AA1F27, 0x5597, 0x4802, {0x9F, 0x63, 0xD6, 0x28, 0x36, 0x59, 0x86, 0x35}};
inline constexpr EFI_GUID SA_PCIE_CONFIG_BLOCK_GUID = {0x1ED2D6F1, 0xA9D2, 0x476E, {0x8E, 0x74, 0xAD, 0xD9, 0x5B, 0x05, 0x10, 0x82}};
inline constexpr UINTN SA_PCIE_CONFIG_HOT_PLUG = 32;  // block bytes 32 to 35: processor root ports 0 to 3
inline constexpr EFI_GUID HOST_ROUTER_POLICY_PROTOCOL_GUID = {0xB0563C42, 0x28EA, 0x40E6, {0x99, 0x84, 0xD5, 0xBF, 0xF8, 0xB0, 0x40, 0x56}};
inline constexpr EFI_GUID INTEGRATED_HOST_ROUTER_BLOCK_GUID = {0x196BF9E3, 0x20D7, 0x4B7B, {0x89, 0xF9, 0x31, 0xC2, 0x72, 0x08, 0xC9, 0xB9}};
inline constexpr UINTN INTEGRATED_HR_PADDING = 36;   // block offset of PaddingRecord p (+ 8p, p = 0 to 3)
inline constexpr UINTN INTEGRATED_HR_PORTS = 4;
inline constexpr EFI_GUID DISCRETE_HOST_ROUTER_POLICY_PROTOCOL_GUID = {0x714AEDBD, 0xFBF6, 0x4CF9, {0xB5, 0xC7, 0xB9, 0x3A, 0xBD, 0x21, 0xE0, 0xCD}};
inline constexpr UINTN DISCRETE_HR_PADDING = 16;     // interface offset of PaddingRecord r (+ 8r, r = 0, 1)
inline constexpr UINTN DISCRETE_HR_POLICY_SIZE = DISCRETE_HR_PADDING + 2 * 8;

// PaddingRecord, 8 bytes, in both host-router policies.
inline constexpr UINTN PADDING_RECORD_SIZE = 8;
inline constexpr UINTN PADDING_RECORD_BUS_COUNT = 0;
inline constexpr UINTN PADDING_RECORD_MEM_ALIGN = 1;
inline constexpr UINTN PADDING_RECORD_MEM_SIZE = 2;   // 16 bits, MiB
inline constexpr UINTN PADDING_RECORD_PMEM_SIZE = 4;  // 16 bits, MiB
inline constexpr UINTN PADDING_RECORD_PMEM_ALIGN = 6;
