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
