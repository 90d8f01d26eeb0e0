// EFI_PCI_IO_PROTOCOL of one PCI function, as the PCI bus driver produces it: the function's
// handle with its device path and the attribute state (Get, Supported, Set, Enable, Disable).
// The embedded-ROM attribute says that the function's option ROM came from the platform
// firmware rather than from the card; the ROM image itself is held here (RomImage, RomSize).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/services/DeviceHandle.h"
#include "support/uefi/PciIo.h"

namespace sim {

struct PciIoOptions {
  std::vector<uint8_t> path;  // PciRoot(..)/Pci(..)
  uint8_t segment = 0, bus = 0, device = 0, function = 0;
  uint64_t supported = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  uint64_t attributes = 0;
  bool embeddedRom = false;              // adds EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM to the current attributes
  std::vector<uint8_t> rom;              // the option ROM image
  EFI_STATUS attributesStatus = EFI_SUCCESS;  // a failing Attributes call returns this
};

class PciIo {
 public:
  PciIo(Platform& platform, PciIoOptions options);
  ~PciIo();
  PciIo(const PciIo&) = delete;
  PciIo& operator=(const PciIo&) = delete;

  EFI_HANDLE Handle() const { return device_.Handle(); }
  const std::vector<uint8_t>& Path() const { return device_.Path(); }
  uint64_t Attributes() const;
  void SetAttributesStatus(EFI_STATUS status);
  EFI_PCI_IO_PROTOCOL* Protocol();

  struct State;

 private:
  std::unique_ptr<State> state_;
  DeviceHandle device_;
};

}  // namespace sim
