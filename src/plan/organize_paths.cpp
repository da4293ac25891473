/*
 * Builds the folder part of suggested locations from scanned path texts. relative_parent_path
 * strips the root from a file's parent and cleans each component with safe_dir_name, location_in
 * puts the result under a rule's base folder, and folder_segments splits a location into its
 * folders.
 */
#include "plan/organize_paths.h"

#include <optional>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace plan::organize {

namespace {

bool is_safe_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string safe_dir_name(std::string_view name) {
  const std::string text = kit::utf8_lossy(name);
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    // At least 1, so the loop always advances. A multi-byte character becomes a single "-":
    // "é.txt" gives "-.txt", then ".txt" once trimmed.
    const std::size_t length = std::max<std::size_t>(1, kit::utf8_sequence_length(text, i));
    cleaned.push_back(length == 1 && is_safe_ascii(text[i]) ? text[i] : '-');
    i += length;
  }
  const std::size_t first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) return {};
  cleaned = cleaned.substr(first, cleaned.find_last_not_of('-') - first + 1);
  // Tested after the trimming, which can itself leave only dots.
  if (cleaned.find_first_not_of('.') == std::string::npos) return "_";
  return cleaned;
}

std::string relative_parent_path(std::string_view path, std::string_view root) {
  const std::string parent = kit::path_parent(path).value_or(std::string(path));
  const std::string rest =
      kit::path_strip_prefix(parent, without_trailing_slashes(root)).value_or(parent);
  std::string out;
  bool first = true;
  for (const kit::PathComponent& c : kit::path_components(rest)) {
    if (c.kind != kit::ComponentKind::Normal) continue;
    // A flag and not out.empty(): after a first component that cleans to nothing, "!/b" must still
    // give "/b".
    if (!first) out.push_back('/');
    out += safe_dir_name(c.text);
    first = false;
  }
  return out;
}

std::string location_in(std::string_view base, std::string_view parent) {
  if (parent.empty()) return fmt::format("/{}", base);
  // The size test comes first to keep the index in range. The "/" test stops "codecs/x" from
  // counting as inside "code"; it becomes "/code/codecs/x".
  const bool inside = parent.size() >= base.size() &&
                      (parent.size() == base.size() || parent[base.size()] == '/') &&
                      kit::ascii_lower(parent.substr(0, base.size())) == kit::ascii_lower(base);
  return inside ? fmt::format("/{}", parent) : fmt::format("/{}/{}", base, parent);
}

// The views point into `location`, which must outlive them.
std::vector<std::string_view> folder_segments(std::string_view location) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= location.size()) {
    std::size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    if (end > start) out.push_back(location.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace plan::organize
