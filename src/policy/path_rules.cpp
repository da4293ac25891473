#include "policy/path_rules.h"

#include <fmt/format.h>

#include <vector>

#include "kit/path_text.h"
#include "kit/text.h"

namespace policy {
namespace {

// The type_map keys tried, in order, when a category has no entry of its own.
struct Fallback {
  std::string_view key;
  std::vector<std::string_view> tried;
};

const Fallback kFallbacks[] = {
    {"code", {"source_code"}},
    {"source_code", {"code"}},
    {"image", {"images"}},
    {"images", {"image"}},
    {"archive", {"archives"}},
    {"archives", {"archive"}},
    {"document", {"documents"}},
    {"documents", {"document"}},
    {"transcript", {"transcripts"}},
    {"transcripts", {"transcript"}},
    {"spreadsheet", {"spreadsheets", "documents", "document"}},
    {"spreadsheets", {"spreadsheet", "documents", "document"}},
};

// The first segment of the first folder that begins with "01-".
std::string projects_plane(const StructureProfile& profile) {
  for (const ProfileFolder& folder : profile.folders) {
    std::string_view segment = std::string_view(folder.path).substr(0, folder.path.find('/'));
    if (segment.starts_with("01-")) return std::string(segment);
  }
  return "01-projects";
}

std::optional<std::string> media_archive_default(const StructureProfile& profile,
                                                 std::string_view key) {
  if (key == "code" || key == "source_code")
    return fmt::format("{}/_code", projects_plane(profile));
  if (key == "models") return fmt::format("{}/_models", projects_plane(profile));
  if (key == "image" || key == "images") return "02-media/photos";
  if (key == "video") return "02-media/video";
  if (key == "audio") return "02-media/audio";
  if (key == "archive" || key == "archives") return "03-cold/archives";
  if (key == "transcript" || key == "transcripts") return "04-derived/transcripts";
  for (std::string_view inbox :
       {"other", "unknown", "document", "documents", "spreadsheet", "spreadsheets"}) {
    if (key == inbox) return "00-inbox/other";
  }
  return std::nullopt;
}

std::optional<std::string> first_matching_dest(const std::vector<PathRule>& rules,
                                               std::string_view path) {
  for (const PathRule& rule : rules) {
    if (path_matches_rule(rule.pattern, path)) return rule.dest;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> StructureProfile::folder_for_category(
    std::string_view category) const {
  auto found = type_map.find(kit::ascii_lower(category));
  if (found == type_map.end()) return std::nullopt;
  return std::string_view(found->second);
}

bool simple_glob_matches(std::string_view pattern, std::string_view text) {
  // Byte-wise dynamic programming over (pattern prefix, text prefix). For
  // valid UTF-8 this gives the same answers as matching by characters: a
  // literal character can only match at a character boundary, and "*" only
  // stops at "/", which is never part of a longer sequence.
  // row[j]: the pattern prefix so far matches the first j bytes of text.
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (char p : pattern) {
    if (p == '*') {
      next[0] = row[0];
      for (std::size_t j = 1; j <= text.size(); ++j) {
        next[j] = row[j] || (next[j - 1] && text[j - 1] != '/');
      }
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = row[j - 1] && text[j - 1] == p;
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

bool path_matches_rule(std::string_view pattern, std::string_view path) {
  pattern = kit::trim_unicode_whitespace(pattern);
  if (pattern.empty()) return false;
  std::vector<std::string> components;
  for (const kit::PathComponent& component : kit::path_components(path)) {
    if (component.kind != kit::ComponentKind::Normal) continue;
    std::string text = kit::utf8_lossy(component.text);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    components.push_back(std::move(text));
  }
  if (components.empty()) return false;
  if (simple_glob_matches(pattern, components.back())) return true;
  for (std::size_t k = 0; k < components.size(); ++k) {
    std::string joined = components[k];
    for (std::size_t i = k + 1; i < components.size(); ++i) joined += "/" + components[i];
    if (simple_glob_matches(pattern, joined)) return true;
  }
  return false;
}

std::optional<std::string> destination_for_path(const StructureProfile& profile,
                                                std::string_view path, std::string_view category) {
  if (auto dest = first_matching_dest(profile.glob_rules, path)) return dest;
  if (auto dest = first_matching_dest(profile.date_bucket_rules, path)) return dest;
  return soft_pack_folder_for_profile(profile, category);
}

std::optional<std::string> soft_pack_folder_for_profile(const StructureProfile& profile,
                                                        std::string_view category) {
  const std::string key = kit::ascii_lower(category);
  if (auto found = profile.category_overrides.find(key);
      found != profile.category_overrides.end()) {
    return found->second;
  }
  if (auto folder = profile.folder_for_category(key)) return std::string(*folder);
  for (const Fallback& fallback : kFallbacks) {
    if (fallback.key != key) continue;
    for (std::string_view tried : fallback.tried) {
      if (auto folder = profile.folder_for_category(tried)) return std::string(*folder);
    }
  }
  std::string_view base_id = std::string_view(profile.id).substr(0, profile.id.find('+'));
  if (base_id == "media-archive-v1") return media_archive_default(profile, key);
  return std::nullopt;
}

}  // namespace policy
