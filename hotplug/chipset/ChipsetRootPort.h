// Chipset facts that HotPlugPolicyDriver and BoardInitDriver share: which PCH variant the board
// carries, where its root ports sit on bus 0, and the configuration-block tables of the board's
// policy protocols.
#pragma once

#include "support/uefi/UefiBase.h"

// PCH variants, from the LPC/eSPI bridge's device ID (bus 0, device 31, function 0) masked with
// 0xFFE0.
inline constexpr UINT8 CHIPSET_VARIANT_28_PORTS = 4;    // masked device ID 0x7A80
inline constexpr UINT8 CHIPSET_VARIANT_12_PORTS = 5;    // masked device ID 0x5180
inline constexpr UINT8 CHIPSET_VARIANT_UNKNOWN = 0xFF;  // any other
inline constexpr UINT16 CHIPSET_LPC_DEVICE_ID_MASK = 0xFFE0;
inline constexpr UINT16 CHIPSET_LPC_ID_28_PORTS = 0x7A80;
inline constexpr UINT16 CHIPSET_LPC_ID_12_PORTS = 0x5180;
inline constexpr UINT8 CHIPSET_LPC_DEVICE = 31;

// The chipset's private configuration space (sideband): port ID p's registers at
// CHIPSET_SIDEBAND_BASE + (p << 16). The root-port function map of a group of four ports is at
// offset 0x3E00 on variant 4 and 0 on variant 5.
inline constexpr UINT64 CHIPSET_SIDEBAND_BASE = 0xE0000000;
inline constexpr UINT32 CHIPSET_RP_MAP_OFFSET_28_PORTS = 0x3E00;
inline constexpr UINT32 CHIPSET_RP_MAP_OFFSET_12_PORTS = 0;

// The variant's chipset root-port count: 28, 12, or 0 for an unknown variant.
UINTN ChipsetRootPortCount(UINT8 variant);

// One group of four chipset root ports.
struct RootPortLocation {
  UINT8 Device;     // PCI device on bus 0
  UINT8 PortId;     // sideband port ID of the group's function map
  UINT8 FirstPort;  // the group's first root-port number (from 0)
};
inline constexpr UINTN ROOT_PORT_GROUPS = 7;
extern const RootPortLocation RootPortLocationTable[ROOT_PORT_GROUPS];

// What the routines below remember: the variant, read once. Each image that links them
// value-initialises it at entry (ChipsetStateInit), so a second entry reads the device again.
struct ChipsetState {
  BOOLEAN VariantKnown;
  UINT8 Variant;
};
extern ChipsetState gChipsetState;
inline void ChipsetStateInit() { gChipsetState = ChipsetState{}; }

// The PCH variant (CHIPSET_VARIANT_*). The first call reads the LPC/eSPI bridge's device ID
// through the PCI Express configuration window; later calls return that answer.
UINT8 ChipsetVariant();

// The bus-0 device and function of chipset root port `rootPort` (counted from 0), from the
// root-port location table and the group's function map in the sideband space.
// Returns: EFI_SUCCESS with *device and *function set; EFI_INVALID_PARAMETER when the variant is
// unknown or the port is beyond the variant's count (outputs untouched).
EFI_STATUS LocateChipsetRootPort(UINTN rootPort, UINT8* device, UINT8* function);

// Configuration-block tables (as the board's policy code produces them): a 16-bit total size at
// offset 2, a 16-bit block count at offset 30, then the blocks back to back from offset 36, each
// with its 16-bit size at block offset 2 and its GUID at block offset 8.
inline constexpr UINTN CONFIG_BLOCK_TABLE_HEADER = 36;
inline constexpr UINTN CONFIG_BLOCK_TABLE_SIZE_OFFSET = 2;
inline constexpr UINTN CONFIG_BLOCK_TABLE_COUNT_OFFSET = 30;
inline constexpr UINTN CONFIG_BLOCK_SIZE_OFFSET = 2;
inline constexpr UINTN CONFIG_BLOCK_GUID_OFFSET = 8;

// The block named `guid` in `table`. Every read stays inside the table's total size; the walk
// ends at the block count or when the next block would start past the total size.
// *blockSize (optional) is the number of the block's bytes that lie inside the table: its
// declared size, cut at the table's end.
// Returns: EFI_SUCCESS with *block set; EFI_NOT_FOUND (*block NULL); EFI_INVALID_PARAMETER for a
// NULL table, GUID or block pointer.
EFI_STATUS FindConfigBlock(const void* table, const EFI_GUID* guid, void** block, UINTN* blockSize = nullptr);
