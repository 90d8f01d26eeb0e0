// POST codes and trace-hub debug messages: the message layout write by write as the channel
// sees it, the switch and presence tests, and the handle's creation and its failure.
#include "board/DebugMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"

namespace boardtest {
namespace {

using sim::TraceHubChannels;
using Write = TraceHubChannels::ChannelWrite;

// The writes of a string message of `text`, from the message layout: header (D32TS), the origin
// GUID as two D64, the length as D16, the text as D64 per 8 bytes then D32, D16, D8, then FLAG.
std::vector<Write> ExpectedWrites(const std::string& text) {
  const uint8_t guid[16] = {0xFD, 0x6E, 0x04, 0xC5, 0xC3, 0x7B, 0x06, 0x42, 0x98, 0x7C, 0x32, 0xDA, 0x45, 0x02, 0x6E, 0x6D};
  auto le = [](const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  };
  std::vector<Write> w = {{TraceHubChannels::D32TS, 4, 0x01FF0242}, {0, 8, le(guid, 8)}, {0, 8, le(guid + 8, 8)},
                          {0, 2, text.size()}};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) w.push_back({0, 8, le(p, 8)});
  for (unsigned width : {4u, 2u, 1u})
    if (left >= width) {
      w.push_back({0, width, le(p, width)});
      p += width, left -= width;
    }
  w.push_back({TraceHubChannels::FLAG, 4, 0});
  return w;
}

void ExpectWrites(const std::vector<Write>& actual, const std::vector<Write>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].reg, expected[i].reg) << "write " << i;
    EXPECT_EQ(actual[i].width, expected[i].width) << "write " << i;
    EXPECT_EQ(actual[i].value, expected[i].value) << "write " << i;
  }
}

class DebugMessageTest : public ::testing::Test {
 protected:
  DebugMessageTest() { DebugTraceStateReset(); }
  Rig rig;
};

TEST_F(DebugMessageTest, MessagesOf255And8CharactersAreSentWriteByWrite) {
  const std::string long255(255, 'x'), eight = "ABCDEFGH";
  DebugMessage("%a", long255.c_str());
  DebugMessage("%a", eight.c_str());
  const auto& m = rig.channels->Messages();
  ASSERT_EQ(m.size(), 2u);
  // 255 characters: 31 D64, then one D32, one D16 and one D8.
  ExpectWrites(m[0].writes, ExpectedWrites(long255));
  EXPECT_EQ(m[0].writes.size(), 1u + 2 + 1 + 31 + 3 + 1);
  ExpectWrites(m[1].writes, ExpectedWrites(eight));
  EXPECT_EQ(m[1].writes.size(), 1u + 2 + 1 + 1 + 1);  // exactly one D64 of text
  EXPECT_EQ(m[1].text, eight);
  EXPECT_EQ(m[1].origin, "C5046EFD-7BC3-4206-987C-32DA45026E6D");
  // The window of master 72, channel 14.
  EXPECT_EQ(m[1].channel, (0xFE270380 - 0xFE1E0000) / TraceHubChannels::WINDOW);
}

TEST_F(DebugMessageTest, TextBeyond255CharactersIsCutToTheBuffer) {
  const std::string text(300, 'q');
  DebugMessage("%a", text.c_str());
  ASSERT_EQ(rig.channels->Messages().size(), 1u);
  EXPECT_EQ(rig.channels->Messages()[0].text, std::string(255, 'q'));
  ExpectWrites(rig.channels->Messages()[0].writes, ExpectedWrites(std::string(255, 'q')));
}

// The handle's message writer runs any program over a record: items of 8, 16, 32 and 64 bits
// by count, a byte buffer through a pointer, and an unknown operation skipped.
TEST_F(DebugMessageTest, TheMessageWriterRunsEveryOperationOfAProgram) {
  DebugMessage("make the handle");
  ASSERT_NE(gDebugTrace.Handle, nullptr);
  ASSERT_NE(gDebugTrace.Handle->Window, 0u);
  const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};  // 8 + 2 + 1
  UINT8 record[64] = {};
  const UINT32 header = 0x12345678;
  memcpy(record, &header, 4);
  for (unsigned i = 4; i < 40; ++i) record[i] = static_cast<UINT8>(0x10 + i);
  const uint8_t* pointer = text;
  memcpy(record + 40, &pointer, sizeof pointer);
  const TRACE_MESSAGE_STEP program[] = {
      {1, 4, 3},  {2, 8, 2}, {4, 12, 1}, {8, 16, 2},
      {3, 4, 5},  // not an operation: skipped
      {16, 40, sizeof text}, {0xFF, 0, 0}, {1, 4, 1}};
  gDebugTrace.Handle->Header->WriteMessage(gDebugTrace.Handle, program, record);
  ASSERT_EQ(rig.channels->Messages().size(), 2u);
  auto le = [&](unsigned at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{record[at + i]} << (8 * i);
    return v;
  };
  auto tle = [&](unsigned at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{text[at + i]} << (8 * i);
    return v;
  };
  ExpectWrites(rig.channels->Messages()[1].writes,
               {{TraceHubChannels::D32TS, 4, header},
                {0, 1, le(4, 1)}, {0, 1, le(5, 1)}, {0, 1, le(6, 1)},
                {0, 2, le(8, 2)}, {0, 2, le(10, 2)},
                {0, 4, le(12, 4)},
                {0, 8, le(16, 8)}, {0, 8, le(24, 8)},
                {0, 8, tle(0, 8)}, {0, 2, tle(8, 2)}, {0, 1, tle(10, 1)},
                {TraceHubChannels::FLAG, 4, 0}});
}

TEST_F(DebugMessageTest, AnEmptyTextSendsNothingAndMakesNoHandle) {
  const size_t pools = rig.platform.OutstandingPools();
  DebugMessage("");
  DebugMessage("%a", "");
  EXPECT_TRUE(rig.channels->Messages().empty());
  EXPECT_EQ(gDebugTrace.Handle, nullptr);
  EXPECT_EQ(rig.platform.OutstandingPools(), pools);
}

TEST_F(DebugMessageTest, PostCodeReachesPort80AndIsRepeatedAsAMessage) {
  PostCode(0x7600);
  ASSERT_EQ(rig.machine.PostCodes().Log().size(), 1u);
  EXPECT_EQ(rig.machine.PostCodes().Log()[0].value, 0x7600u);
  EXPECT_EQ(rig.machine.PostCodes().Log()[0].width, 2u);
  EXPECT_EQ(rig.Messages(), (std::vector<std::string>{"POSTCODE = <00007600>\r\n"}));
  // The header and handle live in runtime-services data, made once.
  ASSERT_NE(gDebugTrace.Handle, nullptr);
  EXPECT_EQ(rig.platform.PoolType(gDebugTrace.Handle), EfiRuntimeServicesData);
  EXPECT_EQ(rig.platform.PoolType(gDebugTrace.Handle->Header), EfiRuntimeServicesData);
  const uint64_t allocations = rig.platform.Faults().AllocationCount();
  PostCode(0x767F);
  EXPECT_EQ(rig.platform.Faults().AllocationCount(), allocations);
  EXPECT_EQ(rig.Messages().size(), 2u);
}

// Each gate closed on its own: the POST code still reaches port 0x80, nothing reaches the channel.
TEST(DebugMessageGates, TheSwitchAndTheTraceHubGateEveryMessage) {
  struct Case {
    const char* what;
    uint8_t debugSwitch;
    uint32_t presence;
    uint8_t control;
  };
  const Case cases[] = {
      {"switch 0", 0, 0x8086A76F, 0x05},       {"switch 2", 2, 0x8086A76F, 0x05},
      {"no trace hub", 1, 0xFFFFFFFF, 0x05},   {"control 0x03 (bit 2 clear)", 1, 0x8086A76F, 0x03},
      {"control 0x04 (bit 0 clear)", 1, 0x8086A76F, 0x04},
  };
  for (const Case& c : cases) {
    Rig r;
    DebugTraceStateReset();
    sim::SetDebugSwitch(r.machine, c.debugSwitch);
    r.machine.TraceHub().Set32(0x0, c.presence);
    r.machine.TraceHub().Set(0xE8, 1, c.control);
    PostCode(0x7600);
    EXPECT_EQ(r.machine.PostCodes().Log().size(), 1u) << c.what;
    EXPECT_TRUE(r.channels->Messages().empty()) << c.what;
    // The gates are read for every message: opening them lets the next one through.
    sim::SetDebugSwitch(r.machine, 1);
    r.machine.TraceHub().Set32(0x0, 0x8086A76F);
    r.machine.TraceHub().Set(0xE8, 1, 0x05);
    PostCode(0x767F);
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{"POSTCODE = <0000767F>\r\n"})) << c.what;
  }
}

TEST_F(DebugMessageTest, InterruptsAreMaskedOnlyAroundTheSwitchRead) {
  rig.machine.CurrentCpu().interruptsEnabled = false;
  DebugMessage("a");
  EXPECT_FALSE(rig.machine.CurrentCpu().interruptsEnabled);  // not enabled when they were off
  rig.machine.CurrentCpu().interruptsEnabled = true;
  DebugMessage("b");
  EXPECT_TRUE(rig.machine.CurrentCpu().interruptsEnabled);
  EXPECT_EQ(rig.Messages(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DebugMessageTest, AFailedHandleAllocationSilencesTheImageForGood) {
  // The header's allocation is the first, the handle's the second.
  const size_t pools = rig.platform.OutstandingPools();
  rig.platform.Faults().FailAllocationFromNow(2);
  DebugMessage("first");
  DebugMessage("second");
  EXPECT_TRUE(rig.channels->Messages().empty());
  EXPECT_EQ(gDebugTrace.Handle, &gDebugTrace.StaticHandle);
  EXPECT_EQ(rig.platform.OutstandingPools(), pools);  // the unused header went back
  EXPECT_TRUE(sim::NoMistakes(rig.platform));
}

TEST_F(DebugMessageTest, AFailedHeaderAllocationUsesTheStaticHeader) {
  rig.platform.Faults().FailNextAllocation();
  DebugMessage("still sent");
  EXPECT_EQ(rig.Messages(), (std::vector<std::string>{"still sent"}));
  ASSERT_NE(gDebugTrace.Handle, nullptr);
  EXPECT_EQ(gDebugTrace.Handle->Header, &gDebugTrace.StaticHeader);
}

}  // namespace
}  // namespace boardtest
