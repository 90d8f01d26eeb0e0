// The boot report's sections and the phases that live beside them: one file per model or
// service. Sections.cpp lists the sections in report order; Boot.cpp lists the phases.
#pragma once

#include <string>
#include <vector>

#include "sim/dxesim/Boot.h"
#include "support/uefi/UefiBase.h"

namespace sim {

// The name the report gives a GUID it knows ("" when it knows none).
std::string GuidName(const EFI_GUID& guid);
// Upper-case hexadecimal digits of `n` bytes.
std::string HexBytes(const uint8_t* bytes, size_t n);
// Lower-case ones, as digests and signature data are printed.
std::string LowerHexBytes(const std::vector<uint8_t>& bytes);
class Platform;
// The text of a device path through the drivers' own converter, its pool from the boot's
// platform ("" for an empty path).
std::string PathText(Platform& platform, const std::vector<uint8_t>& path, bool displayOnly = false);
// --out: writes `size` bytes as dir/name and appends its path to `written`. Throws
// std::runtime_error when the file cannot be written, so that no file is listed that is not there.
void WriteOutFile(const std::filesystem::path& dir, const std::string& name, const void* data, size_t size,
                  nlohmann::json& written);

// ACPI tables reached from the RSDP (AcpiSection.cpp).
ReportSection AcpiTablesSection();

// The PCI bus driver's enumeration: the hot-plug controller list and padding
// (HotPlugSection.cpp).
void PciEnumerationPhase(BootContext& boot);
ReportSection HotPlugSection();

// Image loads through Security2 and the deferred image list (ImageAuthSection.cpp): the bus and
// media drivers' handles after PCI enumeration, and the loads before End of DXE, before the
// ready-to-lock point (--load-before-lock) and after it.
void DeviceHandlesPhase(BootContext& boot);
void ImageLoadsBeforeEndOfDxePhase(BootContext& boot);
void ImageLoadsBeforeReadyToLockPhase(BootContext& boot);
void ImageLoadsAfterReadyToLockPhase(BootContext& boot);
ReportSection ImageAuthSection();
// The image execution information records, the DbAuthorityRecord and the measurement calls
// (SecureBootSection.cpp).
ReportSection SecureBootSection();
// BoardInitDriver's POST codes, debug messages, DIMM prompt, TPM events and S3 boot script
// (BoardInitSection.cpp).
ReportSection BoardInitSection();
// The SMBIOS table behind its entry points; --out writes smbios.bin (SmbiosSection.cpp).
ReportSection SmbiosSection();
// The runtime ranges' virtual addresses, the pointer conversions and the platform's warnings
// (RuntimeSection.cpp).
ReportSection RuntimeSection();

// The board driver's platform health: PHAT records, hardware error records, boot-time average
// (HealthSection.cpp); the OS loader's start, recorded in the boot performance table.
void OsLoaderStartPhase(BootContext& boot);
ReportSection PlatformHealthSection();

// Every CPU's MTRRs before and after Ready to Boot and the effective map (MtrrSection.cpp).
ReportSection MemoryTypesSection();

}  // namespace sim
