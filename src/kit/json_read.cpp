/*
 * Turns JSON text into a tree of Values that remember their line and column, and decodes those
 * Values into plain C++ types with errors that name the place. parse() runs a recursive-descent
 * Parser over the text, with strings going through decode_string; from_tree and to_tree convert
 * from and to nlohmann trees, and carry no positions over. The decode overloads check the kind and
 * range of one Value, while RecordReader hands the members of an object, or the elements of an
 * array, to registered field decoders. The first failure ends a read and comes back as a
 * ReadError. The parser's container stacks are thread-local, so one parse must finish before the
 * next begins on the same thread.
 */
#include "kit/json_read.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/text.h"

namespace kit::json {

std::string ReadError::to_string() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// Widens whichever numeric member the kind selects. Any other kind falls to `real`, so callers
// check is_number() first, as the double and float decoders do.
double Value::number() const {
  switch (kind) {
    case Kind::UInt: return static_cast<double>(uint);
    case Kind::Int: return static_cast<double>(sint);
    default: return real;
  }
}

// Searches from the back, so the last of several equal keys wins: in {"a":1,"a":2} the key a finds
// 2. The pointer refers into `members` and is good only while that vector is unchanged.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at text[i] into `unit`.
std::optional<StringFault> hex4(std::string_view text, std::size_t& i, char32_t& unit) {
  // `i` moves past each digit accepted and stays on the offending character after a fault, which
  // gives the caller the error position. For "00e9" the unit grows 0, 0, 14, 14 * 16 + 9 = 233.
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (i >= text.size()) return StringFault{"EOF while parsing a string", i};
    const int h = hex_value(text[i]);
    if (h < 0) return StringFault{"invalid escape", i};
    unit = unit * 16 + static_cast<char32_t>(h);
    ++i;
  }
  return std::nullopt;
}

// Where the run of plain characters from `i` ends, eight bytes at a time:
// the first word holding a quotation mark, a backslash, a control
// character or a byte of a multi-byte character stops it (the byte loop
// after it finds which).
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting one from a zero byte borrows into its high bit, and `~x` drops bytes whose high
  // bit was already set. A borrow can also mark a byte above a real zero, so the result tells only
  // whether the word holds a zero byte, not where.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    // memcpy allows a read at any alignment. Byte order does not matter, because the word is only
    // tested as a whole.
    std::memcpy(&w, text.data() + i, 8);
    // The exclusive-or turns a matching byte into zero: 0x22 ^ 0x22 = 0 for a quotation mark,
    // which has_zero then reports. The third term applies the same borrow to bytes below 0x20, and
    // the last one catches bytes from 0x80 up.
    const std::uint64_t stop = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
                               ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
    if (stop != 0) break;
    i += 8;
  }
  return i;
}

}  // namespace

// `at` must index the opening quote. On success it ends just past the closing quote, on a fault at
// the place of the fault. `value` views `text` when there was no escape, and `scratch` otherwise,
// so it lives no longer than the one it views; `scratch` is left untouched until the first escape.
std::optional<StringFault> decode_string(std::string_view text, std::size_t& at, std::string& scratch,
                                         std::string_view& value) {
  std::size_t i = at + 1;  // past the opening quote
  std::size_t run = i;     // start of the characters not yet copied
  bool escaped = false;
  auto fault = [&](std::string_view message, std::size_t where) {
    at = where;
    return std::optional<StringFault>(StringFault{message, where});
  };
  while (true) {
    // The word scan can stop up to seven bytes short of the special character, and does nothing
    // when fewer than eight bytes remain, so the byte loop has to finish the run.
    i = plain_run_end(text, i);
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= text.size()) return fault("EOF while parsing a string", i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      if (escaped) {
        scratch.append(text.substr(run, i - run));
        value = scratch;
      } else {
        value = text.substr(run, i - run);
      }
      at = i + 1;
      return std::nullopt;
    }
    if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string", i);
    // A well-formed multi-byte character stays part of the current run and is copied with its
    // neighbours later. A length of zero marks a malformed sequence; adding it to `i` would loop
    // forever.
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) return fault("invalid unicode code point", i);
      i += length;
      continue;
    }
    // A backslash: what came before it is copied, then the escape decoded.
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    // Runs are copied whole between escapes. For ab\ncd this appends "ab", the switch adds the
    // newline, `run` moves to the c, and the closing quote appends "cd".
    scratch.append(text.substr(run, i - run));
    ++i;
    if (i >= text.size()) return fault("EOF while parsing a string", i);
    const char e = text[i++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        char32_t scalar = 0;
        if (auto bad = hex4(text, i, scalar)) return fault(bad->message, bad->at);
        // A trailing surrogate has no meaning without a leading one before it. `i - 1` is the last
        // hex digit, since hex4 has already moved past all four.
        if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
          return fault("lone trailing surrogate in hex escape", i - 1);
        }
        if (scalar >= 0xD800 && scalar <= 0xDBFF) {
          // A text that stops here, or right after a backslash, counts as ended rather than as a
          // lone surrogate. This test also guarantees that text[i + 1] exists when the next one
          // reads it.
          if (i >= text.size() || (i + 1 >= text.size() && text[i] == '\\')) {
            return fault("EOF while parsing a string", text.size());
          }
          if (text[i] != '\\' || text[i + 1] != 'u') {
            return fault("lone leading surrogate in hex escape", i - 1);
          }
          i += 2;
          char32_t low = 0;
          if (auto bad = hex4(text, i, low)) return fault(bad->message, bad->at);
          if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape", i - 1);
          scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8_append(scratch, scalar);
        break;
      }
      default:
        // `i` has already passed the escape letter, so one is taken off to point back at it.
        return fault("invalid escape", i - 1);
    }
    run = i;
  }
}

namespace {

// Holds the state of one parse. `i_` is the next unread byte, `line_` the current line from 1, and
// `line_start_` the index of that line's first byte. Each parse function starts at its value's
// first character and on success leaves `i_` just past the last.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  std::expected<Value, ReadError> run() {
    // A failed parse may leave elements behind: start from empty stacks.
    item_stack_.clear();
    member_stack_.clear();
    Value root;
    auto st = parse_value(root, 0);
    // Do not keep the room of an unusually large container for the thread's life.
    constexpr std::size_t kKeep = 4096;
    // Swapping with an empty vector gives the storage back, which clear() would not. It happens
    // before the status is checked, so a failed parse releases it too.
    if (item_stack_.capacity() > kKeep) std::vector<Value>().swap(item_stack_);
    if (member_stack_.capacity() > kKeep) std::vector<Member>().swap(member_stack_);
    if (!st) return std::unexpected(st.error());
    // Exactly one value is allowed: white space may follow it, but "1 2" fails at the 2.
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(fail_here("trailing characters"));
    return root;
  }

 private:
  // Position of the character at index `at` (column from 1).
  Position at(std::size_t index) const {
    // Columns count bytes, not characters, and `index` must lie on the current line because
    // `line_` is the line reached so far.
    return {line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
  }
  // Position of the last character consumed.
  Position consumed() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  ReadError fail_here(std::string message) const {
    // At the end of the text there is no next character to point at, so the error stands on the
    // last one consumed.
    if (i_ >= s_.size()) return ReadError{std::move(message), consumed()};
    return ReadError{std::move(message), at(i_)};
  }
  ReadError fail_consumed(std::string message) const { return ReadError{std::move(message), consumed()}; }

  // The only place that advances the line count. That is enough because a raw line break inside a
  // string is refused by decode_string as a control character.
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // `depth` is the number of containers around this value. `begin` is taken after the white space
  // is skipped and `end` once the value is complete, so the two enclose exactly its own text.
  Status parse_value(Value& v, std::uint32_t depth) {
    skip_ws();
    if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing a value"));
    v.begin = at(i_);
    const char c = s_[i_];
    Status st;
    switch (c) {
      case '{': st = parse_object(v, depth); break;
      case '[': st = parse_array(v, depth); break;
      case '"':
        v.kind = Kind::String;
        st = parse_string(v.text);
        break;
      case 't': st = parse_word("true", v, Kind::Bool, true); break;
      case 'f': st = parse_word("false", v, Kind::Bool, false); break;
      case 'n': st = parse_word("null", v, Kind::Null, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          st = parse_number(v);
        } else {
          return std::unexpected(fail_here("expected value"));
        }
    }
    if (!st) return st;
    v.end = consumed();
    return {};
  }

  // Compares letter by letter so that the error falls on the first wrong one: "nulx" fails at the
  // x, "nul" as an end of text. What follows the word is left to the caller, so a top-level
  // "truex" is reported as trailing characters.
  Status parse_word(std::string_view word, Value& v, Kind kind, bool value) {
    for (char expected : word) {
      if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing a value"));
      if (s_[i_] != expected) return std::unexpected(fail_here("expected ident"));
      ++i_;
    }
    v.kind = kind;
    v.boolean = value;
    return {};
  }

  // Checks the JSON grammar first and converts afterwards, since from_chars alone would accept
  // forms such as 01. The kind follows the spelling: 5 is UInt, -5 is Int, and 5.0 or 5e0 is
  // Float.
  Status parse_number(Value& v) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit()) return std::unexpected(fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return std::unexpected(fail_here("invalid number"));
    } else {
      while (digit()) ++i_;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return std::unexpected(fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return std::unexpected(fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
      while (digit()) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Integers too large for 64 bits fall through to the double conversion: 18446744073709551615
    // stays a UInt, 18446744073709551616 becomes a Float.
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          v.kind = Kind::UInt;
          v.uint = u;
          return {};
        }
      } else {
        std::int64_t n = 0;
        // -0 is kept out of Int so that it reaches the double conversion and keeps its sign. It
        // also means that an Int from the parser is strictly negative.
        if (std::from_chars(first, last, n).ec == std::errc() && n != 0) {
          v.kind = Kind::Int;
          v.sint = n;
          return {};
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // from_chars gives the same code for too large and too small, so a minus sign in the exponent
    // decides: 1e-400 reads as 0, -1e-400 as -0.0, and 1e400 is refused at the number's first
    // character.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      const std::string_view t(first, static_cast<std::size_t>(last - first));
      const auto e_at = t.find_first_of("eE");
      if (e_at != std::string_view::npos && e_at + 1 < t.size() && t[e_at + 1] == '-') tiny = true;
      if (!tiny) return std::unexpected(ReadError{"number out of range", at(start)});
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      return std::unexpected(ReadError{"number out of range", at(start)});
    }
    v.kind = Kind::Float;
    v.real = d;
    return {};
  }

  // Reads a string starting at its opening quote into `out`.
  Status parse_string(std::string& out) {
    std::string_view view;
    if (auto fault = decode_string(s_, i_, out, view)) {
      i_ = fault->at;
      return std::unexpected(fail_here(std::string(fault->message)));
    }
    // With an escape, `out` served as the scratch buffer and already holds the result, so the view
    // points at it. Without one, the view points into the text and has to be copied.
    if (view.data() != out.data()) out.assign(view);
    return {};
  }

  Status parse_array(Value& v, std::uint32_t depth) {
    // Checked before the bracket is consumed, so the error points at it. Containers may nest
    // exactly max_depth deep: with a limit of 2, [[1]] passes and [[[1]]] fails at the third
    // bracket. The limit also bounds the recursion on the call stack.
    if (depth + 1 > options_.max_depth) return std::unexpected(fail_here("recursion limit exceeded"));
    v.kind = Kind::Array;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    // Elements gather on a stack shared by all arrays of the text, so each
    // array gets one allocation of its exact size.
    const std::size_t base = item_stack_.size();
    while (true) {
      Value item;
      if (auto st = parse_value(item, depth + 1); !st) {
        // Text that runs out inside an element is reported as an unfinished list, with its
        // position kept. Objects do not reword it: a top-level {"a": still says that a value was
        // being parsed.
        if (st.error().message == "EOF while parsing a value") st.error().message = "EOF while parsing a list";
        return st;
      }
      item_stack_.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing a list"));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Without this check [1,] would reach parse_value and fail with "expected value" instead
        // of naming the comma.
        if (i_ < s_.size() && s_[i_] == ']') return std::unexpected(fail_here("trailing comma"));
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        v.items.assign(std::make_move_iterator(item_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(item_stack_.end()));
        item_stack_.resize(base);
        return {};
      }
      return std::unexpected(fail_here("expected `,` or `]`"));
    }
  }

  // Follows the scheme of parse_array with members on their own stack. Repeated keys are kept in
  // text order unless the options refuse them.
  Status parse_object(Value& v, std::uint32_t depth) {
    if (depth + 1 > options_.max_depth) return std::unexpected(fail_here("recursion limit exceeded"));
    v.kind = Kind::Object;
    std::unordered_set<std::string> keys;  // filled only when duplicates are refused
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    // Members gather on a shared stack like array elements.
    const std::size_t base = member_stack_.size();
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing an object"));
      if (s_[i_] != '"') return std::unexpected(fail_here("key must be a string"));
      Member m;
      if (auto st = parse_string(m.key); !st) return st;
      m.key_end = consumed();
      if (options_.reject_duplicate_keys && !keys.insert(m.key).second) {
        return std::unexpected(ReadError{"duplicate field `" + m.key + "`", m.key_end});
      }
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(fail_here("expected `:`"));
      ++i_;
      if (auto st = parse_value(m.value, depth + 1); !st) return st;
      member_stack_.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(fail_here("EOF while parsing an object"));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return std::unexpected(fail_here("trailing comma"));
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        v.members.assign(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                         std::make_move_iterator(member_stack_.end()));
        member_stack_.resize(base);
        return {};
      }
      return std::unexpected(fail_here("expected `,` or `}`"));
    }
  }

  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Scratch stacks kept per thread so their capacity outlives one parse.
  static thread_local std::vector<Value> item_stack_;
  static thread_local std::vector<Member> member_stack_;
};

thread_local std::vector<Value> Parser::item_stack_;
thread_local std::vector<Member> Parser::member_stack_;

// One body serves both nlohmann tree types. Positions keep their defaults, and null, binary and
// discarded nodes come back as a default-constructed Value.
template <typename Tree>
Value tree_to_value(const Tree& tree) {
  using T = nlohmann::json::value_t;
  Value v;
  switch (tree.type()) {
    case T::null:
    case T::discarded:
    case T::binary: break;
    case T::boolean:
      v.kind = Kind::Bool;
      v.boolean = tree.template get<bool>();
      break;
    case T::number_unsigned:
      v.kind = Kind::UInt;
      v.uint = tree.template get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto n = tree.template get<std::int64_t>();
      // A signed node that is not negative becomes UInt, as the parser would make it, so 7 has one
      // form whichever way it came in. The range checks in decode_signed rely on Int being
      // negative.
      if (n >= 0) {
        v.kind = Kind::UInt;
        v.uint = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Kind::Int;
        v.sint = n;
      }
      break;
    }
    case T::number_float:
      v.kind = Kind::Float;
      v.real = tree.template get<double>();
      break;
    case T::string:
      v.kind = Kind::String;
      v.text = tree.template get<std::string>();
      break;
    case T::array:
      v.kind = Kind::Array;
      for (const auto& item : tree) v.items.push_back(tree_to_value(item));
      break;
    case T::object:
      v.kind = Kind::Object;
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        v.members.push_back(Member{it.key(), {}, tree_to_value(it.value())});
      }
      break;
  }
  return v;
}

// Quoted form of a string inside messages: "a\"b\n", other controls as \u{1b}.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Words the found value for the middle of a message, for example: invalid type: integer `5`,
// expected a string.
std::string unexpected_text(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(v.uint) + "`";
    case Kind::Int: return "integer `" + std::to_string(v.sint) + "`";
    case Kind::Float: return "floating point `" + format_f64_plain_exponent(v.real) + "`";
    case Kind::String: return "string " + debug_quoted(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Where a type error on `v` stands: after a scalar, before a container.
Position type_error_position(const Value& v) {
  // For a container the column is one before its opening bracket: in {"a":[1]} the bracket is in
  // column 6 and the error stands at 5. A bracket in column 1 gives column 0, and an unknown
  // position stays as it is.
  if (v.kind == Kind::Array || v.kind == Kind::Object) {
    Position p = v.begin;
    if (p.known() && p.column > 0) --p.column;
    return p;
  }
  return v.end;
}

// A whole number outside the range is an invalid value, anything else an invalid type: for u8, 300
// and -1 are the first, 1.5 and "1" the second. `out` is written only on success.
template <typename U>
Status decode_unsigned(const Value& v, U& out, std::string_view expected) {
  if (v.kind == Kind::UInt) {
    if (v.uint > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, expected));
    out = static_cast<U>(v.uint);
    return {};
  }
  if (v.kind == Kind::Int) return std::unexpected(invalid_value(v, expected));
  return std::unexpected(invalid_type(v, expected));
}

template <typename S>
Status decode_signed(const Value& v, S& out, std::string_view expected) {
  if (v.kind == Kind::UInt) {
    // The limit is cast to unsigned so that both sides compare as unsigned numbers: 3000000000 for
    // an i32 exceeds 2147483647 and is refused.
    if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) {
      return std::unexpected(invalid_value(v, expected));
    }
    out = static_cast<S>(v.uint);
    return {};
  }
  if (v.kind == Kind::Int) {
    // Only the lower bound needs a check, because the parser and the tree conversion store nothing
    // but negative numbers as Int.
    if (v.sint < std::numeric_limits<S>::min()) return std::unexpected(invalid_value(v, expected));
    out = static_cast<S>(v.sint);
    return {};
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace

// The returned Value owns copies of its strings, so the text may go away once this returns.
std::expected<Value, ReadError> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

// `read` runs after the parser has finished, so it may itself call parse() without disturbing the
// stacks shared on the thread. It is not called when the text fails to parse.
Status parse_and_read(std::string_view text, const std::function<Status(const Value&)>& read,
                      ParseOptions options) {
  auto value = parse(text, options);
  if (!value) return std::unexpected(value.error());
  return read(*value);
}

Value from_tree(const nlohmann::ordered_json& tree) { return tree_to_value(tree); }
Value from_tree(const nlohmann::json& tree) { return tree_to_value(tree); }

nlohmann::ordered_json to_tree(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::UInt: return v.uint;
    case Kind::Int: return v.sint;
    case Kind::Float: return v.real;
    case Kind::String: return v.text;
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& item : v.items) out.push_back(to_tree(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      // Assigning by key makes the last duplicate win, in step with Value::find, while the key
      // keeps its first place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      for (const Member& m : v.members) out[m.key] = to_tree(m.value);
      return out;
    }
  }
  return nullptr;
}

ReadError invalid_type(const Value& at, std::string_view expected) {
  return ReadError{"invalid type: " + unexpected_text(at) + ", expected " + std::string(expected),
                   type_error_position(at)};
}

ReadError invalid_value(const Value& at, std::string_view expected) {
  return ReadError{"invalid value: " + unexpected_text(at) + ", expected " + std::string(expected),
                   type_error_position(at)};
}

ReadError error_at(const Value& at, std::string message) { return ReadError{std::move(message), at.end}; }

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` beyond that. An empty list
// would leave a bare "one of ", so the callers here handle that case themselves.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += quoted(names[k]);
  }
  return out;
}

Status decode(const Value& v, std::string& out) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out = v.text;
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

Status decode(const Value& v, std::uint64_t& out) { return decode_unsigned(v, out, "u64"); }
Status decode(const Value& v, std::uint32_t& out) { return decode_unsigned(v, out, "u32"); }
Status decode(const Value& v, std::uint16_t& out) { return decode_unsigned(v, out, "u16"); }
Status decode(const Value& v, std::uint8_t& out) { return decode_unsigned(v, out, "u8"); }
Status decode(const Value& v, std::int64_t& out) { return decode_signed(v, out, "i64"); }
Status decode(const Value& v, std::int32_t& out) { return decode_signed(v, out, "i32"); }

Status decode(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  // Integers are accepted too, and beyond 2^53 they may be rounded: 9007199254740993 comes out as
  // 9007199254740992.
  out = v.number();
  return {};
}

Status decode(const Value& v, float& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  // Narrowing rounds to nearest; beyond the largest float (from the midpoint
  // to the next power of two on) it gives an infinity, stated here because
  // the language leaves an out-of-range conversion undefined.
  const double d = v.number();
  constexpr double kFloatOverflow = 3.4028235677973366e38;
  if (std::fabs(d) >= kFloatOverflow) {
    out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return {};
  }
  out = static_cast<float>(d);
  return {};
}

Status decode(const Value& v, Timestamp& out) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = parse_rfc3339(v.text);
  // Keeps the date parser's message but places it at the end of the string value, not at the
  // character inside it that was wrong.
  if (!t) return std::unexpected(ReadError{t.error().message, v.end});
  out = *t;
  return {};
}

// Accepts a variant either as "name" or as an object with that single key and a null value,
// {"name":null}. `index` receives the position in `names`, so the order of that list is part of
// the contract with the caller.
Status decode_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  auto lookup = [&](std::string_view name, Position where) -> Status {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        index = k;
        return {};
      }
    }
    std::string message = "unknown variant `" + std::string(name) + "`, ";
    message += names.empty() ? "there are no variants" : "expected " + one_of(names);
    return std::unexpected(ReadError{std::move(message), where});
  };
  if (v.kind == Kind::String) return lookup(v.text, v.end);
  if (v.kind == Kind::Object && v.members.size() == 1) {
    const Member& m = v.members.front();
    // The lookup writes `index` before the member's value is checked, so `index` may have changed
    // even when the call fails; use it only on success.
    if (auto st = lookup(m.key, m.key_end); !st) return st;
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
    return {};
  }
  return std::unexpected(ReadError{"expected value", v.begin});
}

RecordReader::RecordReader(std::string_view name, UnknownFields unknown, bool accept_array_form)
    : name_(name), unknown_(unknown), accept_array_form_(accept_array_form) {
  // Room set aside to avoid regrowth while fields are added; it is not a limit.
  fields_.reserve(24);
}

// The order of these calls matters: it sets which array element belongs to which field in
// read_array, and the order of names in the unknown-field message. Returning the reader lets calls
// be chained.
RecordReader& RecordReader::add(std::string_view key, Presence presence, Decode decode) {
  fields_.push_back(Field{key, presence, std::move(decode)});
  return *this;
}

RecordReader& RecordReader::required(std::string_view key, Decode decode) {
  return add(key, Presence::Required, std::move(decode));
}
RecordReader& RecordReader::optional(std::string_view key, Decode decode) {
  return add(key, Presence::Optional, std::move(decode));
}
RecordReader& RecordReader::defaulted(std::string_view key, Decode decode) {
  return add(key, Presence::Defaulted, std::move(decode));
}

Status RecordReader::read(const Value& v) const {
  if (v.kind == Kind::Object) return read_object(v);
  if (v.kind == Kind::Array && accept_array_form_) return read_array(v);
  return std::unexpected(invalid_type(v, "struct " + std::string(name_)));
}

// Decoders run in the order of the members in the text, not in the order of registration. Those
// that ran before an error have already written their results, so a failed read can leave a record
// partly filled.
Status RecordReader::read_object(const Value& v) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v.members) {
    std::size_t k = 0;
    while (k < fields_.size() && fields_[k].key != m.key) ++k;
    if (k == fields_.size()) {
      if (unknown_ == UnknownFields::Skip) continue;
      std::string message = "unknown field `" + m.key + "`, ";
      if (fields_.empty()) {
        message += "there are no fields";
      } else {
        std::vector<std::string_view> names;
        for (const Field& f : fields_) names.push_back(f.key);
        message += "expected " + one_of(names);
      }
      return std::unexpected(ReadError{std::move(message), m.key_end});
    }
    // Repeated known fields are refused here even when the parser let duplicates through. Unknown
    // keys under Skip never get this far, so they may repeat.
    if (seen[k]) return std::unexpected(ReadError{"duplicate field `" + m.key + "`", m.key_end});
    seen[k] = true;
    if (auto st = fields_[k].decode(m.value); !st) return st;
  }
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    // Checked last, because only now is it known which keys were absent. An absent Optional or
    // Defaulted field is no error; its decoder is not run, and whatever it would have written
    // stays as it was.
    if (!seen[k] && fields_[k].presence == Presence::Required) {
      return std::unexpected(ReadError{"missing field `" + std::string(fields_[k].key) + "`", v.end});
    }
  }
  return {};
}

Status RecordReader::read_array(const Value& v) const {
  // Elements match fields by position. Once the elements run out, only Defaulted fields may be
  // missing; an Optional one is an error here, unlike in the object form.
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (k < v.items.size()) {
      if (auto st = fields_[k].decode(v.items[k]); !st) return st;
    } else if (fields_[k].presence != Presence::Defaulted) {
      return std::unexpected(ReadError{"invalid length " + std::to_string(k) + ", expected struct " +
                                           std::string(name_) + " with " + std::to_string(fields_.size()) +
                                           " elements",
                                       v.end});
    }
  }
  if (v.items.size() > fields_.size()) {
    // Surplus elements are refused at the first one: with two fields, [1,2,3] fails at the 3,
    // after the first two have been decoded.
    return std::unexpected(ReadError{"trailing characters", v.items[fields_.size()].begin});
  }
  return {};
}

}  // namespace kit::json
