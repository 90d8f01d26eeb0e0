/*
 * Turns the variadic calls made through the protocol into Entry values and later applies them to a
 * machine. Write finds its model through the Record around the protocol, checks the arguments, and
 * appends an entry only when all of them were accepted. Replay and Describe rely on that and do
 * not check entries again. Replay walks script_ from front to back, so the order of the Write
 * calls is the order of the accesses.
 */
#include "sim/services/S3SaveState.h"

#include <cstring>

#include "sim/core/Hex.h"
#include "sim/machine/Machine.h"

namespace sim {

// The protocol must stay the first member: Protocol() hands out its address, and Write casts that
// address back to a Record to reach self.
struct S3SaveStateModel::Record {
  EFI_S3_SAVE_STATE_PROTOCOL protocol;
  S3SaveStateModel* self;
  uint64_t signature;
};

namespace {
constexpr uint64_t RECORD_SIGNATURE = 0x335341564553ULL;  // "SEVAS3"

// The low two bits of a width are the base-2 logarithm of its size in bytes, so
// EfiBootScriptWidthUint32, which is 2, gives 1 << 2 = 4.
unsigned Bytes(EFI_BOOT_SCRIPT_WIDTH width) { return 1u << (static_cast<unsigned>(width) & 3); }

// The upper bytes stay zero for short widths, and memcpy lets p be unaligned. At most 8 bytes fit.
uint64_t Load(const void* p, unsigned bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}
}  // namespace

S3SaveStateModel::S3SaveStateModel() : record_(std::make_unique<Record>()) {
  record_->protocol = {Write, Insert, Label, Compare};
  record_->self = this;
  record_->signature = RECORD_SIGNATURE;
}

S3SaveStateModel::~S3SaveStateModel() { record_->signature = 0; }

EFI_S3_SAVE_STATE_PROTOCOL* S3SaveStateModel::Protocol() { return &record_->protocol; }

EFI_STATUS EFIAPI S3SaveStateModel::Write(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN opcode, ...) {
  const auto* r = reinterpret_cast<const Record*>(This);
  if (r == nullptr || r->signature != RECORD_SIGNATURE) return EFI_INVALID_PARAMETER;
  // EFIAPI functions use the Microsoft calling convention, so the ordinary va_list of another ABI
  // would read the wrong places.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, opcode);
  // A stall keeps this 8-bit width; Describe and Replay compute a size from the width of every
  // entry, even where it is not used.
  Entry e{opcode, EfiBootScriptWidthUint8, 0, 0, {}, 0};
  EFI_STATUS status = EFI_SUCCESS;
  const bool io = opcode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || opcode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
  if (opcode == EFI_BOOT_SCRIPT_STALL_OPCODE) {
    e.duration = __builtin_va_arg(args, UINTN);
  } else if (io || opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || opcode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
    // Arguments can only be taken in the order they were passed: width, address, then either count
    // and buffer or data and mask.
    e.width = static_cast<EFI_BOOT_SCRIPT_WIDTH>(__builtin_va_arg(args, UINT32));
    e.address = __builtin_va_arg(args, UINT64);
    // Plain widths only (no FIFO or fill forms); I/O has no 64-bit access and 16-bit ports.
    if (e.width > EfiBootScriptWidthUint64 || (io && (e.width == EfiBootScriptWidthUint64 || e.address > 0xFFFF))) {
      status = EFI_INVALID_PARAMETER;
    } else if (opcode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
      e.count = __builtin_va_arg(args, UINTN);
      const auto* buffer = __builtin_va_arg(args, const uint8_t*);
      // Between 1 and 4096 elements are accepted. A null buffer sets the status here, which keeps
      // the loop below from reading it.
      if (buffer == nullptr || e.count == 0 || e.count > 4096) status = EFI_INVALID_PARAMETER;
      // Values are copied now, so the caller's buffer may change before the replay. With 16-bit
      // elements, element 1 is read from byte offset 2.
      for (uint64_t i = 0; status == EFI_SUCCESS && i < e.count; ++i)
        e.values.push_back(Load(buffer + i * Bytes(e.width), Bytes(e.width)));
    } else {
      // Both operands come as pointers and are stored data first, mask second; Describe and Replay
      // index them in that order.
      e.count = 1;
      const auto* data = __builtin_va_arg(args, const uint8_t*);
      const auto* mask = __builtin_va_arg(args, const uint8_t*);
      if (data == nullptr || mask == nullptr) status = EFI_INVALID_PARAMETER;
      else e.values = {Load(data, Bytes(e.width)), Load(mask, Bytes(e.width))};
    }
  } else {
    status = EFI_UNSUPPORTED;
  }
  // Failures above set a status instead of returning, so that each path after va_start reaches
  // this line.
  __builtin_ms_va_end(args);
  if (status == EFI_SUCCESS) r->self->script_.push_back(std::move(e));
  return status;
}

EFI_STATUS EFIAPI S3SaveStateModel::Insert(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, void**, UINTN, ...) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI S3SaveStateModel::Label(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, void**, const CHAR8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI S3SaveStateModel::Compare(const EFI_S3_SAVE_STATE_PROTOCOL*, void*, void*, UINTN*) {
  return EFI_UNSUPPORTED;
}

std::string S3SaveStateModel::Describe(const Entry& e) {
  const std::string bits = std::to_string(8 * Bytes(e.width)) + "-bit ";
  switch (e.opcode) {
    case EFI_BOOT_SCRIPT_STALL_OPCODE: return "stall " + std::to_string(e.duration) + " us";
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: {
      std::string s = (e.opcode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE ? "io write " : "mem write ") + bits + Hex(e.address) + " =";
      for (uint64_t v : e.values) s += " " + Hex(v);
      return s;
    }
    // Only the two read-write opcodes get here, since Write admits no others; that is why
    // values[1] exists.
    default:
      return (e.opcode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE ? "io read-write " : "mem read-write ") + bits +
             Hex(e.address) + " = (value & " + Hex(e.values[1]) + ") | " + Hex(e.values[0]);
  }
}

void S3SaveStateModel::Replay(Machine& machine) const {
  Trace& trace = machine.GetTrace();
  for (const Entry& e : script_) {
    const unsigned bytes = Bytes(e.width);
    // Traced before the access, so the line precedes whatever the access itself adds to the trace.
    trace.Add("s3", Describe(e));
    switch (e.opcode) {
      // Microseconds become nanoseconds: a stall of 250 advances the clock by 250,000.
      case EFI_BOOT_SCRIPT_STALL_OPCODE: machine.GetClock().Advance(e.duration * 1000); break;
      case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
        for (uint64_t v : e.values) machine.IoWrite(static_cast<uint16_t>(e.address), bytes, static_cast<uint32_t>(v));
        break;
      case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
        // The address moves on by the element size, so two 16-bit values at 0xE0000100 land there
        // and at 0xE0000102.
        for (uint64_t i = 0; i < e.values.size(); ++i) machine.MmioWrite(e.address + i * bytes, bytes, e.values[i]);
        break;
      case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: {
        // The mask selects the bits to keep, and data is ORed in afterwards, so a data bit is set
        // even where the mask clears it. Value 0xFF with mask 0x0F and data 0x10 gives 0x1F.
        uint32_t v = machine.IoRead(static_cast<uint16_t>(e.address), bytes);
        machine.IoWrite(static_cast<uint16_t>(e.address), bytes,
                        static_cast<uint32_t>((v & e.values[1]) | e.values[0]));
        break;
      }
      case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: {
        uint64_t v = machine.MmioRead(e.address, bytes);
        machine.MmioWrite(e.address, bytes, (v & e.values[1]) | e.values[0]);
        break;
      }
    }
  }
}

}  // namespace sim
