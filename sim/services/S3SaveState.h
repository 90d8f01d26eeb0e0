// EFI_S3_SAVE_STATE_PROTOCOL recording a boot script, and the replay an S3 resume performs:
// the recorded I/O and memory writes, read-modify-writes and stalls applied to the machine in
// the order recorded. Write supports the I/O and memory write and read-write opcodes and stall;
// other opcodes, Insert, Label and Compare return EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/uefi/S3SaveState.h"

namespace sim {

class Machine;

class S3SaveStateModel {
 public:
  struct Entry {
    UINTN opcode;
    EFI_BOOT_SCRIPT_WIDTH width;
    uint64_t address;
    uint64_t count;
    std::vector<uint64_t> values;  // IO/MEM write: `count` values; read-write: {data, mask}
    uint64_t duration;             // stall, microseconds
  };

  S3SaveStateModel();
  ~S3SaveStateModel();
  S3SaveStateModel(const S3SaveStateModel&) = delete;
  S3SaveStateModel& operator=(const S3SaveStateModel&) = delete;

  EFI_S3_SAVE_STATE_PROTOCOL* Protocol();
  const std::vector<Entry>& Script() const { return script_; }
  // One line per entry: "io write 32-bit 0x1830 = 0x4".
  static std::string Describe(const Entry& entry);

  // The S3 resume: replays the script on `machine` (each access traced as kind "s3").
  void Replay(Machine& machine) const;

 private:
  struct Record;
  static EFI_STATUS EFIAPI Write(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN opcode, ...);
  static EFI_STATUS EFIAPI Insert(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, void**, UINTN, ...);
  static EFI_STATUS EFIAPI Label(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, void**, const CHAR8*);
  static EFI_STATUS EFIAPI Compare(const EFI_S3_SAVE_STATE_PROTOCOL*, void*, void*, UINTN*);

  std::unique_ptr<Record> record_;
  std::vector<Entry> script_;
};

}  // namespace sim
