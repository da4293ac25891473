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

// A path as the rules see it: its normal components joined by "/" (each
// read lossily, a backslash inside turned into "/"), and where each
// component starts in that text.
struct RulePath {
  std::string text;
  std::vector<char> starts;  // starts[j]: a component begins at text[j]
};

RulePath rule_path(std::string_view path) {
  RulePath out;
  std::vector<std::size_t> offsets;
  for (const kit::PathComponent& component : kit::path_components(path)) {
    if (component.kind != kit::ComponentKind::Normal) continue;
    if (!offsets.empty()) out.text += '/';
    offsets.push_back(out.text.size());
    std::string text = kit::utf8_lossy(component.text);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    out.text += text;
  }
  out.starts.assign(out.text.size() + 1, 0);
  for (std::size_t offset : offsets) out.starts[offset] = 1;
  return out;
}

// True when the glob matches text[s..] for some s with starts[s] set.
// Byte-wise dynamic programming over (pattern prefix, text prefix): for
// valid UTF-8 this gives the same answers as matching by characters, since
// a literal character can only match at a character boundary and "*" only
// stops at "/", which is never part of a longer sequence.
bool glob_matches_from(std::string_view pattern, std::string_view text,
                       const std::vector<char>& starts) {
  // Matches end where the text ends, so the literal tail after the last
  // "*" must end the text: a cheap refusal for most rules.
  std::size_t last_star = pattern.rfind('*');
  std::string_view tail =
      last_star == std::string_view::npos ? pattern : pattern.substr(last_star + 1);
  if (!text.ends_with(tail)) return false;
  // row[j]: the pattern prefix so far matches text[s..j) for an allowed s.
  std::vector<char> row(starts), next(text.size() + 1, 0);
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

bool rule_matches(std::string_view pattern, const RulePath& path) {
  pattern = kit::trim_unicode_whitespace(pattern);
  if (pattern.empty()) return false;
  // A path without components has no start set and so never matches.
  return glob_matches_from(pattern, path.text, path.starts);
}

std::optional<std::string> first_matching_dest(const std::vector<PathRule>& rules,
                                               const RulePath& path) {
  for (const PathRule& rule : rules) {
    if (rule_matches(rule.pattern, path)) return rule.dest;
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
  std::vector<char> starts(text.size() + 1, 0);
  starts[0] = 1;
  return glob_matches_from(pattern, text, starts);
}

bool path_matches_rule(std::string_view pattern, std::string_view path) {
  return rule_matches(pattern, rule_path(path));
}

std::optional<std::string> destination_for_path(const StructureProfile& profile,
                                                std::string_view path, std::string_view category) {
  if (!profile.glob_rules.empty() || !profile.date_bucket_rules.empty()) {
    const RulePath rules_path = rule_path(path);
    if (auto dest = first_matching_dest(profile.glob_rules, rules_path)) return dest;
    if (auto dest = first_matching_dest(profile.date_bucket_rules, rules_path)) return dest;
  }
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
