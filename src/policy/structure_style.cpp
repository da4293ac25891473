/*
 * Turns an optional style name and an optional free-text prompt into a structure profile. The
 * detailed resolver picks a built-in base, passes a non-blank prompt through the overlay and makes
 * sure a quarantine folder is listed; the short resolver keeps just the profile. The overlay cuts
 * the lower-cased prompt into tokens and runs its edits in a fixed order: plane rename, photo
 * purposes, code purposes. Each edit reports whether it altered anything, and that decides whether
 * the id and title are marked. A refused rename becomes a note, so an unknown style is the one
 * failure that reaches the resolver's caller.
 */
#include "policy/structure_style.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/blake3.h"
#include "kit/text.h"
#include "policy/builtin_styles.h"
#include "policy/structure_paths.h"

namespace policy::structure_style {
namespace {

using structure_profile::kQuarantineFolder;
using structure_profile::kQuarantinePurpose;

// The text itself contains "repo", which is what mark_code_purpose looks for, so a folder that
// already carries it is left alone on a second run.
constexpr std::string_view kCodePurpose = "Source repos / monorepo checkouts";
constexpr std::string_view kNothingApplied = "no recognized keyword overlays applied";

// Keywords without a space must equal a whole token of the lower-cased prompt. They therefore have
// to be lower-case here, and each plural needs its own entry.
const std::vector<std::string_view> kClientWords{"client", "clients", "deliverable",
                                                 "deliverables"};
const std::vector<std::string_view> kSchoolWords{"school", "semester", "course", "courses"};
const std::vector<std::string_view> kAircraftWords{"aircraft", "aviation", "airplane", "airplanes"};
const std::vector<std::string_view> kPhotoWords{"photo", "photos", "camera", "heic"};

// One possible outcome of the rename stage: `name` appears in notes, `plane` is the new path
// prefix and `purpose` goes to the folder at exactly that path.
struct PlaneBranch {
  std::string_view name;
  std::string_view plane;
  std::string_view purpose;
};

constexpr PlaneBranch kClients{"clients", "01-clients",
                               "Clients / deliverables \u2014 active client work"};
constexpr PlaneBranch kSchool{"school", "01-school",
                              "School / term work \u2014 classes and semester material"};
constexpr PlaneBranch kAircraft{"aircraft", "01-aircraft",
                                "Aircraft / aviation \u2014 active flight work"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool has_token(const std::vector<std::string>& tokens, std::string_view word) {
  return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Maximal runs of ASCII letters and digits; every other byte separates.
std::vector<std::string> tokens_of(std::string_view lowered) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : lowered) {
    if (is_ascii_alnum(c)) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // The string was just moved from, so its content is unspecified until this clear; the next
      // token must start from empty.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Matches the quarantine folder itself or something below it. The added "/" keeps a sibling whose
// name merely starts with the same text from matching.
bool is_quarantine(std::string_view path) {
  return path == kQuarantineFolder || path.starts_with(std::string(kQuarantineFolder) + "/");
}

std::unexpected<StructureStyleError> invalid_overlay_path(std::string message) {
  return std::unexpected(
      StructureStyleError{StructureStyleError::Kind::InvalidOverlayPath, std::move(message)});
}

std::expected<void, StructureStyleError> checked(std::string_view path) {
  if (auto ok = structure_profile::validate_template_rel_path(path); !ok) {
    return invalid_overlay_path(std::move(ok.error()));
  }
  return {};
}

// The path with `old_prefix` replaced, when it is the prefix or lies below.
std::optional<std::string> rewritten(std::string_view path, std::string_view old_prefix,
                                     std::string_view new_prefix) {
  if (path == old_prefix) return std::string(new_prefix);
  // The "/" test stops a match in the middle of a name: with the old prefix "01-projects",
  // "01-projects/x" is rewritten but "01-projects-old" is not. The size test comes first so that
  // the index is in range.
  if (path.size() > old_prefix.size() && path.starts_with(old_prefix) &&
      path[old_prefix.size()] == '/') {
    // The remainder still begins with its "/", so "01-projects/x" becomes "01-clients/x" without
    // adding a separator.
    return fmt::format("{}{}", new_prefix, path.substr(old_prefix.size()));
  }
  return std::nullopt;
}

// The branch of the primary-plane stage that the prompt selects, if any.
const PlaneBranch* chosen_branch(const std::vector<std::string>& tokens, std::string_view lowered) {
  // The order is the priority: a prompt naming both clients and school gets the clients branch,
  // since at most one rename is made.
  if (contains_token(tokens, lowered, kClientWords)) return &kClients;
  // "long-term" splits into the tokens "long" and "term", so the raw text is consulted as well.
  // Either spelling anywhere in the prompt switches the word "term" off, though "school" or
  // "semester" still selects the branch.
  bool term = has_token(tokens, "term") && !contains(lowered, "long-term") &&
              !contains(lowered, "long term");
  if (contains_token(tokens, lowered, kSchoolWords) || term) return &kSchool;
  if (contains_token(tokens, lowered, kAircraftWords)) return &kAircraft;
  return nullptr;
}

bool mark_photo_folders(StructureProfile& profile) {
  bool changed = false;
  for (ProfileFolder& folder : profile.folders) {
    std::string path = kit::ascii_lower(folder.path);
    if (!contains(path, "photo") && !contains(path, "image")) continue;
    // Both purposes written below contain "photo", so a repeated run finds nothing to do and does
    // not append "(photos)" twice.
    if (contains(kit::ascii_lower(folder.purpose), "photo")) continue;
    if (kit::trim_unicode_whitespace(folder.purpose).empty()) {
      folder.purpose = "Photos library";
    } else {
      folder.purpose = fmt::format("{} (photos)", folder.purpose);
    }
    changed = true;
  }
  return changed;
}

// Gives a code folder the code purpose unless its purpose speaks of repos.
bool mark_code_purpose(ProfileFolder& folder) {
  if (contains(kit::ascii_lower(folder.purpose), "repo")) return false;
  folder.purpose = std::string(kCodePurpose);
  return true;
}

bool mark_code_folders(StructureProfile& profile) {
  std::string id = kit::ascii_lower(profile.id);
  // Code folders are touched only in profiles whose id contains one of these two names; for others
  // a code request changes nothing. The overlay appends to the id at its end, so the base name is
  // still there to match.
  if (!contains(id, "flat-type") && !contains(id, "media-archive")) return false;
  bool changed = false;
  for (ProfileFolder& folder : profile.folders) {
    std::string path = kit::ascii_lower(folder.path);
    if (path == "code" || path.ends_with("/code") || path.ends_with("_code")) {
      // The call stands left of || so that it runs for every matching folder; with the operands
      // swapped, the first change would skip the rest.
      changed = mark_code_purpose(folder) || changed;
    }
  }
  // Second pass, for code folders that the type map names but the path test above may miss. The
  // paths are copied into strings, sorted and made unique, so new folders are appended in byte
  // order and once each.
  std::vector<std::string> code_folders;
  for (std::string_view category : {"code", "source_code"}) {
    if (auto folder = profile.folder_for_category(category)) code_folders.emplace_back(*folder);
  }
  std::sort(code_folders.begin(), code_folders.end());
  code_folders.erase(std::unique(code_folders.begin(), code_folders.end()), code_folders.end());
  for (const std::string& path : code_folders) {
    // An unacceptable path from the type map is passed over without an error or a note.
    if (!structure_profile::validate_template_rel_path(path)) continue;
    auto existing = std::find_if(profile.folders.begin(), profile.folders.end(),
                                 [&](const ProfileFolder& f) { return f.path == path; });
    if (existing != profile.folders.end()) {
      changed = mark_code_purpose(*existing) || changed;
    } else {
      profile.folders.push_back({path, std::string(kCodePurpose)});
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> joined(const std::vector<std::string>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string out = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) out += "; " + notes[i];
  return out;
}

}  // namespace

std::string to_string(const StructureStyleError& error) {
  switch (error.kind) {
    case StructureStyleError::Kind::UnknownStyle:
      return "unknown structure style: " + error.text;
    case StructureStyleError::Kind::InvalidOverlayPath:
      return "invalid path in structure style overlay: " + error.text;
  }
  return error.text;
}

// Keeps the first 12 hex digits, 48 bits, of the hash. The text is hashed exactly as given, so a
// change of case or spacing gives another fingerprint.
std::string fingerprint_prompt(std::string_view text) {
  return kit::blake3_hex(text).substr(0, 12);
}

// May be called repeatedly: a folder at or below the quarantine path counts as present, and
// otherwise one entry is appended at the end.
void ensure_quarantine(StructureProfile& profile) {
  for (const ProfileFolder& folder : profile.folders) {
    if (is_quarantine(folder.path)) return;
  }
  profile.folders.push_back({std::string(kQuarantineFolder), std::string(kQuarantinePurpose)});
}

bool contains_token(const std::vector<std::string>& tokens, std::string_view lowered_prompt,
                    const std::vector<std::string_view>& keywords) {
  for (std::string_view keyword : keywords) {
    // Tokens never hold a space, so a keyword of several words can only be found in the text
    // itself. A single word must be a whole token: "photo" does not match "photograph".
    bool found =
        contains(keyword, " ") ? contains(lowered_prompt, keyword) : has_token(tokens, keyword);
    if (found) return true;
  }
  return false;
}

std::expected<bool, StructureStyleError> rename_path_prefix(StructureProfile& profile,
                                                            std::string_view old_prefix,
                                                            std::string_view new_prefix) {
  if (auto ok = checked(old_prefix); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = checked(new_prefix); !ok) return std::unexpected(std::move(ok.error()));
  // Quarantine is never renamed, nor is another folder renamed into it. This returns false, the
  // same answer as when no path matches.
  if (is_quarantine(old_prefix) || is_quarantine(new_prefix)) return false;
  // Work on a copy so that a rejected path leaves the profile as it was.
  StructureProfile copy = profile;
  bool changed = false;
  for (ProfileFolder& folder : copy.folders) {
    auto path = rewritten(folder.path, old_prefix, new_prefix);
    if (!path) continue;
    // Two valid prefixes do not settle the result, because the remainder comes from the profile;
    // each rewritten path is checked again before it is stored.
    if (auto ok = checked(*path); !ok) return std::unexpected(std::move(ok.error()));
    folder.path = std::move(*path);
    changed = true;
  }
  for (auto& [category, folder] : copy.type_map) {
    auto path = rewritten(folder, old_prefix, new_prefix);
    if (!path) continue;
    if (auto ok = checked(*path); !ok) return std::unexpected(std::move(ok.error()));
    folder = std::move(*path);
    changed = true;
  }
  if (changed) profile = std::move(copy);
  return changed;
}

std::expected<bool, StructureStyleError> rename_primary_plane(StructureProfile& profile,
                                                              std::string_view new_plane,
                                                              std::string_view purpose) {
  if (auto ok = checked(new_plane); !ok) return std::unexpected(std::move(ok.error()));
  // The two old planes are tried in this order and the first that changes something ends the
  // search, so a profile holding both has only "01-projects" renamed.
  for (std::string_view old_plane : {"01-projects", "01-athena"}) {
    auto renamed = rename_path_prefix(profile, old_plane, new_plane);
    if (!renamed) return renamed;
    if (!*renamed) continue;
    for (ProfileFolder& folder : profile.folders) {
      // Folders below the plane keep their own purposes. When the match was in the type map alone,
      // no folder may have this path and the purpose goes unused.
      if (folder.path == new_plane) folder.purpose = std::string(purpose);
    }
    return true;
  }
  return false;
}

std::pair<StructureProfile, std::optional<std::string>> apply_prompt_overlay(
    StructureProfile profile, std::string_view prompt) {
  const std::string lowered = kit::ascii_lower(prompt);
  const std::vector<std::string> tokens = tokens_of(lowered);
  std::vector<std::string> notes;
  bool changed = false;

  if (const PlaneBranch* branch = chosen_branch(tokens, lowered)) {
    auto renamed = rename_primary_plane(profile, branch->plane, branch->purpose);
    if (!renamed) {
      // The rename left the profile untouched when it failed, so the photo and code stages can
      // carry on with it.
      notes.push_back(
          fmt::format("{} rename skipped: {}", branch->name, to_string(renamed.error())));
    } else if (*renamed) {
      changed = true;
    } else {
      notes.push_back(
          fmt::format("{} keywords: no 01-projects/01-athena plane to rename", branch->name));
    }
  }
  if (contains_token(tokens, lowered, kPhotoWords))
    changed = mark_photo_folders(profile) || changed;
  bool code_requested = has_token(tokens, "monorepo") || contains(lowered, "source code") ||
                        (has_token(tokens, "repo") && !contains(lowered, "report"));
  if (code_requested) changed = mark_code_folders(profile) || changed;

  // Adding the quarantine folder does not set `changed`, so a prompt without effect keeps the
  // profile's id and title.
  ensure_quarantine(profile);
  if (!changed) {
    return {std::move(profile), joined(notes).value_or(std::string(kNothingApplied))};
  }
  // The suffix is added once: an id that already has one keeps its first fingerprint even after a
  // further overlay.
  if (!contains(profile.id, "+prompt-")) {
    profile.id = fmt::format("{}+prompt-{}", profile.id, fingerprint_prompt(prompt));
  }
  if (!contains(profile.title, "(prompt overlay)")) {
    profile.title = fmt::format("{} (prompt overlay)", profile.title);
  }
  return {std::move(profile), joined(notes)};
}

std::expected<ResolvedStructureStyle, StructureStyleError> resolve_structure_style_detailed(
    StructureStyleInput input) {
  ResolvedStructureStyle resolved;
  std::string_view style =
      input.style ? kit::trim_unicode_whitespace(*input.style) : std::string_view{};
  if (style.empty()) {
    resolved.base_style = "media-archive";
    resolved.profile = StructureProfile::media_archive_default();
  } else {
    auto profile = structure_profile::resolve_builtin_style(style);
    if (!profile) {
      return std::unexpected(
          StructureStyleError{StructureStyleError::Kind::UnknownStyle, std::string(style)});
    }
    // The reported base name is lower-case and without the version ending: an accepted
    // "Flat-Type-v1" is reported as "flat-type".
    std::string canonical = kit::ascii_lower(style);
    if (canonical.ends_with("-v1")) canonical.resize(canonical.size() - 3);
    resolved.base_style = std::move(canonical);
    resolved.profile = std::move(*profile);
  }
  std::string_view prompt =
      input.prompt ? kit::trim_unicode_whitespace(*input.prompt) : std::string_view{};
  if (!prompt.empty()) {
    // The same trimmed prompt is hashed here and in the overlay, so this fingerprint agrees with
    // the suffix a changed profile receives.
    resolved.prompt_fingerprint = fingerprint_prompt(prompt);
    auto [profile, notes] = apply_prompt_overlay(std::move(resolved.profile), prompt);
    resolved.profile = std::move(profile);
    resolved.overlay_notes = std::move(notes);
  }
  // Needed when there is no prompt, as the overlay has not run then; after an overlay it finds the
  // folder and does nothing.
  ensure_quarantine(resolved.profile);
  return resolved;
}

std::expected<StructureProfile, StructureStyleError> resolve_structure_style(
    StructureStyleInput input) {
  auto resolved = resolve_structure_style_detailed(std::move(input));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->profile);
}

}  // namespace policy::structure_style
