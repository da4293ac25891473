#include "exec/kept_copy.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "kit/text.h"

namespace exec::executor {

std::optional<KeptCopy> kept_copy_of(const std::vector<std::string>& preconditions) {
  std::optional<KeptCopy> kept;
  std::optional<std::string> digest;
  for (const auto& p : preconditions) {
    if (p.starts_with(kKeptCopyPrefix)) kept = KeptCopy{p.substr(kKeptCopyPrefix.size()), std::nullopt};
    if (p.starts_with(kKeptCopyDigestPrefix)) digest = p.substr(kKeptCopyDigestPrefix.size());
  }
  if (kept) kept->digest = digest;
  return kept;
}

std::optional<std::string> kept_copy_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                             const std::string& digest, const std::string& held_at) {
  auto kept = kept_copy_of(preconditions);
  if (!kept) return std::nullopt;
  const std::string shown = kit::utf8_lossy(path);
  const std::string kept_shown = kit::utf8_lossy(kept->path);
  if (kept->path.empty() || kept->path == path) {
    return fmt::format("the kept copy of {} is the file itself ({})", shown, kept_shown);
  }
  struct stat st {};
  if (::lstat(kept->path.c_str(), &st) != 0) {
    return fmt::format("the kept copy {} of {} is missing; {} may be the last copy", kept_shown, shown, shown);
  }
  if (!S_ISREG(st.st_mode)) return fmt::format("the kept copy {} of {} is not a regular file", kept_shown, shown);
  // Another path to the same file (a link put in place of a folder on the
  // way, or a hard link) keeps nothing once the file is gone.
  const std::string& here = held_at.empty() ? path : held_at;
  if (struct stat own {}; ::lstat(here.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
    return fmt::format("the kept copy {} of {} is the file itself", kept_shown, shown);
  }
  const std::string& expected = kept->digest ? *kept->digest : digest;
  auto found = fsops::file_digest(kept->path);
  if (!found) return fmt::format("the kept copy {} of {} cannot be read: {}", kept_shown, shown, found.error().text());
  if (*found != expected) {
    return fmt::format("the kept copy {} of {} no longer holds its recorded content (expected {}, found {})",
                       kept_shown, shown, expected, *found);
  }
  // The kept copy is as it was reviewed; the file itself must still be its
  // duplicate. One edited since holds what exists nowhere else.
  if (digest != expected) {
    const std::string which = held_at.empty() ? shown
                                              : fmt::format("the quarantined copy {} of {}", kit::utf8_lossy(held_at), shown);
    return fmt::format("{} no longer holds the content of its kept copy {} (it holds {}, the kept copy {}): it was "
                       "changed after the review and is no duplicate any more",
                       which, kept_shown, digest, expected);
  }
  return std::nullopt;
}

}  // namespace exec::executor
