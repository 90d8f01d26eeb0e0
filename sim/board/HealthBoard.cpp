#include "sim/board/HealthBoard.h"

#include <cstring>
#include <string>

#include "support/uefi/Guids.h"

namespace sim {

namespace {

using Bytes = std::vector<uint8_t>;

// Identifiers the board driver reads (the board's producers use the same values).
constexpr EFI_GUID FIRMWARE_VERSION_HOB = {0x02700400, 0x7D50, 0x493B, {0x86, 0x37, 0xB6, 0x80, 0x1E, 0xEE, 0xE3, 0x05}};
constexpr EFI_GUID FIRMWARE_VERSION_INFO = {0x3FA018A3, 0xCDAE, 0xA0F9, {0xA0, 0x1F, 0xE5, 0xAA, 0x33, 0x1B, 0xBF, 0xC3}};
constexpr EFI_GUID BOARD_BOOT_HEALTH_INFO = {0x93A41C2F, 0xA09F, 0xE7C2, {0xAC, 0x1F, 0xF2, 0x48, 0x8F, 0x03, 0xEE, 0xC3}};
constexpr EFI_GUID DEVICE_HEALTH_INFO_2 = {0xA30DFF09, 0x56BF, 0x4622, {0xA9, 0xE7, 0x39, 0x9B, 0x0A, 0x79, 0xE7, 0xC7}};
constexpr EFI_GUID DEVICE_HEALTH_INFO_3 = {0x46B29808, 0x06F0, 0x4CA0, {0x9F, 0x92, 0x5C, 0x49, 0x67, 0x82, 0x92, 0x78}};
constexpr EFI_GUID DEVICE_HEALTH_INFO_4 = {0x24721FC5, 0x2760, 0x4391, {0xAA, 0x5A, 0x5C, 0x03, 0x24, 0xBE, 0x94, 0x19}};
constexpr EFI_GUID MOTHER_BOARD_HEALTH = {0xEA1FCAEE, 0x3A77, 0x4BB8, {0x9B, 0x98, 0x51, 0x8E, 0x75, 0xD2, 0x9A, 0x99}};
constexpr EFI_GUID CAPSULE_REPORT = {0x39B68C46, 0xF7FB, 0x441B, {0xB6, 0xEC, 0x16, 0xB0, 0xF6, 0x98, 0x21, 0xF3}};
constexpr EFI_GUID FMP_CAPSULE = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};
// Device signatures the board's health producers report (the board's own record carries its
// information type as its signature: that is how the driver finds it again).
constexpr EFI_GUID NVME_SIGNATURE = {0x8D3B14E0, 0x6C2A, 0x4B9F, {0x91, 0x7E, 0x2C, 0x55, 0x0D, 0xA8, 0x43, 0x61}};
constexpr EFI_GUID ETHERNET_SIGNATURE = {0x1F4E9A27, 0xB3C8, 0x4D05, {0x8A, 0x6B, 0x7E, 0x21, 0x94, 0xC0, 0x5F, 0x38}};
constexpr EFI_GUID SWITCH_SIGNATURE = {0x72C0D5B9, 0x4E18, 0x4A63, {0xBD, 0x2F, 0x60, 0x9A, 0x3E, 0x71, 0xC8, 0x04}};

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Append(Bytes& b, const void* p, size_t n) { b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }

// A firmware version element: component, 64-bit version, producer ID.
Bytes Element(const EFI_GUID& component, uint64_t version, const char (&producer)[5]) {
  Bytes e;
  Append(e, &component, 16);
  Append(e, &version, 8);
  Append(e, producer, 4);
  return e;
}

void Node(Bytes& path, uint8_t type, uint8_t sub, const Bytes& body) {
  const size_t length = 4 + body.size();
  path.insert(path.end(), {type, sub, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  path.insert(path.end(), body.begin(), body.end());
}
// PciRoot(0x0) and one PCI node per (device, function), then the end node.
Bytes PciPath(std::initializer_list<std::pair<uint8_t, uint8_t>> devices) {
  Bytes path;
  Node(path, 0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  for (auto [device, function] : devices) Node(path, 0x01, 0x01, {function, device});
  Node(path, 0x7F, 0xFF, {});
  return path;
}

// A health block: byte 3 the flag, bytes 4-19 the device signature, data from byte 28.
Bytes HealthBlock(bool healthy, const EFI_GUID& signature, const Bytes& data) {
  Bytes b(28, 0);
  b[0] = 1;  // the producer's block revision
  b[3] = healthy ? 1 : 0;
  std::memcpy(&b[4], &signature, 16);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes CapsuleResult(const EFI_GUID& image, const EFI_TIME& processed, EFI_STATUS status, const char16_t* file) {
  Bytes r(68, 0);
  std::memcpy(&r[8], &FMP_CAPSULE, 16);
  std::memcpy(&r[24], &processed, 16);
  std::memcpy(&r[40], &status, 8);
  Put16(r, 48, 1);  // version of the FMP part
  r[50] = 0;        // payload index
  r[51] = 1;        // update image index
  std::memcpy(&r[52], &image, 16);
  for (const char16_t* c = file;; ++c) {
    r.insert(r.end(), {static_cast<uint8_t>(*c), static_cast<uint8_t>(*c >> 8)});
    if (*c == 0) break;
  }
  r.insert(r.end(), {0, 0});  // no capsule target
  const uint32_t total = static_cast<uint32_t>(r.size());
  std::memcpy(&r[0], &total, 4);
  return r;
}

EFI_TIME At(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute) {
  return EFI_TIME{year, month, day, hour, minute, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
}

}  // namespace

HealthComponents::HealthComponents(Platform& platform) {
  // Versions the earlier phases report: the system firmware and the ME firmware.
  Bytes hob(27, 0);
  hob[0] = 1;
  for (const Bytes& e : {Element(health_guid::SYSTEM_FIRMWARE, 0x0000000200030011ULL, "BRD0"),
                         Element(health_guid::ME_FIRMWARE, 0x0010000400020050ULL, "CSME")})
    hob.insert(hob.end(), e.begin(), e.end());
  Put16(hob, 2, static_cast<uint16_t>(hob.size()));
  platform.AddGuidHob(FIRMWARE_VERSION_HOB, hob);

  auto provider = [&](Bytes path) -> AdapterInformationProvider& {
    providers.push_back(std::make_unique<AdapterInformationProvider>(platform, std::move(path)));
    return *providers.back();
  };
  // The embedded controller's firmware reports its version through adapter information.
  Bytes versions(16, 0);
  Put16(versions, 8, 1);
  Bytes ec = Element(health_guid::EC_FIRMWARE, 0x0000000100070003ULL, "ECFW");
  versions.insert(versions.end(), ec.begin(), ec.end());
  provider(PciPath({{0x1F, 0}})).SetBlock(FIRMWARE_VERSION_INFO, versions);

  // The board's own boot-time record: its data is the boot-time fields (written at exit boot
  // services) and the placeholder for the firmware update list.
  provider(PciPath({{0x00, 0}})).SetBlock(BOARD_BOOT_HEALTH_INFO, HealthBlock(true, BOARD_BOOT_HEALTH_INFO, Bytes(19 + 32, 0)));
  // Devices: the PCH-attached NVMe drive (temperature, spare), the Ethernet controller (its link
  // trained down: unhealthy), the hot-plug switch.
  provider(PciPath({{0x1D, 0}, {0x00, 0}})).SetBlock(DEVICE_HEALTH_INFO_2, HealthBlock(true, NVME_SIGNATURE, {41, 100}));
  provider(PciPath({{0x1C, 4}, {0x00, 0}}))
      .SetBlock(DEVICE_HEALTH_INFO_3, HealthBlock(false, ETHERNET_SIGNATURE, {0x02, 0x01, 0x00, 0x00}));
  provider(PciPath({{0x1C, 0}, {0x00, 0}})).SetBlock(DEVICE_HEALTH_INFO_4, HealthBlock(true, SWITCH_SIGNATURE, {}));

  firmware.push_back(std::make_unique<FirmwareManagementInstance>(
      platform, std::vector<FirmwareImage>{{health_guid::SYSTEM_FIRMWARE, u"System Firmware", 0x00030011, u"2.3.17"}},
      u"Board firmware"));
  firmware.push_back(std::make_unique<FirmwareManagementInstance>(
      platform, std::vector<FirmwareImage>{{health_guid::EC_FIRMWARE, u"EC Firmware", 0x00070003, u"1.7.3"}}, u"EC"));
  firmware.push_back(std::make_unique<FirmwareManagementInstance>(
      platform, std::vector<FirmwareImage>{{health_guid::ME_FIRMWARE, u"ME Firmware", 0x00020050, u"16.4.2.80"}}, u"ME"));

  // The last capsule updates: the system firmware and the ME succeeded, the EC's was refused.
  const uint32_t nvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  platform.SetVariable(u"Capsule0000", CAPSULE_REPORT, nvBsRt,
                       CapsuleResult(health_guid::SYSTEM_FIRMWARE, At(2025, 11, 2, 9, 41), EFI_SUCCESS, u"bios.cap"));
  platform.SetVariable(u"Capsule0001", CAPSULE_REPORT, nvBsRt,
                       CapsuleResult(health_guid::EC_FIRMWARE, At(2025, 11, 2, 9, 44), EFI_INCOMPATIBLE_VERSION, u"ec.cap"));
  platform.SetVariable(u"Capsule0002", CAPSULE_REPORT, nvBsRt,
                       CapsuleResult(health_guid::ME_FIRMWARE, At(2025, 12, 14, 18, 5), EFI_SUCCESS, u"me.cap"));
  const std::u16string last = u"Capsule0002";
  Bytes lastBytes;
  for (char16_t c : last + u'\0') lastBytes.insert(lastBytes.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  platform.SetVariable(u"CapsuleLast", CAPSULE_REPORT, nvBsRt, lastBytes);

  // No boot measured yet: average 0 over 0 boots. Kept as it is when a previous boot left one.
  if (!platform.FindVariable(u"MotherBoardHealth", MOTHER_BOARD_HEALTH))
    platform.SetVariable(u"MotherBoardHealth", MOTHER_BOARD_HEALTH, nvBsRt, Bytes(16, 0));
}

HealthComponents::~HealthComponents() = default;

const uint8_t* FindPublishedTable(Platform& platform, const char* signature) {
  auto* rsdp = static_cast<const uint8_t*>(platform.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  if (rsdp == nullptr || rsdp[15] < 2) return nullptr;
  const auto* xsdt = reinterpret_cast<const uint8_t*>(Get64(rsdp + 24));
  if (xsdt == nullptr) return nullptr;
  const uint32_t length = Get32(xsdt + 4);
  for (uint32_t at = 36; at + 8 <= length; at += 8) {
    const auto* table = reinterpret_cast<const uint8_t*>(Get64(xsdt + at));
    if (table != nullptr && std::memcmp(table, signature, 4) == 0) return table;
  }
  return nullptr;
}

bool RecordOsLoaderStart(Platform& platform) {
  const uint8_t* fpdt = FindPublishedTable(platform, "FPDT");
  if (fpdt == nullptr) return false;
  const uint32_t length = Get32(fpdt + 4);
  // Performance records: type (2), length (1), revision (1); type 0 points at the FBPT.
  for (uint32_t r = 36; r + 4 <= length && fpdt[r + 2] >= 4; r += fpdt[r + 2]) {
    if ((fpdt[r] | (fpdt[r + 1] << 8)) != 0 || fpdt[r + 2] < 16 || r + 16 > length) continue;
    auto* fbpt = reinterpret_cast<uint8_t*>(Get64(fpdt + r + 8));
    if (fbpt == nullptr || std::memcmp(fbpt, "FBPT", 4) != 0 || Get32(fbpt + 4) < 48) return false;
    const uint64_t now = platform.clock().Nanoseconds();
    if (Get64(fbpt + 24) == 0) Put64(fbpt + 24, now);  // OsLoaderLoadImageStart
    Put64(fbpt + 32, now);                               // OsLoaderStartImageStart
    return true;
  }
  return false;
}

}  // namespace sim
