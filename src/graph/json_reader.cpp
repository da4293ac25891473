/*
 * Reads JSON text held in memory as a pull parser: the caller asks for the kind of value it
 * expects, and `pos_` moves forward as values are taken. Objects and arrays are entered with a
 * begin call and walked by next_key or next_element, with one value read or skipped after each
 * true. The first failure is kept in `error_`, and later reads return false without moving. The
 * walking calls also return false at the closing bracket, so a caller must check that the reader
 * is still ok before taking the loop's end as success.
 */
#include "graph/json_reader.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "kit/text.h"

namespace graph::json {

namespace {

// Bounds the recursion of skip_value_at_depth. The outermost value has depth 0, so 128 nested
// empty arrays still pass, while a value inside the 128th would have depth 128 and fails.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool Reader::fail(std::string message) {
  // A later failure met while callers unwind cannot replace the first one. The result is false
  // either way, so that callers can write `return fail(...)`.
  if (error_) return false;
  std::size_t line = 1;
  std::size_t column = 0;
  // The position of the last character read, as line and column from 1.
  std::size_t stop = pos_ < text_.size() ? pos_ : text_.size();
  // Counts from the start of the input, so reading itself keeps no line count. Columns count
  // bytes: a two-byte UTF-8 character adds two.
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = ReadError{std::move(message), line, column};
  return false;
}

bool Reader::fail_at_next(std::string message) {
  // Steps over the offending character so that the reported position is that character itself; at
  // the end of the input there is nothing to step over.
  if (pos_ < text_.size()) ++pos_;
  return fail(std::move(message));
}

bool Reader::fail_invalid_type(std::string_view expected) {
  if (error_) return false;
  std::string what = describe_next();
  if (error_) return false;
  return fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Names the next value as an error message shows it, without consuming it.
std::string Reader::describe_next() {
  std::size_t saved = pos_;
  std::string what;
  switch (peek()) {
    case ValueKind::Object: what = "map"; break;
    case ValueKind::Array: what = "sequence"; break;
    case ValueKind::Null: what = "null"; break;
    case ValueKind::Bool: what = fmt::format("boolean `{}`", text_[pos_] == 't'); break;
    case ValueKind::String: {
      std::string s;
      if (read_string(s)) what = fmt::format("string \"{}\"", s);
      break;
    }
    case ValueKind::Number: {
      NumberToken token;
      if (scan_number(token)) {
        what = fmt::format("{} `{}`", token.is_integer ? "integer" : "floating point", token.text);
      }
      break;
    }
    case ValueKind::Invalid:
      if (at_end()) {
        fail("EOF while parsing a value");
      } else {
        fail_at_next("expected value");
      }
      break;
  }
  // Put back so that the value stays unread and fail_invalid_type reports the position just before
  // it.
  pos_ = saved;
  return what;
}

void Reader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Decides by the first character after white space alone, so `nope` counts as Null here and fails
// only when expect_literal reads it. Invalid stands for the end of the input as well as for a
// character that starts no value; at_end tells them apart.
ValueKind Reader::peek() {
  skip_white_space();
  if (at_end()) return ValueKind::Invalid;
  char c = text_[pos_];
  switch (c) {
    case '{': return ValueKind::Object;
    case '[': return ValueKind::Array;
    case '"': return ValueKind::String;
    case 't':
    case 'f': return ValueKind::Bool;
    case 'n': return ValueKind::Null;
    default: return (c == '-' || is_digit(c)) ? ValueKind::Number : ValueKind::Invalid;
  }
}

// Compares one character at a time so that the error lands on the first wrong one: `nul1` fails at
// its fourth character. What follows the literal is not looked at here.
bool Reader::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (at_end()) return fail("EOF while parsing a value");
    if (text_[pos_] != c) return fail_at_next("expected value");
    ++pos_;
  }
  return true;
}

// False without an error means that another kind of value comes next and is still unread, so the
// caller can go on to read it.
bool Reader::take_null() {
  if (!ok() || peek() != ValueKind::Null) return false;
  return expect_literal("null");
}

bool Reader::begin_object(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != ValueKind::Object) return fail_invalid_type(expected);
  ++pos_;
  first_in_container_ = true;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != ValueKind::Array) return fail_invalid_type(expected);
  ++pos_;
  first_in_container_ = true;
  return true;
}

// Consumes the comma before the next member or element, or the closing
// bracket; `more` tells which.
bool Reader::after_member_or_element(char close, bool& more) {
  skip_white_space();
  if (at_end()) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  char c = text_[pos_];
  if (c == close) {
    ++pos_;
    more = false;
    // Cleared for the container around this one: in `[[],1]` the inner array closes with the flag
    // still set, and without this the outer one would take the comma for the start of an element.
    first_in_container_ = false;
    return true;
  }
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
  if (!at_end() && text_[pos_] == close) return fail("trailing comma");
  more = true;
  return true;
}

// After true the position is just behind the colon, so the member's value must be read or skipped
// before the next call. `key` points into the input, or into `scratch_` when it held an escape,
// where the next string with an escape overwrites it; copy it if it is needed longer.
bool Reader::next_key(std::string_view& key) {
  if (!ok()) return false;
  bool more = false;
  if (!after_member_or_element('}', more) || !more) return false;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (text_[pos_] != '"') return fail_at_next("key must be a string");
  if (!scan_string(scratch_, key)) return false;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_at_next("expected `:`");
  ++pos_;
  return true;
}

bool Reader::next_element() {
  if (!ok()) return false;
  bool more = false;
  return after_member_or_element(']', more) && more;
}

bool Reader::read_hex4(std::uint32_t& unit) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[pos_];
    std::uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
    // Most significant digit first: `00e9` gives 0, 0, 14 and then 14 * 16 + 9 = 233.
    unit = unit * 16 + v;
    ++pos_;
  }
  return true;
}

// Consumes the run of characters up to the next quotation mark, backslash
// or control character; fails when the run is not valid UTF-8.
bool Reader::scan_plain_run(std::string_view& run) {
  std::size_t start = pos_;
  bool ascii = true;
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) ascii = false;
    ++pos_;
  }
  run = text_.substr(start, pos_ - start);
  // Pure ASCII is valid UTF-8, so the check runs only when a byte of 0x80 or more was seen. The
  // bytes that end a run are ASCII and never occur inside a multi-byte character, so a run does
  // not cut one in two.
  if (ascii || kit::is_valid_utf8(run)) return true;
  pos_ = start;
  return fail("invalid UTF-8 in string");
}

// Reads the string that starts at the current quotation mark. When it holds
// no escape, `view` points into the input; otherwise into `out`.
bool Reader::scan_string(std::string& out, std::string_view& view) {
  ++pos_;  // the opening quotation mark
  std::string_view run;
  if (!scan_plain_run(run)) return false;
  if (pos_ < text_.size() && text_[pos_] == '"') {
    ++pos_;
    view = run;
    return true;
  }
  // The run ended at something other than the closing mark, so the text so far is copied; the loop
  // handles the escape, or reports the control character or the missing end.
  out.assign(run);
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      view = out;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      if (!scan_plain_run(run)) return false;
      out.append(run);
      continue;
    }
    ++pos_;  // the backslash
    if (at_end()) return fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Joins a surrogate pair into one code point: for D83D and DE00, 0x3D << 10 is 0xF400
          // and the low part is 0x200, so the sum is 0x1F600. The halves encoded separately would
          // not be valid UTF-8.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        kit::utf8_append(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        --pos_;
        return fail("invalid escape");
    }
  }
}

bool Reader::read_string(std::string& out) {
  if (!ok()) return false;
  if (peek() != ValueKind::String) return fail_invalid_type("a string");
  std::string_view view;
  if (!scan_string(scratch_, view)) return false;
  out.assign(view);
  return true;
}

// Checks the spelling against JSON's number grammar without converting it. The position must be on
// a minus sign or a digit, as when peek gives Number, since the first character is read without an
// end check.
bool Reader::scan_number(NumberToken& token) {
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
  // Judged by spelling, not by value: `1.0` and `1e3` do not count as integers.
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

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != ValueKind::Number) return fail_invalid_type(expected);
  std::size_t start = pos_;
  NumberToken token;
  if (!scan_number(token)) return false;
  if (!token.is_integer) {
    // Goes back to the number so that describe_next can scan it again and name it, as in "floating
    // point `1.5`".
    pos_ = start;
    return fail_invalid_type(expected);
  }
  std::string_view digits = token.text;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With `max` 255, `256` parses but is too large, `-1` parses as 1 and is refused for its sign,
  // and `-0` passes as 0. A number beyond 64 bits already fails in from_chars.
  bool in_range = res.ec == std::errc{} && value <= max && !(negative && value != 0);
  if (!in_range) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", token.text, expected));
  }
  out = value;
  return true;
}

bool Reader::read_i64(std::int64_t& out) {
  if (!ok()) return false;
  if (peek() != ValueKind::Number) return fail_invalid_type("i64");
  std::size_t start = pos_;
  NumberToken token;
  if (!scan_number(token)) return false;
  if (!token.is_integer) {
    pos_ = start;
    return fail_invalid_type("i64");
  }
  std::int64_t value = 0;
  auto res = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
  if (res.ec != std::errc{}) {
    return fail(fmt::format("invalid value: integer `{}`, expected i64", token.text));
  }
  out = value;
  return true;
}

bool Reader::read_f64(double& out) {
  if (!ok()) return false;
  if (peek() != ValueKind::Number) return fail_invalid_type("f64");
  NumberToken token;
  // Scanning first keeps out spellings that from_chars would take but JSON does not have, such as
  // `-inf` or `1.`; an integer such as `3` is accepted.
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

bool Reader::read_bool(bool& out) {
  if (!ok()) return false;
  if (peek() != ValueKind::Bool) return fail_invalid_type("a boolean");
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

bool Reader::skip_value() { return skip_value_at_depth(0); }

// A skipped value goes through the same scanners as one that is read, so malformed text inside it
// still fails.
bool Reader::skip_value_at_depth(int depth) {
  if (!ok()) return false;
  if (depth >= kMaxDepth) return fail("recursion limit exceeded");
  switch (peek()) {
    case ValueKind::Object: {
      ++pos_;
      first_in_container_ = true;
      std::string_view key;
      while (next_key(key)) {
        if (!skip_value_at_depth(depth + 1)) return false;
      }
      return ok();
    }
    case ValueKind::Array:
      ++pos_;
      first_in_container_ = true;
      while (next_element()) {
        if (!skip_value_at_depth(depth + 1)) return false;
      }
      return ok();
    case ValueKind::String: {
      std::string_view ignored;
      return scan_string(scratch_, ignored);
    }
    case ValueKind::Number: {
      NumberToken token;
      return scan_number(token);
    }
    case ValueKind::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Null: return expect_literal("null");
    case ValueKind::Invalid: break;
  }
  return fail(at_end() ? "EOF while parsing a value" : "expected value");
}

// To be called after the outermost value, since the reads stop right behind it: without this, `{}
// x` would pass.
bool Reader::finish() {
  if (!ok()) return false;
  skip_white_space();
  if (!at_end()) return fail_at_next("trailing characters");
  return true;
}

}  // namespace graph::json
