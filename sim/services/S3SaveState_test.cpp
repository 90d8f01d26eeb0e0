// The boot-script model: what Write refuses, and what the resume replay does with each opcode.
#include "sim/services/S3SaveState.h"

#include <gtest/gtest.h>

#include "sim/machine/Machine.h"

namespace sim {
namespace {

// Each call breaks one rule of Write while its other arguments are acceptable, so the status
// points at that rule. The check at the end shows that no refused call left a partial entry
// behind.
TEST(S3SaveStateModel, WriteRefusesWhatNoScriptCanHold) {
  S3SaveStateModel s3;
  const EFI_S3_SAVE_STATE_PROTOCOL* p = s3.Protocol();
  UINT64 value = 1;
  EXPECT_EQ(p->Write(p, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint64, UINT64{0x80}, UINTN{1}, &value),
            EFI_INVALID_PARAMETER);  // no 64-bit port access
  EXPECT_EQ(p->Write(p, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x10000}, UINTN{1}, &value),
            EFI_INVALID_PARAMETER);  // beyond the 16-bit port space
  EXPECT_EQ(p->Write(p, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x80}, UINTN{1}, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Write(p, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthFifoUint32, UINT64{0x1000}, UINTN{1}, &value),
            EFI_INVALID_PARAMETER);
  // Write looks at the opcode before it takes any further argument, so this short argument list is
  // enough.
  EXPECT_EQ(p->Write(p, UINTN{0x05}, EfiBootScriptWidthUint8), EFI_UNSUPPORTED);  // PCI configuration writes
  EXPECT_EQ(p->Insert(p, FALSE, nullptr, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN{1}), EFI_UNSUPPORTED);
  EXPECT_TRUE(s3.Script().empty());
}

TEST(S3SaveStateModel, TheResumeReplaysEveryOpcodeInOrder) {
  Clock clock;
  Trace trace{clock};
  Machine m{clock, trace};
  S3SaveStateModel s3;
  const EFI_S3_SAVE_STATE_PROTOCOL* p = s3.Protocol();
  // Two elements show that a memory write advances its address between values.
  const UINT16 words[2] = {0x1111, 0x2222};
  // Applied to 0x12345678, the mask leaves 0x12340078 and the data bit then makes it 0x12340478.
  const UINT32 data = 0x00000400, mask = 0xFFFF00FF;
  ASSERT_EQ(p->Write(p, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint16, UINT64{0xE0000100}, UINTN{2}, words),
            EFI_SUCCESS);
  ASSERT_EQ(p->Write(p, EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, UINT64{0x1830}, &data, &mask),
            EFI_SUCCESS);
  // A stall takes only its duration, with no width or address before it.
  ASSERT_EQ(p->Write(p, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN{250}), EFI_SUCCESS);
  // Set after recording and before the replay: the read-write entry must use what the port holds
  // at replay time.
  m.IoWrite(0x1830, 4, 0x12345678);
  const uint64_t before = clock.Nanoseconds();
  s3.Replay(m);
  EXPECT_EQ(m.MmioRead(0xE0000100, 2), 0x1111u);
  EXPECT_EQ(m.MmioRead(0xE0000102, 2), 0x2222u);
  EXPECT_EQ(m.IoRead(0x1830, 4), 0x12340478u);  // (value & mask) | data
  // A lower bound, because the accesses in the replay may advance the clock as well.
  EXPECT_GE(clock.Nanoseconds() - before, 250'000u);
  // One line is expected per entry, not per access, so the two-word memory write appears once.
  EXPECT_EQ(trace.Of("s3"), (std::vector<std::string>{"mem write 16-bit 0xE0000100 = 0x1111 0x2222",
                                                      "io read-write 32-bit 0x1830 = (value & 0xFFFF00FF) | 0x400",
                                                      "stall 250 us"}));
}

}  // namespace
}  // namespace sim
