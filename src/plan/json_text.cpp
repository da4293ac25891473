/*
 * Walks JSON text with one forward position, pos_, and turns each token into a value or a placed
 * error. The constructor checks the encoding of the whole text, so the scanners can copy bytes as
 * they are. Readers call peek to skip white space and classify the next value, then hand over to a
 * scanner that consumes it. A container is opened by a begin call, which pushes a flag on
 * first_in_container_, and then stepped through with next_key or next_element, each followed by
 * reading or skipping one value. Failures end in fail_at, which keeps only the first, so callers
 * may read on and test ok() later.
 */
#include "plan/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/text.h"

namespace plan::json {
namespace {

// Bounds the recursion of skip_value_at. Depth counts from 0, so 128 nested arrays pass if the
// innermost is empty, while a value inside the 128th fails.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Cursor ----

Cursor::Cursor(std::string_view text) : text_(text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = kit::utf8_sequence_length(text, at);
    if (length == 0) {
      // The stop is at + 1 so that the bad byte itself is counted in the reported column.
      fail_at(at + 1, "invalid UTF-8 in JSON text");
      break;
    }
    at += length;
  }
}

void Cursor::fail_at(std::size_t stop, std::string_view message) {
  if (error_) return;
  stop = std::min(stop, text_.size());
  std::string_view before = text_.substr(0, stop);
  std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  std::size_t line_start = before.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? stop : stop - line_start - 1;
  error_ = fmt::format("{} at line {} column {}", message, line, column);
}

void Cursor::fail(std::string_view message) { fail_at(pos_, message); }

void Cursor::fail_at_next_token(std::string_view message) {
  skip_ws();
  fail_at(pos_ + 1, message);
}

void Cursor::skip_ws() {
  while (!at_end()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Leaves pos_ on the token's first character, which the scanners rely on when they read
// text_[pos_] unchecked. Only that character is judged: "tru" answers True here and fails later in
// expect_literal. After a failure the answer is Invalid, which sends the readers to their default
// results.
Token Cursor::peek() {
  if (!ok()) return Token::Invalid;
  skip_ws();
  if (at_end()) return Token::End;
  char c = text_[pos_];
  switch (c) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default: return (c == '-' || is_digit(c)) ? Token::Number : Token::Invalid;
  }
}

// Whatever follows the word is left alone: in "truex" the x stays for the next call to reject.
bool Cursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) == word) {
    pos_ += word.size();
    return true;
  }
  // Stop at the first character that differs.
  std::size_t i = 0;
  while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
  if (pos_ + i >= text_.size()) {
    fail_at(text_.size(), "EOF while parsing a value");
  } else {
    fail_at(pos_ + i + 1, "expected ident");
  }
  return false;
}

// Needs pos_ on a '-' or a digit, as peek ensures for Token::Number. The returned text is a view
// into the input, not a copy.
std::optional<Cursor::Number> Cursor::scan_number() {
  std::size_t start = pos_;
  Number number;
  number.is_integer = true;
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  auto digits = [&] {
    std::size_t first = pos_;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return pos_ - first;
  };
  auto invalid = [&]() -> std::optional<Number> {
    fail_at(pos_ + 1, "invalid number");
    return std::nullopt;
  };
  if (at_end() || !is_digit(text_[pos_])) return invalid();
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" fails at the 1 while "0", "0.5" and "0e1" pass.
    if (!at_end() && is_digit(text_[pos_])) return invalid();
  } else {
    digits();
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    number.is_integer = false;
    if (digits() == 0) return invalid();
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    number.is_integer = false;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return invalid();
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

std::string Cursor::scan_string() {
  std::string out;
  ++pos_;  // opening quotation mark
  while (true) {
    if (at_end()) {
      fail_at(text_.size(), "EOF while parsing a string");
      return {};
    }
    char c = text_[pos_++];
    if (c == '"') return out;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return {};
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at_end()) {
      fail_at(text_.size(), "EOF while parsing a string");
      return {};
    }
    char escape = text_[pos_++];
    // `continue` resumes the outer loop, so only 'u' leaves the switch and reaches the hex code
    // below.
    switch (escape) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: fail("invalid escape"); return {};
    }
    auto hex4 = [&]() -> std::optional<std::uint32_t> {
      std::uint32_t code = 0;
      // Checked first because from_chars is given a fixed range of four characters and would
      // otherwise read past the text.
      if (pos_ + 4 > text_.size()) {
        fail_at(text_.size(), "EOF while parsing a string");
        return std::nullopt;
      }
      auto result = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
      // from_chars stops at the first character that is not a hex digit, so a short match such as
      // "12G4" shows in the end pointer.
      if (result.ptr != text_.data() + pos_ + 4) {
        fail_at(result.ptr - text_.data() + 1, "invalid escape");
        return std::nullopt;
      }
      pos_ += 4;
      return code;
    };
    auto code = hex4();
    if (!code) return {};
    if (*code >= 0xDC00 && *code <= 0xDFFF) {
      fail("lone trailing surrogate in hex escape");
      return {};
    }
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        fail("unexpected end of hex escape");
        return {};
      }
      pos_ += 2;
      auto low = hex4();
      if (!low) return {};
      if (*low < 0xDC00 || *low > 0xDFFF) {
        fail("lone leading surrogate in hex escape");
        return {};
      }
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    kit::utf8_append(out, static_cast<char32_t>(*code));
  }
}

// Consumes the next value far enough to name it in an "invalid type"
// report: scalars whole, containers by their opening bracket.
std::string Cursor::describe_next_value() {
  switch (peek()) {
    case Token::Object: ++pos_; return "map";
    case Token::Array: ++pos_; return "sequence";
    case Token::String: {
      std::string text = scan_string();
      return fmt::format("string \"{}\"", text);
    }
    case Token::True: expect_literal("true"); return "boolean `true`";
    case Token::False: expect_literal("false"); return "boolean `false`";
    case Token::Null: expect_literal("null"); return "null";
    case Token::Number: {
      auto number = scan_number();
      if (!number) return {};
      if (number->is_integer) return fmt::format("integer `{}`", number->text);
      double value = std::strtod(std::string(number->text).c_str(), nullptr);
      return fmt::format("floating point `{}`", kit::json::format_f64(value));
    }
    case Token::End: fail_at(text_.size(), "EOF while parsing a value"); return {};
    case Token::Invalid: fail_at(pos_ + 1, "expected value"); return {};
  }
  return {};
}

// If the value is itself malformed, describing it has already recorded that error, and it stands
// instead of the type report.
void Cursor::type_error(std::string_view expected) {
  std::string found = describe_next_value();
  if (ok()) fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Cursor::begin_object(std::string_view expected) {
  if (peek() != Token::Object) {
    type_error(expected);
    return false;
  }
  ++pos_;
  first_in_container_.push_back(true);
  return true;
}

bool Cursor::begin_array(std::string_view expected) {
  if (peek() != Token::Array) {
    type_error(expected);
    return false;
  }
  ++pos_;
  first_in_container_.push_back(true);
  return true;
}

// After a member or element: answers true when another one follows, false
// at the closing bracket (consumed) or on failure.
bool Cursor::after_member(char closer) {
  const char* eof = closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  skip_ws();
  if (at_end()) {
    fail_at(text_.size(), eof);
    return false;
  }
  // The flag is true only before the first member, where no comma is due. For "[1,2]" the calls
  // see 1 (first, true), then the comma (consumed, true), then the bracket (popped, false).
  bool first = first_in_container_.back();
  first_in_container_.back() = false;
  char c = text_[pos_];
  if (c == closer) {
    ++pos_;
    first_in_container_.pop_back();
    return false;
  }
  if (first) return true;
  if (c != ',') {
    fail_at(pos_ + 1, closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    return false;
  }
  ++pos_;
  skip_ws();
  if (at_end()) {
    fail_at(text_.size(), eof);
    return false;
  }
  if (text_[pos_] == closer) {
    fail_at(pos_ + 1, "trailing comma");
    return false;
  }
  return true;
}

// Stops just behind the colon, so the caller must read or skip the value before asking again;
// otherwise the value stands where a comma is expected. False means either the end or a failure,
// which ok() tells apart. Repeated keys are handed out as they come.
bool Cursor::next_key(std::string& key) {
  if (!ok() || !after_member('}')) return false;
  if (text_[pos_] != '"') {
    fail_at(pos_ + 1, "key must be a string");
    return false;
  }
  key = scan_string();
  skip_ws();
  if (!ok()) return false;
  if (at_end()) {
    fail_at(text_.size(), "EOF while parsing an object");
    return false;
  }
  if (text_[pos_] != ':') {
    fail_at(pos_ + 1, "expected `:`");
    return false;
  }
  ++pos_;
  return true;
}

bool Cursor::next_element() { return ok() && after_member(']'); }

// Any other value is left unconsumed, so a caller can try this first and then read the value by
// its type.
bool Cursor::take_null() {
  if (peek() != Token::Null) return false;
  return expect_literal("null");
}

std::string Cursor::read_string(std::string_view expected) {
  if (peek() != Token::String) {
    type_error(expected);
    return {};
  }
  return scan_string();
}

std::uint64_t Cursor::read_u64() {
  if (peek() != Token::Number) {
    type_error("u64");
    return 0;
  }
  std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return 0;
  std::uint64_t value = 0;
  if (number->is_integer && !number->negative) {
    auto result = std::from_chars(number->text.data(), number->text.data() + number->text.size(), value);
    if (result.ec == std::errc()) return value;
  }
  // Twenty characters are a sign and 19 digits, enough for -9223372036854775808. Longer negatives
  // go to the type report below. Even "-0" is refused.
  if (number->is_integer && number->negative && number->text.size() <= 20) {
    fail(fmt::format("invalid value: integer `{}`, expected u64", number->text));
    return 0;
  }
  // Goes back so that type_error can scan the number again and quote it. 18446744073709551616, one
  // above the maximum, ends here as "invalid type: integer `18446744073709551616`, expected u64".
  pos_ = start;
  type_error("u64");
  return 0;
}

// Integers are accepted too; a number too large for a double, such as 1e999, is an error rather
// than infinity.
double Cursor::read_f64() {
  if (peek() != Token::Number) {
    type_error("f64");
    return 0.0;
  }
  auto number = scan_number();
  if (!number) return 0.0;
  double value = 0.0;
  auto result = std::from_chars(number->text.data(), number->text.data() + number->text.size(), value);
  if (result.ec != std::errc()) {
    fail("number out of range");
    return 0.0;
  }
  return value;
}

// False is also the answer on failure, so only ok() separates a read `false` from an error.
bool Cursor::read_bool() {
  Token token = peek();
  if (token == Token::True) return expect_literal("true");
  if (token == Token::False) {
    expect_literal("false");
    return false;
  }
  type_error("a boolean");
  return false;
}

void Cursor::skip_value() { skip_value_at(0); }

// Skipped values are scanned as strictly as read ones. An error inside ends every enclosing loop,
// because next_key and next_element answer false once ok() is false.
void Cursor::skip_value_at(int depth) {
  if (depth >= kMaxDepth) {
    fail("recursion limit exceeded");
    return;
  }
  std::string ignored;
  switch (peek()) {
    case Token::Object:
      ++pos_;
      first_in_container_.push_back(true);
      while (next_key(ignored)) skip_value_at(depth + 1);
      return;
    case Token::Array:
      ++pos_;
      first_in_container_.push_back(true);
      while (next_element()) skip_value_at(depth + 1);
      return;
    default:
      // Called only to consume the scalar or record its error; the description is dropped.
      describe_next_value();
  }
}

void Cursor::finish() {
  if (!ok()) return;
  skip_ws();
  if (!at_end()) fail_at(pos_ + 1, "trailing characters");
}

}  // namespace plan::json
