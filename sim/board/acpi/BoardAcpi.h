// The default board's ACPI side in the emulated platform: the identity PCDs the ACPI table
// driver reads, the "OAID" variable a board may set, and the board's tables (iasl-compiled from
// the ASL sources beside this file), installed through EFI_ACPI_TABLE_PROTOCOL during a boot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/platform/Platform.h"

namespace sim {

// Identity of the default board's root tables, read by the table driver through the PCD
// protocol:
//   token 537 (pointer, 6 bytes)  OEM ID            "DXESIM"
//   token 356 (64 bits)           OEM table ID      "DXEBOARD" (ASCII, first byte lowest)
//   token 538 (32 bits)           OEM revision      0x00000001
//   token 536 (32 bits)           creator ID        "DXES"
// The RSDPs and root tables carry these until a FADT is installed; then they take the FADT's
// (stamped) OEM fields.
inline constexpr char kBoardOemId[] = "DXESIM";
inline constexpr char kBoardOemTableId[] = "DXEBOARD";
inline constexpr uint32_t kBoardOemRevision = 1;
inline constexpr char kBoardCreatorId[] = "DXES";
void SetBoardAcpiPcds(Platform& platform);

// The "OAID" variable (vendor 3B226AEF-8BD0-4B01-A635-12D780697604; 6 bytes OEM ID, 8 bytes OEM
// table ID, ASCII, 0-filled) as the board's setup would leave it: non-volatile, boot and runtime
// access. Any size is stored as given; the driver reads 14 bytes.
void SetOemIdentityVariable(Platform& platform, std::span<const uint8_t> bytes);

struct AcpiTableBlob {
  std::string name;  // the ASL source's stem ("Facp", "Dsdt", ...)
  std::vector<uint8_t> bytes;
};
// The board's tables in install order: FACS, DSDT, FADT, SSDT, APIC, MCFG, HPET, FPDT.
std::vector<AcpiTableBlob> BoardAcpiBlobs();

struct BoardAcpiInstall {
  struct Item {
    std::string name;
    EFI_STATUS status;
    UINTN key;
  };
  bool protocolFound = false;
  std::vector<Item> items;
  uint64_t fbpt = 0;  // the basic boot performance table the FPDT points at
};
// Installs the board's tables through the table protocol found in the platform. The FPDT's
// basic boot performance pointer record is pointed at a freshly built FBPT (ACPI NVS, below
// 4 GiB) whose reset-end time is the virtual clock's.
BoardAcpiInstall InstallBoardAcpiTables(Platform& platform);

}  // namespace sim
