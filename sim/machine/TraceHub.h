// The trace hub's software trace channels as a register-file behaviour: each channel is a
// 64-byte window of data registers. A message starts with a time-stamped header write (D32TS),
// carries its payload in data writes (D8/D16/D32/D64, in order, little-endian), and ends with
// the FLAG write; each complete message is traced as kind "message".
//
// Payload decoding follows the header the firmware writes: bit 23 set means a 16-byte origin
// GUID leads the payload, bit 9 set means a 16-bit length follows; for string messages (type 2
// in bits 0-3) the rest is the text, of that length when one is given. Other messages are
// traced as hexadecimal bytes. Each message keeps its writes as the channel saw them (register,
// width, value), so that a test can check a message's layout write by write, and its origin GUID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/core/Trace.h"
#include "sim/machine/Devices.h"

namespace sim {

class TraceHubChannels : public RegisterBehaviour {
 public:
  static constexpr uint64_t WINDOW = 64;
  static constexpr uint64_t DATA = 0x00, D32TS = 0x10, D32MTS = 0x18, FLAG = 0x30;

  // Channel windows start `regionOffset` bytes into the register file.
  TraceHubChannels(Trace& trace, uint64_t regionOffset) : trace_(trace), region_(regionOffset) {}
  bool Write(RegisterFile&, uint64_t offset, unsigned width, uint64_t value) override;
  bool Read(RegisterFile&, uint64_t offset, unsigned width, uint64_t& value) override;

  struct ChannelWrite {
    uint64_t reg;  // offset within the channel window (DATA, D32TS, D32MTS, FLAG)
    unsigned width;
    uint64_t value;
  };
  struct Message {
    uint64_t channel;  // window index from the region's start
    uint32_t header;
    std::vector<uint8_t> payload;
    std::string text;    // the decoded text (string messages) or hexadecimal payload
    std::string origin;  // the origin GUID in registry form, when the header says one leads
    std::vector<ChannelWrite> writes;  // every write of the message, header and FLAG included
  };
  const std::vector<Message>& Messages() const { return messages_; }

 private:
  struct Open {
    uint32_t header = 0;
    bool started = false;
    std::vector<uint8_t> payload;
    std::vector<ChannelWrite> writes;
  };
  static std::string Decode(uint32_t header, const std::vector<uint8_t>& payload);
  Trace& trace_;
  uint64_t region_;
  std::map<uint64_t, Open> open_;
  std::vector<Message> messages_;
};

}  // namespace sim
