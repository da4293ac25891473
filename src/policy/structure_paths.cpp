#include "policy/structure_paths.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace policy::structure_profile {
namespace {

constexpr std::string_view kHomoglyphReason =
    "non-normalized component (unicode homoglyph slash, backslash, or control character)";
constexpr std::string_view kConfusableReason =
    "unicode-confusable '.' or '..' component (renders as traversal)";

std::unexpected<StructureProfileError> rejected(std::string_view label, std::string_view reason) {
  return std::unexpected(StructureProfileError{StructureProfileError::Kind::PathRejected,
                                               std::string(label), std::string(reason)});
}

// The character at `at` and its length in bytes; a byte that does not start
// a valid sequence reads as one character that is none of the special ones.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
  std::size_t length = kit::utf8_sequence_length(text, at);
  if (length == 0) return {U'\uFFFD', 1};
  return {kit::utf8_decode(text, at, length), length};
}

bool is_slash_like_or_control(char32_t c) {
  if ((c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
  return c == U'\\' || c == 0x2044 || c == 0x2215 || c == 0x29F8 || c == 0xFF0F || c == 0xFF3C;
}

// How many dots a dot-like character reads as; 0 for any other character.
int dot_weight(char32_t c) {
  switch (c) {
    case U'.':
      return 1;
    case 0x2024:
      return 1;
    case 0x2025:
      return 2;
    case 0x2026:
      return 3;
    case 0x3002:
      return 1;
    case 0xFE52:
      return 1;
    case 0xFF0E:
      return 1;
    default:
      return 0;
  }
}

// True for a component made only of dots and dot-like characters, at least
// one of them not an ASCII dot, reading as one or two dots.
bool reads_as_traversal(std::string_view component) {
  int dots = 0;
  bool dot_like = false;
  for (std::size_t at = 0; at < component.size();) {
    auto [c, length] = char_at(component, at);
    int weight = dot_weight(c);
    if (weight == 0) return false;
    if (c != U'.') dot_like = true;
    dots += weight;
    at += length;
  }
  return dot_like && (dots == 1 || dots == 2);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<void, StructureProfileError> validate_structure_folder_path(std::string_view label,
                                                                          std::string_view path) {
  if (path.empty()) return rejected(label, "empty path");
  if (path.find('\0') != std::string_view::npos) return rejected(label, "NUL byte");
  for (std::size_t at = 0; at < path.size();) {
    auto [c, length] = char_at(path, at);
    if (is_slash_like_or_control(c)) return rejected(label, kHomoglyphReason);
    at += length;
  }
  if (path.find("//") != std::string_view::npos) {
    return rejected(label, "non-normalized empty path component");
  }
  if (path.front() == '/') return rejected(label, "absolute path");
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return rejected(label, "absolute path");
  }
  std::string_view rest = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component == ".") return rejected(label, "non-normalized '.' component");
    if (component == "..") return rejected(label, "parent traversal (..)");
    if (reads_as_traversal(component)) return rejected(label, kConfusableReason);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::expected<void, std::string> validate_template_rel_path(std::string_view path) {
  std::string_view t = kit::trim_unicode_whitespace(path);
  if (t.empty()) return std::unexpected(std::string("empty path"));
  if (t.front() == '/' || t.front() == '\\' || (t.size() >= 2 && t[1] == ':')) {
    return std::unexpected(fmt::format("absolute path rejected: {}", t));
  }
  if (t.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("parent traversal rejected: {}", t));
  }
  std::string_view rest = t;
  for (;;) {
    std::size_t separator = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, separator);
    if (segment.empty()) return std::unexpected(fmt::format("empty segment in path: {}", t));
    if (segment == ".") return std::unexpected(fmt::format("invalid segment in path: {}", t));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return {};
}

}  // namespace policy::structure_profile
