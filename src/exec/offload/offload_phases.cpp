#include "exec/offload/offload_phases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace exec::offload {

namespace {

using K = OffloadErrorKind;

std::unexpected<OffloadError> fail(K kind, std::string text) { return std::unexpected(offload_error(kind, std::move(text))); }

std::expected<std::string, OffloadError> bind_acknowledgement(std::string_view phrase, const OffloadPlan& plan,
                                              std::string_view phase) {
  const std::string& stored = plan.checksum;
  if (stored.size() < 16 || !kit::is_valid_utf8(std::string_view(stored).substr(0, 16))) {
    return fail(K::ApprovalInvalid,
                fmt::format("plan checksum too short/malformed to bind {} acknowledgement", phase));
  }
  return fmt::format("{} [plan:{}]", phrase, std::string_view(stored).substr(0, 16));
}

// The checks both gates share once the acknowledgement is known.
std::expected<void, OffloadError> check_binding(const OffloadPlan& plan, std::string_view phase,
                                                std::string_view phrase, const std::string& acknowledgement,
                                                const std::string& plan_id, const std::string& plan_checksum) {
  auto required = bind_acknowledgement(phrase, plan, phase);
  if (!required) return std::unexpected(required.error());
  if (acknowledgement != *required) {
    return fail(K::ApprovalInvalid, fmt::format("{} acknowledgement is not the plan-bound value", phase));
  }
  if (plan_id != plan.plan_id) return fail(K::ApprovalInvalid, "approval plan_id does not match plan");
  if (plan.checksum_now() != plan.checksum) {
    return fail(K::ApprovalInvalid, "plan checksum mismatch: the plan's entries do not match its stored checksum");
  }
  if (plan_checksum != plan.checksum) {
    return fail(K::ApprovalInvalid, "plan checksum mismatch: plan modified after approval");
  }
  return {};
}

std::optional<struct stat> stat_follow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string errno_text(int err) { return std::strerror(err); }

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates `dir` and its missing ancestors, flushing each parent that gained
// a folder, so that a copy placed inside survives a crash. 0 or an errno.
int make_dirs_durably(const std::string& dir) {
  std::filesystem::path acc;
  for (const auto& part : std::filesystem::path(dir)) {
    acc /= part;
    const std::string here = acc.string();
    if (::mkdir(here.c_str(), 0777) == 0) {
      auto parent = kit::path_parent(here);
      sync_dir(parent ? *parent : std::string());
      continue;
    }
    if (errno != EEXIST) return errno;
    auto st = stat_follow(here);
    if (!st) return errno;
    if (!S_ISDIR(st->st_mode)) return ENOTDIR;
  }
  return 0;
}

std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Leaves the journal record as Failed with `why` and writes the journal.
std::expected<void, OffloadError> record_failure(std::vector<OffloadJournalEntry>& records, std::size_t i,
                                                 const std::string& journal_path, std::string status_reason,
                                                 std::string error) {
  records[i].status = OffloadStatus::failed(std::move(status_reason));
  records[i].error = std::move(error);
  return write_journal(journal_path, records);
}

}  // namespace

std::expected<std::string, OffloadError> required_copy_acknowledgement(const OffloadPlan& plan) {
  return bind_acknowledgement(kCopyPhrase, plan, "copy");
}

std::expected<std::string, OffloadError> required_evict_acknowledgement(const OffloadPlan& plan) {
  return bind_acknowledgement(kEvictPhrase, plan, "evict");
}

OffloadApproval OffloadApproval::for_plan(const OffloadPlan& plan, std::string approval_id, std::string approved_by,
                                          std::string acknowledgement) {
  OffloadApproval a;
  a.approval_id = std::move(approval_id);
  a.approved_by = std::move(approved_by);
  a.plan_id = plan.plan_id;
  a.plan_checksum = plan.checksum;
  a.acknowledgement = std::move(acknowledgement);
  a.approved_at = kit::now_utc();
  return a;
}

OffloadEvictApproval OffloadEvictApproval::for_plan(const OffloadPlan& plan, std::string approval_id,
                                                    std::string approved_by, std::string acknowledgement,
                                                    std::uint64_t verified_entry_count) {
  OffloadEvictApproval a;
  a.approval_id = std::move(approval_id);
  a.approved_by = std::move(approved_by);
  a.plan_id = plan.plan_id;
  a.plan_checksum = plan.checksum;
  a.acknowledgement = std::move(acknowledgement);
  a.approved_at = kit::now_utc();
  a.verified_entry_count = verified_entry_count;
  return a;
}

std::expected<void, OffloadError> check_plan_entries(const OffloadPlan& plan, const policy::SacredPathRules& rules) {
  if (plan.files.empty()) return fail(K::Config, "offload plan: no source files");
  std::set<std::string> destinations;
  std::set<std::string> sources;
  std::set<std::string> entry_ids;
  for (const auto& e : plan.files) sources.insert(normal(e.source_path));
  if (sources.size() != plan.files.size()) return fail(K::Config, "two entries share one source");
  for (const auto& e : plan.files) {
    if (policy::is_sacred_path(e.source_path, rules)) return fail(K::SacredPath, e.source_path);
    if (e.source_path.empty() || e.dest_path.empty()) {
      return fail(K::Config, fmt::format("entry {} has an empty path", e.entry_id));
    }
    if (kit::has_parent_component(e.dest_path)) {
      return fail(K::Config, fmt::format("destination {} has a '..' component", e.dest_path));
    }
    if (normal(e.dest_path) == normal(e.source_path)) {
      return fail(K::Config, fmt::format("destination is the source: {}", e.dest_path));
    }
    if (sources.contains(normal(e.dest_path))) {
      return fail(K::Config, fmt::format("destination {} is another entry's source", e.dest_path));
    }
    if (!destinations.insert(normal(e.dest_path)).second) {
      return fail(K::Config, fmt::format("two entries share the destination {}", e.dest_path));
    }
    if (!entry_ids.insert(e.entry_id).second) {
      return fail(K::Config, fmt::format("two entries share the id {}", e.entry_id));
    }
  }
  return {};
}

std::expected<OffloadCopyResult, OffloadError> execute_offload_copy(const OffloadPlan& plan,
                                                                    const std::optional<OffloadApproval>& approval,
                                                                    const std::string& journal_path,
                                                                    const policy::SacredPathRules& rules) {
  if (!approval) return fail(K::MissingApproval, "copy (gate #1)");
  if (auto ok = check_binding(plan, "copy", kCopyPhrase, approval->acknowledgement, approval->plan_id,
                              approval->plan_checksum);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_plan_entries(plan, rules); !ok) return std::unexpected(ok.error());

  // A journal that records evicted files is the only record of where they
  // went: a new copy run must not replace it.
  struct stat existing {};
  if (::lstat(journal_path.c_str(), &existing) == 0) {
    auto previous = read_journal(journal_path);
    if (!previous) return std::unexpected(previous.error());
    for (const auto& r : *previous) {
      if (r.status.kind == StatusKind::Evicted) {
        return fail(K::Config, fmt::format("journal {} records evicted files; give this copy run a new journal",
                                           journal_path));
      }
    }
  }

  std::vector<OffloadJournalEntry> records;
  records.reserve(plan.files.size());
  for (const auto& e : plan.files) records.push_back(OffloadJournalEntry::from_entry(plan.plan_id, e));
  if (auto w = write_journal(journal_path, records); !w) return std::unexpected(w.error());

  OffloadCopyResult result;
  result.plan_id = plan.plan_id;
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    r.started_at = kit::now_utc();
    auto source = stat_follow(r.source_path);
    if (!source || !S_ISREG(source->st_mode)) {
      const bool missing = !source;
      auto w = record_failure(records, i, journal_path, missing ? "source missing" : "source is not a regular file",
                              missing ? "source missing at copy time" : "source is not a regular file");
      if (!w) return std::unexpected(w.error());
      if (missing) return fail(K::SourceMissing, r.source_path);
      return fail(K::PartialFailure, fmt::format("copy failed on {}: not a regular file", r.source_path));
    }

    auto parent = kit::path_parent(r.dest_path);
    if (parent && !parent->empty()) {
      if (const int err = make_dirs_durably(*parent); err != 0) {
        const std::string why = fmt::format("mkdir dest parent: {}", errno_text(err));
        if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
        return fail(K::PartialFailure, fmt::format("create_dir_all {} failed: {}", *parent, errno_text(err)));
      }
    }

    struct stat dest_l {};
    if (::lstat(r.dest_path.c_str(), &dest_l) == 0) {
      // Something is already there: accept only an identical, separate file.
      auto dest = stat_follow(r.dest_path);
      std::string why;
      std::optional<std::string> digest;
      if (dest && same_file(*source, *dest)) {
        why = "destination is the source itself";
      } else if (!S_ISREG(dest_l.st_mode)) {
        why = "destination exists and is not a regular file";
      } else {
        auto src_digest = blake3_file(r.source_path);
        auto dst_digest = blake3_file(r.dest_path);
        if (src_digest && dst_digest && *src_digest == *dst_digest) {
          digest = *dst_digest;
        } else {
          why = "destination exists and differs";
        }
      }
      if (!digest) {
        if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
        return fail(K::PartialFailure, fmt::format("copy refused on {}: {}: {}", r.source_path, why, r.dest_path));
      }
      r.dest_blake3 = std::move(digest);
    } else {
      kit::AtomicWriteOptions options;
      options.create_parent = false;
      options.refuse_existing = true;
      auto copied = kit::atomic_copy_file(r.source_path, r.dest_path, options);
      if (!copied) {
        const int err = copied.error().error_number;
        const std::string text = copied.error().system_message;
        if (err == EACCES || err == EPERM) {
          const std::string why = fmt::format("permission denied: {}", text);
          if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
          ++result.skipped_count;
          continue;
        }
        const std::string why = fmt::format("io error: {}", text);
        if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
        return fail(K::PartialFailure, fmt::format("copy failed on {}: {}", r.source_path, text));
      }
      auto digest = blake3_file(r.dest_path);
      if (!digest) return std::unexpected(digest.error());
      r.dest_blake3 = std::move(*digest);
    }
    r.status = {StatusKind::Copied, {}};
    r.error.reset();
    r.completed_at = kit::now_utc();
    ++result.copied_count;
    if (auto w = write_journal(journal_path, records); !w) return std::unexpected(w.error());
  }
  return result;
}

std::expected<OffloadVerifyResult, OffloadError> verify_offload(const std::string& journal_path) {
  auto records = read_journal(journal_path);
  if (!records) return std::unexpected(records.error());
  OffloadVerifyResult result;
  for (std::size_t i = 0; i < records->size(); ++i) {
    OffloadJournalEntry& r = (*records)[i];
    if (r.status.kind != StatusKind::Copied) continue;
    auto source = blake3_file(r.source_path);
    if (!source) return std::unexpected(source.error());
    auto dest = blake3_file(r.dest_path);
    if (!dest) return std::unexpected(dest.error());
    if (*source != *dest) {
      auto w = record_failure(*records, i, journal_path, "hash mismatch", "source and dest BLAKE3 differ");
      if (!w) return std::unexpected(w.error());
      return fail(K::HashMismatch, r.entry_id);
    }
    r.source_blake3 = std::move(*source);
    r.dest_blake3 = std::move(*dest);
    r.status = {StatusKind::Verified, {}};
    r.completed_at = kit::now_utc();
    ++result.verified_count;
  }
  if (auto w = write_journal(journal_path, *records); !w) return std::unexpected(w.error());
  return result;
}

namespace {

// The journal must be the one the copy phase made from this plan.
std::expected<void, OffloadError> check_journal_matches(const OffloadPlan& plan,
                                                        const std::vector<OffloadJournalEntry>& records) {
  if (records.size() != plan.files.size()) {
    return fail(K::ApprovalInvalid, fmt::format("journal does not belong to plan: {} records for {} entries",
                                                records.size(), plan.files.size()));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const auto& e = plan.files[i];
    if (r.plan_id != plan.plan_id || r.entry_id != e.entry_id || r.source_path != e.source_path ||
        r.dest_path != e.dest_path) {
      return fail(K::ApprovalInvalid, fmt::format("journal does not belong to plan: record {} ({}) differs from "
                                                  "the plan's entry",
                                                  i + 1, r.entry_id));
    }
  }
  return {};
}

// Why `r`'s source may not be removed now, or nothing: both files exist, are
// separate regular files, and hash to the digests verification recorded.
std::optional<std::string> evict_refusal(const OffloadJournalEntry& r) {
  auto source = stat_follow(r.source_path);
  if (!source) return "source missing at evict time";
  auto dest = stat_follow(r.dest_path);
  if (!dest) return "destination missing at evict time";
  if (same_file(*source, *dest)) return "destination is the source itself";
  if (!S_ISREG(source->st_mode) || !S_ISREG(dest->st_mode)) return "source or destination is not a regular file";
  auto source_digest = blake3_file(r.source_path);
  if (!source_digest) return fmt::format("cannot hash source: {}", source_digest.error().text);
  auto dest_digest = blake3_file(r.dest_path);
  if (!dest_digest) return fmt::format("cannot hash destination: {}", dest_digest.error().text);
  if (*source_digest != *dest_digest) return "source and destination differ";
  if (r.source_blake3 != *source_digest || r.dest_blake3 != *dest_digest) return "files changed since verification";
  return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, OffloadError> execute_offload_evict(const OffloadPlan& plan,
                                                                 const std::optional<OffloadEvictApproval>& approval,
                                                                 const std::string& journal_path,
                                                                 const policy::SacredPathRules& rules) {
  if (!approval) return fail(K::MissingApproval, "evict (gate #2)");
  auto loaded = read_journal(journal_path);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<OffloadJournalEntry>& records = *loaded;
  std::uint64_t not_verified = 0;
  for (const auto& r : records) not_verified += r.status.kind != StatusKind::Verified;
  if (not_verified > 0) {
    OffloadError e = offload_error(K::EvictBlocked, "");
    e.count = not_verified;
    return std::unexpected(e);
  }
  if (auto ok = check_binding(plan, "evict", kEvictPhrase, approval->acknowledgement, approval->plan_id,
                              approval->plan_checksum);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (approval->verified_entry_count != records.size()) {
    return fail(K::ApprovalInvalid, fmt::format("verified_entry_count {} does not match journal verified count {}",
                                                approval->verified_entry_count, records.size()));
  }
  if (auto ok = check_journal_matches(plan, records); !ok) return std::unexpected(ok.error());
  if (auto ok = check_plan_entries(plan, rules); !ok) return std::unexpected(ok.error());

  // Every file is checked before the first removal, so that one bad copy
  // stops the phase with all sources in place; each is checked again right
  // before its own removal.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto refused = evict_refusal(records[i])) {
      const std::string why = fmt::format("evict refused: {}", *refused);
      if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
      return fail(K::PartialFailure, fmt::format("evict refused on {}: {}", records[i].source_path, *refused));
    }
  }

  std::uint64_t evicted = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    r.started_at = kit::now_utc();
    if (auto refused = evict_refusal(r)) {
      const std::string why = fmt::format("evict refused: {}", *refused);
      if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
      return fail(K::PartialFailure, fmt::format("evict refused on {}: {}", r.source_path, *refused));
    }
    if (::unlink(r.source_path.c_str()) != 0) {
      const std::string text = errno_text(errno);
      const std::string why = fmt::format("evict failed: {}", text);
      if (auto w = record_failure(records, i, journal_path, why, why); !w) return std::unexpected(w.error());
      return fail(K::PartialFailure, fmt::format("evict failed on {}: {}", r.source_path, text));
    }
    r.status = {StatusKind::Evicted, {}};
    r.completed_at = kit::now_utc();
    if (auto w = write_journal(journal_path, records); !w) return std::unexpected(w.error());
    ++evicted;
  }
  return evicted;
}

std::expected<OffloadRollbackResult, OffloadError> rollback_offload(const std::string& journal_path) {
  auto loaded = read_journal(journal_path);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<OffloadJournalEntry>& records = *loaded;
  OffloadRollbackResult result;
  for (auto& r : records) {
    if (r.status.kind == StatusKind::Evicted) {
      r.error = "rollback impossible: source already evicted";
      ++result.irreversible_count;
      continue;
    }
    if (r.status.kind != StatusKind::Copied && r.status.kind != StatusKind::Verified) continue;

    struct stat st {};
    if (::lstat(r.source_path.c_str(), &st) == 0) {
      // The source is still there: nothing to copy back, and a source that
      // no longer matches its copy is the operator's to judge.
      auto source = blake3_file(r.source_path);
      std::optional<std::string> expected = r.dest_blake3;
      if (!expected) {
        auto dest = blake3_file(r.dest_path);
        if (dest) expected = std::move(*dest);
      }
      if (!source || !expected || *source != *expected) {
        r.error = "rollback refused: source exists and differs from the copy";
        result.refused_entries.push_back(r.entry_id);
        continue;
      }
    } else {
      if (r.dest_blake3) {
        auto dest = blake3_file(r.dest_path);
        if (!dest) return std::unexpected(dest.error());
        if (*dest != *r.dest_blake3) return fail(K::HashMismatch, r.entry_id);
      }
      kit::AtomicWriteOptions options;
      options.refuse_existing = true;
      if (auto copied = kit::atomic_copy_file(r.dest_path, r.source_path, options); !copied) {
        return fail(K::Io, fmt::format("copy back {} -> {}: {}", r.dest_path, r.source_path,
                                       copied.error().system_message));
      }
    }
    r.status = {StatusKind::RolledBack, {}};
    r.error.reset();
    r.completed_at = kit::now_utc();
    ++result.rolled_back_count;
  }
  if (auto w = write_journal(journal_path, records); !w) return std::unexpected(w.error());
  return result;
}

}  // namespace exec::offload
