/*
 * Reads JSON text in place, moving one position, pos_, forward over text_ without building a value
 * tree. Callers peek at the kind of the next value and then read it; a container is opened with
 * begin_object or begin_array and walked with next_key or next_element until that returns false.
 * That false means either the end of the container or an error, and ok() tells which. The first
 * error is kept in error_ and stops the reading calls after it. finish comes last and refuses
 * anything left but white space.
 */
#include "kit/json_pull.h"

#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "kit/text.h"

namespace kit::json {

namespace {

// Bounds the recursion of skip_value_at_depth, and with it the stack used: a value 128 levels
// below the skipped one is refused. element_texts counts brackets against the same limit without
// recursing.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool PullReader::fail(std::string message) {
  if (error_) return false;
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  // The position of the last character read, as line and column from 1.
  std::size_t stop = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = ReadError{std::move(message), Position{line, column}};
  return false;
}

// fail reports the last character before pos_, so the offending one is stepped over first to make
// the error point at it.
bool PullReader::fail_at_next(std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return fail(std::move(message));
}

bool PullReader::fail_invalid_type(std::string_view expected) {
  if (error_) return false;
  std::string what = describe_next();
  // Describing the value can itself fail, for instance on a string with no end; that error is the
  // more exact one and stands.
  if (error_) return false;
  return fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Names the next value as an error message shows it, without consuming it.
std::string PullReader::describe_next() {
  std::size_t saved = pos_;
  std::string what;
  switch (peek()) {
    case PullKind::Object: what = "map"; break;
    case PullKind::Array: what = "sequence"; break;
    case PullKind::Null: what = "null"; break;
    case PullKind::Bool: what = fmt::format("boolean `{}`", text_[pos_] == 't'); break;
    case PullKind::String: {
      std::string s;
      if (read_string(s)) what = fmt::format("string \"{}\"", s);
      break;
    }
    case PullKind::Number: {
      NumberToken token;
      if (scan_number(token)) {
        what = fmt::format("{} `{}`", token.is_integer ? "integer" : "floating point", token.text);
      }
      break;
    }
    case PullKind::Invalid:
      if (at_end()) {
        fail("EOF while parsing a value");
      } else {
        fail_at_next("expected value");
      }
      break;
  }
  // An error raised above has already taken its position, so moving back does not shift it.
  pos_ = saved;
  return what;
}

void PullReader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Judges by the first character alone: `nul` counts as Null here, and expect_literal finds the
// fault later. White space is consumed, so afterwards pos_ is on the value's first character,
// which the callers rely on. Invalid stands for both the end of the text and a character that
// starts no value; at_end() separates them.
PullKind PullReader::peek() {
  skip_white_space();
  if (at_end()) return PullKind::Invalid;
  char c = text_[pos_];
  switch (c) {
    case '{': return PullKind::Object;
    case '[': return PullKind::Array;
    case '"': return PullKind::String;
    case 't':
    case 'f': return PullKind::Bool;
    case 'n': return PullKind::Null;
    default: return (c == '-' || is_digit(c)) ? PullKind::Number : PullKind::Invalid;
  }
}

// For `trux` three letters match and the error points at column 4. What follows a complete literal
// is left for the next call to judge.
bool PullReader::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (at_end()) return fail("EOF while parsing a value");
    if (text_[pos_] != c) return fail_at_next("expected value");
    ++pos_;
  }
  return true;
}

// False means either that the next value is not null, with nothing but white space consumed, or
// that reading failed; callers check ok() before trying another kind.
bool PullReader::take_null() {
  if (!ok() || peek() != PullKind::Null) return false;
  return expect_literal("null");
}

bool PullReader::begin_object(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != PullKind::Object) return fail_invalid_type(expected);
  ++pos_;
  // No comma is due before the first member. One flag serves all nesting levels, because the outer
  // container has cleared it before an inner one can open.
  first_in_container_ = true;
  return true;
}

bool PullReader::begin_array(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != PullKind::Array) return fail_invalid_type(expected);
  ++pos_;
  first_in_container_ = true;
  return true;
}

// Consumes the comma before the next member or element, or the closing
// bracket; `more` tells which.
bool PullReader::after_member_or_element(char close, bool& more) {
  skip_white_space();
  if (at_end()) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  char c = text_[pos_];
  if (c == close) {
    ++pos_;
    more = false;
    // Needed for an empty inner container: in `[[],1]` the flag would otherwise still be set after
    // `[]`, and the outer array would take the comma for the start of an element.
    first_in_container_ = false;
    return true;
  }
  // The character is not consumed or judged here: in `[,1]` the comma is refused by the call that
  // reads the element.
  if (first_in_container_) {
    first_in_container_ = false;
    more = true;
    return true;
  }
  if (c != ',') {
    return fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }
  ++pos_;
  skip_white_space();
  // If the text ends after the comma, `more` is still set and the next read reports the end.
  if (!at_end() && text_[pos_] == close) return fail("trailing comma");
  more = true;
  return true;
}

// Leaves pos_ just after the colon, so the caller must read or skip the value before asking for
// another key. The key may point into the scratch text, which a later string can overwrite, so use
// or copy it first.
bool PullReader::next_key(std::string_view& key) {
  if (!ok()) return false;
  bool more = false;
  if (!after_member_or_element('}', more) || !more) return false;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (text_[pos_] != '"') return fail_at_next("key must be a string");
  if (!scan_string(key)) return false;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_at_next("expected `:`");
  ++pos_;
  return true;
}

bool PullReader::next_element() {
  if (!ok()) return false;
  bool more = false;
  return after_member_or_element(']', more) && more;
}

// Reads the string that starts at the current quotation mark with the
// shared decoder. When it holds no escape, `view` points into the input;
// otherwise into the scratch text.
bool PullReader::scan_string(std::string_view& view) {
  if (auto fault = decode_string(text_, pos_, scratch_, view)) {
    // fail() points at the last character consumed.
    pos_ = std::min(fault->at + 1, text_.size());
    return fail(std::string(fault->message));
  }
  return true;
}

bool PullReader::read_string(std::string& out) {
  if (!ok()) return false;
  if (peek() != PullKind::String) return fail_invalid_type("a string");
  std::string_view view;
  if (!scan_string(view)) return false;
  out.assign(view);
  return true;
}

bool PullReader::read_string_view(std::string_view& out, bool& decoded) {
  if (!ok()) return false;
  if (peek() != PullKind::String) return fail_invalid_type("a string");
  // Taken after peek, which may have moved pos_ over white space, so it marks the opening
  // quotation mark.
  const std::size_t start = pos_;
  if (!scan_string(out)) return false;
  // An undecoded view begins one past the opening mark; any other address means the scratch text.
  // An empty string counts as not decoded, wherever its view points.
  decoded = !out.empty() && out.data() != text_.data() + start + 1;
  return true;
}

// Needs pos_ on a minus sign or a digit, as peek leaves it for a Number. It follows JSON's
// grammar, so `01`, `1.` and `1e` are refused. is_integer goes by the form and not the value:
// `1.0` and `1e2` are not integers.
bool PullReader::scan_number(NumberToken& token) {
  std::size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  if (at_end()) return fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail_at_next("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_at_next("invalid number");
  }
  token.is_integer = true;
  if (!at_end() && text_[pos_] == '.') {
    token.is_integer = false;
    ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail_at_next("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    token.is_integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail_at_next("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  token.text = text_.substr(start, pos_ - start);
  return true;
}

bool PullReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != PullKind::Number) return fail_invalid_type(expected);
  std::size_t start = pos_;
  NumberToken token;
  if (!scan_number(token)) return false;
  if (!token.is_integer) {
    // Back to the first character so that the message can quote the whole number: `1.5` read as
    // u32 gives "invalid type: floating point `1.5`, expected u32".
    pos_ = start;
    return fail_invalid_type(expected);
  }
  std::string_view digits = token.text;
  bool negative = digits.starts_with('-');
  // from_chars takes no minus sign for an unsigned type, so the sign is removed and judged below:
  // `-0` reads as 0, `-1` is refused.
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error code catches what exceeds 64 bits, and `max` the narrower types: 256 with a max of
  // 255 is out of range. `out` is not written then.
  bool in_range = res.ec == std::errc{} && value <= max && !(negative && value != 0);
  if (!in_range) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", token.text, expected));
  }
  out = value;
  return true;
}

bool PullReader::read_i64(std::int64_t& out) {
  if (!ok()) return false;
  if (peek() != PullKind::Number) return fail_invalid_type("i64");
  std::size_t start = pos_;
  NumberToken token;
  if (!scan_number(token)) return false;
  if (!token.is_integer) {
    pos_ = start;
    return fail_invalid_type("i64");
  }
  std::int64_t value = 0;
  // The signed form of from_chars reads the minus sign itself, so the lowest i64 value fits too.
  // The token is already known to be a well-formed integer, which leaves overflow as the only
  // failure.
  auto res = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
  if (res.ec != std::errc{}) {
    return fail(fmt::format("invalid value: integer `{}`, expected i64", token.text));
  }
  out = value;
  return true;
}

bool PullReader::read_f64(double& out) {
  if (!ok()) return false;
  if (peek() != PullKind::Number) return fail_invalid_type("f64");
  NumberToken token;
  // is_integer is not looked at: `3` is as good here as `3.0`.
  if (!scan_number(token)) return false;
  double value = 0;
  auto res = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
  if (res.ec == std::errc::result_out_of_range && std::abs(value) >= 1.0) {
    return fail("number out of range");
  }
  // A magnitude too small to hold reads as zero of its sign.
  if (res.ec == std::errc::result_out_of_range) value = token.text.starts_with('-') ? -0.0 : 0.0;
  out = value;
  return true;
}

bool PullReader::read_bool(bool& out) {
  if (!ok()) return false;
  if (peek() != PullKind::Bool) return fail_invalid_type("a boolean");
  // Set from the first letter before the rest is checked, so `out` means something only when the
  // call returns true.
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

bool PullReader::skip_value() { return skip_value_at_depth(0); }

// Skipped values are still checked: containers go through next_key and next_element, which apply
// the usual comma and colon rules, and strings are decoded and dropped. Each level adds one to the
// depth.
bool PullReader::skip_value_at_depth(int depth) {
  if (!ok()) return false;
  if (depth >= kMaxDepth) return fail("recursion limit exceeded");
  switch (peek()) {
    case PullKind::Object: {
      ++pos_;
      first_in_container_ = true;
      std::string_view key;
      while (next_key(key)) {
        if (!skip_value_at_depth(depth + 1)) return false;
      }
      return ok();
    }
    case PullKind::Array:
      ++pos_;
      first_in_container_ = true;
      while (next_element()) {
        if (!skip_value_at_depth(depth + 1)) return false;
      }
      return ok();
    case PullKind::String: {
      std::string_view ignored;
      return scan_string(ignored);
    }
    case PullKind::Number: {
      NumberToken token;
      return scan_number(token);
    }
    case PullKind::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case PullKind::Null: return expect_literal("null");
    case PullKind::Invalid: break;
  }
  return fail(at_end() ? "EOF while parsing a value" : "expected value");
}

// Splits an array into the trimmed text of each element, as views into the input, in one pass that
// tracks only strings and bracket depth. Elements are not checked here; a malformed one shows when
// its own text is read. `out` may hold some elements when the call fails.
bool PullReader::element_texts(std::vector<std::string_view>& out) {
  out.clear();
  if (!ok()) return false;
  if (peek() != PullKind::Array) return fail_invalid_type("a sequence");
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = pos_ + 1;
  std::size_t start = i;
  int depth = 0;  // inside the element
  auto trimmed = [&](std::size_t from, std::size_t to) {
    while (from < to && (data[from] == ' ' || data[from] == '\t' || data[from] == '\n' || data[from] == '\r')) ++from;
    while (to > from && (data[to - 1] == ' ' || data[to - 1] == '\t' || data[to - 1] == '\n' || data[to - 1] == '\r')) --to;
    return std::string_view(data + from, to - from);
  };
  while (i < size) {
    const char c = data[i];
    // Strings are jumped over whole, so that brackets and commas inside them do not count.
    if (c == '"') {
      // The closing quotation mark: the next one not escaped by an odd run
      // of backslashes.
      std::size_t at = i + 1;
      for (;;) {
        const void* found = std::memchr(data + at, '"', size - at);
        if (!found) {
          pos_ = size;
          return fail("EOF while parsing a string");
        }
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // A backslash pair is an escaped backslash: after `a\\` the run is two and the mark closes
        // the string, after `a\` it is one and the search goes on.
        std::size_t slashes = 0;
        while (quote - slashes > at && data[quote - slashes - 1] == '\\') ++slashes;
        at = quote + 1;
        if (slashes % 2 == 0) break;
      }
      i = at;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth >= kMaxDepth) {
        pos_ = i;
        return fail("recursion limit exceeded");
      }
    } else if (c == '}' || (c == ']' && depth > 0)) {
      --depth;
    } else if ((c == ',' || c == ']') && depth == 0) {
      const std::string_view element = trimmed(start, i);
      // Nothing before `]` is allowed only when no element came earlier: `[]` gives an empty list,
      // `[1,]` a trailing comma, and `[,1]` fails at its comma.
      if (element.empty() && (c == ',' || !out.empty())) {
        pos_ = i;
        return fail(c == ',' ? "expected value" : "trailing comma");
      }
      if (!element.empty()) out.push_back(element);
      start = i + 1;
      if (c == ']') {
        // Past the closing bracket, so reading can go on with whatever follows the array.
        pos_ = i + 1;
        return true;
      }
    }
    ++i;
  }
  pos_ = size;
  return fail("EOF while parsing a list");
}

// Call it once the outermost value is read: without it, `1 2` would pass as 1.
bool PullReader::finish() {
  if (!ok()) return false;
  skip_white_space();
  if (!at_end()) return fail_at_next("trailing characters");
  return true;
}

}  // namespace kit::json
