/*
 * Supplies the board's SMBIOS data and the hardware and services that go with it. AddSmbiosHobs
 * takes the fixed values from the Board functions, packs the caches and the processor into bytes,
 * and hands each record to the platform as a GUID HOB. BuildSmbiosMachine prepares the registers
 * on the machine side, and SmbiosComponents holds the firmware services that run on the platform.
 */
#include "sim/board/SmbiosBoard.h"

#include <cstring>

#include "sim/board/DefaultBoard.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

// Copies the value's bytes in host order. The width comes from T, so the struct field types fix
// the record layout, and appending field by field leaves no padding. A literal needs an explicit
// type: a plain 0 would add four bytes as an int.
template <typename T>
void Append(std::vector<uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// Ends each string with a NUL but does not close the set; callers that need the extra NUL add it
// themselves.
void AppendStrings(std::vector<uint8_t>& out, const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
}

}  // namespace

// The append order is the record layout, so fields must not be reordered. The fixed part is 27
// bytes; with the single string "L1 Cache" the record grows by 8 + 1 + 1 to 37.
std::vector<uint8_t> CacheInfoHobData(const CacheInfo& c) {
  std::vector<uint8_t> d;
  Append<uint16_t>(d, c.socket);
  Append<uint16_t>(d, 0);
  Append(d, c.socketDesignation);
  Append(d, c.configuration);
  Append(d, c.maximumSize);
  Append(d, c.installedSize);
  Append(d, c.supportedSramType);
  Append(d, c.currentSramType);
  Append(d, c.speed);
  Append(d, c.errorCorrection);
  Append(d, c.systemCacheType);
  Append(d, c.associativity);
  Append(d, c.maximumSize2);
  Append(d, c.installedSize2);
  if (!c.strings.empty()) {
    AppendStrings(d, c.strings);
    d.push_back(0);
  }
  return d;
}

// The fixed part is 34 bytes, again in append order. Unlike the cache record, the strings get no
// closing NUL after the last one.
std::vector<uint8_t> ProcessorInfoHobData(const ProcessorInfo& p) {
  std::vector<uint8_t> d;
  Append<uint16_t>(d, 0);
  Append(d, p.socket);
  Append(d, p.type);
  Append(d, p.family);
  Append(d, p.manufacturerFirst);
  Append(d, p.id);
  Append(d, p.versionFirst);
  Append(d, p.voltage);
  Append(d, p.externalClock);
  Append(d, p.maxSpeed);
  Append(d, p.currentSpeed);
  Append(d, p.status);
  Append(d, p.upgrade);
  Append(d, p.coreCount);
  Append(d, p.coresEnabled);
  Append(d, p.threadCount);
  Append(d, p.characteristics);
  AppendStrings(d, p.strings);
  return d;
}

std::vector<uint8_t> SmbiosStructure(uint8_t type, const std::vector<uint8_t>& fields,
                                     const std::vector<std::string>& strings) {
  // The length byte covers the header and fields but not the strings: the 20 bytes of BIOS fields
  // give 24, or 0x18. It is one byte wide, so fields can hold at most 251 bytes.
  std::vector<uint8_t> s = {type, static_cast<uint8_t>(4 + fields.size()), 0, 0};
  s.insert(s.end(), fields.begin(), fields.end());
  AppendStrings(s, strings);
  // A string-set ends in two zero bytes. With strings, the last one's own NUL is the first of
  // them; without strings, both have to be added here.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<std::vector<uint8_t>> BoardSmbiosRecords() {
  // Type 0, BIOS information (length 0x18): vendor, version, release date; the system BIOS
  // release 0.7 and the embedded controller firmware release 1.12.
  std::vector<uint8_t> bios = {1, 2, 0x00, 0x00, 3, 0x3F};
  Append<uint64_t>(bios, 0x0000000000000080ULL | (1ULL << 7) | (1ULL << 11) | (1ULL << 16));  // PCI, upgradeable, selectable boot
  bios.push_back(0x03);  // ACPI, USB legacy
  bios.push_back(0x0C);  // UEFI, targeted content distribution
  bios.push_back(0x00);
  bios.push_back(0x07);
  bios.push_back(0x01);
  bios.push_back(0x0C);
  // Type 1, system information (length 0x1B).
  std::vector<uint8_t> system = {1, 2, 3, 4};
  const uint8_t uuid[16] = {0x5A, 0x3D, 0x11, 0x9E, 0x27, 0x0C, 0x4B, 0x6A, 0x8F, 0x41, 0x93, 0x2E, 0x10, 0xB7, 0x66, 0xD4};
  system.insert(system.end(), std::begin(uuid), std::end(uuid));
  system.push_back(0x06);  // woken by the power switch
  // String numbers count from 1 in the list passed below, so 5 is "ZPH-64-CB" and 6 is "Zephra".
  // Inserting a string earlier in that list shifts them.
  system.push_back(5);
  system.push_back(6);
  return {
      SmbiosStructure(0, bios, {"Vorax Firmware", "ZPH.0.7.0", "12/01/2026"}),
      SmbiosStructure(1, system,
                      {"Vorax", "Zephra 64 client board", "1.0", "To Be Filled By O.E.M.", "ZPH-64-CB", "Zephra"}),
  };
}

std::vector<CacheInfo> BoardCaches() {
  CacheInfo l1;
  l1.configuration = 0x0180;  // level 1, internal, enabled, write back
  l1.maximumSize = l1.installedSize = 80;
  l1.maximumSize2 = l1.installedSize2 = 80;
  l1.errorCorrection = 0x04;   // parity
  l1.systemCacheType = 0x04;   // data
  l1.associativity = 0x09;     // 12-way
  l1.strings = {"L1 Cache"};
  // Each level starts as a copy of the one before, so a field left unset is inherited: l3 keeps
  // the unified type from l2. A change to l1 can therefore reach the other two.
  CacheInfo l2 = l1;
  l2.configuration = 0x0181;
  l2.maximumSize = l2.installedSize = 1280;
  l2.maximumSize2 = l2.installedSize2 = 1280;
  l2.errorCorrection = 0x05;  // single-bit ECC
  l2.systemCacheType = 0x05;  // unified
  l2.associativity = 0x07;    // 8-way
  l2.strings = {"L2 Cache"};
  CacheInfo l3 = l2;
  l3.configuration = 0x0182;
  // Bit 15 selects 64 KiB units: 25 * 1024 / 64 = 400 = 0x190, stored as 0x8190. The 32-bit sizes
  // below give the same amount in 1 KiB units, 25600.
  l3.maximumSize = l3.installedSize = 0x8000 | (25 * 1024 / 64);  // 25 MiB in 64 KiB units
  l3.maximumSize2 = l3.installedSize2 = 25 * 1024;
  l3.errorCorrection = 0x06;  // multi-bit ECC
  l3.associativity = 0x09;
  l3.strings = {"L3 Cache"};
  return {l1, l2, l3};
}

ProcessorInfo BoardProcessor() {
  ProcessorInfo p;
  p.family = 0xC6;  // Core i7
  p.id = 0xBFEBFBFF00090672ULL;
  // Bit 7 set means the low seven bits are the voltage in tenths of a volt: 0x0B is 11.
  p.voltage = 0x8B;  // 1.1 V
  p.externalClock = 100;
  p.maxSpeed = 4900;
  p.currentSpeed = 2100;
  p.coreCount = p.coresEnabled = 12;
  p.threadCount = 20;
  p.characteristics = 0x00FC;
  // The order follows manufacturerFirst and versionFirst, which keep their defaults of 1 and 0.
  p.strings = {"Intel(R) Corporation", "12th Gen Intel(R) Core(TM) i7-12700"};
  return p;
}

void AddSmbiosHobs(Platform& platform) {
  for (const auto& record : BoardSmbiosRecords()) platform.AddGuidHob(SMBIOS_RECORD_HOB_GUID, record);
  for (const CacheInfo& c : BoardCaches()) platform.AddGuidHob(CACHE_INFO_HOB_GUID, CacheInfoHobData(c));
  platform.AddGuidHob(PROCESSOR_INFO_HOB_GUID, ProcessorInfoHobData(BoardProcessor()));
}

std::shared_ptr<LanController> BuildSmbiosMachine(Machine& machine, LanConfig lan) {
  std::shared_ptr<LanController> controller = AddLanController(machine, lan);
  // The flash controller's register block: its GbE region register says the flash holds the
  // LAN's region.
  if (PciFunction* spi = machine.Pcie(0).Find(0, 0x1F, 5)) {
    spi->AddBar(0, 4096, pci::BarKind::Memory32);
    // The BAR and the mapping below must use the same base, since a driver finds the registers
    // through the BAR. The cast needs that base to lie below 4 GiB.
    spi->Set(pci::BAR0, 4, static_cast<uint32_t>(BOARD_SPI_BASE));
    auto registers = std::make_shared<RegisterFile>(4096);
    registers->Set32(0x60, BOARD_SPI_LAN_REGION);
    machine.Mmio().Map(BOARD_SPI_BASE, 4096, registers, "flash controller registers");
  }
  machine.Pmc().Set32(0x1E34, 0);
  return controller;
}

SmbiosComponents::SmbiosComponents(Platform& platform, SmbiosOptions options)
    : smbios(platform, options),
      undi(platform, {BOARD_UNDI_VERSION, board_guid::BOARD_DXE_FV, UNDI_DRIVER_FILE_GUID, true}),
      gop(u"21.0.1071") {
  undi.Load();
}

// Lists the SMBIOS protocol only; undi is already loaded by the constructor.
std::vector<BoardProtocol> SmbiosComponents::CoreProtocols() {
  return {{"EFI_SMBIOS_PROTOCOL (SMBIOS table)", EFI_SMBIOS_PROTOCOL_GUID, smbios.Protocol(), ""}};
}

}  // namespace sim
