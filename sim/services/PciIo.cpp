/*
 * Models one PCI function's location, attributes and option ROM. The constructor moves the options
 * into the state, derives the current attributes from them and publishes the protocol last, when
 * its fields are filled. Protocol calls cast their pointer back to that state, so a change made
 * through Attributes is what the class's own accessor then reports.
 */
#include "sim/services/PciIo.h"

namespace sim {

struct PciIo::State {
  // Must stay first, since StateOf casts the protocol pointer to State.
  EFI_PCI_IO_PROTOCOL protocol{};
  PciIoOptions options;
  uint64_t current = 0;
};

namespace {

PciIo::State* StateOf(EFI_PCI_IO_PROTOCOL* p) { return reinterpret_cast<PciIo::State*>(p); }

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
  if (!This || !segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  const PciIoOptions& o = StateOf(This)->options;
  *segment = o.segment, *bus = o.bus, *device = o.device, *function = o.function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                             UINT64 attributes, UINT64* result) {
  if (!This) return EFI_INVALID_PARAMETER;
  PciIo::State& s = *StateOf(This);
  if (EFI_ERROR(s.options.attributesStatus)) return s.options.attributesStatus;
  // The embedded-ROM attribute is a fact about the function, reported but never changed.
  const uint64_t fixed = s.options.embeddedRom ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0;
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      // Both queries need a result pointer and a zero attribute mask. Get reports what is on now,
      // Supported what may be switched on plus the embedded-ROM bit if the function has it.
      if (!result || attributes != 0) return EFI_INVALID_PARAMETER;
      *result = operation == EfiPciIoAttributeOperationGet ? s.current : s.options.supported | fixed;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // One unsupported bit refuses the whole request, and the current attributes stay as they
      // were.
      if (attributes & ~s.options.supported) return EFI_UNSUPPORTED;
      // Set replaces the mask but puts the embedded-ROM bit back: setting only IO on such a
      // function leaves IO and embedded ROM.
      if (operation == EfiPciIoAttributeOperationSet) s.current = attributes | fixed;
      if (operation == EfiPciIoAttributeOperationEnable) s.current |= attributes;
      if (operation == EfiPciIoAttributeOperationDisable) s.current &= ~attributes;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

PciIo::PciIo(Platform& platform, PciIoOptions options)
    : state_(std::make_unique<State>()), device_(platform, options.path) {
  state_->options = std::move(options);
  State& s = *state_;
  // Initial attributes outside the supported mask are dropped silently, unlike in a later Set,
  // which refuses them.
  s.current = (s.options.attributes & s.options.supported) | (s.options.embeddedRom ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0);
  s.protocol.GetLocation = GetLocation;
  s.protocol.Attributes = PciAttributes;
  s.protocol.RomSize = s.options.rom.size();
  // Points into the state's own copy of the ROM, so it is taken after the move and is valid as
  // long as the state lives.
  s.protocol.RomImage = s.options.rom.empty() ? nullptr : s.options.rom.data();
  device_.Add(EFI_PCI_IO_PROTOCOL_GUID, &s.protocol);
}

PciIo::~PciIo() = default;

uint64_t PciIo::Attributes() const { return state_->current; }
void PciIo::SetAttributesStatus(EFI_STATUS status) { state_->options.attributesStatus = status; }
EFI_PCI_IO_PROTOCOL* PciIo::Protocol() { return &state_->protocol; }

}  // namespace sim
