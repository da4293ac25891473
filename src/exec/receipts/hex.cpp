/*
 * Turns pairs of hex digits into bytes and stops at the first bad character, giving its position
 * in the message.
 */
#include "exec/receipts/hex.h"

#include <fmt/format.h>

namespace exec::receipts {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows a byte as a quoted character; unprintable bytes as an escape.
std::string quoted(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c == '\t') return "'\\t'";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\u{{{:x}}}'", byte);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  // Checked first, so that text[i + 1] in the loop is always inside the text.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    if (hi < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted(text[i]), i));
    int lo = digit_value(text[i + 1]);
    if (lo < 0) {
      return std::unexpected(fmt::format("Invalid character {} at position {}", quoted(text[i + 1]), i + 1));
    }
    // For "4f", hi is 4 and lo is 15, giving 64 + 15 = 79.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace exec::receipts
