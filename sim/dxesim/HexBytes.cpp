/*
 * Turns hexadecimal text into bytes in two passes: the digits of all parts are first gathered into
 * one string, then taken in pairs, so a byte may be split between two parts. The output vector is
 * touched only once the checks have passed.
 */
#include "sim/dxesim/HexBytes.h"

namespace sim {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHexBytes(const std::vector<std::string>& parts, std::vector<uint8_t>* bytes, std::string* error) {
  std::string digits;
  for (const std::string& part : parts) {
    std::string text = part;
    // Only one prefix, at the very start of a part, is dropped; an 'x' further in is refused as a
    // non-digit.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ':' || c == '-') continue;
      if (HexDigit(c) < 0) {
        *error = std::string("not a hexadecimal digit: '") + c + "'";
        return false;
      }
      digits += c;
    }
  }
  if (digits.empty()) {
    *error = "no bytes given";
    return false;
  }
  if (digits.size() % 2 != 0) {
    *error = "an odd number of hexadecimal digits";
    return false;
  }
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  }
  return true;
}

}  // namespace sim
