// UTF-8 text helpers: strict validation (no overlong forms, no surrogates,
// nothing above U+10FFFF), lossy decoding with U+FFFD, Unicode white-space
// trimming, ASCII and Unicode lowering.
// All functions are pure and reentrant; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// Length of the valid UTF-8 sequence starting at text[at], or 0 when the
// bytes there do not start a valid sequence. `invalid_length` receives the
// number of bytes of the maximal invalid prefix (at least 1) in that case.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* invalid_length = nullptr);

// How many bytes `text` starts with below 0x80, read eight at a time.
std::size_t ascii_prefix_length(std::string_view text);

// True when every byte sequence of `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Decodes the scalar value of the valid sequence of `length` bytes at text[at].
char32_t utf8_decode(std::string_view text, std::size_t at, std::size_t length);

// Appends the UTF-8 form of a scalar value (surrogates become U+FFFD).
void utf8_append(std::string& out, char32_t scalar);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing Unicode white space. Invalid bytes
// are kept and count as non-white.
std::string_view trim_unicode_whitespace(std::string_view text);

// A copy with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when both texts are equal after lowering ASCII letters.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

// Full Unicode lower-casing of the text decoded lossily (final sigma
// handled, as the root locale does).
std::string unicode_lower(std::string_view text);

}  // namespace kit
