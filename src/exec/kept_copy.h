// The kept copy of a file that a quarantine plan puts aside: the operator
// kept one file of a group and quarantined the others, and the plan names
// the kept one in each action's preconditions ("kept_copy:{path}" and, when
// the graph knew its whole-content digest, "kept_copy_blake3:{digest}").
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

struct KeptCopy {
  std::string path;
  std::optional<std::string> digest;
};

std::optional<KeptCopy> kept_copy_of(const std::vector<std::string>& preconditions);

// Why the file at `path` (content `digest`) may not be put aside or
// deleted: its kept copy is the same path or the same file, is missing, is
// not a regular file or holds other content (the recorded digest, else the
// file's own), or the file itself no longer holds the kept copy's recorded
// content (it was edited after the review: no duplicate any more, and the
// only copy of what it holds). `held_at` is where the file is now when that
// is not `path` (a quarantined file, named by its original path). Nothing
// when there is no kept copy to check or it is sound.
std::optional<std::string> kept_copy_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                             const std::string& digest, const std::string& held_at = {});

}  // namespace exec::executor
