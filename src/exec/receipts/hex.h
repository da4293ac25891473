// Hexadecimal decoding with the decoder messages the key and receipt
// errors embed. Pure functions; reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace exec::receipts {

// Decodes an even number of digits 0-9, a-f, A-F (no prefix, no spaces).
// Errors: "Odd number of digits", or "Invalid character 'g' at position 5"
// (position counted in bytes from 0).
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace exec::receipts
