#include "policy/toml_read.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace policy::toml_read {
namespace {

// The 1-based line `number` of `document`, without its line break.
std::string_view source_line(std::string_view document, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) {
    std::size_t next = document.find('\n', start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  std::size_t end = document.find('\n', start);
  std::string_view line = document.substr(start, end == std::string_view::npos ? end : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Characters (code points) in UTF-8 text; columns count the same way.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::size_t caret_count(const toml::source_region& where, std::string_view line) {
  std::size_t begin = where.begin.column;
  if (where.end.line == where.begin.line && where.end.column > begin) {
    return where.end.column - begin;
  }
  if (where.end.line > where.begin.line) {
    std::size_t length = char_count(line);
    if (length >= begin) return length - begin + 1;
  }
  return 1;
}

// A value the way error texts quote a string.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

DecodeError invalid_value(const toml::node& node, std::string_view expected) {
  return DecodeError{
      "invalid value: " + describe_found(node) + ", expected " + std::string(expected),
      node.source()};
}

std::expected<std::uint64_t, DecodeError> read_unsigned(const toml::node& node,
                                                        std::uint64_t max,
                                                        std::string_view expected) {
  const auto* integer = node.as_integer();
  if (!integer) return std::unexpected(invalid_type(node, expected));
  std::int64_t value = integer->get();
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return std::unexpected(invalid_value(node, expected));
  }
  return static_cast<std::uint64_t>(value);
}

bool position_before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// How deep a document nests, measured before the parser sees it: the
// parser builds and tears down nested tables by recursion, so a table
// header of tens of thousands of dotted parts would exhaust the stack. The
// scan follows the document only as far as depth needs: strings and
// comments are skipped, keys are counted part by part, and the arrays and
// inline tables of a value are stacked. What it does not recognise ends
// its reading of that line; the parser then reports the syntax error.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // The offset at which the document first nests deeper than kMaxNesting.
  std::optional<std::size_t> first_too_deep() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    std::size_t header = 0;
    while (!done()) {
      skip_space();
      if (done()) break;
      if (peek() == '[') {
        // Every part of a header names a table; the last part of an array
        // of tables names the array, which holds the table one level more.
        const bool array = peek(1) == '[';
        at_ += array ? 2 : 1;
        std::size_t depth = 0;
        if (key(0, depth, true) && (!array || level(depth + 1, last_part_))) header = depth + (array ? 1 : 0);
      } else {
        std::size_t depth = 0;
        if (key(header, depth, false)) {
          skip_blanks();
          if (peek() == '=') {
            ++at_;
            (void)value(depth);
          }
        }
      }
      if (over_) return over_;
      skip_line();
    }
    return std::nullopt;
  }

 private:
  struct Open {
    bool table;
    std::size_t depth;
  };

  bool done() const { return at_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  bool starts(std::string_view what) const { return !done() && text_.substr(at_).starts_with(what); }
  void advance(std::size_t n) { at_ = std::min(at_ + n, text_.size()); }

  // Notes a level `depth` deep that starts at `where`; false once that
  // passes the limit.
  bool level(std::size_t depth, std::size_t where) {
    if (depth <= kMaxNesting) return true;
    if (!over_) over_ = where;
    return false;
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++at_;
  }
  void skip_line() {
    while (!done() && text_[at_] != '\n') ++at_;
  }
  // Blanks, line breaks and comments.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '\r' || peek() == '\n') {
        ++at_;
      } else if (peek() == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  // Skips the string that starts here; false when it does not end.
  bool skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    const std::string triple(3, quote);
    if (starts(triple)) {
      advance(3);
      while (!done()) {
        if (basic && peek() == '\\') {
          advance(2);
        } else if (starts(triple)) {
          advance(3);
          // Up to two quotes of the content may touch the closing three.
          for (int extra = 0; extra < 2 && peek() == quote; ++extra) advance(1);
          return true;
        } else {
          advance(1);
        }
      }
      return false;
    }
    advance(1);
    while (!done() && peek() != '\n') {
      if (basic && peek() == '\\') {
        advance(2);
      } else if (peek() == quote) {
        advance(1);
        return true;
      } else {
        advance(1);
      }
    }
    return false;
  }

  // Reads a dotted key in a table `base` levels deep. Every part but the
  // last names a table one level deeper; the last names a table too in a
  // header (`last_is_table`), else the value the key is given, which is a
  // level only when it is a table or an array (see value). `depth` becomes
  // the level of the table the last part is in, or of the last part's
  // table. False when there is no key here or it nests too deep.
  bool key(std::size_t base, std::size_t& depth, bool last_is_table) {
    depth = base;
    for (;;) {
      skip_blanks();
      const std::size_t part = at_;
      const char c = peek();
      if (c == '"' || c == '\'') {
        if (!skip_string()) return false;
      } else if (is_bare_key_char(c)) {
        while (is_bare_key_char(peek())) ++at_;
      } else {
        return false;
      }
      last_part_ = part;
      skip_blanks();
      const bool last = peek() != '.';
      if ((!last || last_is_table) && !level(++depth, part)) return false;
      if (last) return true;
      ++at_;
    }
  }

  // Reads `key =` inside an inline table `base` levels deep; `depth`
  // becomes the level of the table its value is in.
  bool member(std::size_t base, std::size_t& depth) {
    if (!key(base, depth, false)) return false;
    skip_blanks();
    if (peek() != '=') return false;
    ++at_;
    return true;
  }

  // Reads the value here, which sits in a table `depth` levels deep, with
  // every array and inline table it opens (each one level deeper than what
  // holds it); false when it cannot follow it.
  bool value(std::size_t depth) {
    std::vector<Open> open;
    for (;;) {
      skip_space();
      const char c = peek();
      bool whole = true;  // a complete value was read
      if (c == '[' || c == '{') {
        if (!level(depth + 1, at_)) return false;
        ++at_;
        open.push_back({c == '{', depth + 1});
        skip_space();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++at_;
          open.pop_back();
        } else if (c == '{') {
          if (!member(open.back().depth, depth)) return false;
          whole = false;
        } else {
          depth = open.back().depth;
          whole = false;
        }
      } else if (c == '"' || c == '\'') {
        if (!skip_string()) return false;
      } else {
        const std::size_t start = at_;
        while (!done() && std::string_view(",]}#\r\n \t").find(peek()) == std::string_view::npos) ++at_;
        if (at_ == start) return false;
      }
      if (!whole) continue;
      // After a value: the next element or member, or the end of what is open.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        const Open top = open.back();
        if (peek() == (top.table ? '}' : ']')) {
          ++at_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++at_;
        skip_space();
        if (!top.table && peek() == ']') continue;  // a trailing comma
        if (top.table) {
          if (!member(top.depth, depth)) return false;
        } else {
          depth = top.depth;
        }
        break;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t last_part_ = 0;  // where the last key part read starts
  std::optional<std::size_t> over_;
};

// The failure for a document nested too deep, placed at `offset`. It
// carries no excerpt: the line may be very long.
DecodeError too_deep(std::string_view document, std::size_t offset) {
  const std::string_view before = document.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = char_count(before.substr(line_start)) + 1;
  return DecodeError{fmt::format("nesting deeper than {} levels at line {}, column {}: table headers, dotted "
                                 "keys, arrays and inline tables may nest at most {} levels deep",
                                 kMaxNesting, line, column, kMaxNesting),
                     std::nullopt};
}

}  // namespace

std::string render(std::string_view document, const DecodeError& error) {
  if (!error.where || error.where->begin.line == 0) return error.message + "\n";
  const toml::source_region& where = *error.where;
  std::string number = std::to_string(where.begin.line);
  std::string pad(number.size(), ' ');
  std::string_view line = source_line(document, where.begin.line);
  std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", where.begin.line, column);
  out += pad + " |\n";
  out += number + " | " + std::string(line) + "\n";
  out += pad + " | " + std::string(column - 1, ' ') + std::string(caret_count(where, line), '^') +
         "\n";
  return out + error.message + "\n";
}

std::expected<toml::table, std::string> parse_document(std::string_view document) {
  if (auto deep = NestingScan(document).first_too_deep()) {
    return std::unexpected(render(document, too_deep(document, *deep)));
  }
  try {
    return toml::parse(document, std::string_view{});
  } catch (const toml::parse_error& failure) {
    return std::unexpected(
        render(document, DecodeError{std::string(failure.description()), failure.source()}));
  }
}

std::vector<std::pair<std::string_view, const toml::node*>> members_in_order(
    const toml::table& table) {
  struct Member {
    toml::source_position at;
    std::string_view key;
    const toml::node* value;
  };
  std::vector<Member> members;
  members.reserve(table.size());
  for (const auto& [key, value] : table) {
    members.push_back({key.source().begin, key.str(), &value});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return position_before(a.at, b.at); });
  std::vector<std::pair<std::string_view, const toml::node*>> ordered;
  ordered.reserve(members.size());
  for (const Member& member : members) ordered.emplace_back(member.key, member.value);
  return ordered;
}

std::string describe_found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quoted(std::string_view(node.as_string()->get()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return "floating point `" + real_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
      return "date `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time:
      return "time `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time:
      return "date-time `" + streamed(node.as_date_time()->get()) + "`";
    default:
      return "nothing";
  }
}

DecodeError invalid_type(const toml::node& node, std::string_view expected) {
  return DecodeError{
      "invalid type: " + describe_found(node) + ", expected " + std::string(expected),
      node.source()};
}

std::expected<std::string, DecodeError> read_text(const toml::node& node) {
  const auto* text = node.as_string();
  if (!text) return std::unexpected(invalid_type(node, "a string"));
  return text->get();
}

std::expected<std::vector<std::string>, DecodeError> read_text_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const toml::node& element : *array) {
    auto text = read_text(element);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::expected<std::uint32_t, DecodeError> read_u32(const toml::node& node) {
  auto value = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::uint64_t, DecodeError> read_u64(const toml::node& node,
                                                   std::string_view expected) {
  // TOML integers stop at the largest signed 64-bit value.
  return read_unsigned(node, std::numeric_limits<std::int64_t>::max(), expected);
}

std::expected<double, DecodeError> read_real(const toml::node& node) {
  if (const auto* real = node.as_floating_point()) return real->get();
  if (const auto* integer = node.as_integer()) return static_cast<double>(integer->get());
  return std::unexpected(invalid_type(node, "f64"));
}

std::expected<bool, DecodeError> read_bool(const toml::node& node) {
  const auto* flag = node.as_boolean();
  if (!flag) return std::unexpected(invalid_type(node, "a boolean"));
  return flag->get();
}

}  // namespace policy::toml_read
