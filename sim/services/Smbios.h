// sim::SmbiosService: the platform's EFI_SMBIOS_PROTOCOL. It keeps the structures producers
// add (each with a handle it assigns or they choose), hands them out with GetNext, and
// publishes them as one structure table, ended by a type 127 structure, behind the SMBIOS 3.0
// (64-bit) and 2.1 (32-bit) entry points in the configuration table. The table is rewritten on
// every change, from construction on, in pages below 4 GiB that the platform holds (runtime services data).
//
// Bad input gets EFI_INVALID_PARAMETER and changes nothing: a record shorter than its header,
// one whose string-set has no double NUL within 64 KiB or starts with an empty string, and a
// type 127 (the table's end is the protocol's own).
//
// Trace kind "smbios": "add type 4 handle 0x0003 (75 bytes)", "remove handle 0x0003",
// "update handle 0x0003 string 2".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/uefi/Smbios.h"
#include "support/uefi/SystemTable.h"

namespace sim {

class Platform;

struct SmbiosOptions {
  uint8_t majorVersion = 3;
  uint8_t minorVersion = 2;
  bool entryPoint30 = true;  // publish the 64-bit entry point
  bool entryPoint21 = true;  // publish the 32-bit one (while the table fits its 16-bit length)
};

class SmbiosService {
 public:
  static constexpr uint16_t END_OF_TABLE_HANDLE = 0xFEFF;  // never assigned to a producer
  static constexpr size_t MAX_STRUCTURE_SIZE = 64 * 1024;

  explicit SmbiosService(Platform& platform, SmbiosOptions options = {});
  ~SmbiosService();
  SmbiosService(const SmbiosService&) = delete;
  SmbiosService& operator=(const SmbiosService&) = delete;

  // The entry points and the (empty) table are published from construction on.
  EFI_SMBIOS_PROTOCOL* Protocol();
  // Installs the protocol on a new handle. Returns the handle.
  EFI_HANDLE Install();

  struct Structure {
    uint16_t handle;
    uint8_t type;
    EFI_HANDLE producer;
    std::vector<uint8_t> bytes;  // formatted area and string-set, handle field filled in
  };
  // The structures in table order (the order they were added).
  std::vector<const Structure*> Structures() const;
  const Structure* Find(uint16_t handle) const;

  // The published table (with its end-of-table structure) and entry points; null when absent.
  std::vector<uint8_t> Table() const;
  const uint8_t* EntryPoint30() const;  // 24 bytes
  const uint8_t* EntryPoint21() const;  // 31 bytes
  // A dump in the layout `dmidecode --from-dump` reads: an entry point at offset 0 whose table
  // address is 0x20, and the table at 0x20. The 3.0 entry point unless `entryPoint21` is asked
  // for (or the 3.0 one is not published).
  std::vector<uint8_t> Dump(bool entryPoint21 = false) const;

  // The next Add calls, after `skip` that act normally, return `status` without adding (for
  // `times` calls).
  void FailAdds(EFI_STATUS status, uint64_t skip = 0, uint64_t times = 1);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A dump in the layout `dmidecode --from-dump` reads, of the table a published entry point (3.0
// or 2.1, in memory) describes; empty when it is neither.
std::vector<uint8_t> SmbiosDump(const uint8_t* entryPoint);

// The strings of a structure (its string-set), in order.
std::vector<std::string> SmbiosStrings(const std::vector<uint8_t>& structure);

}  // namespace sim
