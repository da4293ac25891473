/*
 * Judges paths by their spelling: rel_path_fault finds the first reason a relative path is refused
 * and rel_path_reason words it, while names_below compares two paths name by name and
 * path_is_inside and path_is_directly_in read its depth. Names are compared, not files, so a link
 * in a path is not followed by these tests. Text is walked one character at a time through
 * char_at, which steps over malformed UTF-8 a byte at a time.
 */
#include "kit/path_confine.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kit/path_text.h"
#include "kit/text.h"

namespace kit {
namespace {

// The character at `at` and its length in bytes; a byte that does not start
// a valid sequence reads as one character that is none of the special ones.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
  std::size_t length = utf8_sequence_length(text, at);
  // The length must be at least 1 here, or the loops that advance by it would never end on a
  // malformed byte.
  if (length == 0) return {U'\uFFFD', 1};
  return {utf8_decode(text, at, length), length};
}

// Zero is left out of the range: rel_path_fault looks for NUL first, so that it gets its own
// reason.
bool is_control(char32_t c) { return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

bool is_slash_like_or_control(char32_t c) {
  return is_control(c) || c == U'\\' || c == 0x2044 || c == 0x2215 || c == 0x29F8 ||
         c == 0xFF0F || c == 0xFF3C;
}

// How many dots a dot-like character reads as; 0 for any other character.
int dot_weight(char32_t c) {
  // Weights are added up by reads_as_traversal, so one character can stand for two dots (U+2025)
  // or for three (U+2026).
  switch (c) {
    case U'.':
    case 0x2024:
    case 0x3002:
    case 0xFE52:
    case 0xFF0E:
      return 1;
    case 0x2025:
      return 2;
    case 0x2026:
      return 3;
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
  // A lone U+2025 sums to 2 and is caught, as is "." followed by U+2024; U+2026 sums to 3 and
  // passes. Plain "." and ".." give false here, since the caller tests for them first.
  return dot_like && (dots == 1 || dots == 2);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The names of a path for the root test: repeated "/" and "." dropped; none
// when a ".." is among them.
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
  // The names are views into `path`, so they are valid only while its text lives. "/a//./b/" gives
  // "a" and "b"; the leading slash is lost, which is why names_below compares it separately.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") names.push_back(part);
    start = end + 1;
  }
  return names;
}

}  // namespace

std::string_view rel_path_reason(RelPathFault fault) {
  switch (fault) {
    case RelPathFault::Empty:
      return "empty path";
    case RelPathFault::NulByte:
      return "NUL byte";
    case RelPathFault::ControlOrLookAlike:
      return "non-normalized component (unicode homoglyph slash, backslash, or control character)";
    case RelPathFault::EmptyComponent:
      return "non-normalized empty path component";
    case RelPathFault::Absolute:
      return "absolute path";
    case RelPathFault::DotComponent:
      return "non-normalized '.' component";
    case RelPathFault::ParentComponent:
      return "parent traversal (..)";
    case RelPathFault::LookAlikeDots:
      return "unicode-confusable '.' or '..' component (renders as traversal)";
  }
  // Reached only by a value outside the enumerators.
  return "invalid path";
}

// The order of the tests decides which fault is reported when several apply: "//a" is an empty
// component, not an absolute path, because the double slash is looked for before the leading one.
std::optional<RelPathFault> rel_path_fault(std::string_view path) {
  if (path.empty()) return RelPathFault::Empty;
  if (path.find('\0') != std::string_view::npos) return RelPathFault::NulByte;
  for (std::size_t at = 0; at < path.size();) {
    auto [c, length] = char_at(path, at);
    if (is_slash_like_or_control(c)) return RelPathFault::ControlOrLookAlike;
    at += length;
  }
  if (path.find("//") != std::string_view::npos) return RelPathFault::EmptyComponent;
  if (path.front() == '/') return RelPathFault::Absolute;
  // A drive prefix counts as absolute even without a slash after it, so "c:x" is refused too.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return RelPathFault::Absolute;
  std::string_view rest = path;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // With "//" and a leading slash already refused, only a trailing slash gets here: "a/" leaves
    // an empty rest after "a".
    if (component.empty()) return RelPathFault::EmptyComponent;
    if (component == ".") return RelPathFault::DotComponent;
    if (component == "..") return RelPathFault::ParentComponent;
    if (reads_as_traversal(component)) return RelPathFault::LookAlikeDots;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

std::optional<std::size_t> names_below(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return std::nullopt;
  // An absolute and a relative path have no common start to count from, so they never match.
  if ((path.front() == '/') != (root.front() == '/')) return std::nullopt;
  auto path_names = plain_names(path);
  auto root_names = plain_names(root);
  // A ".." on either side gives no answer, since what it leads to cannot be told from the names.
  if (!path_names || !root_names || path_names->size() < root_names->size()) return std::nullopt;
  for (std::size_t i = 0; i < root_names->size(); ++i) {
    if ((*path_names)[i] != (*root_names)[i]) return std::nullopt;
  }
  // "/a/b/c" below "/a" gives 2, and the root itself gives 0. Whole names are compared, so "/ab"
  // is not below "/a", as a plain prefix test would say. A root of "/" has no names, so any
  // absolute path without ".." is below it.
  return path_names->size() - root_names->size();
}

bool path_is_inside(std::string_view path, std::string_view root) {
  auto depth = names_below(path, root);
  return depth && *depth >= 1;
}

bool path_is_directly_in(std::string_view path, std::string_view root) {
  auto depth = names_below(path, root);
  return depth && *depth == 1;
}

bool is_single_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  // The bound includes path.size() so that the last part is looked at; `start` then passes the end
  // and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    char32_t c = utf8_decode(text, at, length);
    if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
      // Bidirectional controls are escaped because they could reorder the text around them when it
      // is shown.
      out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string common_folder(std::span<const std::string> folders) {
  std::vector<std::string_view> common;
  // Tells "no folder read yet" from "nothing in common": once `common` has shrunk to empty it must
  // stay so, not be filled again from the next folder.
  bool first = true;
  for (const std::string& folder : folders) {
    std::vector<std::string_view> names;
    for (const PathComponent& part : path_components(folder)) {
      if (part.kind == ComponentKind::Normal || part.kind == ComponentKind::ParentDir) names.push_back(part.text);
    }
    if (first) {
      common = std::move(names);
      first = false;
      continue;
    }
    std::size_t same = 0;
    while (same < common.size() && same < names.size() && common[same] == names[same]) ++same;
    // `common` can only shrink: "/a/b/c" and then "/a/b/d" leave "a" and "b".
    common.resize(same);
  }
  std::string out;
  for (std::string_view name : common) {
    out += '/';
    out += name;
  }
  // The result always starts with a slash, and is "/" when the folders share no name or none were
  // given.
  return out.empty() ? std::string("/") : out;
}

}  // namespace kit
