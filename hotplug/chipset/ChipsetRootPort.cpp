/*
 * Turns a chipset root port number into its PCI device and function, and finds a block by GUID in
 * a configuration block table. LocateChipsetRootPort takes the variant from ChipsetVariant, which
 * reads the chipset's device ID once and keeps the result in gChipsetState. The variant decides
 * both how many ports exist and where their function map lies. FindConfigBlock is independent of
 * this and works only on its arguments.
 */
#include "hotplug/chipset/ChipsetRootPort.h"

#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

ChipsetState gChipsetState;

const RootPortLocation RootPortLocationTable[ROOT_PORT_GROUPS] = {
    {0x1C, 0x80, 0},  {0x1C, 0x81, 4},  {0x1D, 0x82, 8},  {0x1D, 0x83, 12},
    {0x1B, 0x84, 16}, {0x1B, 0x85, 20}, {0x1A, 0x86, 24},
};

// An unknown variant counts 0 ports, so LocateChipsetRootPort refuses every number before it reads
// the sideband register.
UINTN ChipsetRootPortCount(UINT8 variant) {
  switch (variant) {
    case CHIPSET_VARIANT_28_PORTS: return 28;
    case CHIPSET_VARIANT_12_PORTS: return 12;
    default: return 0;
  }
}

UINT8 ChipsetVariant() {
  if (gChipsetState.VariantKnown) return gChipsetState.Variant;
  UINT16 id = PciConfigRead16(PciConfigAddress(0, CHIPSET_LPC_DEVICE, 0, 2)) & CHIPSET_LPC_DEVICE_ID_MASK;
  UINT8 variant = CHIPSET_VARIANT_UNKNOWN;
  if (id == CHIPSET_LPC_ID_12_PORTS) variant = CHIPSET_VARIANT_12_PORTS;
  if (id == CHIPSET_LPC_ID_28_PORTS) variant = CHIPSET_VARIANT_28_PORTS;
  gChipsetState.Variant = variant;
  // An unknown ID is remembered too, so later calls return it without another configuration read.
  gChipsetState.VariantKnown = true;
  return variant;
}

EFI_STATUS LocateChipsetRootPort(UINTN rootPort, UINT8* device, UINT8* function) {
  if (!device || !function) return EFI_INVALID_PARAMETER;
  UINT8 variant = ChipsetVariant();
  if (rootPort >= ChipsetRootPortCount(variant)) return EFI_INVALID_PARAMETER;
  // Port 6 takes row 1 (6 / 4), so k is 6 - 4 = 2 and its function lies in map bits 8 to 10.
  const RootPortLocation& row = RootPortLocationTable[rootPort / 4];
  UINTN k = rootPort - row.FirstPort;
  UINT32 mapOffset = variant == CHIPSET_VARIANT_28_PORTS ? CHIPSET_RP_MAP_OFFSET_28_PORTS : CHIPSET_RP_MAP_OFFSET_12_PORTS;
  UINT32 map = Hw().MmioRead32(CHIPSET_SIDEBAND_BASE + (static_cast<UINT64>(row.PortId) << 16) + mapOffset);
  // One 4-bit field per port of the group; its low three bits are the port's PCI function.
  *device = row.Device;
  *function = static_cast<UINT8>((map >> (4 * k)) & 7);
  return EFI_SUCCESS;
}

EFI_STATUS FindConfigBlock(const void* table, const EFI_GUID* guid, void** block, UINTN* blockSize) {
  if (!block) return EFI_INVALID_PARAMETER;
  *block = nullptr;
  if (blockSize) *blockSize = 0;
  if (!table || !guid) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const UINT8*>(table);
  // The total size bounds every other read; it lies in the table's first four bytes.
  UINT16 totalSize = 0;
  if (!ByteReader(bytes, CONFIG_BLOCK_TABLE_SIZE_OFFSET + 2).PeekAt(CONFIG_BLOCK_TABLE_SIZE_OFFSET, &totalSize))
    return EFI_NOT_FOUND;
  ByteReader reader(bytes, totalSize);
  UINT16 count = 0;
  if (!reader.PeekAt(CONFIG_BLOCK_TABLE_COUNT_OFFSET, &count)) return EFI_NOT_FOUND;
  UINTN offset = 0;  // the sizes of the blocks passed so far
  for (UINTN i = 0; i < count; ++i) {
    // Keeps the header position within totalSize, so totalSize - at below can't wrap.
    if (offset + CONFIG_BLOCK_TABLE_HEADER > totalSize) return EFI_NOT_FOUND;
    UINTN at = CONFIG_BLOCK_TABLE_HEADER + offset;
    UINT16 size = 0;
    EFI_GUID name;
    ByteReader header = reader.Sub(at, CONFIG_BLOCK_GUID_OFFSET + sizeof(EFI_GUID));
    if (!header.PeekAt(CONFIG_BLOCK_SIZE_OFFSET, &size) || !header.Seek(CONFIG_BLOCK_GUID_OFFSET) ||
        !header.Bytes(&name, sizeof name))
      return EFI_NOT_FOUND;
    if (CompareGuid(&name, guid)) {
      *block = const_cast<UINT8*>(bytes + at);
      // A size that runs past the table is cut to the bytes left. The block returned points into
      // the caller's table and is no copy.
      if (blockSize) *blockSize = size < totalSize - at ? size : totalSize - at;
      return EFI_SUCCESS;
    }
    offset += size;
  }
  return EFI_NOT_FOUND;
}
