// Style resolution: turns an operator's optional style name and optional
// free-text prompt into one structure profile. It starts from a built-in
// style, applies a small fixed set of keyword overlays read from the prompt
// (primary-plane renames for client, school and aircraft work, photo and
// code folder purposes), makes sure the quarantine folder is present, and
// reports in one line of notes why a requested overlay did not apply.
//
// No file, network or model is involved. Functions work on values owned by
// the caller and keep no state; any thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/structure_profile.h"

namespace policy::structure_style {

struct StructureStyleInput {
  std::optional<std::string> style;   // absent or blank: the default style
  std::optional<std::string> prompt;  // absent or blank: no overlay
};

struct ResolvedStructureStyle {
  StructureProfile profile;        // quarantine folder included
  std::string base_style;          // "media-archive", "flat-type" or "greek-gods"
  std::string prompt_fingerprint;  // 12 hex characters, empty without prompt
  std::optional<std::string> overlay_notes;
};

struct StructureStyleError {
  enum class Kind {
    UnknownStyle,        // text: the trimmed name as typed
    InvalidOverlayPath,  // text: the relative-path check's message
  };
  Kind kind = Kind::UnknownStyle;
  std::string text;
  bool operator==(const StructureStyleError&) const = default;
};

// "unknown structure style: {}" or "invalid path in structure style
// overlay: {}".
std::string to_string(const StructureStyleError& error);

std::expected<ResolvedStructureStyle, StructureStyleError> resolve_structure_style_detailed(
    StructureStyleInput input);
std::expected<StructureProfile, StructureStyleError> resolve_structure_style(
    StructureStyleInput input);

// The keyword overlay of a prompt (taken as passed). Never fails: problems
// become the notes. A profile that changed gets "+prompt-{fingerprint}" on
// its id and " (prompt overlay)" on its title unless they already carry
// them; a profile that did not change gets the notes "no recognized keyword
// overlays applied" when nothing else was remarked.
std::pair<StructureProfile, std::optional<std::string>> apply_prompt_overlay(
    StructureProfile profile, std::string_view prompt);

// The first 12 lower-case hex characters of the BLAKE3 digest of the text.
std::string fingerprint_prompt(std::string_view text);

// Appends the quarantine folder unless a folder is it or lies below it.
void ensure_quarantine(StructureProfile& profile);

// True when a keyword equals one of the tokens, or, for a keyword holding a
// space, when the lowered prompt contains it.
bool contains_token(const std::vector<std::string>& tokens, std::string_view lowered_prompt,
                    const std::vector<std::string_view>& keywords);

// Renames the plane "01-projects", or failing that "01-athena", to
// `new_plane` and gives the renamed folders `purpose`; false when neither
// plane is there. The profile is unchanged on failure.
std::expected<bool, StructureStyleError> rename_primary_plane(StructureProfile& profile,
                                                              std::string_view new_plane,
                                                              std::string_view purpose);

// Rewrites folder paths and type_map values equal to `old_prefix` or below
// it; every rewritten path is checked. Refuses to touch the quarantine
// folder (false). All or nothing: on failure the profile is unchanged.
std::expected<bool, StructureStyleError> rename_path_prefix(StructureProfile& profile,
                                                            std::string_view old_prefix,
                                                            std::string_view new_prefix);

}  // namespace policy::structure_style
