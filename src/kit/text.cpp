/*
 * Walks UTF-8 text by one shared step: utf8_sequence_length sizes the sequence at an offset, and
 * validation, lossy decoding and trimming advance by its result. Where it finds no valid sequence,
 * validation stops, while the other two skip the invalid length it reports. utf8_decode takes a
 * length found that way as given and checks nothing itself. unicode_lower first repairs its input
 * with utf8_lossy, then goes through ICU's UTF-16 functions, and falls back to ASCII lowering when
 * ICU fails.
 */
#include "kit/text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstring>
#include <vector>

namespace kit {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// The caller must pass `at` below text.size(), since the first byte is read without a check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* invalid_length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = p[at];
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte ever has a narrower range than 80..BF: E0 and F0 raise its low end to
  // shut out overlong forms, ED lowers its high end to shut out surrogates, F4 to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1 (overlong by nature) and by F5 to FF.
    if (invalid_length) *invalid_length = 1;
    return 0;
  }
  std::size_t i = 1;
  // On leaving the loop, `i` is the count of bytes that fit. E2 82 41 stops at i = 2, so two bytes
  // are invalid and 41 is read afresh; a text ending after E2 82 gives 2 as well.
  for (; i <= need; ++i) {
    if (at + i >= n) break;
    const unsigned char b = p[at + i];
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) break;
  }
  if (i == need + 1) return need + 1;
  if (invalid_length) *invalid_length = i;
  return 0;
}

std::size_t ascii_prefix_length(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t i = 0;
  for (std::uint64_t word = 0; text.size() - i >= sizeof word; i += sizeof word) {
    // memcpy lets the word be read at an address of any alignment. A word with a high bit set is
    // left to the byte loop, which finds where in it the ASCII run ends.
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = ascii_prefix_length(text);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::size_t i = ascii_prefix_length(text);
  if (i == text.size()) return std::string(text);
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD, so the string may
  // still have to grow.
  out.reserve(text.size());
  out.append(text.substr(0, i));
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// `length` must come from utf8_sequence_length; whatever is not 1, 2 or 3, a 0 included, is read
// as four bytes. E2 82 AC gives 2 << 12 | 2 << 6 | 2C = U+20AC.
char32_t utf8_decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  switch (length) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

void utf8_append(std::string& out, char32_t c) {
  // Values above U+10FFFF are replaced too, so the output stays valid UTF-8 whatever is passed.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into `text`, so it lives no longer than the bytes behind it.
std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: walk forward over white scalars.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = utf8_sequence_length(text, start);
    if (len == 0 || !is_unicode_whitespace(utf8_decode(text, start, len))) break;
    start += len;
  }
  // Trailing: a last byte below 0x80 is a scalar of its own (no sequence
  // runs into it), so when it is not white the text ends there.
  if (start < text.size()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !is_unicode_whitespace(last)) return text.substr(start);
  }
  // Otherwise find the end of the last non-white scalar by a forward walk.
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text, i, &bad);
    if (len == 0) {
      i += bad;
      end = i;
      continue;
    }
    // White space inside the text moves `i` but not `end`, so "a b" followed by U+00A0 ends at 3,
    // after the "b". Text that is all white keeps end == start and gives an empty view.
    if (!is_unicode_whitespace(utf8_decode(text, i, len))) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  bool ascii = true;
  for (char c : valid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(valid);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Called without a buffer only to learn the UTF-16 length. ICU reports that as a buffer overflow
  // error, so `status` must be reset before the next call, which would otherwise return at once.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units + 1, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  // Lowering can lengthen text (U+0130 becomes two units), hence the threefold room; should it not
  // suffice, the failure check below falls back to ASCII lowering.
  std::vector<UChar> lowered(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lowered_units =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), units, "", &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  std::string out;
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
  out.resize(static_cast<std::size_t>(bytes));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, &bytes, lowered.data(), lowered_units, &status);
  // The buffer has exactly `bytes` bytes and no room for a terminator, which ICU tells by a
  // warning, not by a failure.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return ascii_lower(valid);
  return out;
}

}  // namespace kit
