#include "exec/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exec/file_digest.h"
#include "exec/fs_ops.h"
#include "exec/journal_bounds.h"
#include "exec/journal_lock.h"
#include "exec/journal_store.h"
#include "exec/kept_copy.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/unique_fd.h"
#include "kit/uuid.h"
#include "plan/quarantine_plan.h"

namespace exec::executor {

namespace {

using K = PurgeErrorKind;

// Files marked "about to purge" in one state line, deleted, then stamped in
// the next: two flushes of the state log and one of the receipt log per
// batch, whatever the number of files.
constexpr std::size_t kPurgeBatch = 256;

PurgeError refusal(K kind, std::string op_id) { return PurgeError{kind, std::move(op_id), {}}; }
PurgeError failure(K kind, std::string message) { return PurgeError{kind, {}, std::move(message)}; }

bool in_quarantine(const JournalEntry& e) {
  return e.action == plan::ActionType::Quarantine && e.status == JournalStatus::Complete && !e.purged_at && e.target;
}

// The reason the file at the entry's target, reached through its folder
// (`at`), never through a link, is not the one quarantined, or nothing when
// its content hash still matches; `held` receives the file, kept from
// writers from before it was read until its removal (fsops::LosingName),
// for the removal to make sure it is still that file.
std::optional<std::string> content_problem_at(const JournalEntry& e, const kit::BeneathSlot& at,
                                              std::optional<fsops::LosingName>& held) {
  const std::string shown = kit::utf8_lossy(*e.target);
  if (!e.content_hash) return fmt::format("the journal recorded no content hash for {}", shown);
  auto file = fsops::LosingName::begin(at, *e.target, {fsops::OpenWording::kLeftAlone});
  if (!file) {
    if (file.error().code == EBUSY) return fmt::format("{}; it is not removed", file.error().text);
    return std::move(file.error().text);
  }
  auto found = kit::blake3_fd(file->fd(), *e.target, file->status());
  if (!found) return fsops::DigestError{std::move(found.error())}.text();
  held.emplace(std::move(*file));
  if (const std::string hex = kit::to_hex(*found); hex != *e.content_hash) {
    return fmt::format("{} no longer holds the quarantined content (expected {}, found {})", shown, *e.content_hash,
                       hex);
  }
  return std::nullopt;
}

// Where a purge cut short left the entry's copy aside (renamed, not yet
// removed), in the folder of `slot` (the entry's place): that name when
// nothing is at the copy's own and the file there is the one the run put
// there (runs_own_at) and holds the quarantined content, for the purge to
// give it its name back (and its dry run to look at it there); none
// otherwise (any other file there is not the one quarantined, and stays
// where it is).
std::optional<kit::BeneathSlot> aside_to_take_back(const JournalEntry& e, const kit::BeneathSlot& slot) {
  if (fsops::entry_at(slot) || errno != ENOENT || !e.content_hash) return std::nullopt;
  kit::BeneathSlot aside{slot.hold, slot.dir_fd, fsops::temp_name_for(slot.name, e.op_id), slot.dir};
  // Only the run's own: the file it put there (runs_own_at).
  if (!runs_own_at(e, aside.dir_fd, aside.name)) return std::nullopt;
  const auto held = fsops::file_digest_at(aside.dir_fd, aside.name, aside_path_of(e));
  if (!held || *held != *e.content_hash) return std::nullopt;
  return aside;
}

// Why the quarantined copy of `e`, reached at `at` (its place, or where a
// purge cut short left it aside), may not be deleted now: a rollback cut
// short put its file back or was putting it back (brought_home_by_rollback:
// put_back_text, naming `journal`), it no longer holds what was quarantined
// (content_problem_at), or what it was decided on, or its kept copy says
// no; a process writing to either. What the purge
// asks of each file right before its removal, and its dry run of each file
// it would submit. `held` and `staying` receive the file and its kept copy,
// held from before they were read (the purge keeps them until the file's
// name is gone; the dry run lets them go).
std::optional<std::string> removal_problem(const JournalEntry& e, const kit::BeneathSlot& at,
                                           std::optional<fsops::LosingName>& held,
                                           std::optional<fsops::StayingCopy>& staying, const std::string& journal) {
  // Put back (or on its way) by a rollback cut short since the files were
  // listed: that rollback's to finish.
  if (auto home = brought_home_by_rollback(e)) {
    return put_back_text(MissingCopy{e.op_id, *e.target, e.source, CopyAt::kThere, std::move(home->mark), home->home},
                         journal);
  }
  auto problem = content_problem_at(e, at, held);
  if (problem) return problem;
  // Put aside by a plan of an earlier build, which recorded no content the
  // file was decided on: an exact copy goes while its kept copy still holds
  // its content (as that build checked before it put the file aside); any
  // other file stays, for rollback and a new plan.
  const auto old_kept = decided_content_of(e.preconditions) ? std::nullopt : kept_copy_of(e.preconditions);
  if (old_kept && (old_kept->match == KeptCopyMatch::Exact || old_kept->match == KeptCopyMatch::Unrecorded)) {
    return kept_copy_problem(e.preconditions, e.source, *e.content_hash, *e.target, &staying);
  }
  problem = quarantine_problem(e.preconditions, e.source, *e.content_hash, *e.target, &staying);
  if (problem && unrecorded_content_problem(e.preconditions, e.source)) {
    *problem += "; rollback puts it back, and a plan made again holds it to its content";
  }
  return problem;
}

// The folders the files to delete are removed from, each taken as written
// (a symbolic link anywhere on its path is refused), so that no removal
// follows a link put where a folder was. A journal sealed by this machine
// names its quarantine folder: every file is reached below it. A journal
// without a seal (one read without a receipt key) names only its targets:
// each file is reached through its own folder, taken as written.
class PurgeFolders {
 public:
  // Opens the folders for the targets of `order`; a folder that cannot be
  // taken as written refuses the whole request before anything is deleted.
  static std::expected<PurgeFolders, PurgeError> open(const JournalBinding* binding,
                                                      const std::vector<JournalEntry>& entries,
                                                      const std::vector<std::size_t>& order) {
    PurgeFolders f;
    if (binding) {
      auto opened = fsops::open_root_as_written(binding->root, false);
      if (!opened) return std::unexpected(failure(K::Io, opened.error().text));
      f.sealed_.emplace(std::move(*opened));
      return f;
    }
    for (std::size_t index : order) {
      const std::string& target = *entries[index].target;
      if (!kit::is_plain_absolute(target)) {
        return std::unexpected(failure(K::Io, fmt::format("remove {}: the journal's target is not an absolute path "
                                                          "without . or .. components; nothing was deleted",
                                                          kit::utf8_lossy(target))));
      }
      // Each folder is looked at now and opened again at its turn (only the
      // last one is held: a journal may name more folders than the process
      // may hold open).
      VD_TRY(f.own_folder(target));
    }
    return f;
  }

  // The quarantine folder a sealed journal names, opened; none for a
  // journal without a seal.
  kit::Beneath* sealed() { return sealed_ ? &*sealed_ : nullptr; }

  // The target's folder and name in it.
  std::expected<kit::BeneathSlot, PurgeError> slot(const std::string& target) {
    kit::Beneath* below = sealed_ ? &*sealed_ : nullptr;
    if (!below) {
      VD_TRY_ASSIGN(below, own_folder(target));
    }
    auto s = below->slot(target);
    if (!s) return std::unexpected(failure(K::Io, fmt::format("remove {}: {}", kit::utf8_lossy(target), s.error().text)));
    return std::move(*s);
  }

 private:
  PurgeFolders() = default;

  // The folder of a target of a journal without a seal, taken as written.
  std::expected<kit::Beneath*, PurgeError> own_folder(const std::string& target) {
    const std::string folder = fsops::parent_dir(target);
    if (!own_ || own_path_ != folder) {
      own_.reset();
      auto opened = fsops::open_root_as_written(folder, false);
      if (!opened) {
        return std::unexpected(failure(K::Io, fmt::format("remove {}: {}", kit::utf8_lossy(target), opened.error().text)));
      }
      own_.emplace(std::move(*opened));
      own_path_ = folder;
    }
    return &*own_;
  }

  std::optional<kit::Beneath> sealed_;
  std::optional<kit::Beneath> own_;
  std::string own_path_;
};

// The entries as they stand, a pending state log applied; nothing written.
std::expected<std::vector<JournalEntry>, RollbackError> read_current(const std::string& journal_path) {
  VD_TRY_ASSIGN(auto store, JournalStore::open(journal_path, nullptr, false));
  return std::move(store.entries());
}

// Why an entry may not be purged although the journal lists it: the journal
// is bound to a quarantine run whose receipts hold the entry's execute
// receipt with its content hash, and the target lies inside the quarantine
// folder the sealed plan named.
std::optional<std::string> binding_problem(const JournalEntry& e, const JournalBinding& binding,
                                           const std::map<std::string, std::set<std::string>>& receipted) {
  if (binding.kind != RunKind::Quarantine || binding.root.empty()) {
    return std::string("the journal is not the record of a quarantine run");
  }
  if (e.plan_id != binding.plan_id) return fmt::format("it belongs to plan {}, not {}", e.plan_id, binding.plan_id);
  auto it = receipted.find(e.op_id);
  if (!e.content_hash || it == receipted.end() || !it->second.contains(*e.content_hash)) {
    return std::string("the receipt log holds no completed execute receipt with its content hash");
  }
  if (!e.target || !kit::path_is_inside(*e.target, binding.root)) {
    return fmt::format("its target is not inside the quarantine folder {}", kit::utf8_lossy(binding.root));
  }
  const auto place = plan::planner::quarantine_place(binding.root, e.source);
  if (!place || place->native() != *e.target) {
    return fmt::format("its target is not the quarantine place of {}", kit::utf8_lossy(e.source));
  }
  return std::nullopt;
}

std::expected<void, PurgeError> check_approval(const PurgeApproval& approval) {
  if (approval.acknowledgement != kPurgeSentence) {
    return std::unexpected(failure(K::ApprovalInvalid, "acknowledgement does not match required phrase"));
  }
  if (approval.schema_version != kPurgeSchemaVersion) {
    return std::unexpected(failure(K::ApprovalInvalid, fmt::format("unsupported schema_version {}", approval.schema_version)));
  }
  if (approval.op_ids.empty()) return std::unexpected(failure(K::ApprovalInvalid, "op_ids must be non-empty"));
  return {};
}

// What the receipt log holds for a purge: the inputs hashes of the
// completed execute receipts by op_id, and the op_ids of the purge receipts.
struct ReceiptedOps {
  std::map<std::string, std::set<std::string>> executed;
  std::unordered_set<std::string> purged;
  ExecuteReceipts execute;
  bool signed_log = false;  // read through a signing sink
};

std::expected<ReceiptedOps, PurgeError> receipted_ops(ReceiptSink* receipts) {
  ReceiptedOps ops;
  if (!receipts || !receipts->signer()) return ops;
  auto recorded = receipts->recorded();
  if (!recorded) return std::unexpected(failure(K::Receipt, recorded.error()));
  ops.signed_log = true;
  std::unordered_set<std::string> ended;
  for (const auto& r : *recorded) {
    if (r.op_type != receipts::ReceiptOpType::Execute) continue;
    if (r.status == receipts::ReceiptStatus::Complete) {
      ops.executed[r.op_id].insert(r.inputs_hash);
      ops.execute.complete.insert(r.op_id);
    }
    if (r.status == receipts::ReceiptStatus::Pending) {
      ops.execute.pending.insert(r.op_id);
    } else {
      ended.insert(r.op_id);
    }
  }
  std::erase_if(ops.execute.pending, [&](const std::string& op) { return ended.contains(op); });
  ops.purged = purge_receipted(*recorded);
  return ops;
}

// Phase 1 for one requested op_id whose entry is `e`: nothing, or the refusal.
std::expected<void, PurgeError> check_entry_at(const JournalEntry& e, const std::string& op_id, bool ttl_override,
                                               const policy::SacredPathRules& rules, const PurgePolicy& policy,
                                               kit::Timestamp now, const JournalBinding* binding,
                                               const std::map<std::string, std::set<std::string>>& receipted) {
  if (e.purged_at) return std::unexpected(refusal(K::TargetNotInQuarantine, op_id));
  if (e.status != JournalStatus::Complete) return std::unexpected(refusal(K::NotComplete, op_id));
  if (e.action != plan::ActionType::Quarantine) {
    PurgeError err = refusal(K::NotQuarantine, op_id);
    err.message = std::string(plan::action_type_name(e.action));
    return std::unexpected(std::move(err));
  }
  if (binding) {
    if (auto problem = binding_problem(e, *binding, receipted)) {
      PurgeError err = refusal(K::NotExecuted, op_id);
      err.message = *problem;
      return std::unexpected(std::move(err));
    }
  }
  // One a purge cut short left aside is still in quarantine.
  if (!e.target || (!fsops::exists(*e.target) && !fsops::exists(aside_path_of(e)))) {
    return std::unexpected(refusal(K::TargetNotInQuarantine, op_id));
  }
  if (policy::is_sacred_path(*e.target, rules)) return std::unexpected(refusal(K::SacredPath, op_id));
  if (ttl_override) {
    if (!policy.allow_ttl_override) return std::unexpected(PurgeError{K::TtlOverrideNotPermitted, {}, {}});
  } else if (!e.purge_eligible_at || *e.purge_eligible_at > now) {
    return std::unexpected(refusal(K::NotPastTtl, op_id));
  }
  // Its content and its kept copy are looked at right before its removal.
  return {};
}

// Phase 1 for one requested op_id: the index of its entry, or the refusal.
std::expected<std::size_t, PurgeError> check_entry(const std::vector<JournalEntry>& entries, const std::string& op_id,
                                                   bool ttl_override, const policy::SacredPathRules& rules,
                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                   const JournalBinding* binding,
                                                   const std::map<std::string, std::set<std::string>>& receipted) {
  std::size_t index = 0;
  while (index < entries.size() && entries[index].op_id != op_id) ++index;
  if (index == entries.size()) return std::unexpected(failure(K::ApprovalInvalid, fmt::format("op_id {} not in journal", op_id)));
  VD_TRY(check_entry_at(entries[index], op_id, ttl_override, rules, policy, now, binding, receipted));
  return index;
}

// The journal of a purge under its lock, its receipt log continued from
// what the journal's last run appended.
struct LockedJournal {
  JournalLock lock;
  JournalStore store;
};

std::expected<LockedJournal, PurgeError> open_locked(const JournalFolder& journal, ReceiptSink* receipts) {
  const receipts::ReceiptSigner* signer = receipts ? receipts->signer() : nullptr;
  // A journal that cannot be read or is not bound to its run is refused
  // before its lock file is made.
  auto peek = JournalStore::open(journal, signer, false);
  if (!peek) return std::unexpected(purge_journal_read_error(peek.error()));
  auto lock = JournalLock::acquire(journal);
  if (!lock) return std::unexpected(failure(K::Io, lock.error()));
  // What was read before the lock is kept when the files are still those
  // bytes; else they are read again under the lock.
  auto kept = peek->adopt_if_unchanged();
  if (!kept) return std::unexpected(purge_journal_read_error(kept.error()));
  std::optional<LockedJournal> locked;
  if (*kept) {
    locked.emplace(LockedJournal{std::move(*lock), std::move(*peek)});
  } else {
    auto again = JournalStore::open(journal, signer);
    if (!again) return std::unexpected(purge_journal_read_error(again.error()));
    locked.emplace(LockedJournal{std::move(*lock), std::move(*again)});
  }
  // The receipt log, as the journal's last run left it when it let go of
  // the lock, no larger than what it can hold for this journal.
  if (receipts) {
    JournalStore& store = locked->store;
    if (auto ok = receipts->reread(receipt_log_limit(store.entries(), store.binding().receipts_bytes)); !ok) {
      return std::unexpected(failure(K::Receipt, ok.error()));
    }
  }
  return std::move(*locked);
}

// One "  deleted: {target} (op_id {id})" line per entry.
std::string deleted_lines(const std::vector<JournalEntry>& entries, const std::vector<std::size_t>& indices) {
  std::string text;
  for (std::size_t i : indices) {
    text += fmt::format("\n  deleted: {} (op_id {})", kit::escape_control(*entries[i].target), entries[i].op_id);
  }
  return text;
}

// Settles the mark of a sealed quarantine journal's folder (quarantine_hold);
// `quarantine` is that folder opened as written, else it is opened here.
// The mark goes with its last run, and with it the folders the runs made
// there that are empty. Why the mark could not be changed, with what to do.
std::optional<std::string> settle_in(kit::Beneath* quarantine, JournalStore& store, const std::string& journal) {
  const JournalBinding& binding = store.binding();
  if (!binding.sealed || binding.kind != RunKind::Quarantine || binding.root.empty()) return std::nullopt;
  std::optional<kit::Beneath> opened;
  if (!quarantine) {
    auto folder = fsops::open_root_as_written(binding.root, false);
    if (!folder) return std::nullopt;  // moved away or removed: nothing is held there
    opened.emplace(std::move(*folder));
    quarantine = &*opened;
  }
  if (auto settled = settle_quarantine_mark(quarantine->fd(), store, journal); !settled) {
    return fmt::format("{}; the mark still names files that are gone (they hide nothing: the journal has them "
                       "purged): run purge --journal {} again once the mark can be changed",
                       settled.error().text, kit::escape_control(journal));
  }
  return std::nullopt;
}

// Whether the mark of a sealed quarantine journal's folder can be changed
// once the purge is done: a purge that could not say what it left does not
// start. Its dry run asks the same, `make_lock` false (nothing made).
std::expected<void, PurgeError> check_mark(kit::Beneath* quarantine, const JournalStore& store,
                                           bool make_lock = true) {
  const JournalBinding& binding = store.binding();
  if (!quarantine || !binding.sealed || binding.kind != RunKind::Quarantine || binding.root.empty()) return {};
  if (auto changeable = kit::check_hold_changeable(quarantine->fd(), binding.root, make_lock); !changeable) {
    return std::unexpected(failure(K::Io, fmt::format("{}; nothing was deleted", changeable.error().text)));
  }
  return {};
}

// Completes the record of what earlier purges did and could not record:
// each entry marked "about to purge" whose copy an interrupted purge
// deleted is stamped, a mark whose copy is still there is dropped, and
// every stamped entry whose purge receipt the log lacks gets one. The
// entries recorded now; nothing is deleted. Written as one state line,
// then the receipts.
std::expected<std::vector<PurgedItem>, PurgeError> complete_records(JournalStore& store, ReceiptSink* receipts,
                                                                    const std::unordered_set<std::string>& receipted) {
  const bool signing = receipts && receipts->signer();
  const std::string quarantine = store.binding().sealed ? store.binding().root : std::string();
  std::vector<JournalEntry>& entries = store.entries();
  std::vector<std::size_t> changed;
  std::vector<ReceiptRequest> due;
  std::vector<PurgedItem> recorded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    JournalEntry& e = entries[i];
    if (e.purge_started_at && in_quarantine(e)) {
      const CopyAt at = quarantined_copy_at(e, quarantine);
      if (deleted_by_interrupted_purge(e, at)) {
        record_interrupted_purge(e);
        changed.push_back(i);
        recorded.push_back(
            PurgedItem{e.op_id, e.plan_id, *e.target, e.source, 0, e.quarantined_at, e.purge_eligible_at});
      } else if (at == CopyAt::kThere) {
        // Still there: it stays in quarantine, restorable. (One left aside
        // keeps its mark: the purge that deletes it, or the rollback that
        // puts it back, finds it by that name.)
        e.purge_started_at.reset();
        changed.push_back(i);
      }
    }
    if (signing && e.purged_at && !receipted.contains(e.op_id)) due.push_back(purge_receipt(e));
  }
  if (!changed.empty()) {
    if (auto ok = store.record(changed); !ok) {
      return std::unexpected(failure(
          K::JournalPersist, fmt::format("{}; nothing was deleted (the record of an earlier purge is still to be "
                                         "completed)",
                                         ok.error())));
    }
  }
  if (!due.empty()) {
    if (auto ok = receipts->emit_all(due); !ok) {
      return std::unexpected(failure(
          K::Receipt, fmt::format("{}; nothing was deleted (the receipts of an earlier purge are still to be "
                                  "appended)",
                                  ok.error())));
    }
  }
  return recorded;
}

// The dry run of what the purge asks once it holds the journal and before
// each deletion (purge_quarantine_entries), by the same checks, nothing
// changed: the folders of the files it would submit, the quarantine's mark,
// and each file as it would be right before its removal (at its place, or
// where a purge cut short left it aside: the purge gives it its name back);
// the files it would keep go to `listing.kept`. With nothing to submit, the
// purge settles the quarantine's mark: whether it can be changed is asked
// of the quarantine, when it is there.
std::expected<void, PurgeError> look_before_deleting(JournalStore& store, const JournalBinding* binding,
                                                     PurgeListing& listing, const std::string& journal) {
  std::vector<JournalEntry>& entries = store.entries();
  if (listing.op_ids.empty()) {
    if (!binding) return {};
    auto quarantine = fsops::open_root_as_written(binding->root, false);
    if (!quarantine) return {};  // moved away or removed: nothing is held there
    return check_mark(&*quarantine, store, false);
  }
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].op_id, i);
  std::vector<std::size_t> order;
  order.reserve(listing.op_ids.size());
  for (const std::string& op_id : listing.op_ids) order.push_back(index.at(op_id));
  VD_TRY_ASSIGN(auto folders, PurgeFolders::open(binding, entries, order));
  if (binding) VD_TRY(check_mark(folders.sealed(), store, false));
  for (const std::size_t i : order) {
    const JournalEntry& e = entries[i];
    VD_TRY_ASSIGN(const kit::BeneathSlot slot, folders.slot(*e.target));
    const std::optional<kit::BeneathSlot> aside = aside_to_take_back(e, slot);
    std::optional<fsops::LosingName> held;
    std::optional<fsops::StayingCopy> staying;
    if (auto problem = removal_problem(e, aside ? *aside : slot, held, staying, journal)) {
      listing.kept.push_back(KeptItem{e.op_id, *e.target, e.source, std::move(*problem)});
    }
  }
  return {};
}

}  // namespace

PurgeApproval PurgeApproval::create(std::string approved_by, std::string acknowledgement, std::vector<std::string> op_ids,
                                    bool ttl_override) {
  PurgeApproval a;
  a.schema_version = std::string(kPurgeSchemaVersion);
  a.id = kit::new_uuid_v4();
  a.created_at = kit::now_utc();
  a.approved_by = std::move(approved_by);
  a.acknowledgement = std::move(acknowledgement);
  a.op_ids = std::move(op_ids);
  a.ttl_override = ttl_override;
  return a;
}

std::string PurgeError::display() const {
  switch (kind) {
    case K::NotPastTtl:
      return fmt::format("purge refused: op_id {} is not past TTL \xE2\x80\x94 use ttl_override with explicit approval", op_id);
    case K::TargetNotInQuarantine:
      return fmt::format("purge refused: op_id {} target not in quarantine (path missing or already purged)", op_id);
    case K::SacredPath: return fmt::format("purge refused: op_id {} is a sacred path", op_id);
    case K::NotComplete: return fmt::format("purge refused: journal entry {} status is not Complete", op_id);
    case K::ApprovalInvalid: return fmt::format("approval invalid: {}", message);
    case K::Io: return fmt::format("io: {}", message);
    case K::JournalRead: return fmt::format("journal read: {}", message);
    case K::JournalParse: return fmt::format("journal parse: {}", message);
    case K::JournalPersist: return fmt::format("journal persist: {}", message);
    case K::TtlOverrideNotPermitted: return "ttl override not permitted by policy";
    case K::Receipt: return fmt::format("receipt: {}", message);
    case K::NotQuarantine:
      return fmt::format("purge refused: op_id {} is a {} entry; only files placed by a Quarantine action can be purged",
                         op_id, message);
    case K::NotExecuted:
      return fmt::format("purge refused: op_id {} is not a file this machine quarantined ({}); nothing was deleted for it",
                         op_id, message);
    case K::CutShort: return fmt::format("purge refused: {}", message);
  }
  return message;
}

PurgeError purge_journal_read_error(const RollbackError& error) {
  switch (error.kind) {
    case RollbackErrorKind::Io: return failure(K::JournalRead, error.message);
    case RollbackErrorKind::Journal: return failure(K::JournalParse, error.message);
    default: return failure(K::JournalRead, error.display());
  }
}

std::string aside_path_of(const JournalEntry& e) { return fsops::temp_path_beside(e.target.value_or(""), e.op_id); }

std::string written_back_path(const JournalEntry& e) {
  const std::string target = e.target.value_or("");
  const auto name = kit::path_file_name(target);
  return kit::path_join(fsops::parent_dir(target), fsops::restored_name_for(name ? *name : std::string_view(), e.op_id));
}

CopyAt quarantined_copy_at(const JournalEntry& e, const std::string& quarantine) {
  if (!e.target) return CopyAt::kNameMissing;
  if (fsops::entry_exists(*e.target)) return CopyAt::kThere;
  // Put aside by a purge cut short before it removed it: whole, not purged.
  if (struct stat aside {}; ::lstat(aside_path_of(e).c_str(), &aside) == 0 && S_ISREG(aside.st_mode)) {
    return CopyAt::kAside;
  }
  if (!quarantine.empty() && kit::path_is_inside(*e.target, quarantine) && !fsops::entry_exists(quarantine)) {
    return CopyAt::kQuarantineMissing;
  }
  const auto folder = fsops::stat_follow(fsops::parent_dir(*e.target));
  return folder && S_ISDIR(folder->st_mode) ? CopyAt::kNameMissing : CopyAt::kFolderMissing;
}

std::string missing_copy_reason(const MissingCopy& copy, const std::string& quarantine) {
  const std::string target = kit::escape_control(copy.target);
  std::string where;
  switch (copy.at) {
    case CopyAt::kFolderMissing:
      where = fmt::format("the folder {} that held its quarantined copy {} is not there",
                          kit::escape_control(fsops::parent_dir(copy.target)), target);
      break;
    case CopyAt::kQuarantineMissing:
      where = fmt::format("the quarantine {} is not there (moved away or removed); the journal expects its "
                          "quarantined copy at {}",
                          kit::escape_control(quarantine), target);
      break;
    case CopyAt::kThere:
    case CopyAt::kNameMissing:
      where = fmt::format("nothing is at {}, where the journal says its quarantined copy lies", target);
      break;
    case CopyAt::kAside:
      where = fmt::format("nothing is at {}, where the journal says its quarantined copy lies; a file lies at {}, "
                          "where a purge cut short puts it aside, and it does not hold the quarantined content",
                          target, kit::escape_control(fsops::temp_path_beside(copy.target, copy.op_id)));
      break;
  }
  return where + "; the journal records no purge of it";
}

std::string quarantine_moved_text(const std::string& quarantine, std::size_t copies) {
  return fmt::format("the quarantine {} was moved away or removed: the journal expects {} quarantined cop{} in it, "
                     "and it is not there",
                     kit::escape_control(quarantine), copies, copies == 1 ? "y" : "ies");
}

bool deleted_by_interrupted_purge(const JournalEntry& e, CopyAt at) {
  if (!e.purge_started_at || e.purged_at || at != CopyAt::kNameMissing || !e.content_hash) return false;
  // A rollback that put it back and could not record it leaves the same
  // picture in the quarantine: the file at its source says which it was.
  const auto back = fsops::file_digest(e.source);
  return !(back && *back == *e.content_hash);
}

bool put_back_by_rollback(const JournalEntry& e, CopyAt at) {
  if (at == CopyAt::kThere || at == CopyAt::kAside || !e.content_hash || e.content_hash->empty()) return false;
  const auto back = fsops::file_digest(e.source);
  return back && *back == *e.content_hash;
}

std::optional<BroughtHome> brought_home_by_rollback(const JournalEntry& e) {
  if (e.action != plan::ActionType::Quarantine || !e.content_hash || e.content_hash->empty()) return std::nullopt;
  const auto name = kit::path_file_name(e.source);
  if (!name || name->empty()) return std::nullopt;
  const std::string folder = fsops::parent_dir(e.source);
  const std::string mark = fsops::temp_name_for(*name, e.op_id);
  const std::string on_its_way = fsops::temp_name_for(mark, e.op_id);
  // Nothing at either name is the common case: looked at by path first.
  const auto there = [&](const std::string& n) { return fsops::entry_exists(kit::path_join(folder, n)); };
  if (!there(mark) && !there(on_its_way)) return std::nullopt;
  const kit::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat source {};
  if (::fstatat(dir.get(), std::string(*name).c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0) {
    // Home: one file with its mark, the run's own.
    struct stat marked {};
    if (!S_ISREG(source.st_mode) || ::fstatat(dir.get(), mark.c_str(), &marked, AT_SYMLINK_NOFOLLOW) != 0 ||
        marked.st_dev != source.st_dev || marked.st_ino != source.st_ino || !runs_own_at(e, dir.get(), mark)) {
      return std::nullopt;
    }
    return BroughtHome{kit::path_join(folder, mark), true};
  }
  if (errno != ENOENT) return std::nullopt;
  for (const std::string& n : {mark, on_its_way}) {
    if (runs_own_at(e, dir.get(), n)) return BroughtHome{kit::path_join(folder, n), false};
  }
  return std::nullopt;
}

std::string put_back_text(const MissingCopy& copy, const std::string& journal) {
  const std::string source = kit::escape_control(copy.source);
  const std::string target = kit::escape_control(copy.target);
  const std::string mark = kit::escape_control(copy.mark);
  const std::string shown = kit::escape_control(journal);
  if (!copy.mark.empty() && copy.home) {
    return fmt::format("{} is back at its place, holding what was quarantined: a rollback put it back from {} and was "
                       "cut short before it was done ({} beside it is still a second name of it); nothing of it is "
                       "purged; run vantrel-dorrik rollback {}: it removes what is left of it in quarantine and that "
                       "name, and completes its record",
                       source, target, mark, shown);
  }
  if (!copy.mark.empty()) {
    return fmt::format("{} is on its way back to its place: a rollback cut short made its copy {} from {} and had not "
                       "yet given it its name; nothing of it is purged; run vantrel-dorrik rollback {}: it puts it "
                       "back and completes its record",
                       source, mark, target, shown);
  }
  return fmt::format("{} is back at its place, holding what was quarantined: a rollback put it back from {} and was "
                     "cut short before it recorded so; it is no longer in quarantine and nothing of it is purged; run "
                     "vantrel-dorrik rollback {} to complete its record",
                     kit::escape_control(copy.source), kit::escape_control(copy.target), kit::escape_control(journal));
}

void record_interrupted_purge(JournalEntry& e) {
  e.purged_at = e.purge_started_at;
  e.purge_started_at.reset();
}

ReceiptRequest purge_receipt(const JournalEntry& e) {
  return ReceiptRequest{receipts::ReceiptOpType::Purge, e.op_id, e.plan_id, e.content_hash.value_or(""), "",
                        receipts::ReceiptStatus::Complete};
}

std::unordered_set<std::string> purge_receipted(const std::vector<ReceiptRequest>& recorded) {
  std::unordered_set<std::string> ops;
  for (const auto& r : recorded) {
    if (r.op_type == receipts::ReceiptOpType::Purge) ops.insert(r.op_id);
  }
  return ops;
}

DfSnapshot capture_df(const std::string& dir) {
  DfSnapshot snapshot;
  snapshot.dir = dir;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::set<std::pair<dev_t, ino_t>> files;
    while (const dirent* item = ::readdir(d)) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = kit::path_join(dir, name);
      // A file of several names there counts once.
      auto st = fsops::stat_follow(path);
      if (st && S_ISREG(st->st_mode) && (st->st_nlink <= 1 || files.insert({st->st_dev, st->st_ino}).second)) {
        snapshot.allocated_bytes += static_cast<std::uint64_t>(st->st_blocks) * 512u;
      }
    }
    ::closedir(d);
  }
  snapshot.captured_at = kit::now_utc();
  return snapshot;
}

std::expected<ReclaimReport, RollbackError> query_reclaim_eligibility(const std::string& journal_path, kit::Timestamp now,
                                                                      std::uint32_t warning_days) {
  VD_TRY_ASSIGN(auto entries, read_current(journal_path));
  const kit::Timestamp horizon =
      kit::checked_add(now, static_cast<std::int64_t>(warning_days) * 86'400).value_or(kit::Timestamp{kit::kMaxTimestampSeconds, 0});
  ReclaimReport report;
  // Each file frees its blocks once, when the last of its names goes.
  kit::RemovalTally due;
  kit::RemovalTally expiring;
  for (const auto& e : entries) {
    if (!in_quarantine(e) || !e.purge_eligible_at) continue;
    const auto st = fsops::stat_follow(*e.target);
    kit::RemovalTally& tally = *e.purge_eligible_at <= now ? due : expiring;
    const std::uint64_t bytes = st ? tally.freed(*st) : 0;
    if (*e.purge_eligible_at <= now) {
      report.candidates.push_back(PurgeCandidate{e.op_id, e.plan_id, *e.target, e.source, bytes,
                                                 e.quarantined_at.value_or(e.completed_at.value_or(now)),
                                                 *e.purge_eligible_at});
      report.reclaimable_bytes += bytes;
    } else if (*e.purge_eligible_at <= horizon) {
      report.warnings.push_back(ExpiryWarning{e.op_id, e.plan_id, e.source,
                                              kit::seconds_between(now, *e.purge_eligible_at) / 86'400,
                                              *e.purge_eligible_at});
      report.expiring_bytes += bytes;
    }
  }
  return report;
}

std::expected<std::vector<PurgeCandidate>, PurgeError> quarantined_files(const std::string& journal_path) {
  auto entries = read_current(journal_path);
  if (!entries) return std::unexpected(purge_journal_read_error(entries.error()));
  std::vector<PurgeCandidate> files;
  kit::RemovalTally freed;
  for (const auto& e : *entries) {
    const auto st = in_quarantine(e) ? fsops::stat_follow(*e.target) : std::nullopt;
    if (!st) continue;
    files.push_back(PurgeCandidate{e.op_id, e.plan_id, *e.target, e.source, freed.freed(*st),
                                   e.quarantined_at.value_or(e.completed_at.value_or(kit::Timestamp{})),
                                   e.purge_eligible_at.value_or(kit::Timestamp{})});
  }
  return files;
}

std::expected<std::vector<std::string>, PurgeError> quarantined_op_ids(const std::string& journal_path) {
  VD_TRY_ASSIGN(auto files, quarantined_files(journal_path));
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (auto& f : files) ids.push_back(std::move(f.op_id));
  return ids;
}

std::optional<PurgeError> cut_short_refusal(const std::vector<JournalEntry>& entries, const std::string& journal,
                                            const ExecuteReceipts* receipted) {
  // A run records a batch of files begun before it moves the first of
  // them: a file begun counts as moved once it is at its target; one still
  // at its place was not moved yet, and one at neither name was taken by
  // another run or program since.
  const auto there = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  std::size_t moved = 0;
  std::size_t unmoved = 0;
  std::size_t gone = 0;
  for (const JournalEntry& e : entries) {
    const bool complete_unreceipted = receipted && e.status == JournalStatus::Complete && !e.purged_at &&
                                      receipted->pending.contains(e.op_id) && !receipted->complete.contains(e.op_id);
    if (complete_unreceipted || (e.status == JournalStatus::InProgress && e.target && there(*e.target))) {
      ++moved;
    } else if (e.status == JournalStatus::InProgress) {
      ++(there(e.source) ? unmoved : gone);
    }
  }
  if (moved + unmoved + gone == 0) return std::nullopt;
  const auto files = [](std::size_t n) { return fmt::format("{} file{}", n, n == 1 ? "" : "s"); };
  std::vector<std::string> others;
  if (unmoved != 0) others.push_back(fmt::format("{} it began to move {} not moved yet", files(unmoved), unmoved == 1 ? "was" : "were"));
  if (gone != 0) others.push_back(fmt::format("{} it began to move {} at neither name now", files(gone), gone == 1 ? "is" : "are"));
  std::string what;
  if (moved != 0) {
    what = fmt::format("{} it moved {} no recorded outcome with a complete receipt", files(moved), moved == 1 ? "has" : "have");
    if (!others.empty()) what += fmt::format(" ({})", fmt::join(others, "; "));
  } else {
    what = fmt::format("it moved none of the files it began to move ({})", fmt::join(others, "; "));
  }
  const std::string shown = kit::escape_control(journal);
  return failure(K::CutShort, fmt::format("the run of journal {} was cut short: {}, and nothing of a run cut short is "
                                          "purged; nothing was deleted; roll the run back with: vantrel-dorrik "
                                          "rollback {}",
                                          shown, what, shown));
}

std::expected<PurgeListing, PurgeError> list_purge(const JournalFolder& journal, ReceiptSink* receipts,
                                                   const policy::SacredPathConfig& sacred, const PurgePolicy& policy,
                                                   bool ttl_override, kit::Timestamp now, std::uint32_t warning_days,
                                                   bool before_deleting) {
  const receipts::ReceiptSigner* signer = receipts ? receipts->signer() : nullptr;
  auto store = JournalStore::open(journal, signer, false);
  if (!store) return std::unexpected(purge_journal_read_error(store.error()));
  if (receipts) {
    if (auto ok = receipts->reread(receipt_log_limit(store->entries(), store->binding().receipts_bytes)); !ok) {
      return std::unexpected(failure(K::Receipt, ok.error()));
    }
  }
  VD_TRY_ASSIGN(const ReceiptedOps receipted, receipted_ops(receipts));
  if (auto cut = cut_short_refusal(store->entries(), journal.journal,
                                   receipted.signed_log ? &receipted.execute : nullptr)) {
    return std::unexpected(std::move(*cut));
  }
  const JournalBinding* binding = signer && store->binding().sealed ? &store->binding() : nullptr;
  const policy::SacredPathRules rules = policy::compile_sacred_paths(sacred);
  const kit::Timestamp horizon = kit::checked_add(now, static_cast<std::int64_t>(warning_days) * 86'400)
                                    .value_or(kit::Timestamp{kit::kMaxTimestampSeconds, 0});
  PurgeListing listing;
  listing.quarantine = store->binding().sealed ? store->binding().root : std::string();
  listing.state_pending = exists_beside(journal, state_path_for(journal.name));
  // Each file frees its blocks once, when the last of its names goes.
  kit::RemovalTally due;
  kit::RemovalTally expiring;
  kit::RemovalTally all;
  for (const JournalEntry& e : store->entries()) {
    if (signer && e.purged_at && !receipted.purged.contains(e.op_id)) ++listing.receipts_due;
    if (!in_quarantine(e)) continue;
    const bool past = e.purge_eligible_at && *e.purge_eligible_at <= now;
    const bool submitted = ttl_override || past;
    const kit::Timestamp quarantined_at = e.quarantined_at.value_or(e.completed_at.value_or(now));
    const CopyAt at = quarantined_copy_at(e, listing.quarantine);
    if (auto home = brought_home_by_rollback(e)) {
      // The rollback's to finish, its copy in quarantine with it.
      listing.put_back.push_back(MissingCopy{e.op_id, *e.target, e.source, at, std::move(home->mark), home->home});
      continue;
    }
    if (at != CopyAt::kThere && at != CopyAt::kAside) {
      if (deleted_by_interrupted_purge(e, at)) {
        listing.unrecorded.push_back(PurgeCandidate{e.op_id, e.plan_id, *e.target, e.source, 0, quarantined_at,
                                                    e.purge_eligible_at.value_or(kit::Timestamp{})});
      } else if (put_back_by_rollback(e, at)) {
        // Not a copy gone missing: the file is home again.
        listing.put_back.push_back(MissingCopy{e.op_id, *e.target, e.source, at});
      } else if (submitted) {
        listing.missing.push_back(MissingCopy{e.op_id, *e.target, e.source, at});
      }
      continue;
    }
    const auto st = fsops::stat_follow(at == CopyAt::kAside ? aside_path_of(e) : *e.target);
    listing.quarantined.push_back(PurgeCandidate{e.op_id, e.plan_id, *e.target, e.source, st ? all.freed(*st) : 0,
                                                 quarantined_at, e.purge_eligible_at.value_or(kit::Timestamp{})});
    if (e.purge_eligible_at) {
      kit::RemovalTally& tally = past ? due : expiring;
      const std::uint64_t bytes = st ? tally.freed(*st) : 0;
      if (past) {
        listing.report.candidates.push_back(
            PurgeCandidate{e.op_id, e.plan_id, *e.target, e.source, bytes, quarantined_at, *e.purge_eligible_at});
        listing.report.reclaimable_bytes += bytes;
      } else if (*e.purge_eligible_at <= horizon) {
        listing.report.warnings.push_back(ExpiryWarning{e.op_id, e.plan_id, e.source,
                                                        kit::seconds_between(now, *e.purge_eligible_at) / 86'400,
                                                        *e.purge_eligible_at});
        listing.report.expiring_bytes += bytes;
      }
    }
    if (!submitted) continue;
    // What the purge checks of each file it is given, before it deletes any.
    VD_TRY(check_entry_at(e, e.op_id, ttl_override, rules, policy, now, binding, receipted.executed));
    listing.op_ids.push_back(e.op_id);
  }
  if (before_deleting) VD_TRY(look_before_deleting(*store, binding, listing, journal.journal));
  return listing;
}

std::expected<std::vector<PurgedItem>, PurgeError> complete_purge_records(const JournalFolder& journal,
                                                                          ReceiptSink* receipts) {
  VD_TRY_ASSIGN(auto locked, open_locked(journal, receipts));
  VD_TRY_ASSIGN(const ReceiptedOps receipted, receipted_ops(receipts));
  if (receipts) {
    if (auto held = receipts->hold(); !held) {
      return std::unexpected(failure(K::Receipt, fmt::format("{}; nothing was recorded", held.error())));
    }
  }
  VD_TRY_ASSIGN(auto recorded, complete_records(locked.store, receipts, receipted.purged));
  if (auto folded = locked.store.fold(); !folded) {
    return std::unexpected(failure(
        K::JournalPersist, fmt::format("{}; what was recorded is in the journal's state log {}, which the next "
                                       "command folds into it",
                                       folded.error(), kit::escape_control(state_path_for(journal.journal)))));
  }
  if (receipts && receipts->signer()) {
    if (auto unsettled = settle_in(nullptr, locked.store, journal.journal)) {
      return std::unexpected(failure(K::Io, std::move(*unsettled)));
    }
  }
  return recorded;
}

std::expected<void, PurgeError> settle_quarantine_hold(const JournalFolder& journal, ReceiptSink* receipts) {
  VD_TRY_ASSIGN(auto locked, open_locked(journal, receipts));
  if (receipts && receipts->signer()) {
    if (auto unsettled = settle_in(nullptr, locked.store, journal.journal)) {
      return std::unexpected(failure(K::Io, std::move(*unsettled)));
    }
  }
  return {};
}

std::expected<void, kit::HoldError> settle_quarantine_mark(int quarantine_fd, JournalStore& store,
                                                           const std::string& journal,
                                                           const std::function<void()>& letting_go) {
  const JournalBinding& binding = store.binding();
  kit::HoldRun run = quarantine_hold(binding, store.entries(), journal);
  run.journal_blake3 = store.digest();
  auto left = kit::settle_hold(quarantine_fd, binding.root, run, binding.created_dirs);
  if (!left) return std::unexpected(std::move(left.error()));
  if (left->gone && !left->made_above.empty()) {
    if (letting_go) letting_go();
    remove_folders_runs_made(left->made_above);
  }
  return {};
}

void remove_folders_runs_made(const std::vector<std::string>& made) {
  // The mark of `folder` takes the folders from the k-th on, for its run's
  // end: true when it did, or when a mark there cannot take them (said; the
  // folders stay where they are).
  const auto handed = [&](const std::string& folder, std::size_t k) {
    auto opened = fsops::open_root_as_written(folder, false);
    if (!opened) return false;
    const std::vector<std::string> rest(made.begin() + static_cast<std::ptrdiff_t>(k), made.end());
    auto recorded = kit::record_made(opened->fd(), folder, rest);
    if (!recorded) {
      kit::notice(fmt::format("{} is left where it is, with the empty folders above it the run made: {}",
                              kit::escape_control(made[k]), recorded.error().text));
      return true;
    }
    return *recorded;
  };
  const auto gone = [](const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
  };
  const auto locked = [](const std::string& folder) {
    struct stat st {};
    return ::lstat(kit::path_join(folder, kit::kHoldLockName).c_str(), &st) == 0;
  };
  // Removes the folder when it is empty: true when it went.
  const auto remove = [](const std::string& folder) -> std::optional<bool> {
    auto above = fsops::open_root_as_written(fsops::parent_dir(folder), false);
    if (!above) return std::nullopt;
    auto removed = above->remove_empty_folder(folder);
    if (!removed) return std::nullopt;
    if (*removed) above->sync_touched();
    return *removed;
  };
  for (std::size_t k = 0; k < made.size(); ++k) {
    const std::string& folder = made[k];
    const std::optional<bool> removed = remove(folder);
    if (!removed) return;
    if (*removed || gone(folder)) continue;  // gone with another run's end: on to the folders above
    // Kept by another run's files (a quarantine this one lay in), or by a
    // run that joined it as this one left: that run's mark takes what is
    // left to remove, for its own end (a joining run takes the lock before
    // it writes its mark, and the lock is waited for).
    if (handed(folder, k)) return;
    // Still there, and no mark took it: looked at again, for as long as a
    // change of a mark may be waited for, until it goes or a run's mark
    // takes it.
    // - The quarantine itself: a lock a run joining it made and had not
    //   taken yet went as it was looked at (kit::record_made); it is kept
    //   while a lock comes back there (that run's). With neither mark nor
    //   lock, the operator's files keep it.
    // - A folder above it: kept by the quarantine made again below it by a
    //   run that has not joined it yet, while that quarantine is there.
    const auto until = std::chrono::steady_clock::now() + kit::kHoldLockWait;
    for (;;) {
      const std::optional<bool> again = remove(folder);
      if (!again) return;
      if (*again || gone(folder)) break;
      if (k == 0 ? !locked(folder) : gone(made.front())) return;  // kept by something else: the operator's
      if (handed(made.front(), k)) return;
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

kit::HoldRun quarantine_hold(const JournalBinding& binding, const std::vector<JournalEntry>& entries,
                             const std::string& journal) {
  kit::HoldRun run{kit::HoldKind::Quarantine, binding.plan_id, journal, {}};
  for (const JournalEntry& e : entries) {
    if (e.action != plan::ActionType::Quarantine || !e.target || e.purged_at) continue;
    // Held only once its move is recorded done (exec/hold_judge.h).
    if (e.status != JournalStatus::Complete) continue;
    if (auto below = kit::path_strip_prefix(*e.target, binding.root); below && !below->empty()) {
      run.files.push_back(std::move(*below));
      const auto placed = placed_by(e);
      run.placed.push_back(placed ? kit::placed_text(*placed) : std::string());
    }
  }
  return run;
}

std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const std::string& journal_path,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts) {
  VD_TRY(check_approval(approval));
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  auto folder = open_journal_folder(journal_path, protection, JournalUse::kWrite);
  if (!folder) return std::unexpected(failure(K::Io, std::move(folder.error())));
  return purge_quarantine_entries(*folder, approval, sacred, policy, now, receipts);
}

std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const JournalFolder& journal,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts) {
  VD_TRY(check_approval(approval));
  const std::string shown_journal = kit::escape_control(journal.journal);
  VD_TRY_ASSIGN(auto locked, open_locked(journal, receipts));
  JournalStore& store = locked.store;
  std::vector<JournalEntry>& entries = store.entries();
  VD_TRY_ASSIGN(const ReceiptedOps receipted, receipted_ops(receipts));
  if (auto cut = cut_short_refusal(entries, journal.journal, receipted.signed_log ? &receipted.execute : nullptr)) {
    return std::unexpected(std::move(*cut));
  }
  const bool signing = receipts && receipts->signer();
  const JournalBinding* binding = signing && store.binding().sealed ? &store.binding() : nullptr;
  const policy::SacredPathRules rules = policy::compile_sacred_paths(sacred);
  std::vector<std::size_t> order;
  for (const auto& op_id : approval.op_ids) {
    VD_TRY_ASSIGN(auto index,
                  check_entry(entries, op_id, approval.ttl_override, rules, policy, now, binding, receipted.executed));
    order.push_back(index);
  }
  // The quarantine folder as execution took it (or, for a journal without a
  // seal, each target's folder as written): the seal proves its text, not
  // that no link was put in its place since.
  VD_TRY_ASSIGN(auto folders, PurgeFolders::open(binding, entries, order));
  if (binding) VD_TRY(check_mark(folders.sealed(), store));

  // What recording a deletion needs is taken before the first one: the
  // receipt log held open, then the state log, opened by the first line it
  // is given (the record of an earlier purge completed, or the first
  // batch's mark).
  if (receipts) {
    if (auto held = receipts->hold(); !held) {
      return std::unexpected(failure(K::Receipt, fmt::format("{}; nothing was deleted", held.error())));
    }
  }
  ReclaimSummary summary;
  summary.schema_version = std::string(kPurgeSchemaVersion);
  summary.approval_id = approval.id;
  VD_TRY_ASSIGN(summary.recorded, complete_records(store, receipts, receipted.purged));

  const std::string& first_target = *entries[order.front()].target;
  auto folder = kit::path_parent(first_target);
  const std::string measured = folder && !folder->empty() ? *folder : (folder ? std::string(".") : journal.journal);
  summary.df_before = capture_df(measured);
  // What a failure says of the files deleted before it: each is recorded.
  const auto before = [&summary] {
    if (summary.purged.empty()) return std::string("nothing was deleted");
    return fmt::format("nothing more was deleted; the {} file{} deleted before {} recorded, each with its receipt",
                       summary.purged.size(), summary.purged.size() == 1 ? "" : "s",
                       summary.purged.size() == 1 ? "is" : "are");
  };
  for (std::size_t from = 0; from < order.size(); from += kPurgeBatch) {
    const std::size_t to = std::min(order.size(), from + kPurgeBatch);
    const std::vector<std::size_t> batch(order.begin() + static_cast<std::ptrdiff_t>(from),
                                         order.begin() + static_cast<std::ptrdiff_t>(to));
    // "About to purge": flushed before any file of the batch goes.
    for (std::size_t index : batch) entries[index].purge_started_at = now;
    if (auto marked = store.record(batch); !marked) {
      for (std::size_t index : batch) entries[index].purge_started_at.reset();
      return std::unexpected(failure(K::JournalPersist, fmt::format("{}; {}", marked.error(), before())));
    }
    std::vector<std::size_t> deleted;
    std::vector<PurgedItem> items;
    std::optional<PurgeError> stop;
    for (std::size_t index : batch) {
      JournalEntry& e = entries[index];
      auto slot = folders.slot(*e.target);
      if (!slot) {
        stop = std::move(slot.error());
        break;
      }
      // One a purge cut short left aside (renamed, not yet removed) takes
      // its name back, and goes as any other; not one whose file a
      // rollback cut short put back (its rollback's, said below).
      if (auto aside = aside_to_take_back(e, *slot); aside && !brought_home_by_rollback(e)) {
        (void)kit::rename_noreplace_at(*aside, *slot);
      }
      // The file is hashed right before its removal, at the file the removal
      // reaches, and compared with what was quarantined, with what it was
      // decided on and with its kept copy: one that differs, one put aside by
      // a plan that recorded no content, or one whose kept copy changed or is
      // gone, stays in quarantine.
      std::optional<fsops::LosingName> held;
      // The kept copy, held from before it is read until the file's name
      // is gone (fsops::StayingCopy): one written to meanwhile would be all
      // that is left of what the file held.
      std::optional<fsops::StayingCopy> staying;
      if (auto problem = removal_problem(e, *slot, held, staying, journal.journal)) {
        summary.kept.push_back(KeptItem{e.op_id, *e.target, e.source, std::move(*problem)});
        continue;
      }
      // Nothing is freed while another hard link keeps the content.
      const std::uint64_t allocated = fsops::bytes_freed_by_delete(held->status());
      // Removed only while it is still the file whose content was checked.
      std::optional<PurgeError> lost_to_writer;
      if (auto removed = held->remove(e.op_id, staying ? &*staying : nullptr); !removed) {
        // A kept copy changed or opened for writing meanwhile keeps it: it
        // was put back under its name.
        if (removed.error().staying && !removed.error().name_gone) {
          summary.kept.push_back(KeptItem{e.op_id, *e.target, e.source,
                                          fmt::format("{}; {} is not removed", removed.error().text,
                                                      kit::utf8_lossy(*e.target))});
          continue;
        }
        // What it holds could not be written back whole, should its kept
        // copy change as it goes, under the process's file-size limit: it
        // stays, named (the text says why).
        if (removed.error().code == EFBIG && !removed.error().name_gone) {
          summary.kept.push_back(KeptItem{e.op_id, *e.target, e.source, std::move(removed.error().text)});
          continue;
        }
        // A process writing to it keeps it: what it writes stays in quarantine.
        if (removed.error().code == EBUSY && !removed.error().name_gone) {
          summary.kept.push_back(
              KeptItem{e.op_id, *e.target, e.source, fmt::format("{}; it is not removed", removed.error().text)});
          continue;
        }
        // Another file took its name as it was set aside: that file is back
        // under the name, and the text says where the one checked lies.
        if (removed.error().replaced && !removed.error().name_gone) {
          stop = failure(K::Io, std::move(removed.error().text));
          break;
        }
        if ((removed.error().code == 0 || removed.error().code == ESTALE) && !removed.error().name_gone) {
          stop = failure(K::Io, fmt::format("{} is no longer the file that was checked", kit::utf8_lossy(*e.target)));
          break;
        }
        if (!removed.error().name_gone) {
          stop = failure(K::Io, std::move(removed.error().text));
          break;
        }
        // The kept copy changed as the file's name went: what the file held
        // is written back under its name (fsops::LosingName), a file of the
        // quarantine as before, so it is kept there and named.
        if (removed.error().back_in_place) {
          summary.kept.push_back(KeptItem{e.op_id, *e.target, e.source, std::move(removed.error().text)});
          continue;
        }
        // Or, its name taken in that moment, beside it (written_back_path):
        // not purged either. It stays in quarantine there, and rollback
        // brings it back from there.
        if (removed.error().written_back == written_back_path(e)) {
          summary.kept.push_back(KeptItem{
              e.op_id, *e.target, e.source,
              fmt::format("{}; it is kept in quarantine there, not purged, and rollback brings it back from there",
                          removed.error().text)});
          continue;
        }
        // Gone all the same, while a writer's open was under way (or its
        // name taken meanwhile, what it held written beside it, as the text
        // says): it is recorded as purged, and the purge stops there, naming
        // the writer.
        lost_to_writer = failure(K::Io, std::move(removed.error().text));
      }
      held.reset();
      staying.reset();
      deleted.push_back(index);
      items.push_back(PurgedItem{e.op_id, e.plan_id, *e.target, e.source, allocated, e.quarantined_at,
                                 e.purge_eligible_at});
      if (lost_to_writer) {
        stop = std::move(lost_to_writer);
        break;
      }
    }
    // What the batch did, recorded before anything else happens: the files
    // deleted are stamped, and the mark of every file of the batch dropped
    // (those kept, or not reached, are still there).
    for (std::size_t index : batch) entries[index].purge_started_at.reset();
    for (std::size_t index : deleted) entries[index].purged_at = now;
    if (auto stamped = store.record(batch); !stamped) {
      return std::unexpected(failure(
          K::JournalPersist,
          fmt::format("{}; {} file{} deleted and not yet recorded; the next purge or rollback of {} records "
                      "{}:{}",
                      stamped.error(), deleted.size(), deleted.size() == 1 ? " was" : "s were", shown_journal,
                      deleted.size() == 1 ? "it" : "them", deleted_lines(entries, deleted))));
    }
    if (receipts && !deleted.empty()) {
      std::vector<ReceiptRequest> due;
      due.reserve(deleted.size());
      for (std::size_t index : deleted) due.push_back(purge_receipt(entries[index]));
      if (auto ok = receipts->emit_all(due); !ok) {
        return std::unexpected(failure(
            K::Receipt, fmt::format("{}; {} file{} deleted and stamped purged in the journal without {} signed "
                                    "receipt{}; the next purge or rollback of {} appends {}:{}",
                                    ok.error(), deleted.size(), deleted.size() == 1 ? " was" : "s were",
                                    deleted.size() == 1 ? "its" : "their", deleted.size() == 1 ? "" : "s",
                                    shown_journal, deleted.size() == 1 ? "it" : "them",
                                    deleted_lines(entries, deleted))));
      }
    }
    for (auto& item : items) {
      summary.bytes_freed += item.allocated_bytes;
      summary.purged.push_back(std::move(item));
    }
    if (stop) {
      (void)store.fold();
      stop->message += "; " + before();
      return std::unexpected(std::move(*stop));
    }
  }
  if (auto folded = store.fold(); !folded) {
    return std::unexpected(failure(
        K::JournalPersist,
        fmt::format("{}; every file deleted is recorded, in the journal's state log {}, which the next command "
                    "folds into the journal",
                    folded.error(), kit::escape_control(state_path_for(journal.journal)))));
  }
  // The files deleted leave the quarantine's mark; the run leaves it once
  // none is left there (kit/hold_mark.h).
  if (binding) {
    if (auto unsettled = settle_in(folders.sealed(), store, journal.journal)) {
      return std::unexpected(failure(K::Io, fmt::format("{} file{} purged, but {}", summary.purged.size(),
                                                        summary.purged.size() == 1 ? "" : "s", *unsettled)));
    }
  }
  summary.df_after = capture_df(measured);
  summary.df_delta_bytes = static_cast<std::int64_t>(summary.df_before.allocated_bytes - summary.df_after.allocated_bytes);
  summary.completed_at = now;
  return summary;
}

}  // namespace exec::executor
