#include "sim/machine/TraceHub.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/Machine.h"

namespace sim {
namespace {

// A string message as firmware sends it: header with D32TS, the origin GUID as two D64 writes,
// the length as a D16, the text byte by byte, then FLAG.
void SendString(const HW_ACCESS_TABLE* hw, uint64_t window, const char* text, uint32_t header = 0x01FF0242) {
  hw->MmioWrite32(window + TraceHubChannels::D32TS, header);
  hw->MmioWrite64(window + TraceHubChannels::DATA, 0x1122334455667788ULL);
  hw->MmioWrite64(window + TraceHubChannels::DATA, 0x99AABBCCDDEEFF00ULL);
  hw->MmioWrite16(window + TraceHubChannels::DATA, static_cast<UINT16>(std::strlen(text)));
  for (const char* p = text; *p; ++p) hw->MmioWrite8(window + TraceHubChannels::DATA, static_cast<UINT8>(*p));
  hw->MmioWrite32(window + TraceHubChannels::FLAG, 0);
}

TEST(TraceHubTest, SoftwareChannelMessagesReachTheTrace) {
  Clock clock;
  Trace trace{clock};
  Machine m{clock, trace};
  auto channels = std::make_shared<TraceHubChannels>(trace, 0xE0000);
  m.TraceHub().AddBehaviour(channels);
  const HW_ACCESS_TABLE* hw = m.Table();
  const uint64_t a = 0xFE270380, b = a + 64;  // master 72 channel 14, and the next channel
  SendString(hw, a, "POSTCODE = <00007600>\n");
  // Two channels interleaved stay apart; a message without length runs to FLAG.
  hw->MmioWrite32(b + TraceHubChannels::D32TS, 0x00000002);
  hw->MmioWrite32(a + TraceHubChannels::D32TS, 0x01FF0242);
  hw->MmioWrite32(b + TraceHubChannels::DATA, 0x00216968);  // "hi!"
  hw->MmioWrite32(b + TraceHubChannels::FLAG, 0);
  hw->MmioWrite32(a + TraceHubChannels::FLAG, 0);  // a message cut short
  hw->MmioWrite8(a + TraceHubChannels::DATA, 'x');   // data outside a message: dropped
  hw->MmioWrite32(0xFE1000E8, 0x5);                  // below the channel region: plain register
  EXPECT_EQ(trace.Of("message"), (std::vector<std::string>{"POSTCODE = <00007600>\n", "hi!", "(truncated message)"}));
  ASSERT_EQ(channels->Messages().size(), 3u);
  EXPECT_EQ(channels->Messages()[0].channel, (a - 0xFE1E0000) / 64);
  EXPECT_EQ(channels->Messages()[0].payload.size(), 16u + 2u + 22u);
  EXPECT_EQ(hw->MmioRead8(0xFE1000E8), 0x5);
  EXPECT_EQ(hw->MmioRead32(a), 0u);
}

}  // namespace
}  // namespace sim
