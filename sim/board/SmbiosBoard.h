// The default board's SMBIOS side: what its earlier boot phase leaves in HOBs (complete
// structures in SmbiosRecordHob, the caches in CacheInfoHob, the processor in ProcessorInfoHob),
// the hardware the firmware version record reads (the LAN controller at 0:31.6 and its PHY, the
// flash controller's LAN region at 0:31.5, the LAN-disabled bit of the power-management
// controller), and the firmware components it talks to (the SMBIOS protocol, the network boot
// driver, the graphics driver's version protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/SmbiosRecords.h"  // the HOB and file names, as the driver reads them
#include "sim/machine/LanController.h"
#include "sim/services/GopVersion.h"
#include "sim/services/Smbios.h"
#include "sim/services/UndiDriver.h"
#include "support/uefi/UefiBase.h"

namespace sim {

class Machine;
class Platform;

// One cache as CacheInfoHob describes it: the type 7 fields, then the string-set.
struct CacheInfo {
  uint16_t socket = 0;
  uint8_t socketDesignation = 1;  // string number
  uint16_t configuration = 0;     // bits 0-2: level - 1
  uint16_t maximumSize = 0;
  uint16_t installedSize = 0;
  uint16_t supportedSramType = 0x0020;
  uint16_t currentSramType = 0x0020;
  uint8_t speed = 0;
  uint8_t errorCorrection = 0x05;
  uint8_t systemCacheType = 0x05;
  uint8_t associativity = 0x07;
  uint32_t maximumSize2 = 0;
  uint32_t installedSize2 = 0;
  std::vector<std::string> strings;  // none: the HOB ends after the fixed part
};
std::vector<uint8_t> CacheInfoHobData(const CacheInfo& cache);

// One processor package as ProcessorInfoHob describes it.
struct ProcessorInfo {
  uint16_t socket = 0;
  uint8_t type = 3;  // central processor
  uint16_t family = 0xC6;
  uint8_t manufacturerFirst = 1;  // strings[0] the manufacturer, strings[1] the version
  uint64_t id = 0;
  uint8_t versionFirst = 0;  // strings[0] the version, strings[1] the manufacturer
  uint8_t voltage = 0;
  uint16_t externalClock = 0;
  uint16_t maxSpeed = 0;
  uint16_t currentSpeed = 0;
  uint8_t status = 0x41;
  uint8_t upgrade = 0x01;
  uint16_t coreCount = 0;
  uint16_t coresEnabled = 0;
  uint16_t threadCount = 0;
  uint16_t characteristics = 0;
  std::vector<std::string> strings;  // up to two, each NUL-terminated in the HOB
};
std::vector<uint8_t> ProcessorInfoHobData(const ProcessorInfo& processor);

// A complete structure: formatted area (type, length from its size, handle 0, `fields` after the
// header) and the string-set of `strings`.
std::vector<uint8_t> SmbiosStructure(uint8_t type, const std::vector<uint8_t>& fields,
                                     const std::vector<std::string>& strings);

// The board's values.
std::vector<std::vector<uint8_t>> BoardSmbiosRecords();
std::vector<CacheInfo> BoardCaches();
ProcessorInfo BoardProcessor();
inline constexpr uint64_t BOARD_SPI_BASE = 0x50420000;
inline constexpr uint32_t BOARD_SPI_LAN_REGION = 0x00FF0003;
inline constexpr uint32_t BOARD_UNDI_VERSION = 0x0A0B0C0D;

// Adds the board's SmbiosRecordHob, CacheInfoHob and ProcessorInfoHob HOBs.
void AddSmbiosHobs(Platform& platform);
// The LAN controller at 0:31.6, the flash controller's register block at 0:31.5 and the
// power-management controller's LAN bit (clear: the LAN is enabled).
std::shared_ptr<LanController> BuildSmbiosMachine(Machine& machine, LanConfig lan = {});

// The board's SMBIOS protocol, network boot driver (loaded from the start: its image handle and
// driver binding exist before any driver runs) and graphics version producer.
struct BoardProtocol;
class SmbiosComponents {
 public:
  explicit SmbiosComponents(Platform& platform, SmbiosOptions options = {});
  SmbiosService smbios;
  UndiDriver undi;
  GopVersionProducer gop;
  // Installed before any driver: the SMBIOS protocol.
  std::vector<BoardProtocol> CoreProtocols();
};

}  // namespace sim
