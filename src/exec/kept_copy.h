// What a Quarantine action was decided on, checked immediately before the
// file is put aside or deleted (and by simulate as it would be). Every
// Quarantine action records the content its file was decided on
// ("source_blake3:{digest}": the digest the scan stored, or the one taken
// as the plan was made of a file the scan did not hash); a plan of an
// earlier build that records none is refused, to be made again. An action
// of a duplicate also names its kept copy: the operator kept one file of a
// group and quarantined the others, and the plan names the kept one
// ("kept_copy:{path}" and, when the graph knew its whole-content digest,
// "kept_copy_blake3:{digest}"), with how the two were found alike
// ("kept_copy_match:exact" or "kept_copy_match:look_alike"). A plan made
// before the match was recorded names none: its actions are checked as
// exact copies. So a file edited since the review, or the last copy of a
// file, is never put aside or deleted. A purge holds the kept copy it
// checked (fsops::StayingCopy) until the file's name is gone. Pure
// functions over the file system; reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/fs_ops.h"

namespace exec::executor {

inline constexpr std::string_view kKeptCopyPrefix = "kept_copy:";
inline constexpr std::string_view kKeptCopyDigestPrefix = "kept_copy_blake3:";
inline constexpr std::string_view kKeptCopyMatchPrefix = "kept_copy_match:";
// The content the action's file was decided on (every Quarantine action).
inline constexpr std::string_view kSourceDigestPrefix = "source_blake3:";
inline constexpr std::string_view kExactMatch = "exact";
inline constexpr std::string_view kLookAlikeMatch = "look_alike";

// How the file and its kept copy were found alike. Unrecorded: a plan of an
// earlier build, checked as an exact copy; Unknown: a word this build does
// not know, refused.
enum class KeptCopyMatch { Unrecorded, Exact, LookAlike, Unknown };

struct KeptCopy {
  std::string path;
  std::optional<std::string> digest;
  KeptCopyMatch match = KeptCopyMatch::Unrecorded;
  std::optional<std::string> source_digest;  // the moved file's reviewed content
};

// The content the action's file was decided on; none in a plan of an
// earlier build.
std::optional<std::string> decided_content_of(const std::vector<std::string>& preconditions);

// Why a Quarantine action records no content its file was decided on ("no
// content {path} was decided on is recorded: the plan was made by an
// earlier build"), or nothing when it records one.
std::optional<std::string> unrecorded_content_problem(const std::vector<std::string>& preconditions,
                                                      const std::string& path);

// Why the file at `path` (content `digest` now) may not be put aside or
// deleted: no content it was decided on is recorded
// (unrecorded_content_problem), it no longer holds that content (edited
// since the review), or its kept copy says no (kept_copy_problem). `held_at`
// is where the file is now when that is not `path` (a quarantined file,
// named by its original path). Nothing when the file may go. With `hold`,
// the kept copy is read through a StayingCopy left there (see
// kept_copy_problem).
std::optional<std::string> quarantine_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                              const std::string& digest, const std::string& held_at = {},
                                              std::optional<fsops::StayingCopy>* hold = nullptr);

std::optional<KeptCopy> kept_copy_of(const std::vector<std::string>& preconditions);

// Why the file at `path` (content `digest`) may not be put aside or
// deleted: its kept copy is the same path or the same file, is missing, is
// not a regular file or holds other content (the recorded digest, else the
// file's own), or the file itself was edited after the review (no
// duplicate any more, and the only copy of what it holds). An exact copy
// (or one of a plan that does not say) must hold the kept copy's recorded
// content; a look-alike, which never does, must hold its own reviewed
// content, and its kept copy must have a recorded digest. `held_at` is where the file is now when that
// is not `path` (a quarantined file, named by its original path). Nothing
// when there is no kept copy to check or it is sound. With `hold`, the kept
// copy is opened and held against writers (fsops::StayingCopy) before it is
// read, read through it, and left in `hold` when it is sound, for the
// removal of the file to consult until its name is gone; a kept copy a
// process holds open for writing is a problem then ("{kept} is open for
// writing by {process}").
std::optional<std::string> kept_copy_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                             const std::string& digest, const std::string& held_at = {},
                                             std::optional<fsops::StayingCopy>* hold = nullptr);

}  // namespace exec::executor
