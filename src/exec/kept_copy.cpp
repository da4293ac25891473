/*
 * Decides from an action's precondition strings whether a file may be put aside or deleted,
 * returning a message that says why not, or nothing when it may go. quarantine_problem first
 * compares the file's present digest with the recorded one, then passes on to kept_copy_problem,
 * which wraps the checks in kept_copy_check. Those checks run from cheap to costly: the recorded
 * strings, then file status and identity, and last a digest of the kept copy's whole content. The
 * caller supplies the file's own digest, and nothing here reads that file's content. When a hold
 * is asked for, it is filled midway through the checks and survives only if all of them pass.
 */
#include "exec/kept_copy.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "kit/blake3.h"
#include "kit/text.h"

namespace exec::executor {

namespace {

// kept_copy_problem's checks; `hold` may be left filled on a problem.
std::optional<std::string> kept_copy_check(const std::vector<std::string>& preconditions, const std::string& path,
                                           const std::string& digest, const std::string& held_at,
                                           std::optional<fsops::StayingCopy>* hold);

}  // namespace

// The details are gathered in locals and joined to the path after the loop, so the strings may
// come in any order. A repeated prefix overrides the earlier value. Each prefix ends in a colon,
// so "kept_copy_match:exact" does not also match "kept_copy:".
std::optional<KeptCopy> kept_copy_of(const std::vector<std::string>& preconditions) {
  std::optional<KeptCopy> kept;
  std::optional<std::string> digest, source_digest;
  KeptCopyMatch match = KeptCopyMatch::Unrecorded;
  for (const auto& p : preconditions) {
    if (p.starts_with(kKeptCopyPrefix)) {
      kept.emplace();
      kept->path = p.substr(kKeptCopyPrefix.size());
    }
    if (p.starts_with(kKeptCopyDigestPrefix)) digest = p.substr(kKeptCopyDigestPrefix.size());
    if (p.starts_with(kSourceDigestPrefix)) source_digest = p.substr(kSourceDigestPrefix.size());
    if (p.starts_with(kKeptCopyMatchPrefix)) {
      const std::string_view word = std::string_view(p).substr(kKeptCopyMatchPrefix.size());
      // "kept_copy_match:look_alike" gives LookAlike, while any other unlisted word, even an empty
      // one, gives Unknown and is refused later. Unrecorded remains only when no match string is
      // present at all.
      match = word == kExactMatch       ? KeptCopyMatch::Exact
              : word == kLookAlikeMatch ? KeptCopyMatch::LookAlike
                                        : KeptCopyMatch::Unknown;
    }
  }
  // Without a kept path the other details are dropped, and callers take the empty result to mean
  // there is no kept copy to check.
  if (kept) {
    kept->digest = digest;
    kept->match = match;
    kept->source_digest = source_digest;
  }
  return kept;
}

std::optional<std::string> decided_content_of(const std::vector<std::string>& preconditions) {
  std::optional<std::string> found;
  for (const auto& p : preconditions) {
    if (p.starts_with(kSourceDigestPrefix)) found = p.substr(kSourceDigestPrefix.size());
  }
  return found;
}

std::optional<std::string> unrecorded_content_problem(const std::vector<std::string>& preconditions,
                                                      const std::string& path) {
  // A prefix with nothing after it counts as unrecorded, just like a missing string.
  if (auto recorded = decided_content_of(preconditions); recorded && !recorded->empty()) return std::nullopt;
  return fmt::format("no content {} was decided on is recorded: the plan was made by an earlier build",
                     kit::utf8_lossy(path));
}

std::optional<std::string> quarantine_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                              const std::string& digest, const std::string& held_at,
                                              std::optional<fsops::StayingCopy>* hold) {
  if (auto unrecorded = unrecorded_content_problem(preconditions, path)) return unrecorded;
  // The dereference relies on the check above having returned already when no content is recorded.
  const std::string decided = *decided_content_of(preconditions);
  // This comes before the kept copy is opened or read, so an edited file is refused whatever state
  // its kept copy is in.
  if (digest != decided) {
    const std::string which =
        held_at.empty() ? kit::utf8_lossy(path)
                        : fmt::format("the quarantined copy {} of {}", kit::utf8_lossy(held_at), kit::utf8_lossy(path));
    return fmt::format("{} no longer holds the content it was reviewed as (it holds {}, reviewed {}): it was changed "
                       "after the review",
                       which, digest, decided);
  }
  return kept_copy_problem(preconditions, path, digest, held_at, hold);
}

std::optional<std::string> kept_copy_problem(const std::vector<std::string>& preconditions, const std::string& path,
                                             const std::string& digest, const std::string& held_at,
                                             std::optional<fsops::StayingCopy>* hold) {
  // Clears a hold left by an earlier call, so that an action without a kept copy ends with an
  // empty `hold` rather than one for another file.
  if (hold) hold->reset();
  auto problem = kept_copy_check(preconditions, path, digest, held_at, hold);
  // Only a sound kept copy stays held.
  if (problem && hold) hold->reset();
  return problem;
}

namespace {

std::optional<std::string> kept_copy_check(const std::vector<std::string>& preconditions, const std::string& path,
                                           const std::string& digest, const std::string& held_at,
                                           std::optional<fsops::StayingCopy>* hold) {
  auto kept = kept_copy_of(preconditions);
  if (!kept) return std::nullopt;
  const std::string shown = kit::utf8_lossy(path);
  const std::string kept_shown = kit::utf8_lossy(kept->path);
  // Compares only the spelling of the paths. Two spellings of one file pass here and are caught by
  // the device and inode comparison further down.
  if (kept->path.empty() || kept->path == path) {
    return fmt::format("the kept copy of {} is the file itself ({})", shown, kept_shown);
  }
  if (kept->match == KeptCopyMatch::Unknown) {
    return fmt::format("the plan says {} is alike its kept copy {} in a way this build does not know", shown,
                       kept_shown);
  }
  const bool look_alike = kept->match == KeptCopyMatch::LookAlike;
  // A look-alike's content differs from its kept copy's: both must have
  // been recorded, or nothing shows that either is still as reviewed.
  if (look_alike && !kept->digest) {
    return fmt::format("the content of the kept copy {} of the look-alike {} was not recorded: nothing shows it is "
                       "still as reviewed",
                       kept_shown, shown);
  }
  if (look_alike && !kept->source_digest) {
    return fmt::format("the content of the look-alike {} was not recorded: nothing shows it is still as reviewed",
                       shown);
  }
  struct stat st {};
  if (::lstat(kept->path.c_str(), &st) != 0) {
    return fmt::format("the kept copy {} of {} is missing; {} may be the last copy", kept_shown, shown, shown);
  }
  // lstat does not follow a final symbolic link, so a link standing at the kept path is refused
  // here even if it points to a regular file with the right content.
  if (!S_ISREG(st.st_mode)) return fmt::format("the kept copy {} of {} is not a regular file", kept_shown, shown);
  // Held, it is read through the descriptor that holds it, as it was when
  // the hold began.
  if (hold) {
    auto staying = fsops::StayingCopy::begin_path(kept->path);
    if (!staying) {
      if (staying.error().code == EBUSY) return std::move(staying.error().text);
      return fmt::format("the kept copy {} of {} cannot be read: {}", kept_shown, shown, staying.error().text);
    }
    // The identity check below must judge the file actually held, which may differ from the one
    // lstat saw if the path was replaced in between.
    st = staying->status();
    hold->emplace(std::move(*staying));
  }
  // Another path to the same file (a link put in place of a folder on the
  // way, or a hard link) keeps nothing once the file is gone.
  const std::string& here = held_at.empty() ? path : held_at;
  // Inode numbers are unique only within one file system, so the device must match too. For a
  // quarantined file the comparison uses the place where it is now, as `path` is only its original
  // name.
  if (struct stat own {}; ::lstat(here.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
    return fmt::format("the kept copy {} of {} is the file itself", kept_shown, shown);
  }
  // With no recorded digest the file's own stands in, so the kept copy must equal the file as it
  // is now. A look-alike never takes this fallback, having been refused above without a recorded
  // digest.
  const std::string& expected = kept->digest ? *kept->digest : digest;
  // The error is a placeholder that both branches below overwrite.
  std::expected<std::string, fsops::DigestError> found = std::unexpected(fsops::DigestError{});
  if (hold) {
    auto read = kit::blake3_fd((*hold)->fd(), kept->path, (*hold)->status());
    // The raw hash is turned into hex because the recorded digests it is compared with are text.
    found = read ? std::expected<std::string, fsops::DigestError>(kit::to_hex(*read))
                 : std::unexpected(fsops::DigestError{std::move(read.error())});
  } else {
    found = fsops::file_digest(kept->path);
  }
  if (!found) return fmt::format("the kept copy {} of {} cannot be read: {}", kept_shown, shown, found.error().text());
  if (hold) (*hold)->compared_as(*found);
  if (*found != expected) {
    return fmt::format("the kept copy {} of {} no longer holds its recorded content (expected {}, found {})",
                       kept_shown, shown, expected, *found);
  }
  // The kept copy is as it was reviewed; the file itself must still be what
  // was reviewed: a duplicate of it, or the look-alike seen. One edited
  // since holds what exists nowhere else.
  const std::string which = held_at.empty() ? shown
                                            : fmt::format("the quarantined copy {} of {}", kit::utf8_lossy(held_at), shown);
  // Say the file was reviewed as "aa" and its kept copy as "bb". A look-alike passes when the kept
  // copy still gives "bb" and the file "aa"; comparing the two with each other would refuse every
  // such pair.
  if (look_alike) {
    if (digest != *kept->source_digest) {
      return fmt::format("{} no longer holds the content reviewed as a look-alike of its kept copy {} (it holds {}, "
                         "reviewed {}): it was changed after the review and is no duplicate any more",
                         which, kept_shown, digest, *kept->source_digest);
    }
    return std::nullopt;
  }
  // Can differ only when the kept digest was recorded, since otherwise `expected` is `digest`
  // itself. With "aa" recorded and still found in the kept copy, a file now giving "cc" is
  // refused.
  if (digest != expected) {
    // A plan that does not say how the two were found alike was made by an
    // earlier build, which checked a look-alike as an exact copy too.
    const std::string_view earlier =
        kept->match == KeptCopyMatch::Unrecorded
            ? "; a look-alike in a plan made by an earlier build is refused so too: make the plan again"
            : "";
    return fmt::format("{} no longer holds the content of its kept copy {} (it holds {}, the kept copy {}): it was "
                       "changed after the review and is no duplicate any more{}",
                       which, kept_shown, digest, expected, earlier);
  }
  return std::nullopt;
}

}  // namespace

}  // namespace exec::executor
