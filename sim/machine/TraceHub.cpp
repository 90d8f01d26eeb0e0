/*
 * Rebuilds messages from single register writes, keeping one open message per channel so that
 * interleaved channels do not mix. A time-stamped write opens a message, later writes add bytes to
 * its payload, and FLAG decodes it, traces it, stores it and closes the channel. Decode works on
 * the finished payload alone, so it must run before the payload is moved into the stored message.
 */
#include "sim/machine/TraceHub.h"

#include <cstdio>

namespace sim {

namespace {
constexpr size_t MAX_PAYLOAD = 64 * 1024;  // a message that never ends is cut here

// A GUID's 16 bytes in memory order (first three fields little-endian), in registry form.
std::string GuidText(const uint8_t* b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}
}

bool TraceHubChannels::Read(RegisterFile&, uint64_t offset, unsigned width, uint64_t& value) {
  if (offset < region_) return false;
  value = 0;  // the channel registers are write-only
  return true;
}

bool TraceHubChannels::Write(RegisterFile&, uint64_t offset, unsigned width, uint64_t value) {
  if (offset < region_) return false;
  // For a region at 0xE0000, offset 0x170390 gives 0x90390 past the start: channel 0x240E,
  // register 0x10 (D32TS).
  const uint64_t channel = (offset - region_) / WINDOW, reg = (offset - region_) % WINDOW;
  Open& m = open_[channel];
  if (reg == D32TS || reg == D32MTS) {
    // Once a message is open, a further time-stamped write falls through and counts as payload.
    if (!m.started) {  // the first time-stamped write of a message is its header
      m.started = true;
      m.header = static_cast<uint32_t>(value);
      m.writes.push_back({reg, width, value});
      return true;
    }
  } else if (reg == FLAG) {
    if (m.started) {
      m.writes.push_back({reg, width, value});
      std::string text = Decode(m.header, m.payload);
      trace_.Add("message", text);
      std::string origin;
      if ((m.header & (1u << 23)) && m.payload.size() >= 16) origin = GuidText(m.payload.data());
      messages_.push_back({channel, m.header, std::move(m.payload), std::move(text), std::move(origin), std::move(m.writes)});
    }
    // Dropping the entry makes the next time-stamped write on this channel a header again.
    open_.erase(channel);
    return true;
  }
  if (!m.started) return true;  // data outside a message is dropped, as a decoder would
  // This limit counts writes while the next one counts bytes, so a message at the payload limit
  // can still record writes.
  if (m.writes.size() < MAX_PAYLOAD) m.writes.push_back({reg, width, value});
  for (unsigned i = 0; i < width && m.payload.size() < MAX_PAYLOAD; ++i)
    m.payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return true;
}

std::string TraceHubChannels::Decode(uint32_t header, const std::vector<uint8_t>& payload) {
  size_t at = 0;
  if (header & (1u << 23)) at += 16;  // origin GUID
  size_t length = SIZE_MAX;
  if (header & (1u << 9)) {
    if (payload.size() < at + 2) return "(truncated message)";
    length = payload[at] | (payload[at + 1] << 8);
    at += 2;
  }
  if (at > payload.size()) return "(truncated message)";
  // A length larger than what arrived is cut to the payload's end. With GUID, length 22 and 40
  // bytes of payload, the text runs from 18 to 40.
  size_t end = length == SIZE_MAX ? payload.size() : std::min(payload.size(), at + length);
  if ((header & 0xF) == 2) {
    std::string text(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(end));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  std::string hex;
  char b[4];
  for (size_t i = at; i < end; ++i) {
    std::snprintf(b, sizeof b, "%02X", payload[i]);
    hex += b;
  }
  return hex;
}

}  // namespace sim
