/*
 * Supplies the default board's ACPI identity and installs its tables. The identity PCDs and the
 * optional variable go into the platform for the table driver to read, and the install step then
 * needs that driver's protocol to be present. Table failures are recorded per table in the
 * returned result.
 */
#include "sim/board/acpi/BoardAcpi.h"

#include <cstring>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTableStore.h"
#include "acpitable/OemIdentity.h"

namespace sim {

namespace {

// Packs up to eight characters, first in the lowest byte, stopping at the NUL: "DXES" gives
// 0x53455844. Going through uint8_t keeps characters above 0x7F from sign-extending over the
// higher bytes.
uint64_t Ascii64(const char* text) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && text[i] != 0; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  return v;
}

// FBPT: header {"FBPT", Length}, then one Firmware Basic Boot Performance Data Record
// (type 2, length 48, revision 2, 4 reserved bytes, five 64-bit times in nanoseconds).
constexpr size_t kFbptLength = 8 + 48;
constexpr size_t kFpdtPointerOffset = 36 + 8;  // the pointer record's address field

}  // namespace

void SetBoardAcpiPcds(Platform& platform) {
  // The range ends before the string's NUL, so the PCD holds exactly six bytes.
  platform.SetPcd(PCD_ACPI_DEFAULT_OEM_ID, std::vector<uint8_t>(kBoardOemId, kBoardOemId + 6));
  platform.SetPcd(PCD_ACPI_DEFAULT_OEM_TABLE_ID, static_cast<UINT64>(Ascii64(kBoardOemTableId)));
  platform.SetPcd(PCD_ACPI_DEFAULT_OEM_REVISION, static_cast<UINT32>(kBoardOemRevision));
  platform.SetPcd(PCD_ACPI_DEFAULT_CREATOR_ID, static_cast<UINT32>(Ascii64(kBoardCreatorId)));
}

void SetOemIdentityVariable(Platform& platform, std::span<const uint8_t> bytes) {
  platform.SetVariable(OEM_IDENTITY_VARIABLE_NAME, OemIdentityVendorGuid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

BoardAcpiInstall InstallBoardAcpiTables(Platform& platform) {
  BoardAcpiInstall result;
  auto* protocol = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(platform.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  if (protocol == nullptr) return result;
  result.protocolFound = true;
  for (AcpiTableBlob& blob : BoardAcpiBlobs()) {
    if (blob.name == "Fpdt" && blob.bytes.size() >= kFpdtPointerOffset + 8) {
      // On input this is the highest acceptable address, on success the page allocated. If
      // allocation fails, the table is still installed with its pointer as compiled, and
      // result.fbpt stays 0.
      EFI_PHYSICAL_ADDRESS fbpt = 0xFFFFFFFF;
      if (!EFI_ERROR(platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &fbpt))) {
        auto* p = reinterpret_cast<uint8_t*>(fbpt);
        std::memset(p, 0, EFI_PAGE_SIZE);
        std::memcpy(p, "FBPT", 4);
        AcpiWrite32(p, 4, kFbptLength);
        p[8] = 2;    // record type: basic boot performance data
        p[10] = 48;  // record length
        p[11] = 2;   // revision
        AcpiWrite64(p, 16, platform.clock().Nanoseconds());  // ResetEnd
        result.fbpt = fbpt;
        // Patched before the install call, which is handed these bytes.
        AcpiWrite64(blob.bytes.data(), kFpdtPointerOffset, fbpt);
      }
    }
    UINTN key = 0;
    const EFI_STATUS status = protocol->InstallAcpiTable(protocol, blob.bytes.data(), blob.bytes.size(), &key);
    result.items.push_back({blob.name, status, key});
  }
  return result;
}

}  // namespace sim
