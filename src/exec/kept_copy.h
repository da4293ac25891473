// The kept copy of a file that a quarantine plan puts aside: the operator
// kept one file of a group and quarantined the others, and the plan names
// the kept one in each action's preconditions ("kept_copy:{path}" and, when
// the graph knew its whole-content digest, "kept_copy_blake3:{digest}"),
// with how the two were found alike ("kept_copy_match:exact" or
// "kept_copy_match:look_alike") and, for a look-alike, the moved file's own
// reviewed content ("source_blake3:{digest}"). A plan made before the
// match was recorded names none: its actions are checked as exact copies.
// Quarantine and purge look at it immediately before acting (and simulate
// as they would), so the last copy of a file, or a copy edited since the
// review, is never put aside or deleted. Pure functions over the file
// system; reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exec::executor {

inline constexpr std::string_view kKeptCopyPrefix = "kept_copy:";
inline constexpr std::string_view kKeptCopyDigestPrefix = "kept_copy_blake3:";
inline constexpr std::string_view kKeptCopyMatchPrefix = "kept_copy_match:";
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
// when there is no kept copy to check or it is sound.
std::optional<std::string> kept_copy_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                             const std::string& digest, const std::string& held_at = {});

}  // namespace exec::executor
