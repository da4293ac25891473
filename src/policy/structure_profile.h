// Structure profiles: a resolved structure style, i.e. the folder tree
// proposed under a target root, a purpose for each folder, a map from file
// category to folder, two ordered lists of path rules and a map of category
// overrides. Every path in a profile is relative to a root the caller
// chooses, uses "/" as separator and has no leading or trailing "/".
//
// Profiles come from the built-in styles (builtin_styles.cpp), from structure
// templates (structure_template.cpp), and from prompt overlays and model
// drafts that start from one of those. The path operations live in
// path_rules.h, the already-organised tests in organised_paths.h.
//
// Thread rules: plain values; the static functions keep no state and may run
// on any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace policy {

// The error of reading, writing and checking profiles and templates.
struct StructureProfileError {
  enum class Kind {
    InvalidPath,   // text: the path (raised by no operation of this module)
    ReadFailed,    // where: the template path; text: the read error
    Toml,          // where: the template path when read from a file; text: the TOML reader's complete error text
    MissingField,  // text: the field name
    EmptyTypeMap,
    PathRejected,  // where: the field label; text: the reason
  };
  Kind kind = Kind::InvalidPath;
  std::string where;
  std::string text;
  bool operator==(const StructureProfileError&) const = default;
};

// The operator's text for the error, e.g. "structure template path for
// `folders[0].path` rejected: parent traversal (..)".
std::string to_string(const StructureProfileError& error);

struct ProfileFolder {
  std::string path;
  std::string purpose;  // free text, possibly empty
  bool operator==(const ProfileFolder&) const = default;
};

// A path rule: files whose path matches `pattern` (a simple glob, stored as
// written; empty never matches) belong in `dest`.
struct PathRule {
  std::string pattern;
  std::string dest;
  bool operator==(const PathRule&) const = default;
};

struct StructureProfile {
  std::string id;  // kept as written, never blank
  std::string title;
  std::vector<ProfileFolder> folders;
  // Category key (ASCII lower-case, trimmed) to folder.
  std::map<std::string, std::string> type_map;
  std::vector<PathRule> glob_rules;         // first match wins
  std::vector<PathRule> date_bucket_rules;  // consulted after glob_rules
  // Category key to folder; takes precedence over type_map.
  std::map<std::string, std::string> category_overrides;

  bool operator==(const StructureProfile&) const = default;

  // Reads and validates a structure template (TOML text).
  static std::expected<StructureProfile, StructureProfileError> from_toml_str(
      std::string_view text);
  // Reads the whole file as UTF-8 text and then as from_toml_str does.
  static std::expected<StructureProfile, StructureProfileError> load_from_path(
      const std::string& path);
  // The profile as template text; reading it back gives an equal profile
  // for every profile that the template reader produced.
  std::string to_toml_string() const;
  // Every (category, folder) pair of type_map, sorted by key bytes.
  std::vector<std::pair<std::string, std::string>> type_map_pairs() const;
  // The folder tree and the folder purposes as Markdown under `root_label`.
  std::string render_tree_markdown(std::string_view root_label) const;
  // The type_map folder of a category after ASCII lowering; no trimming,
  // no fallback.
  std::optional<std::string_view> folder_for_category(std::string_view category) const;

  // The built-in styles.
  static StructureProfile media_archive_default();
  static StructureProfile flat_type_default();
  static StructureProfile greek_gods_default();
};

}  // namespace policy
