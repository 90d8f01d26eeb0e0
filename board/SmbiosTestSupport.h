// What the board's SMBIOS tests share: a platform with the SMBIOS protocol model installed and
// the records' state reset, a machine with the LAN side of the board bound as the hardware
// table, and small readers of the records the protocol holds. Header only (every .cpp in this
// folder is driver code).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/BoardParts.h"
#include "board/SmbiosRecords.h"
#include "sim/board/SmbiosBoard.h"
#include "sim/machine/Machine.h"
#include "sim/machine/Pci.h"
#include "sim/platform/PlatformFixture.h"
#include "support/hw/HwAccess.h"

namespace smbiostest {

// A GUID HOB of `data`, padded to the HOB list's 8-byte alignment with `fill` (not zero by
// default, so that the padding cannot end a string-set the data left open).
inline std::vector<uint8_t> RawGuidHob(const EFI_GUID& name, std::vector<uint8_t> data, uint8_t fill = 0xAA) {
  while (data.size() % 8 != 0) data.push_back(fill);
  const size_t length = 24 + data.size();
  std::vector<uint8_t> hob = {0x04, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&name);
  hob.insert(hob.end(), g, g + 16);
  hob.insert(hob.end(), data.begin(), data.end());
  return hob;
}

inline uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

class SmbiosTest : public sim::PlatformTest {
 protected:
  SmbiosTest() { Install(); }

  // A fresh platform whose SMBIOS protocol keeps version major.minor.
  void Install(sim::SmbiosOptions options = {}, sim::PlatformOptions platformOptions = {}) {
    service_.reset();
    Renew(std::move(platformOptions));
    service_.emplace(platform(), options);
    service_->Install();
    SmbiosStateReset();
  }
  // A fresh platform without any SMBIOS protocol.
  void WithoutSmbios() {
    service_.reset();
    Renew();
    SmbiosStateReset();
  }

  sim::SmbiosService& smbios() { return *service_; }
  std::vector<const sim::SmbiosService::Structure*> OfType(uint8_t type) {
    std::vector<const sim::SmbiosService::Structure*> out;
    for (const auto* s : service_->Structures())
      if (s->type == type) out.push_back(s);
    return out;
  }

  // The board's LPC bridge and flash controller, then the LAN side with `lan`, bound as the
  // hardware table.
  std::shared_ptr<sim::LanController> BuildMachine(sim::LanConfig lan = {}, uint16_t lpcDeviceId = 0x7A83) {
    machine_.emplace(platform().clock(), platform().trace());
    machine_->Pcie(0).Add(0x1F, 0, sim::MakeEndpoint("LPC/eSPI bridge", 0x8086, lpcDeviceId, 0x060100));
    machine_->Pcie(0).Add(0x1F, 5, sim::MakeEndpoint("SPI flash controller", 0x8086, 0x7AA4, 0x0C8000));
    auto controller = sim::BuildSmbiosMachine(*machine_, lan);
    HwBind(machine_->Table());
    return controller;
  }
  sim::Machine& machine() { return *machine_; }

  ~SmbiosTest() override {
    service_.reset();
  }

 private:
  std::optional<sim::SmbiosService> service_;
  std::optional<sim::Machine> machine_;
};

}  // namespace smbiostest
