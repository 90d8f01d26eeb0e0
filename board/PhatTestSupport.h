// What the platform-health tests share (header only: every .cpp of this folder is a driver
// source): a fixture with AcpiTableDriver started and the board's ACPI tables installed, builders
// of provider blocks and device paths, and decoders of the PHAT and of CPER records written here
// from the ACPI and UEFI layouts, not from the driver's own definitions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acpitable/AcpiTable.h"
#include "acpitable/test/AcpiTestTables.h"
#include "board/BoardParts.h"
#include "board/Phat.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/platform/PlatformFixture.h"
#include "sim/services/AdapterInformation.h"
#include "sim/services/FirmwareManagement.h"
#include "support/uefi/Cper.h"
#include "support/uefi/Guids.h"

namespace phattest {

using Bytes = std::vector<uint8_t>;

inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16); }
inline uint64_t Get64(const Bytes& b, size_t at) { return Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32); }
inline EFI_GUID GetGuid(const Bytes& b, size_t at) {
  EFI_GUID g;
  std::memcpy(&g, &b.at(at), 16);
  (void)b.at(at + 15);
  return g;
}
inline bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }
inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutGuid(Bytes& b, size_t at, const EFI_GUID& g) { std::memcpy(&b.at(at + 15) - 15, &g, 16); }
inline Bytes Guid(const EFI_GUID& g) {
  Bytes b(16);
  std::memcpy(b.data(), &g, 16);
  return b;
}
inline EFI_GUID G(uint32_t d1) { return EFI_GUID{d1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// ---- Device paths.
inline void Node(Bytes& path, uint8_t type, uint8_t sub, const Bytes& body) {
  const size_t length = 4 + body.size();
  path.insert(path.end(), {type, sub, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  path.insert(path.end(), body.begin(), body.end());
}
// PciRoot(0x0)/Pci(d0,f0)/Pci(d1,f1)...
inline Bytes PciPath(std::vector<std::pair<uint8_t, uint8_t>> devices) {
  Bytes path;
  Node(path, 0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  for (auto [device, function] : devices) Node(path, 0x01, 0x01, {function, device});
  Node(path, 0x7F, 0xFF, {});
  return path;
}
inline std::u16string PciText(std::vector<std::pair<uint8_t, uint8_t>> devices) {
  std::string t = "PciRoot(0x0)";
  char piece[32];
  for (auto [device, function] : devices) {
    std::snprintf(piece, sizeof piece, "/Pci(0x%X,0x%X)", device, function);
    t += piece;
  }
  return sim::Utf16(t);
}

// ---- Provider blocks.
// Health information block: byte 3 the flag, bytes 4-19 the device signature, data from 28.
inline Bytes HealthBlock(uint8_t healthy, const EFI_GUID& signature, const Bytes& data) {
  Bytes b(28, 0xEE);  // bytes the table does not use
  b[3] = healthy;
  PutGuid(b, 4, signature);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// The board's block: `extra` bytes of its own, then the boot-time fields and the placeholder.
inline Bytes BoardBlock(uint8_t healthy, size_t dataSize = BOARD_HEALTH_DATA_MIN) {
  Bytes data(dataSize);
  for (size_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  return HealthBlock(healthy, BoardBootHealthInfoType, data);
}
// A version element: component GUID, 64-bit version, producer ID.
inline Bytes VersionElement(uint32_t n) {
  Bytes e = Guid(G(n));
  for (int i = 0; i < 8; ++i) e.push_back(static_cast<uint8_t>(n + i));
  e.insert(e.end(), {'P', 'R', 'O', static_cast<uint8_t>('0' + n % 10)});
  return e;
}
inline Bytes Elements(uint32_t first, uint32_t count) {
  Bytes all;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes e = VersionElement(first + i);
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}
// Version information block: count at offset 8, elements from 16.
inline Bytes VersionBlock(uint16_t count, const Bytes& elements) {
  Bytes b(16, 0);
  Put16(b, 8, count);
  b.insert(b.end(), elements.begin(), elements.end());
  return b;
}
// FirmwareVersionHob data: total length L at offset 2, elements from offset 27.
inline Bytes VersionHob(const Bytes& elements, int lengthDelta = 0) {
  Bytes b(27, 0);
  Put16(b, 2, static_cast<uint16_t>(27 + elements.size() + lengthDelta));
  b.insert(b.end(), elements.begin(), elements.end());
  return b;
}

// ---- The PHAT, decoded from the ACPI layout.
struct PhatRecord {
  uint16_t type = 0, length = 0;
  uint8_t revision = 0;
  Bytes raw;
  // Firmware version data record.
  uint32_t count = 0;
  Bytes elements;
  // Firmware health data record.
  uint8_t amHealthy = 0;
  EFI_GUID signature{};
  uint32_t dataOffset = 0;
  std::u16string devicePath;
  Bytes data;
};
struct Phat {
  bool found = false;
  Bytes bytes;
  std::vector<PhatRecord> records;
  std::string error;  // what did not decode
};

inline Phat DecodePhat(const Bytes& t) {
  Phat p;
  p.found = true;
  p.bytes = t;
  if (t.size() < 36 || std::memcmp(t.data(), "PHAT", 4) != 0 || Get32(t, 4) != t.size()) {
    p.error = "header";
    return p;
  }
  uint8_t sum = 0;
  for (uint8_t c : t) sum = static_cast<uint8_t>(sum + c);
  if (sum != 0) p.error = "checksum";
  for (size_t at = 36; at < t.size();) {
    if (at + 5 > t.size()) {
      p.error = "record header past the end";
      break;
    }
    PhatRecord r;
    r.type = Get16(t, at);
    r.length = Get16(t, at + 2);
    r.revision = t[at + 4];
    if (r.length < 5 || at + r.length > t.size()) {
      p.error = "record length";
      break;
    }
    r.raw.assign(t.begin() + at, t.begin() + at + r.length);
    if (r.type == 0 && r.length >= 12) {
      r.count = Get32(r.raw, 8);
      r.elements.assign(r.raw.begin() + 12, r.raw.end());
      if (r.elements.size() != r.count * 28u) p.error = "version count does not match the length";
    } else if (r.type == 1 && r.length >= 28) {
      r.amHealthy = r.raw[7];
      r.signature = GetGuid(r.raw, 8);
      r.dataOffset = Get32(r.raw, 24);
      size_t end = r.dataOffset ? r.dataOffset : r.length;
      if (end < 28 || end > r.length) {
        p.error = "device-specific data offset";
      } else {
        for (size_t i = 28; i + 1 < end; i += 2) {
          char16_t c = static_cast<char16_t>(Get16(r.raw, i));
          if (c == 0) break;
          r.devicePath += c;
        }
        if (Get16(r.raw, end - 2) != 0) p.error = "device path without its NUL";
        r.data.assign(r.raw.begin() + end, r.raw.end());
      }
    }
    p.records.push_back(r);
    at += r.length;
  }
  return p;
}

// A health record as the table holds it.
inline Bytes HealthRecord(const EFI_GUID& signature, uint8_t healthy, const std::u16string& path, const Bytes& data) {
  Bytes r(28, 0);
  Put16(r, 0, 1);
  r[4] = 1;
  r[7] = healthy;
  PutGuid(r, 8, signature);
  for (char16_t c : path + u'\0') r.insert(r.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  Put32(r, 24, data.empty() ? 0 : static_cast<uint32_t>(r.size()));
  r.insert(r.end(), data.begin(), data.end());
  Put16(r, 2, static_cast<uint16_t>(r.size()));
  return r;
}
// A PHAT of these records (no checksum), with `pad` zero bytes after them.
inline Bytes Table(const std::vector<Bytes>& records, size_t pad = 0) {
  Bytes t(36, 0);
  std::memcpy(t.data(), "PHAT", 4);
  for (const Bytes& r : records) t.insert(t.end(), r.begin(), r.end());
  t.resize(t.size() + pad, 0);
  Put32(t, 4, static_cast<uint32_t>(t.size()));
  return t;
}

// The published table of a signature, reached from the ACPI 2.0 RSDP and the XSDT.
inline const uint8_t* PublishedTable(sim::Platform& p, const char* signature) {
  auto* rsdp = static_cast<const uint8_t*>(p.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  if (rsdp == nullptr) return nullptr;
  uint64_t xsdt;
  std::memcpy(&xsdt, rsdp + 24, 8);
  const auto* x = reinterpret_cast<const uint8_t*>(xsdt);
  uint32_t length;
  std::memcpy(&length, x + 4, 4);
  for (uint32_t at = 36; at + 8 <= length; at += 8) {
    uint64_t address;
    std::memcpy(&address, x + at, 8);
    if (address != 0 && std::memcmp(reinterpret_cast<const void*>(address), signature, 4) == 0)
      return reinterpret_cast<const uint8_t*>(address);
  }
  return nullptr;
}
inline Bytes TableBytes(const uint8_t* t) {
  if (t == nullptr) return {};
  uint32_t length;
  std::memcpy(&length, t + 4, 4);
  return Bytes(t, t + length);
}
inline Phat InstalledPhat(sim::Platform& p) {
  const uint8_t* t = PublishedTable(p, "PHAT");
  return t ? DecodePhat(TableBytes(t)) : Phat{};
}
// How many PHATs the table driver holds.
inline int PhatCount() {
  int n = 0;
  for (StoredTable* t : acpitest::StoredTables(gAcpiState.Store)) n += t->Table->Signature == ACPI_SIG_PHAT;
  return n;
}

// ---- CPER records, decoded from the UEFI layout (record header 128 bytes, one 72-byte section
// descriptor, the section body).
struct Cper {
  std::string error;
  uint16_t revision = 0, sectionCount = 0;
  uint32_t signatureEnd = 0, severity = 0, validation = 0, recordLength = 0;
  uint8_t stamp[8] = {};
  EFI_GUID platformId{}, partitionId{}, creatorId{}, notificationType{};
  uint64_t recordId = 0;
  uint32_t flags = 0;
  // Section descriptor.
  uint32_t sectionOffset = 0, sectionLength = 0, sectionFlags = 0, sectionSeverity = 0;
  uint16_t sectionRevision = 0;
  uint8_t sectionValidation = 0;
  EFI_GUID sectionType{}, fruId{};
  Bytes fruText, persistence;
  Bytes body;
};
inline Cper DecodeCper(const Bytes& r) {
  Cper c;
  if (r.size() < 200 || std::memcmp(r.data(), "CPER", 4) != 0) {
    c.error = "no record header";
    return c;
  }
  c.revision = Get16(r, 4);
  c.signatureEnd = Get32(r, 6);
  c.sectionCount = Get16(r, 10);
  c.severity = Get32(r, 12);
  c.validation = Get32(r, 16);
  c.recordLength = Get32(r, 20);
  std::memcpy(c.stamp, &r[24], 8);
  c.platformId = GetGuid(r, 32);
  c.partitionId = GetGuid(r, 48);
  c.creatorId = GetGuid(r, 64);
  c.notificationType = GetGuid(r, 80);
  c.recordId = Get64(r, 96);
  c.flags = Get32(r, 104);
  c.persistence.assign(r.begin() + 108, r.begin() + 128);
  c.sectionOffset = Get32(r, 128);
  c.sectionLength = Get32(r, 132);
  c.sectionRevision = Get16(r, 136);
  c.sectionValidation = r[138];
  c.sectionFlags = Get32(r, 140);
  c.sectionType = GetGuid(r, 144);
  c.fruId = GetGuid(r, 160);
  c.sectionSeverity = Get32(r, 176);
  c.fruText.assign(r.begin() + 180, r.begin() + 200);
  if (c.recordLength != r.size()) c.error = "record length";
  if (c.sectionOffset + static_cast<uint64_t>(c.sectionLength) > r.size()) c.error = "section past the record";
  else c.body.assign(r.begin() + c.sectionOffset, r.begin() + c.sectionOffset + c.sectionLength);
  return c;
}

inline std::u16string ErrorRecordNameOf(unsigned index) {
  char name[16];
  std::snprintf(name, sizeof name, "HwErrRec%04X", index);
  return sim::Utf16(name);
}
// The hardware error record variables, by index.
inline std::vector<std::pair<unsigned, Bytes>> ErrorRecords(sim::Platform& p) {
  std::vector<std::pair<unsigned, Bytes>> out;
  for (const sim::Variable& v : p.Variables())
    if (Same(v.guid, EFI_HARDWARE_ERROR_VARIABLE_GUID) && v.name.size() == 12 && v.name.rfind(u"HwErrRec", 0) == 0)
      out.emplace_back(std::stoul(sim::Utf8(v.name.substr(8)), nullptr, 16), v.data);
  std::sort(out.begin(), out.end());
  return out;
}

inline Bytes MotherBoardHealthBytes(uint64_t average, uint16_t count) {
  Bytes b(16, 0);
  Put64(b, 0, average);
  Put16(b, 8, count);
  b[10] = 0x5A;  // not interpreted, written back as read
  return b;
}

// A platform with AcpiTableDriver running and the board's tables (FPDT and its FBPT among them)
// installed; the board driver's health state is fresh.
class PhatTest : public sim::PlatformTest {
 protected:
  PhatTest() { Start(); }

  void Start() {
    sim::SetBoardAcpiPcds(platform());
    ASSERT_EQ(AcpiTableDriverEntry(platform().CoreImageHandle(), platform().SystemTable()), EFI_SUCCESS);
    acpi_ = sim::InstallBoardAcpiTables(platform());
    FrameInit(platform().SystemTable());
    GetHobList();
    PhatStateReset();
  }

  sim::AdapterInformationProvider& Provider(const Bytes& path) {
    providers_.push_back(std::make_unique<sim::AdapterInformationProvider>(platform(), path));
    return *providers_.back();
  }
  sim::AdapterInformationProvider& HealthProvider(const EFI_GUID& type, const Bytes& block, const Bytes& path) {
    auto& p = Provider(path);
    p.SetBlock(type, block);
    return p;
  }
  sim::FirmwareManagementInstance& Fmp(std::vector<sim::FirmwareImage> images) {
    fmps_.push_back(std::make_unique<sim::FirmwareManagementInstance>(platform(), std::move(images), u"pkg"));
    return *fmps_.back();
  }
  // A FirmwareVersionHob; the frame fetches the (possibly moved) HOB list again.
  void AddVersionHob(const Bytes& data) {
    platform().AddGuidHob(FirmwareVersionHob, data);
    gFrame.HobList = nullptr;
  }
  // Signals Ready to Boot to the handler as the start-up arms it.
  void ReadyToBoot() {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateReadyToBootEvent(PhatReadyToBoot, &event), EFI_SUCCESS);
    platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  }
  // The OS loader start time in the board's FBPT.
  void SetLoaderStart(uint64_t ns) { std::memcpy(reinterpret_cast<uint8_t*>(acpi_.fbpt) + 32, &ns, 8); }

  uint8_t* InstalledTable() { return const_cast<uint8_t*>(PublishedTable(platform(), "PHAT")); }

  sim::BoardAcpiInstall acpi_;
  std::vector<std::unique_ptr<sim::AdapterInformationProvider>> providers_;
  std::vector<std::unique_ptr<sim::FirmwareManagementInstance>> fmps_;
};

}  // namespace phattest
