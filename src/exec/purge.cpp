#include "exec/purge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "exec/journal_store.h"
#include "exec/kept_copy.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"
#include "plan/quarantine_plan.h"

namespace exec::executor {

namespace {

using K = PurgeErrorKind;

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

// Phase 1 for one requested op_id: the index of its entry, or the refusal.
std::expected<std::size_t, PurgeError> check_entry(const std::vector<JournalEntry>& entries, const std::string& op_id,
                                                   const PurgeApproval& approval, const policy::SacredPathRules& rules,
                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                   const JournalBinding* binding,
                                                   const std::map<std::string, std::set<std::string>>& receipted) {
  std::size_t index = 0;
  while (index < entries.size() && entries[index].op_id != op_id) ++index;
  if (index == entries.size()) return std::unexpected(failure(K::ApprovalInvalid, fmt::format("op_id {} not in journal", op_id)));
  const JournalEntry& e = entries[index];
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
  if (!e.target || !fsops::exists(*e.target)) return std::unexpected(refusal(K::TargetNotInQuarantine, op_id));
  if (policy::is_sacred_path(*e.target, rules)) return std::unexpected(refusal(K::SacredPath, op_id));
  if (approval.ttl_override) {
    if (!policy.allow_ttl_override) return std::unexpected(PurgeError{K::TtlOverrideNotPermitted, {}, {}});
  } else if (!e.purge_eligible_at || *e.purge_eligible_at > now) {
    return std::unexpected(refusal(K::NotPastTtl, op_id));
  }
  // Its content and its kept copy are looked at right before its removal.
  return index;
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
  const std::string& journal_path = journal.journal;
  const receipts::ReceiptSigner* signer = receipts ? receipts->signer() : nullptr;
  // A journal that cannot be read or is not bound to its run is refused
  // before its lock file is made.
  auto peek = JournalStore::open(journal, signer, false);
  if (!peek) return std::unexpected(purge_journal_read_error(peek.error()));
  auto lock = JournalLock::acquire(journal);
  if (!lock) return std::unexpected(failure(K::Io, lock.error()));
  if (receipts) {
    if (auto ok = receipts->reread(); !ok) return std::unexpected(failure(K::Receipt, ok.error()));
  }
  // What was read before the lock is kept when the files are still those
  // bytes; else they are read again under the lock.
  auto kept = peek->adopt_if_unchanged();
  if (!kept) return std::unexpected(purge_journal_read_error(kept.error()));
  std::optional<JournalStore> store;
  if (*kept) {
    store.emplace(std::move(*peek));
  } else {
    auto again = JournalStore::open(journal, signer);
    if (!again) return std::unexpected(purge_journal_read_error(again.error()));
    store.emplace(std::move(*again));
  }
  std::vector<JournalEntry>& entries = store->entries();
  std::map<std::string, std::set<std::string>> receipted;  // op_id -> inputs hashes of completed execute receipts
  if (signer) {
    auto recorded = receipts->recorded();
    if (!recorded) return std::unexpected(failure(K::Receipt, recorded.error()));
    for (const auto& r : *recorded) {
      if (r.op_type == receipts::ReceiptOpType::Execute && r.status == receipts::ReceiptStatus::Complete) {
        receipted[r.op_id].insert(r.inputs_hash);
      }
    }
  }
  const JournalBinding* binding = signer && store->binding().sealed ? &store->binding() : nullptr;
  const policy::SacredPathRules rules = policy::compile_sacred_paths(sacred);
  std::vector<std::size_t> order;
  for (const auto& op_id : approval.op_ids) {
    VD_TRY_ASSIGN(auto index, check_entry(entries, op_id, approval, rules, policy, now, binding, receipted));
    order.push_back(index);
  }
  // The quarantine folder as execution took it (or, for a journal without a
  // seal, each target's folder as written): the seal proves its text, not
  // that no link was put in its place since.
  VD_TRY_ASSIGN(auto folders, PurgeFolders::open(binding, entries, order));

  ReclaimSummary summary;
  summary.schema_version = std::string(kPurgeSchemaVersion);
  summary.approval_id = approval.id;
  const std::string& first_target = *entries[order.front()].target;
  auto folder = kit::path_parent(first_target);
  const std::string measured = folder && !folder->empty() ? *folder : (folder ? std::string(".") : journal_path);
  summary.df_before = capture_df(measured);
  for (std::size_t index : order) {
    JournalEntry& e = entries[index];
    auto slot = folders.slot(*e.target);
    if (!slot) {
      (void)store->fold();
      return std::unexpected(slot.error());
    }
    // The file is hashed right before its removal, at the file the removal
    // reaches, and compared with what was quarantined, with what it was
    // decided on and with its kept copy: one that differs, one put aside by
    // a plan that recorded no content, or one whose kept copy changed or is
    // gone, stays in quarantine.
    std::optional<fsops::LosingName> held;
    auto problem = content_problem_at(e, *slot, held);
    if (!problem) {
      // Put aside by a plan of an earlier build, which recorded no content
      // the file was decided on: an exact copy goes while its kept copy
      // still holds its content (as that build checked before it put the
      // file aside); any other file stays, for rollback and a new plan.
      const auto old_kept = decided_content_of(e.preconditions) ? std::nullopt : kept_copy_of(e.preconditions);
      if (old_kept && (old_kept->match == KeptCopyMatch::Exact || old_kept->match == KeptCopyMatch::Unrecorded)) {
        problem = kept_copy_problem(e.preconditions, e.source, *e.content_hash, *e.target);
      } else {
        problem = quarantine_problem(e.preconditions, e.source, *e.content_hash, *e.target);
        if (problem && unrecorded_content_problem(e.preconditions, e.source)) {
          *problem += "; rollback puts it back, and a plan made again holds it to its content";
        }
      }
    }
    if (problem) {
      summary.kept.push_back(KeptItem{e.op_id, *e.target, e.source, std::move(*problem)});
      continue;
    }
    // Nothing is freed while another hard link keeps the content.
    const std::uint64_t allocated = fsops::bytes_freed_by_delete(held->status());
    // Removed only while it is still the file whose content was checked.
    std::optional<std::string> lost_to_writer;
    if (auto removed = held->remove(e.op_id); !removed) {
      // A process writing to it keeps it: what it writes stays in quarantine.
      if (removed.error().code == EBUSY && !removed.error().name_gone) {
        summary.kept.push_back(
            KeptItem{e.op_id, *e.target, e.source, fmt::format("{}; it is not removed", removed.error().text)});
        continue;
      }
      if (removed.error().code == 0 || removed.error().code == ESTALE) {
        (void)store->fold();
        return std::unexpected(
            failure(K::Io, fmt::format("{} is no longer the file that was checked", kit::utf8_lossy(*e.target))));
      }
      // Gone all the same, while a writer's open was under way: it is
      // recorded as purged, and the purge stops there, naming the writer.
      if (!removed.error().name_gone) {
        (void)store->fold();
        return std::unexpected(failure(K::Io, std::move(removed.error().text)));
      }
      lost_to_writer = std::move(removed.error().text);
    }
    held.reset();
    e.purged_at = now;
    if (auto written = store->record({index}); !written) {
      return std::unexpected(failure(K::JournalPersist, written.error()));
    }
    if (receipts) {
      ReceiptRequest request{receipts::ReceiptOpType::Purge, e.op_id, e.plan_id, e.content_hash.value_or(""), "",
                             receipts::ReceiptStatus::Complete};
      if (auto ok = receipts->emit(request); !ok) return std::unexpected(failure(K::Receipt, ok.error()));
    }
    summary.purged.push_back(
        PurgedItem{e.op_id, e.plan_id, *e.target, e.source, allocated, e.quarantined_at, e.purge_eligible_at});
    summary.bytes_freed += allocated;
    if (lost_to_writer) {
      (void)store->fold();
      return std::unexpected(failure(K::Io, std::move(*lost_to_writer)));
    }
  }
  if (auto folded = store->fold(); !folded) return std::unexpected(failure(K::JournalPersist, folded.error()));
  summary.df_after = capture_df(measured);
  summary.df_delta_bytes = static_cast<std::int64_t>(summary.df_before.allocated_bytes - summary.df_after.allocated_bytes);
  summary.completed_at = now;
  return summary;
}

}  // namespace exec::executor
