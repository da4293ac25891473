#include "exec/rollback.h"

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "scan/fingerprint.h"

namespace exec::executor {

namespace {

using plan::ActionType;
using K = RollbackErrorKind;

RollbackError error(K kind, std::string message) { return RollbackError::with_message(kind, std::move(message)); }

RollbackError path_error(K kind, const std::string& path) {
  RollbackError e;
  e.kind = kind;
  e.path = path;
  return e;
}

std::string lossy(const std::string& path) { return kit::utf8_lossy(path); }

// What undoing one entry did.
enum class Undo {
  kRestored,      // the file is back; the entry becomes RolledBack
  kNeverHappened  // the operation never took place; the entry becomes Failed
};

class Rollback {
 public:
  Rollback(const std::string& journal_path, std::vector<JournalEntry> entries, ReceiptSink& receipts)
      : journal_path_(journal_path), entries_(std::move(entries)), receipts_(receipts) {}

  std::expected<RollbackSummary, RollbackError> run() {
    for (std::size_t i = entries_.size(); i-- > 0;) {
      if (auto ok = visit(entries_[i]); !ok) return std::unexpected(ok.error());
    }
    return summary_;
  }

 private:
  using Status = std::expected<void, RollbackError>;

  Status visit(JournalEntry& e) {
    if (e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) {
      ++summary_.skipped;
      return {};
    }
    const bool in_progress = e.status == JournalStatus::InProgress;
    if (!e.target) return std::unexpected(error(K::Journal, in_progress ? "InProgress entry missing target" : "complete entry missing target"));
    if (!in_progress && e.purged_at) {
      RollbackError err;
      err.kind = K::RollbackWindowExpired;
      err.op_id = e.op_id;
      err.purged_at = *e.purged_at;
      return std::unexpected(std::move(err));
    }
    bool verified = false;
    auto undone = e.action == ActionType::Hardlink ? undo_hardlink(e, in_progress, verified) : undo_move(e, in_progress, verified);
    if (!undone) return std::unexpected(undone.error());
    if (*undone == Undo::kNeverHappened) {
      e.status = JournalStatus::Failed;
      if (auto ok = persist(); !ok) return ok;
      ++summary_.skipped;
      return {};
    }
    e.status = JournalStatus::RolledBack;
    if (auto ok = persist(); !ok) return ok;
    ReceiptRequest request{receipts::ReceiptOpType::Rollback, e.op_id, e.plan_id, e.content_hash.value_or(""), "",
                           receipts::ReceiptStatus::RolledBack};
    if (auto ok = receipts_.emit(request); !ok) return std::unexpected(error(K::Receipt, ok.error()));
    ++summary_.restored;
    if (verified) ++summary_.hash_verified;
    return {};
  }

  std::expected<Undo, RollbackError> undo_move(const JournalEntry& e, bool in_progress, bool& verified) {
    const std::string& target = *e.target;
    // A temporary copy left by an interrupted cross-device step is ours.
    fsops::remove_leftover_temp(fsops::temp_path_beside(target, e.op_id), std::nullopt);
    fsops::remove_leftover_temp(fsops::temp_path_beside(e.source, e.op_id), std::nullopt);
    if (in_progress) {
      const bool source_exists = fsops::exists(e.source);
      const bool target_exists = fsops::exists(target);
      if (!source_exists && !target_exists) {
        return std::unexpected(error(K::Journal, fmt::format("InProgress entry {}: neither source nor target exists", e.op_id)));
      }
      if (source_exists && !target_exists) return Undo::kNeverHappened;
      if (source_exists && target_exists) {
        return std::unexpected(error(
            K::Journal, fmt::format("InProgress entry {}: both source and target exist \xE2\x80\x94 ambiguous state", e.op_id)));
      }
    }
    auto ok = restore(e, verified);
    if (!ok) return std::unexpected(ok.error());
    return Undo::kRestored;
  }

  // Moves the target back to the source, checking the content hash first.
  Status restore(const JournalEntry& e, bool& verified) {
    const std::string& target = *e.target;
    std::string digest;
    if (e.content_hash) {
      auto found = fingerprint::full_blake3(target);
      if (!found) return std::unexpected(error(K::Io, found.error().text()));
      if (*found != *e.content_hash) return std::unexpected(mismatch(target, *e.content_hash, *found));
      digest = *found;
      verified = true;
    }
    if (fsops::entry_exists(e.source)) return std::unexpected(path_error(K::RestoreCollision, e.source));
    if (auto parent = kit::path_parent(e.source); parent && !parent->empty()) {
      if (auto made = fsops::create_dirs(*parent); !made) return std::unexpected(error(K::Io, made.error().text));
    }
    auto renamed = fsops::rename_noreplace(target, e.source);
    if (renamed) return {};
    if (renamed.error() == EEXIST) return std::unexpected(path_error(K::RestoreCollision, e.source));
    if (renamed.error() != EXDEV) return std::unexpected(restore_failed(e, fsops::errno_text(renamed.error())));
    // Across file systems: the same verified copy execution used.
    if (digest.empty()) {
      auto found = fingerprint::full_blake3(target);
      if (!found) return std::unexpected(error(K::Io, found.error().text()));
      digest = *found;
    }
    auto copied = fsops::move_across_devices(target, e.source, fsops::temp_path_beside(e.source, e.op_id), digest);
    if (!copied) {
      if (copied.error().code == EEXIST && fsops::entry_exists(e.source)) {
        return std::unexpected(path_error(K::RestoreCollision, e.source));
      }
      return std::unexpected(restore_failed(e, copied.error().text));
    }
    return {};
  }

  // Undoes a hard-link replacement: the duplicate's path (the target)
  // becomes an independent copy of the kept file (the source) again.
  std::expected<Undo, RollbackError> undo_hardlink(const JournalEntry& e, bool in_progress, bool& verified) {
    const std::string& secondary = *e.target;
    const std::string temp = fsops::temp_path_beside(secondary, e.op_id);
    auto primary_st = fsops::stat_follow(e.source);
    fsops::remove_leftover_temp(temp, primary_st);
    std::string reference;
    if (e.content_hash) {
      reference = *e.content_hash;
    } else if (primary_st) {
      auto found = fingerprint::full_blake3(e.source);
      if (!found) return std::unexpected(error(K::Io, found.error().text()));
      reference = *found;
    }
    auto secondary_st = fsops::stat_follow(secondary);
    if (!secondary_st) {
      if (!primary_st || reference.empty()) {
        return std::unexpected(error(K::Journal, fmt::format("{} entry {}: neither source nor target exists",
                                                              in_progress ? "InProgress" : "Complete", e.op_id)));
      }
      // The duplicate's path is missing: bring it back as a copy.
      auto copied = fsops::copy_verified(e.source, temp, secondary, reference, fsops::Placement::kNoReplace);
      if (!copied) return std::unexpected(restore_failed(e, copied.error().text));
      verified = true;
      return Undo::kRestored;
    }
    auto found = fingerprint::full_blake3(secondary);
    if (!found) return std::unexpected(error(K::Io, found.error().text()));
    if (!reference.empty() && *found != reference) return std::unexpected(mismatch(secondary, reference, *found));
    verified = !reference.empty();
    const bool linked = primary_st && primary_st->st_dev == secondary_st->st_dev && primary_st->st_ino == secondary_st->st_ino;
    if (!linked) return in_progress ? Undo::kNeverHappened : Undo::kRestored;
    auto split = fsops::copy_verified(secondary, temp, secondary, *found, fsops::Placement::kReplaceLink);
    if (!split) return std::unexpected(restore_failed(e, split.error().text));
    return Undo::kRestored;
  }

  RollbackError mismatch(const std::string& path, const std::string& expected, const std::string& found) const {
    RollbackError err = path_error(K::HashMismatch, path);
    err.expected = expected;
    err.found = found;
    return err;
  }

  RollbackError restore_failed(const JournalEntry& e, const std::string& why) const {
    return error(K::Io, fmt::format("restore {} \xE2\x86\x92 {}: {}", lossy(*e.target), lossy(e.source), why));
  }

  Status persist() {
    if (auto written = write_journal(journal_path_, entries_); !written) return std::unexpected(error(K::Journal, written.error()));
    return {};
  }

  const std::string& journal_path_;
  std::vector<JournalEntry> entries_;
  ReceiptSink& receipts_;
  RollbackSummary summary_;
};

}  // namespace

std::expected<RollbackSummary, RollbackError> rollback_journal(const std::string& journal_path, ReceiptSink& receipts) {
  auto lock = JournalLock::acquire(journal_path);
  if (!lock) return std::unexpected(error(K::Journal, lock.error()));
  auto entries = read_journal(journal_path);
  if (!entries) return std::unexpected(entries.error());
  Rollback rollback(journal_path, std::move(*entries), receipts);
  return rollback.run();
}

}  // namespace exec::executor
