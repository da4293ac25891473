#include "exec/offload/offload_phases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "exec/plan_lock.h"
#include "exec/quarantine_roots.h"
#include "exec/rollback.h"
#include "exec/simulation.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/file_attrs.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::offload {

namespace {

using K = OffloadErrorKind;

std::unexpected<OffloadError> fail(K kind, std::string text) { return std::unexpected(offload_error(kind, std::move(text))); }

std::expected<std::string, OffloadError> bind_acknowledgement(std::string_view phrase, const OffloadPlan& plan,
                                                              std::string_view phase) {
  auto bound = executor::plan_bound_acknowledgement(phrase, plan.checksum);
  if (!bound) {
    return fail(K::ApprovalInvalid,
                fmt::format("plan checksum too short/malformed to bind {} acknowledgement", phase));
  }
  return std::move(*bound);
}

// The checks both gates share once the acknowledgement is known.
std::expected<void, OffloadError> check_binding(const OffloadPlan& plan, std::string_view phase,
                                                std::string_view phrase, const OffloadApproval& approval) {
  VD_TRY_ASSIGN(auto required, bind_acknowledgement(phrase, plan, phase));
  if (approval.acknowledgement != required) {
    return fail(K::ApprovalInvalid, fmt::format("{} acknowledgement must equal the plan-bound value", phase));
  }
  if (approval.plan_id != plan.plan_id) return fail(K::ApprovalInvalid, "approval plan_id does not match plan");
  if (plan.checksum_now() != plan.checksum) {
    return fail(K::ApprovalInvalid, "plan checksum mismatch: the plan's entries do not match its stored checksum");
  }
  if (approval.plan_checksum != plan.checksum) {
    return fail(K::ApprovalInvalid, "plan checksum mismatch: plan modified after approval");
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string errno_text(int err) { return std::strerror(err); }

// The destination root of an offload (its tier's folder for the plan), as
// every folder the program writes into is opened: the links of the path
// the plan names followed once, the place they lead to walked from "/"
// without following any, and judged as opened (policy::protected_folder)
// before anything is made there; with `create`, its missing folders are
// made, private (they will hold files taken from folders of any mode), and
// flushed.
std::expected<kit::Beneath, kit::BeneathError> open_tier(const std::string& root, policy::ProtectedPaths& protection,
                                                         bool create) {
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = create;
  how.access = fsops::FolderAccess::kPrivate;
  how.check = policy::written_folder_check(protection, root, policy::WrittenFolder::kDestination);
  return kit::Beneath::open(root, how);
}

std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// What names_left_text says, by which a refusal for names left is known.
constexpr std::string_view kOtherNamesText = " other names this plan does not name";

// Why a local source's path cannot be reached below the sources' folder, or
// nothing: it must be absolute and must not climb with "..".
std::optional<std::string> source_path_fault(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return fmt::format("source {} is not an absolute path; offload sources are named from the root", path);
  }
  if (kit::has_parent_component(path)) return fmt::format("source {} has a '..' component", path);
  return std::nullopt;
}

// The 16 hex digits of an entry id that name its temporary files.
std::string entry_tag(std::string_view entry_id) {
  std::string id;
  for (char c : entry_id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) id.push_back(c);
    if (id.size() == 16) break;
  }
  return id;
}

}  // namespace

std::string names_left_text(const std::string& path, std::uint64_t others) {
  return fmt::format("{} has {}{}; evicting it would split them and free nothing", path, others, kOtherNamesText);
}

namespace {

// names_left_by over the entries or records of a run, each with its
// entry_id and source_path.
template <class Entries>
std::vector<NamesLeft> names_left_in(const Entries& entries, kit::Beneath* sources) {
  struct File {
    nlink_t names = 0;
    std::size_t planned = 0;
    std::vector<std::size_t> entries;
  };
  std::map<std::pair<dev_t, ino_t>, File> files;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!seen.insert(normal(e.source_path)).second) continue;
    struct stat st {};
    if (sources) {
      auto there = sources->lstat(e.source_path);
      if (!there || !*there) continue;
      st = **there;
    } else if (::lstat(e.source_path.c_str(), &st) != 0) {
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
    File& file = files[{st.st_dev, st.st_ino}];
    file.names = st.st_nlink;
    ++file.planned;
    file.entries.push_back(i);
  }
  std::vector<NamesLeft> left;
  for (const auto& [key, file] : files) {
    if (file.names <= file.planned) continue;
    for (std::size_t i : file.entries) {
      left.push_back({i, entries[i].entry_id, entries[i].source_path, file.names - file.planned});
    }
  }
  std::sort(left.begin(), left.end(), [](const NamesLeft& a, const NamesLeft& b) { return a.index < b.index; });
  return left;
}

}  // namespace

std::vector<NamesLeft> names_left_by(const OffloadPlan& plan, kit::Beneath* sources) {
  return names_left_in(plan.files, sources);
}

std::string names_left_note(const NamesLeft& left) {
  return fmt::format("{} has {}{}, so offload-evict would leave it and its copy in place (evicting it would split "
                     "its names and free nothing); a plan that names every one of them evicts it",
                     left.source_path, left.others, kOtherNamesText);
}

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
  return {OffloadApproval::for_plan(plan, std::move(approval_id), std::move(approved_by), std::move(acknowledgement)),
          verified_entry_count};
}


std::optional<std::string> source_protection(policy::ProtectedPaths& protection, const std::string& path) {
  return policy::protecting_path(protection, path, policy::PathKind::File);
}

OffloadError protected_source_error(const std::string& path, const std::string& protecting) {
  if (protecting == path) return offload_error(K::SacredPath, kit::utf8_lossy(path));
  return offload_error(K::SacredPath,
                       fmt::format("{} (it lies in {}, which is protected)", kit::utf8_lossy(path),
                                   kit::utf8_lossy(protecting)));
}

std::expected<void, OffloadError> check_plan_entries(const OffloadPlan& plan, const policy::SacredPathConfig& sacred) {
  VD_TRY(check_plan_shape(plan));
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  const kit::OwnPlaces own = kit::OwnPlaces::from_environment();
  kit::HeldFolderMemo held_folders;
  for (const auto& e : plan.files) {
    if (auto protecting = source_protection(protection, e.source_path)) {
      return std::unexpected(protected_source_error(e.source_path, *protecting));
    }
    // Copying and evicting the program's key, a database or a journal would
    // take from this machine what its runs are undone and verified with.
    if (kit::is_own_file(e.source_path, own, &held_folders)) {
      return fail(K::Config, fmt::format("{} is one of the program's own files (its key, a database, a journal, a "
                                         "plan, or a file it holds in a quarantine or offload tier), which no plan "
                                         "moves",
                                         kit::escape_control(e.source_path)));
    }
  }
  return {};
}

std::expected<void, OffloadError> check_plan_destinations(const OffloadPlan& plan,
                                                          const policy::SacredPathConfig& sacred) {
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  const std::string root = plan.dest_root_or_common();
  if (auto refusal = policy::protected_destination_opened(protection, root)) {
    return fail(K::SacredPath, *refusal);
  }
  // The tier may be one an earlier offload holds copies on, never a folder
  // where a quarantine holds files, nor a folder in or below a held one.
  if (auto refusal =
          policy::held_destination(protection, root, policy::PathKind::Unknown, root, kit::HoldKind::Offload)) {
    return fail(K::Held, *refusal);
  }
  for (const auto& e : plan.files) {
    if (auto refusal = policy::protected_destination(protection, e.dest_path, policy::PathKind::File)) {
      return fail(K::SacredPath, *refusal);
    }
    if (auto refusal = policy::held_destination(protection, e.dest_path, policy::PathKind::File, root,
                                                kit::HoldKind::Offload)) {
      return fail(K::Held, *refusal);
    }
  }
  return {};
}

std::expected<void, OffloadError> check_plan_shape(const OffloadPlan& plan) {
  if (plan.files.empty()) return fail(K::Config, "offload plan: no source files");
  std::set<std::string> destinations;
  std::set<std::string> sources;
  std::set<std::string> entry_ids;
  for (const auto& e : plan.files) {
    if (!sources.insert(normal(e.source_path)).second) {
      return fail(K::Config, fmt::format("source listed twice: {}", e.source_path));
    }
  }
  const std::string root = plan.dest_root_or_common();
  for (const auto& e : plan.files) {
    if (e.source_path.empty() || e.dest_path.empty()) {
      return fail(K::Config, fmt::format("entry {} has an empty path", e.entry_id));
    }
    if (auto fault = source_path_fault(e.source_path)) return fail(K::Config, *fault);
    if (kit::has_parent_component(e.dest_path)) {
      return fail(K::Config, fmt::format("destination {} has a '..' component", e.dest_path));
    }
    if (!kit::path_is_inside(e.dest_path, root)) {
      return fail(K::Config, fmt::format("destination {} is not inside the destination root {}", e.dest_path, root));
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

std::string copy_temp_name(std::string_view entry_id) { return fmt::format(".vdo-{}.tmp", entry_tag(entry_id)); }

namespace {

// Removes what a copy of the entry `entry_id` left in its destination
// folder `at.dir_fd` when it was stopped before the copy took its name: the
// temporary copy (copy_temp_name; anything there but a folder). The one
// removal of those: the copy calls it before it copies an entry, the
// rollback for every entry of its journal. True when one was removed. The
// entry looked at is the one removed: another given the name in between
// stays.
bool remove_leftover_copy(const kit::BeneathSlot& at, std::string_view entry_id) {
  const std::string temp = copy_temp_name(entry_id);
  struct stat left {};
  if (::fstatat(at.dir_fd, temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(left.st_mode)) return false;
  return fsops::remove_made_at(at.dir_fd, temp, fsops::MadeFile::of(left)) == fsops::MadeRemoval::kRemoved;
}

// Removes the temporary copy `temp` the run wrote in the folder `dir_fd`
// (the file `made`) while its name is still that file; what is to be said
// of it otherwise ("; {path} now holds another file than the copy written
// there, and it is left as it is"), or nothing. `path` names it.
std::string remove_written_copy(int dir_fd, const std::string& temp, const fsops::MadeFile& made,
                                const std::string& path) {
  switch (fsops::remove_made_at(dir_fd, temp, made)) {
    case fsops::MadeRemoval::kRemoved:
    case fsops::MadeRemoval::kGone:
      return {};
    case fsops::MadeRemoval::kOther:
      return fmt::format("; {} now holds another file than the copy written there, and it is left as it is", path);
    case fsops::MadeRemoval::kFailed:
      break;
  }
  return fmt::format("; the temporary copy {} could not be removed ({}): remove it", path, errno_text(errno));
}

}  // namespace

std::optional<TierRoom> tier_room(const OffloadPlan& plan, kit::Beneath* sources) {
  TierRoom room;
  room.measured_at = executor::nearest_existing_ancestor(plan.dest_root_or_common());
  if (room.measured_at.empty()) return std::nullopt;
  auto available = fsops::available_bytes(room.measured_at);
  if (!available) return std::nullopt;
  room.available = *available;
  kit::CopyRoom copies;
  for (const auto& e : plan.files) {
    std::optional<struct stat> st;
    if (sources) {
      if (auto there = sources->lstat(e.source_path); there && *there) st = **there;
    } else if (struct stat found {}; ::lstat(e.source_path.c_str(), &found) == 0) {
      st = found;
    }
    if (!st || !S_ISREG(st->st_mode) || fsops::entry_exists(e.dest_path)) continue;
    copies.add(*st);
  }
  room.needed = copies.total();
  return room;
}

namespace {

// InsufficientSpace when the tier lacks the room the plan's copies take
// (tier_room), with what they need and what it has.
std::optional<OffloadError> copy_room_refusal(const OffloadPlan& plan, kit::Beneath& sources) {
  auto room = tier_room(plan, &sources);
  if (!room || room->needed <= room->available) return std::nullopt;
  OffloadError e = offload_error(K::InsufficientSpace, room->measured_at);
  e.count = room->needed;
  e.count2 = room->available;
  return e;
}

// A phase's hold on its journal: the journal's lock and its store. Changed
// records are appended to the state log a batch at a time and folded into
// the journal when the phase ends, however it ends.
class Session {
 public:
  static constexpr std::size_t kBatch = 256;

  Session(std::optional<executor::PlanLock> plan_lock, executor::JournalLock lock, OffloadJournal store)
      : plan_lock_(std::move(plan_lock)), lock_(std::move(lock)), store_(std::move(store)) {}

  std::vector<OffloadJournalEntry>& records() { return store_.entries(); }
  const executor::JournalBinding& binding() const { return store_.binding(); }
  // The digest of the journal's text as its seal records it (once
  // finished: the text the phase folded).
  const std::string& digest() const { return store_.digest(); }
  // Opens the destination root the journal is bound to (open_tier) and
  // keeps it for the phase; nullptr when the journal names none or it
  // cannot be opened (a journal made by hand): each copy is then opened by
  // its path. A root that leads into something protected, or passes
  // through a link put on its way, is refused.
  std::expected<kit::Beneath*, OffloadError> open_bound_root(policy::ProtectedPaths& protection);
  // The folder every local source of the records lies below, opened on the
  // first call and kept for the phase.
  std::expected<kit::Beneath*, OffloadError> sources();

  // Marks record `i` changed; a full batch is appended at once.
  std::expected<void, OffloadError> changed(std::size_t i, kit::Beneath* beneath = nullptr) {
    dirty_ = true;
    pending_.push_back(i);
    if (pending_.size() >= kBatch) return flush(beneath);
    return {};
  }
  // Folders the copy made, kept with the seal.
  void made_folders(std::vector<std::string> dirs) {
    for (auto& d : dirs) dirs_.push_back(std::move(d));
  }

  std::expected<void, OffloadError> flush(kit::Beneath* beneath = nullptr) {
    if (pending_.empty() && dirs_.empty()) return {};
    if (beneath) beneath->sync_touched();
    if (sources_) sources_->sync_touched();
    if (auto ok = store_.record(pending_, dirs_); !ok) return fail(K::Io, ok.error());
    pending_.clear();
    dirs_.clear();
    return {};
  }
  // Appends what is pending and folds the log into the journal; a phase
  // that changed nothing leaves the journal and its seal as they are.
  std::expected<void, OffloadError> finish(kit::Beneath* beneath = nullptr) {
    if (auto ok = flush(beneath); !ok) return ok;
    if (!dirty_) return {};
    if (auto ok = store_.fold(); !ok) return fail(K::Io, ok.error());
    return {};
  }
  // Writes the records whole (a run that starts over), through the state
  // log like every change, so that a fold cut short is finished on opening.
  std::expected<void, OffloadError> rewrite() {
    dirty_ = true;
    pending_.clear();
    for (std::size_t i = 0; i < records().size(); ++i) pending_.push_back(i);
    return finish();
  }
  // Marks record `i` Failed and ends the phase: the journal holds the failure
  // before the error is returned (or the journal's own error is).
  std::unexpected<OffloadError> stop(std::size_t i, std::string status_reason, std::string error, OffloadError e,
                                     kit::Beneath* beneath = nullptr) {
    records()[i].status = OffloadStatus::failed(std::move(status_reason));
    records()[i].error = std::move(error);
    dirty_ = true;
    pending_.push_back(i);
    VD_TRY(finish(beneath));
    return std::unexpected(std::move(e));
  }

 private:
  std::optional<executor::PlanLock> plan_lock_;
  executor::JournalLock lock_;
  OffloadJournal store_;
  std::optional<kit::Beneath> bound_root_;
  std::optional<kit::Beneath> sources_;
  std::vector<std::size_t> pending_;
  std::vector<std::string> dirs_;
  bool dirty_ = false;
};

// The store's error: a journal that cannot be read is Io, one that is not
// bound to a run of this machine or was changed is refused as such.
OffloadError store_error(const executor::RollbackError& e) {
  return offload_error(e.kind == executor::RollbackErrorKind::Io ? K::Io : K::Journal, e.message);
}

// A journal with records but no seal: written before offload journals were
// sealed, or its seal was removed. Either way nothing in it can be trusted.
std::optional<OffloadError> unsealed(const executor::JournalFolder& journal, const receipts::ReceiptSigner* signer) {
  if (!signer) return std::nullopt;
  const std::string& journal_path = journal.journal;
  if (executor::exists_beside(journal, executor::seal_path_for(journal.name))) return std::nullopt;
  auto store = OffloadJournal::open(journal, nullptr, false);
  if (store && store->entries().empty()) return std::nullopt;
  return offload_error(K::Journal, fmt::format("journal {} has no seal {}: it was written by an older version or its "
                                               "seal was removed, and is not trusted; start again with offload-copy "
                                               "and a new journal",
                                               journal_path, executor::seal_path_for(journal_path)));
}

// The journal's folder, opened once for the phase (exec/journal_folder.h):
// everything of the journal's is written through it. Judged under
// `protection`; made when missing with `create` (a new run's journal).
std::expected<executor::JournalFolder, OffloadError> open_journal_folder(const std::string& journal_path,
                                                                         policy::ProtectedPaths& protection,
                                                                         bool create) {
  auto folder = executor::open_journal_folder(journal_path, protection, executor::JournalUse::kWrite, create);
  if (!folder) return fail(folder.error().starts_with("journal refused: ") ? K::SacredPath : K::Io, folder.error());
  return std::move(*folder);
}

std::expected<executor::JournalLock, OffloadError> lock_journal(const executor::JournalFolder& journal) {
  auto lock = executor::JournalLock::acquire(journal);
  if (!lock) return fail(K::Journal, lock.error());
  return std::move(*lock);
}

// One run of a plan at a time, whatever journal each names: two runs of one
// plan would race for the same sources and the same temporary names.
std::expected<executor::PlanLock, OffloadError> lock_plan(const std::string& plan_id, const std::string& checksum) {
  auto lock = executor::PlanLock::acquire(plan_id, checksum);
  if (!lock) return fail(K::Journal, lock.error());
  return std::move(*lock);
}

// The journal as its store reads it; one with records but no seal is
// refused (see unsealed). The caller holds the journal's lock.
std::expected<OffloadJournal, OffloadError> open_journal(const executor::JournalFolder& journal,
                                                         const receipts::ReceiptSigner* signer) {
  if (auto refused = unsealed(journal, signer)) return std::unexpected(*refused);
  auto store = OffloadJournal::open(journal, signer);
  if (!store) return std::unexpected(store_error(store.error()));
  return std::move(*store);
}

// The journal of a phase after the copy: sealed for an offload run (when a
// key is given), and every record of the one plan it is bound to. The plan's
// lock is taken before the journal's when the plan is given (evict), else
// for the plan the journal is sealed for once it is read. The journal's
// folder is opened once here, judged under `protection`.
std::expected<Session, OffloadError> open_session(const std::string& journal_path,
                                                  const receipts::ReceiptSigner* signer,
                                                  policy::ProtectedPaths& protection,
                                                  const OffloadPlan* plan = nullptr) {
  struct stat st {};
  if (::stat(journal_path.c_str(), &st) != 0) {
    return fail(K::Io, fmt::format("read journal {}: {}", journal_path, errno_text(errno)));
  }
  VD_TRY_ASSIGN(const executor::JournalFolder journal, open_journal_folder(journal_path, protection, false));
  std::optional<executor::PlanLock> plan_lock;
  if (plan) {
    VD_TRY_ASSIGN(auto held, lock_plan(plan->plan_id, plan->checksum));
    plan_lock.emplace(std::move(held));
  }
  VD_TRY_ASSIGN(auto lock, lock_journal(journal));
  VD_TRY_ASSIGN(auto store, open_journal(journal, signer));
  const auto& binding = store.binding();
  if (binding.sealed && signer) {
    if (binding.kind != executor::RunKind::Offload) {
      return fail(K::Journal, fmt::format("journal {} is not an offload journal", journal_path));
    }
    for (const auto& r : store.entries()) {
      if (r.plan_id != binding.plan_id) {
        return fail(K::Journal, fmt::format("journal {} holds a record ({}) of another plan than the one it is "
                                            "sealed for",
                                            journal_path, r.entry_id));
      }
    }
  }
  if (!plan_lock && binding.sealed && !binding.plan_id.empty()) {
    VD_TRY_ASSIGN(auto held, lock_plan(binding.plan_id, binding.plan_checksum));
    plan_lock.emplace(std::move(held));
  }
  return Session(std::move(plan_lock), std::move(lock), std::move(store));
}

// The plan the journal is sealed for must be this one.
std::expected<void, OffloadError> check_sealed_for(const Session& session, const OffloadPlan& plan,
                                                   const receipts::ReceiptSigner* signer) {
  const auto& b = session.binding();
  if (!signer || !b.sealed) return {};
  if (b.plan_id != plan.plan_id || b.plan_checksum != plan.checksum) {
    return fail(K::ApprovalInvalid, fmt::format("journal does not belong to plan: it is sealed for plan {}", b.plan_id));
  }
  return {};
}

std::expected<kit::Beneath*, OffloadError> Session::open_bound_root(policy::ProtectedPaths& protection) {
  const std::string& root = binding().root;
  if (root.empty()) return nullptr;
  auto opened = open_tier(root, protection, false);
  if (!opened) {
    if (opened.error().refused) return fail(K::SacredPath, opened.error().text);
    if (opened.error().code == ELOOP) return fail(K::Io, opened.error().text);
    return nullptr;
  }
  bound_root_.emplace(std::move(*opened));
  return &*bound_root_;
}

// The folder the local sources are reached below: the deepest one holding
// them all, derived from the plan's entries (or the journal's records, which
// are the same paths under the journal's seal), so it cannot be widened
// without breaking the plan's checksum. It is taken as written: a path to it
// that passes through a symbolic link is refused. One that is gone gives way
// to its deepest ancestor still there (its files are then missing).
std::expected<kit::Beneath*, OffloadError> Session::sources() {
  if (!sources_) {
    executor::CommonFolder common;
    for (const auto& r : records()) {
      if (auto fault = source_path_fault(r.source_path)) return fail(K::Config, *fault);
      common.add_folder_of(r.source_path);
    }
    auto opened = fsops::open_root_as_written(common.result(), true);
    if (!opened) return fail(K::Io, fmt::format("local sources: {}", opened.error().text));
    sources_.emplace(std::move(*opened));
    // A source folder a rollback makes again holds files that were below
    // the destination root: private, like the folders made there.
    sources_->new_folders(fsops::FolderAccess::kPrivate);
  }
  return &*sources_;
}

// A local source reached below the sources' folder without passing through
// a link, the file itself not followed: its folder, the file open for
// reading, and its status as it was opened.
struct LocalSource {
  kit::BeneathSlot slot;
  kit::UniqueFd fd;
  struct stat st {};
};

enum class SourceFault {
  Missing,      // the file or a folder on the way is gone
  Link,         // the file is a symbolic link
  NotFile,      // anything but a regular file
  Unreachable,  // a folder on the way is a link (or not a folder)
  Denied,       // no permission to read it
  Io,
};

struct SourceProblem {
  SourceFault fault = SourceFault::Io;
  std::string text;  // names the path
};

std::expected<LocalSource, SourceProblem> open_source(kit::Beneath& sources, const std::string& path) {
  auto slot = sources.slot(path);
  if (!slot) {
    const int code = slot.error().code;
    if (code == ENOENT) {
      return std::unexpected(SourceProblem{SourceFault::Missing, fmt::format("{}: {}", path, errno_text(ENOENT))});
    }
    if (code == ELOOP || code == ENOTDIR || code == EXDEV) {
      return std::unexpected(SourceProblem{
          SourceFault::Unreachable, fmt::format("{} is not reached without a link: {}", path, slot.error().text)});
    }
    return std::unexpected(SourceProblem{SourceFault::Io, slot.error().text});
  }
  auto fd = fsops::open_regular_at(*slot, path);
  if (!fd) {
    const int code = fd.error().code;
    const SourceFault fault = code == ENOENT                   ? SourceFault::Missing
                              : code == ELOOP                  ? SourceFault::Link
                              : code == EINVAL                 ? SourceFault::NotFile
                              : code == EACCES || code == EPERM ? SourceFault::Denied
                                                               : SourceFault::Io;
    const std::string text = fault == SourceFault::Denied    ? errno_text(code)
                             : fault == SourceFault::Missing ? fmt::format("{}: {}", path, errno_text(ENOENT))
                                                             : fd.error().text;
    return std::unexpected(SourceProblem{fault, text});
  }
  LocalSource out{std::move(*slot), std::move(*fd), {}};
  if (::fstat(out.fd.get(), &out.st) != 0) {
    return std::unexpected(SourceProblem{SourceFault::Io, fmt::format("{}: {}", path, errno_text(errno))});
  }
  return out;
}

// The destination file opened without following a link anywhere below the
// destination root; with no root (a journal made by hand), by its path.
struct DestFile {
  kit::UniqueFd fd;
  struct stat st {};
};

std::expected<DestFile, std::string> open_dest(kit::Beneath* beneath, const std::string& path) {
  DestFile out;
  const fsops::OpenRegular how{fsops::OpenWording::kAfterPath, &out.st};
  std::expected<kit::UniqueFd, fsops::FsError> fd = std::unexpected(fsops::FsError{});
  if (beneath) {
    auto slot = beneath->slot(path);
    if (!slot) return std::unexpected(slot.error().text);
    fd = fsops::open_regular_at(*slot, path, how);
  } else {
    fd = fsops::open_regular(path, how);
  }
  if (!fd) return std::unexpected(std::move(fd.error().text));
  out.fd = std::move(*fd);
  return out;
}

// The destination file held as the copy that stays (fsops::StayingCopy),
// reached as open_dest reaches it; EBUSY while a process holds it open for
// writing.
std::expected<fsops::StayingCopy, fsops::FsError> hold_dest(kit::Beneath* beneath, const std::string& path) {
  const fsops::OpenRegular how{fsops::OpenWording::kAfterPath};
  if (!beneath) return fsops::StayingCopy::begin_path(path, how);
  auto slot = beneath->slot(path);
  if (!slot) return std::unexpected(fsops::FsError{slot.error().code, slot.error().text});
  return fsops::StayingCopy::begin(*slot, path, how);
}

// The hex digest of an open file, `shown` naming it in a failure.
std::expected<std::string, std::string> digest_of(const kit::UniqueFd& file, const std::string& shown) {
  auto digest = kit::blake3_fd(file.get(), shown);
  if (!digest) return std::unexpected(fmt::format("{}: {}", shown, digest.error().system_message));
  return kit::to_hex(*digest);
}

std::expected<std::string, std::string> dest_digest(kit::Beneath* beneath, const std::string& path) {
  VD_TRY_ASSIGN(auto file, open_dest(beneath, path));
  return digest_of(file.fd, path);
}

// The digest of the regular file `at.name` in its open folder, never
// through a link.
std::expected<std::string, std::string> digest_at(const kit::BeneathSlot& at, const std::string& shown) {
  auto file = fsops::open_regular_at(at, shown, {fsops::OpenWording::kAfterPath});
  if (!file) return std::unexpected(std::move(file.error().text));
  return digest_of(*file, shown);
}

// The digest of an opened source, read from its start.
std::expected<std::string, std::string> source_digest(const LocalSource& source, const std::string& path) {
  if (::lseek(source.fd.get(), 0, SEEK_SET) != 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  auto digest = kit::blake3_fd(source.fd.get(), path, source.st);
  if (!digest) return std::unexpected(fmt::format("{}: {}", path, digest.error().system_message));
  return kit::to_hex(*digest);
}

// Why a source is no longer as its entry says it was planned (its length
// and modification time, where the plan records them), or nothing.
std::optional<std::string> changed_since_planned(const OffloadEntry& planned, const struct stat& now,
                                                 const std::string& path) {
  if (!planned.source_length || !planned.source_modified_at) return std::nullopt;
  const auto modified = kit::from_timespec(now.st_mtim);
  if (static_cast<std::uint64_t>(now.st_size) == *planned.source_length && modified == planned.source_modified_at) {
    return std::nullopt;
  }
  return fmt::format(
      "{} changed since it was planned (it was {} bytes, modified {}; it is {} bytes, modified {}): a "
      "file still written to is not offloaded; it is not copied, and a new offload-plan takes it as it "
      "is then",
      path, *planned.source_length, kit::format_rfc3339(*planned.source_modified_at),
      static_cast<std::uint64_t>(now.st_size),
      modified ? kit::format_rfc3339(*modified) : std::string("at a time out of range"));
}

// The run's copies on the tier as its mark names them (paths below the
// tier's root): every record's, or (`held_only`) those the mark holds
// (copy_held: on their way in, or waiting for a later phase; not evicted
// nor put back).
kit::HoldRun tier_hold(const std::string& root, const std::string& plan_id, const std::string& journal_path,
                       const std::vector<OffloadJournalEntry>& records, bool held_only) {
  kit::HoldRun run{kit::HoldKind::Offload, plan_id, journal_path, {}};
  std::unordered_map<std::string_view, const OffloadJournalEntry*> by_id;
  for (const auto& r : records) by_id.emplace(r.entry_id, &r);
  for (const auto& r : records) {
    if (held_only && !copy_held(r)) continue;
    // Only a copy the run made, by what it is (a later name's, its first
    // name's copy: a journal of an earlier build recorded none for it).
    auto placed = copy_placed(r);
    if (!placed && r.linked_to) {
      if (auto first = by_id.find(*r.linked_to); first != by_id.end()) placed = copy_placed(*first->second);
    }
    if (!placed) continue;
    if (auto below = kit::path_strip_prefix(r.dest_path, root); below && !below->empty()) {
      run.files.push_back(std::move(*below));
      run.placed.push_back(kit::placed_text(*placed));
    }
  }
  return run;
}

}  // namespace

std::expected<OffloadCopyResult, OffloadError> execute_offload_copy(const OffloadPlan& plan,
                                                                    const std::optional<OffloadApproval>& approval,
                                                                    const std::string& journal_path,
                                                                    const policy::SacredPathConfig& sacred,
                                                                    const receipts::ReceiptSigner* signer) {
  if (!approval) return fail(K::MissingApproval, "copy (gate #1)");
  VD_TRY(check_binding(plan, "copy", kCopyPhrase, *approval));
  VD_TRY(check_plan_entries(plan, sacred));
  VD_TRY(check_plan_destinations(plan, sacred));

  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  VD_TRY_ASSIGN(const executor::JournalFolder journal, open_journal_folder(journal_path, protection, true));
  VD_TRY_ASSIGN(auto plan_lock, lock_plan(plan.plan_id, plan.checksum));
  VD_TRY_ASSIGN(auto lock, lock_journal(journal));
  const std::string root = plan.dest_root_or_common();
  std::optional<OffloadJournal> store;
  if (executor::exists_beside(journal, journal.name)) {
    // A run of this plan cut short, or run again: its journal is continued.
    // A journal of another plan, one not sealed here, or one that records
    // evicted files (the only record of where they went) is left alone.
    // The journal read is the one removed below, if any: the file at its
    // name before and after it is read.
    struct stat read_before {}, read_after{};
    const bool looked = ::fstatat(journal.dir_fd(), journal.name.c_str(), &read_before, AT_SYMLINK_NOFOLLOW) == 0;
    VD_TRY_ASSIGN(auto previous, open_journal(journal, signer));
    const auto& b = previous.binding();
    if (signer && !b.sealed && previous.entries().empty()) {
      // A run killed between creating its empty journal and sealing it: that
      // journal holds nothing and is made again; a file given its name
      // since it was read stays.
      const bool same = looked &&
                        ::fstatat(journal.dir_fd(), journal.name.c_str(), &read_after, AT_SYMLINK_NOFOLLOW) == 0 &&
                        same_file(read_before, read_after);
      const fsops::MadeRemoval removed = same ? fsops::remove_made_at(journal.dir_fd(), journal.name,
                                                                      fsops::MadeFile::of(read_before))
                                              : fsops::MadeRemoval::kOther;
      if (removed == fsops::MadeRemoval::kOther) {
        return fail(K::Journal, fmt::format("journal {} changed while it was read (another file took its name); it is "
                                            "left as it is: run the copy again",
                                            journal_path));
      }
      if (removed == fsops::MadeRemoval::kFailed) {
        return fail(K::Io, fmt::format("remove empty journal {}: {}", journal_path, errno_text(errno)));
      }
    } else {
      if (signer && (b.kind != executor::RunKind::Offload || b.plan_id != plan.plan_id ||
                     b.plan_checksum != plan.checksum)) {
        return fail(K::Journal, fmt::format("journal {} belongs to another run (plan {}); give this copy run a new "
                                            "journal",
                                            journal_path, b.plan_id));
      }
      for (const auto& r : previous.entries()) {
        if (r.status.kind == StatusKind::Evicted) {
          return fail(K::Config, fmt::format("journal {} records evicted files; give this copy run a new journal",
                                             journal_path));
        }
      }
      store.emplace(std::move(previous));
    }
  }
  if (!store) {
    // A new journal replaces nothing beside it: a seal or a state log there
    // is no file of this run's.
    if (auto refused = executor::new_journal_refusal(journal)) return fail(K::Journal, std::move(*refused));
    executor::JournalBinding binding;
    binding.plan_id = plan.plan_id;
    binding.plan_checksum = plan.checksum;
    binding.kind = executor::RunKind::Offload;
    binding.root = root;
    binding.actions = plan.files.size();
    auto made = OffloadJournal::create(journal, std::move(binding), signer);
    if (!made) return fail(K::Io, made.error());
    store.emplace(std::move(*made));
  }
  Session session(std::move(plan_lock), std::move(lock), std::move(*store));
  auto& records = session.records();
  // The copies an earlier run of this journal made (cut short, or run
  // again), each recorded by what it is before it took its name: met at its
  // destination, it is the run's own.
  std::unordered_map<std::string, kit::PlacedFile> made_before;
  for (const auto& r : records) {
    if (auto placed = copy_placed(r)) made_before.emplace(r.entry_id, *placed);
  }
  // The copies the mark holds for it stay held as the run starts over: each
  // is met again at its destination, and is the run's (copy_arriving) until
  // its record says how this run ends for it. A later name's copy that an
  // earlier build recorded by its first name's is recorded as its own.
  std::unordered_map<std::string, OffloadJournalEntry> kept;  // by entry id: what it recorded of its copy
  {
    std::unordered_map<std::string_view, const OffloadJournalEntry*> by_id;
    for (const auto& r : records) by_id.emplace(r.entry_id, &r);
    for (const auto& r : records) {
      if (!copy_held(r)) continue;
      OffloadJournalEntry copy = r;
      if (!copy_placed(copy) && r.linked_to) {
        if (auto first = by_id.find(*r.linked_to); first != by_id.end()) take_copy(copy, *first->second);
      }
      if (copy_placed(copy) && copy.dest_blake3) kept.emplace(r.entry_id, std::move(copy));
    }
  }
  records.clear();
  records.reserve(plan.files.size());
  for (const auto& e : plan.files) {
    OffloadJournalEntry r = OffloadJournalEntry::from_entry(plan.plan_id, e);
    if (auto was = kept.find(r.entry_id); was != kept.end() && was->second.dest_path == r.dest_path) {
      take_copy(r, was->second);
      r.dest_blake3 = was->second.dest_blake3;
      r.linked_to = was->second.linked_to;
    }
    records.push_back(std::move(r));
  }
  VD_TRY(session.rewrite());
  VD_TRY_ASSIGN(kit::Beneath* const sources, session.sources());
  // The tier must have room for every copy still to make before the first
  // is made.
  if (auto room = copy_room_refusal(plan, *sources)) {
    VD_TRY(session.finish());
    return std::unexpected(std::move(*room));
  }

  auto opened = open_tier(root, protection, true);
  if (!opened) {
    if (opened.error().refused) return fail(K::SacredPath, opened.error().text);
    return fail(K::PartialFailure, fmt::format("open destination root {}: {}", root, opened.error().text));
  }
  kit::Beneath beneath = std::move(*opened);
  // The copies are the program's until evict or rollback ends the run: the
  // run joins the tier's mark before the first copy is made, each copy is
  // recorded by what it is, durably, before it takes its name (held from
  // then on on the journal's word, copy_arriving), and the mark names it
  // once it is recorded as copied (kit/hold_mark.h), so that no scan, plan
  // or route takes one meanwhile, even from a run killed between the two; a
  // copy refused or failed never is held, and the tier's other files stay
  // the operator's.
  if (auto joined = kit::hold_folder(beneath.fd(), root, {kit::HoldKind::Offload, plan.plan_id, journal_path, {}});
      !joined) {
    VD_TRY(session.finish());
    return fail(K::Io, fmt::format("{}; nothing was copied", joined.error().text));
  }
  // The records copied and recorded since the mark last named the run's
  // copies.
  std::vector<std::size_t> to_hold;
  std::uint64_t unheld = 0;
  const auto hold_copied = [&]() -> std::expected<void, OffloadError> {
    if (to_hold.empty()) return {};
    kit::HoldRun run{kit::HoldKind::Offload, plan.plan_id, journal_path, {}};
    for (const std::size_t i : to_hold) {
      const OffloadJournalEntry& r = records[i];
      const auto placed = copy_placed(r);
      if (!placed) continue;  // every copy the run makes is recorded by what it is
      if (auto below = kit::path_strip_prefix(r.dest_path, root); below && !below->empty()) {
        run.files.push_back(std::move(*below));
        run.placed.push_back(kit::placed_text(*placed));
      }
    }
    const std::size_t count = to_hold.size();
    to_hold.clear();
    auto held = kit::hold_folder(beneath.fd(), root, run);
    if (held) return {};
    unheld += count;
    return fail(K::PartialFailure,
                fmt::format("{}; {} cop{} made on the tier {} recorded in the journal but not held (a scan counts "
                            "them as yours): run offload-rollback --journal {} once the mark can be changed",
                            held.error().text, unheld, unheld == 1 ? "y" : "ies", unheld == 1 ? "is" : "are",
                            journal_path));
  };

  OffloadCopyResult result;
  result.plan_id = plan.plan_id;

  // Copies are staged a batch at a time: each is written to its temporary
  // name, the batch is flushed to storage with one call, then each is renamed
  // into place (never over a file) and the batch is recorded as Copied. A
  // kill leaves either a temporary file (removed by the next run) or a
  // complete copy (accepted by it when it is the very copy recorded and
  // still identical).
  struct Staged {
    std::size_t index;
    kit::BeneathSlot slot;
    std::string temp;
    std::string digest;
    struct stat made;  // the copy written, as it was once written
  };
  // A staged copy's temporary name as a path, for the texts.
  const auto temp_path = [](const OffloadJournalEntry& r, const std::string& temp) {
    return kit::path_join(kit::path_parent(r.dest_path).value_or(std::string()), temp);
  };
  std::vector<Staged> staged;
  // The folders the staged copies keep open: a batch lands before it would
  // hold more than a run may.
  kit::HeldFolders staged_folders;
  // The first record met of each file of several names (device and inode):
  // the later names' copies are links of its copy, so they stay one file.
  struct FirstName {
    std::size_t index = 0;
    struct stat source {};             // its source as it was opened for its copy
    std::optional<struct stat> copy;  // its copy, once in place
  };
  std::map<std::pair<dev_t, ino_t>, FirstName> first_names;
  std::map<std::size_t, std::pair<dev_t, ino_t>> first_by_index;
  // A staged copy that never took its name is no copy of the record's: its
  // mark goes with it.
  // A copy in place with its record: copied, and named by the mark with
  // its batch.
  const auto copied = [&](std::size_t index) -> std::expected<void, OffloadError> {
    OffloadJournalEntry& done = records[index];
    done.status = {StatusKind::Copied, {}};
    done.error.reset();
    done.completed_at = kit::now_utc();
    ++result.copied_count;
    to_hold.push_back(index);
    return session.changed(index, &beneath);
  };
  const auto unmark = [&records](std::size_t index) {
    records[index].dest_blake3.reset();
    forget_copy(records[index]);
  };
  // Removes the staged copies that never took their names (those from
  // `from` on), each only while its temporary name is still the copy
  // written; what is said of any left as it is.
  auto drop_staged = [&staged, &staged_folders, &unmark, &records, &temp_path](std::size_t from = 0) {
    std::string left;
    for (std::size_t k = from; k < staged.size(); ++k) {
      const Staged& s = staged[k];
      left += remove_written_copy(s.slot.dir_fd, s.temp, fsops::MadeFile::of(s.made),
                                  temp_path(records[s.index], s.temp));
      unmark(s.index);
    }
    staged.clear();
    staged_folders.clear();
    return left;
  };
  // A failure met while the staged copies are dropped, with what is said of
  // any copy left.
  const auto dropped = [&drop_staged](std::expected<void, OffloadError> failed) -> std::expected<void, OffloadError> {
    const std::string left = drop_staged();
    if (!failed) failed.error().text += left;
    return failed;
  };
  auto land = [&]() -> std::expected<void, OffloadError> {
    if (staged.empty()) return {};
    staged_folders.clear();
    if (const int err = fsops::sync_file_system_at(beneath.fd()); err != 0) {
      return dropped(fail(K::PartialFailure, fmt::format("flush copies under {}: {}", root, errno_text(err))));
    }
    // Each copy is recorded with its content and its file (as it was
    // written) before any takes its name, so that one a killed run put in
    // place before its record said Copied is still known as the run's own
    // (offload-rollback removes it). A temporary name that no longer holds
    // the copy written is not recorded: its landing refuses it.
    for (const Staged& s : staged) {
      OffloadJournalEntry& r = records[s.index];
      if (const auto now = fsops::entry_at(kit::BeneathSlot{s.slot.hold, s.slot.dir_fd, s.temp, s.slot.dir});
          !now || !same_file(*now, s.made)) {
        continue;
      }
      r.dest_blake3 = s.digest;
      record_copy(r, s.made);
      if (auto ok = session.changed(s.index); !ok) return dropped(std::move(ok));
    }
    if (auto ok = session.flush(&beneath); !ok) return dropped(std::move(ok));
    // Each lands as a move of the program's own files does
    // (fsops::rename_unheld_at): only while it is still the copy written,
    // unwritten since, replacing nothing, and the entry that lands is looked
    // at again; another file given the temporary name in the instant
    // before the rename goes back there. /proc, where it stands in for a
    // lease, is read once for the batch.
    fsops::OpenWriters writers;
    for (std::size_t k = 0; k < staged.size(); ++k) {
      Staged& s = staged[k];
      OffloadJournalEntry& r = records[s.index];
      kit::BeneathSlot from = s.slot;
      from.name = s.temp;
      const std::string from_path = temp_path(r, s.temp);
      if (auto moved = fsops::rename_unheld_at(from, from_path, s.slot, r.dest_path, writers, &s.made); !moved) {
        const fsops::FsError& err = moved.error();
        // What is at the temporary name is the copy written, unless the
        // look before the rename or the one after found another file
        // there: that file is left as it is, wherever the failure says.
        const bool other = err.replaced || err.code == ESTALE;
        std::string left = other ? std::string() : remove_written_copy(s.slot.dir_fd, s.temp,
                                                                       fsops::MadeFile::of(s.made), from_path);
        const std::size_t i = s.index;
        unmark(i);
        left += drop_staged(k + 1);  // `s` is gone from here on
        std::string why;
        std::string text;
        if (err.text.empty()) {
          why = err.code == EEXIST ? std::string("destination exists and differs")
                                   : fmt::format("io error: {}", errno_text(err.code));
          text = fmt::format("copy refused on {}: {}: {}{}", r.source_path, why, r.dest_path, left);
        } else {
          why = err.text;
          text = fmt::format("copy refused on {}: {}{}", r.source_path, why, left);
        }
        auto stopped = session.stop(i, why, why, offload_error(K::PartialFailure, std::move(text)), &beneath);
        // The copies put in place before it are held; the one refused (the
        // operator's file at its name) never is.
        (void)hold_copied();
        return stopped;
      }
      beneath.touch(s.slot);
      if (auto first = first_by_index.find(s.index); first != first_by_index.end()) {
        first_names[first->second].copy = fsops::entry_at(s.slot);
      }
      r.dest_blake3 = std::move(s.digest);
      r.status = {StatusKind::Copied, {}};
      r.error.reset();
      r.completed_at = kit::now_utc();
      ++result.copied_count;
      to_hold.push_back(s.index);
      if (auto ok = session.changed(s.index); !ok) return ok;
    }
    staged.clear();
    VD_TRY(session.flush(&beneath));
    return hold_copied();
  };
  // Ends the phase on entry `i`: what is staged lands first.
  auto halt = [&](std::size_t i, std::string status_reason, std::string error,
                  OffloadError e) -> std::unexpected<OffloadError> {
    VD_TRY(land());
    auto stopped = session.stop(i, std::move(status_reason), std::move(error), std::move(e), &beneath);
    // The copies made before the stop are held; the refused one never is.
    (void)hold_copied();
    return stopped;
  };

  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    r.started_at = kit::now_utc();
    // The source is opened once, below the sources' folder: what is copied
    // is the file that was looked at.
    auto opened_source = open_source(*sources, r.source_path);
    if (!opened_source) {
      const SourceProblem& problem = opened_source.error();
      switch (problem.fault) {
        case SourceFault::Missing:
          return halt(i, "source missing", "source missing at copy time",
                      offload_error(K::SourceMissing, r.source_path));
        case SourceFault::Link:
          return halt(i, "source is a symbolic link", "source is a symbolic link",
                      offload_error(K::PartialFailure,
                                    fmt::format("copy refused on {}: source is a symbolic link", r.source_path)));
        case SourceFault::NotFile:
          return halt(i, "source is not a regular file", "source is not a regular file",
                      offload_error(K::PartialFailure,
                                    fmt::format("copy failed on {}: not a regular file", r.source_path)));
        case SourceFault::Unreachable:
          return halt(i, "source folder is a symbolic link", problem.text,
                      offload_error(K::PartialFailure, fmt::format("copy refused on {}", problem.text)));
        case SourceFault::Denied: {
          const std::string why = fmt::format("permission denied: {}", problem.text);
          r.status = OffloadStatus::failed(why);
          r.error = why;
          ++result.skipped_count;
          VD_TRY(session.changed(i, &beneath));
          continue;
        }
        case SourceFault::Io: {
          const std::string why = fmt::format("io error: {}", problem.text);
          return halt(i, why, why, offload_error(K::PartialFailure, fmt::format("copy failed on {}", problem.text)));
        }
      }
    }
    const LocalSource& local = *opened_source;
    const struct stat& source = local.st;
    // Copied only as it was planned, and kept from writers from before it
    // is read until its copy is made: a file still written to (a log held
    // open, or one growing a line at a time) is refused alone, left as it
    // is, and the others go on.
    const auto refuse_alone = [&](std::string why) -> std::expected<void, OffloadError> {
      r.status = OffloadStatus::failed(why);
      r.error = why;
      result.refused.push_back(fmt::format("{}: {}", r.source_path, why));
      return session.changed(i, &beneath);
    };
    if (auto moved = changed_since_planned(plan.files[i], source, r.source_path)) {
      VD_TRY(refuse_alone(std::move(*moved)));
      continue;
    }
    std::optional<fsops::LosingName> unwritten;
    {
      kit::UniqueFd again(::fcntl(local.fd.get(), F_DUPFD_CLOEXEC, 0));
      auto held =
          again ? fsops::LosingName::begin_open(std::move(again), local.slot, r.source_path)
                : std::expected<fsops::LosingName, fsops::FsError>(
                      std::unexpect, fsops::FsError{errno, fmt::format("{}: {}", r.source_path, errno_text(errno))});
      if (!held && held.error().code == EBUSY) {
        VD_TRY(refuse_alone(fmt::format("{}; it is not copied", held.error().text)));
        continue;
      }
      if (!held) {
        const std::string why = fmt::format("io error: {}", held.error().text);
        return halt(i, why, why, offload_error(K::PartialFailure, fmt::format("copy failed on {}", held.error().text)));
      }
      unwritten.emplace(std::move(*held));
    }
    FirstName* first_name = nullptr;  // the file's first record, when this is a later name
    bool is_first = false;
    if (S_ISREG(source.st_mode) && source.st_nlink > 1) {
      auto [it, met] = first_names.try_emplace({source.st_dev, source.st_ino}, FirstName{i, source, std::nullopt});
      is_first = met;
      if (met) {
        first_by_index.emplace(i, it->first);
      } else {
        first_name = &it->second;
        r.linked_to = records[first_name->index].entry_id;
      }
    }

    std::vector<std::string> created;
    auto slot = beneath.slot(r.dest_path, true, &created);
    session.made_folders(created);
    if (slot && !staged_folders.room_for(&*slot)) VD_TRY(land());
    if (!slot) {
      const int code = slot.error().code;
      if (slot.error().refused) {
        // A folder of the tier on another mount that lies in something
        // protected (kit/beneath.h): the check's text says where.
        const std::string& why = slot.error().text;
        return halt(i, why, why,
                    offload_error(K::PartialFailure, fmt::format("copy refused on {}: {}", r.source_path, why)));
      }
      if (code == ELOOP || code == EXDEV) {
        const std::string why = fmt::format("destination leaves the destination root: {}", slot.error().text);
        return halt(i, why, why,
                    offload_error(K::PartialFailure, fmt::format("copy refused on {}: {}", r.source_path, why)));
      }
      const auto parent = kit::path_parent(r.dest_path).value_or(r.dest_path);
      const std::string why = fmt::format("mkdir dest parent: {}", errno_text(code));
      return halt(i, why, why,
                  offload_error(K::PartialFailure, fmt::format("create_dir_all {} failed: {}", parent, errno_text(code))));
    }
    if (!created.empty()) beneath.touch(*slot);

    // What a killed run of this entry left behind.
    const std::string temp = copy_temp_name(r.entry_id);
    remove_leftover_copy(*slot, r.entry_id);

    struct stat there {};
    if (::fstatat(slot->dir_fd, slot->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      // Something is already there: accepted only when it is this run's own
      // copy, identical to the source and a file apart from it: the very
      // copy an earlier run of this journal made for the record (cut short,
      // or run again), or a name of the copy this run has for the file's
      // first name. A file of the operator's stays theirs, identical or
      // not: it is never taken for a copy nor held, as the dry run says
      // (DestCollision).
      if (first_name && !first_name->copy) VD_TRY(land());
      const auto before = made_before.find(r.entry_id);
      const bool own = S_ISREG(there.st_mode) &&
                       ((before != made_before.end() && kit::is_placed_file(before->second, there)) ||
                        (first_name && first_name->copy && same_file(*first_name->copy, there)));
      std::string why;
      std::optional<std::string> digest;
      if (same_file(source, there)) {
        why = "destination is the source itself";
      } else if (!S_ISREG(there.st_mode)) {
        why = "destination exists and is not a regular file";
      } else {
        auto src_digest = source_digest(local, r.source_path);
        auto dst_digest = dest_digest(&beneath, r.dest_path);
        if (!src_digest || !dst_digest || *src_digest != *dst_digest) {
          why = "destination exists and differs";
        } else if (!own) {
          why = "destination exists and is not a copy this run made (a file of yours with the same content, left as "
                "it is)";
        } else {
          digest = *dst_digest;
        }
      }
      if (!digest) {
        return halt(i, why, why,
                    offload_error(K::PartialFailure,
                                  fmt::format("copy refused on {}: {}: {}", r.source_path, why, r.dest_path)));
      }
      if (is_first) first_names[first_by_index.at(i)].copy = there;
      r.dest_blake3 = std::move(digest);
      record_copy(r, there);
      VD_TRY(copied(i));
      continue;
    }

    if (first_name) {
      // Another name of a file copied already: its copy becomes a link of
      // that copy, while the source is unwritten since that copy read it
      // and the copy is the very file put in place. Else it is copied.
      if (!first_name->copy) VD_TRY(land());
      const OffloadJournalEntry& first = records[first_name->index];
      auto copy = beneath.slot(first.dest_path);
      const auto copy_now = copy ? fsops::entry_at(*copy) : std::nullopt;
      if (first_name->copy && first.dest_blake3 && copy_now && fsops::unchanged_since(source, first_name->source) &&
          fsops::unchanged_since(*copy_now, *first_name->copy)) {
        // The same file as the first name's copy, recorded as this one's
        // (its content too) before the link is made, so that the link a
        // killed run leaves at its name is known as the run's.
        r.dest_blake3 = first.dest_blake3;
        record_copy(r, *copy_now);
        VD_TRY(session.changed(i, &beneath));
        VD_TRY(session.flush(&beneath));
        if (fsops::link_same_file_at(*copy, *copy_now, *slot) == 0) {
          beneath.touch(*slot);
          first_name->copy = fsops::entry_at(*copy);
          if (first_name->copy) record_copy(r, *first_name->copy);
          VD_TRY(copied(i));
          continue;
        }
        unmark(i);  // no link was made: it is copied as any file
      }
    }

    kit::AtomicWriteOptions options;
    options.create_parent = false;
    options.dir_fd = slot->dir_fd;
    options.temp_name = temp;
    options.sync_file = false;
    options.stage_only = true;
    options.shown_path = r.dest_path;
    auto copied = kit::atomic_copy_open_file(local.fd.get(), slot->name, options);
    if (!copied) {
      const int err = copied.error().error_number;
      const std::string text = copied.error().system_message;
      if (err == EACCES || err == EPERM) {
        const std::string why = fmt::format("permission denied: {}", text);
        r.status = OffloadStatus::failed(why);
        r.error = why;
        ++result.skipped_count;
        VD_TRY(session.changed(i, &beneath));
        continue;
      }
      if (err == ELOOP) {
        return halt(i, "source is a symbolic link", "source is a symbolic link",
                    offload_error(K::PartialFailure,
                                  fmt::format("copy refused on {}: source is a symbolic link", r.source_path)));
      }
      const std::string why = fmt::format("io error: {}", text);
      return halt(i, why, why,
                  offload_error(K::PartialFailure, fmt::format("copy failed on {}: {}", r.source_path, text)));
    }
    // The copy written, known by what it is from here on: its temporary
    // name goes only while it is still that file.
    struct stat made {};
    if (::fstatat(slot->dir_fd, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(made.st_mode)) {
      const std::string why = fmt::format("io error: {} is not the copy just written there; it is left as it is",
                                          temp_path(r, temp));
      return halt(i, why, why, offload_error(K::PartialFailure, fmt::format("copy failed on {}: {}", r.source_path,
                                                                            why)));
    }
    // Unwritten while it was copied, and its copy given its owner and group
    // (an evicted file would be left as another user's otherwise): else the
    // copy goes, and the file is refused alone.
    std::optional<std::string> spoiled;
    if (auto still = unwritten->still_as_read(); !still) {
      spoiled = fmt::format("{}; it is not copied", still.error().text);
    } else if (made.st_uid != source.st_uid || made.st_gid != source.st_gid) {
      spoiled = fmt::format("its copy {} cannot be given the owner {}:{} of {} (it would be {}:{}); it is not copied",
                            r.dest_path, source.st_uid, source.st_gid, r.source_path, made.st_uid, made.st_gid);
    }
    if (spoiled) {
      *spoiled += remove_written_copy(slot->dir_fd, temp, fsops::MadeFile::of(made), temp_path(r, temp));
      VD_TRY(refuse_alone(std::move(*spoiled)));
      continue;
    }
    auto digest = digest_at(kit::BeneathSlot{slot->hold, slot->dir_fd, temp, slot->dir}, r.dest_path);
    if (!digest) {
      const std::string left = remove_written_copy(slot->dir_fd, temp, fsops::MadeFile::of(made), temp_path(r, temp));
      VD_TRY(land());
      VD_TRY(session.finish(&beneath));
      return fail(K::Io, digest.error() + left);
    }
    staged_folders.add(&*slot);
    staged.push_back({i, std::move(*slot), temp, std::move(*digest), made});
    if (staged.size() >= Session::kBatch) {
      VD_TRY(land());
    }
  }
  VD_TRY(land());
  VD_TRY(session.finish(&beneath));
  VD_TRY(hold_copied());
  // Every copy the run holds there, named and restated with the digest of
  // the journal folded, and signed: a later scan takes the copies on the
  // seal's word (kit/hold_mark.h). A run that holds no copy there leaves the
  // mark it joined.
  kit::HoldRun attested = tier_hold(root, plan.plan_id, journal_path, records, true);
  attested.journal_blake3 = session.digest();
  if (attested.files.empty()) {
    (void)kit::settle_hold(beneath.fd(), root, attested);
  } else {
    (void)kit::hold_folder(beneath.fd(), root, attested);
  }
  return result;
}

std::expected<OffloadVerifyResult, OffloadError> verify_offload(const std::string& journal_path,
                                                                const policy::SacredPathConfig& sacred,
                                                                const receipts::ReceiptSigner* signer) {
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  VD_TRY_ASSIGN(Session session, open_session(journal_path, signer, protection));
  VD_TRY_ASSIGN(kit::Beneath* dest_root, session.open_bound_root(protection));
  auto& records = session.records();
  // The copies to check: those made and not yet verified, and those that
  // failed after their copy was made (a mismatch found here, an eviction
  // refused or failed), checked again so that files put back as they were
  // can still be verified and evicted.
  const auto to_check = [](const OffloadJournalEntry& r) {
    return r.status.kind == StatusKind::Copied || (r.status.kind == StatusKind::Failed && r.dest_blake3);
  };
  for (const auto& r : records) {
    if (!to_check(r)) continue;
    if (auto protecting = source_protection(protection, r.source_path)) {
      return std::unexpected(protected_source_error(r.source_path, *protecting));
    }
  }
  OffloadVerifyResult result;
  kit::Beneath* sources = nullptr;
  if (std::any_of(records.begin(), records.end(), to_check)) {
    VD_TRY_ASSIGN(sources, session.sources());
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    if (!to_check(r)) continue;
    auto local = open_source(*sources, r.source_path);
    auto source = local ? source_digest(*local, r.source_path)
                        : std::expected<std::string, std::string>(std::unexpect, local.error().text);
    auto dest = source ? dest_digest(dest_root, r.dest_path) : std::expected<std::string, std::string>();
    if (!source || !dest) {
      VD_TRY(session.finish());
      return fail(K::Io, source ? dest.error() : source.error());
    }
    if (*source != *dest) {
      // Which of the two moved since the copy was made, and the way on.
      OffloadError mismatch = offload_error(K::HashMismatch, r.source_path);
      if (r.dest_blake3 && *r.dest_blake3 == *dest) {
        mismatch.next = fmt::format(
            "{} changed since it was copied (a file still written to is not offloaded): offload-rollback --journal {} "
            "ends the run for it and leaves it as it is, its copy {} staying on the tier as your file; a new "
            "offload-plan takes it once it is no longer written to",
            r.source_path, journal_path, r.dest_path);
      } else {
        mismatch.next = fmt::format(
            "its copy {} changed since it was made: offload-rollback --journal {} ends the run for it and leaves {} "
            "as it is, the copy staying on the tier as your file",
            r.dest_path, journal_path, r.source_path);
      }
      return session.stop(i, "hash mismatch", "source and dest BLAKE3 differ", std::move(mismatch));
    }
    r.source_blake3 = std::move(*source);
    r.dest_blake3 = std::move(*dest);
    r.status = {StatusKind::Verified, {}};
    r.error.reset();
    r.completed_at = kit::now_utc();
    ++result.verified_count;
    VD_TRY(session.changed(i));
  }
  VD_TRY(session.finish());
  // What has no copy to check, and why: eviction waits for these.
  for (const auto& r : records) {
    if (r.status.kind == StatusKind::Planned || r.status.kind == StatusKind::Simulated) {
      result.not_copied.push_back(fmt::format("{}: not copied yet", r.source_path));
    } else if (r.status.kind == StatusKind::Failed) {
      result.not_copied.push_back(fmt::format("{}: {}", r.source_path, r.error.value_or(r.status.reason)));
    }
  }
  result.journal_entries = records.size();
  result.ready_to_evict = !records.empty() && std::all_of(records.begin(), records.end(), [](const auto& r) {
    return r.status.kind == StatusKind::Verified || r.status.kind == StatusKind::Evicted;
  });
  // What evict will refuse whatever is verified: a file some of whose names
  // the plan does not name.
  if (std::any_of(records.begin(), records.end(), [](const auto& r) { return r.status.kind == StatusKind::Verified; })) {
    VD_TRY_ASSIGN(sources, session.sources());
    for (const NamesLeft& left : names_left_in(records, sources)) {
      if (records[left.index].status.kind != StatusKind::Verified) continue;
      result.evict_leaves.push_back(names_left_text(left.source_path, left.others));
    }
  }
  return result;
}

namespace {

// Leaves the run's copies that no record waits for any more (evicted, or
// their source put back) out of the tier's mark (kit/hold_mark.h): a scan
// then counts them as the operator's files; the run leaves the mark once
// none is left, and the mark goes with its last run.
std::expected<void, OffloadError> settle_tier(kit::Beneath& tier, const std::string& root, const std::string& plan_id,
                                              const std::string& journal_path,
                                              const std::vector<OffloadJournalEntry>& records,
                                              const std::string& digest = {}) {
  kit::HoldRun run = tier_hold(root, plan_id, journal_path, records, true);
  run.journal_blake3 = digest;
  if (auto settled = kit::settle_hold(tier.fd(), root, run); !settled) {
    return fail(K::Io, fmt::format("{}; the mark still names copies no record waits for (they hide nothing: the "
                                   "journal records them as evicted or put back): run the phase again once the mark "
                                   "can be changed",
                                   settled.error().text));
  }
  return {};
}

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

// Why a record is not verified, for the line that names it.
std::string not_verified_reason(const OffloadJournalEntry& r) {
  switch (r.status.kind) {
    case StatusKind::Planned:
    case StatusKind::Simulated: return "not copied yet";
    case StatusKind::Copied: return "copied, not verified yet: offload-verify checks it";
    case StatusKind::Failed: return fmt::format("failed: {}", r.error.value_or(r.status.reason));
    case StatusKind::RolledBack: return "rolled back";
    case StatusKind::Verified:
    case StatusKind::Evicted: break;
  }
  return std::string(status_name(r.status.kind));
}

// The records still to evict that name each file of several names (its
// device and inode), counted where the plan's sources lie now.
using FileNames = std::map<std::pair<dev_t, ino_t>, std::size_t>;

FileNames names_to_evict(const std::vector<OffloadJournalEntry>& records, kit::Beneath& sources) {
  FileNames names;
  for (const auto& r : records) {
    if (r.status.kind != StatusKind::Verified) continue;
    auto st = sources.lstat(r.source_path);
    if (st && *st && S_ISREG((*st)->st_mode) && (*st)->st_nlink > 1) ++names[{(*st)->st_dev, (*st)->st_ino}];
  }
  return names;
}

// Why `r`'s source may not be removed now, or nothing: both files exist, are
// separate regular files (the source reached without a link below the
// sources' folder, the copy below the destination root), the source's file
// has no name the plan does not name (`names`: the records still to evict
// of each file of several names), both hash to the digests verification
// recorded, and the copy holds what the copy phase gave it of the source
// besides its bytes, and no more: every extended attribute and access list,
// no access list the source lacks, the permission bits, and the owner and
// group where the process may give them. The source is kept from writers
// from before it is hashed until its removal (fsops::LosingName), left in
// `held`, and so is its copy, which stays (fsops::StayingCopy), left in
// `kept`. A refusal `alone` leaves its entry in place while the others go
// on: a file with names the plan does not name, and one a process holds
// open for writing or that cannot be kept from writers (or its copy so).
struct EvictRefusal {
  std::string why;
  bool alone = false;
};

std::optional<EvictRefusal> evict_refusal(const OffloadJournalEntry& r, kit::Beneath& sources, kit::Beneath* dest_root,
                                          std::optional<fsops::LosingName>& held,
                                          std::optional<fsops::StayingCopy>& kept, const FileNames& names) {
  held.reset();
  kept.reset();
  auto local = open_source(sources, r.source_path);
  if (!local) {
    switch (local.error().fault) {
      case SourceFault::Missing:
        return EvictRefusal{"source missing at evict time: no eviction of this run removed it; another run moved it since (a "
               "plan that moves files, a quarantine), or another program removed it: roll that run back first (or "
                          "put it back)"};
      case SourceFault::Link:
      case SourceFault::NotFile:
        return EvictRefusal{"source is not a regular file"};
      default:
        return EvictRefusal{local.error().text};
    }
  }
  auto watched = fsops::LosingName::begin_open(std::move(local->fd), local->slot, r.source_path);
  if (!watched) {
    return EvictRefusal{fmt::format("{}; it and its copy are left as they are", watched.error().text),
                        watched.error().code == EBUSY};
  }
  const struct stat& source_st = watched->status();
  // All names of a file go, or none: a name the plan does not name keeps
  // the file, so removing the others would split its names and free
  // nothing (execute refuses the same).
  if (source_st.st_nlink > 1) {
    const auto named = names.find({source_st.st_dev, source_st.st_ino});
    const std::size_t plan = named == names.end() ? 1 : std::max<std::size_t>(named->second, 1);
    if (source_st.st_nlink > plan) {
      return EvictRefusal{fmt::format("{}; it and its copy are left as they are",
                                      names_left_text(r.source_path, source_st.st_nlink - plan)),
                          true};
    }
  }
  auto dest = hold_dest(dest_root, r.dest_path);
  if (!dest) {
    if (dest.error().code == EBUSY) {
      return EvictRefusal{fmt::format("{}; it and its copy are left as they are", dest.error().text), true};
    }
    return EvictRefusal{fmt::format("destination unusable at evict time: {}", dest.error().text)};
  }
  const struct stat& dest_st = dest->status();
  if (same_file(source_st, dest_st)) return EvictRefusal{"destination is the source itself"};
  auto source_read = kit::blake3_fd(watched->fd(), r.source_path, source_st);
  if (!source_read)
    return EvictRefusal{fmt::format("cannot hash source: {}: {}", r.source_path, source_read.error().system_message)};
  const std::string source_hash = kit::to_hex(*source_read);
  auto dest_hash = kit::blake3_fd(dest->fd(), r.dest_path, dest_st);
  if (!dest_hash) return EvictRefusal{fmt::format("cannot hash destination: {}", dest_hash.error().system_message)};
  const std::string dest_hex = kit::to_hex(*dest_hash);
  if (source_hash != dest_hex) return EvictRefusal{"source and destination differ"};
  if (r.source_blake3 != source_hash || r.dest_blake3 != dest_hex)
    return EvictRefusal{"files changed since verification"};
  // The source is the only place left of what its copy lacks: an extended
  // attribute (or access list) the tier could not hold keeps it, and so do
  // the permission bits the copy was given and no longer has (a copy made
  // world-writable since would be all that is left) and its owner and group
  // (a file left as another user's, or another group's, is not the one that
  // was planned).
  auto source_attrs = kit::read_xattrs(watched->fd());
  if (!source_attrs)
    return EvictRefusal{fmt::format("extended attributes of {}: {}", r.source_path, errno_text(source_attrs.error()))};
  auto dest_attrs = kit::read_xattrs(dest->fd());
  if (!dest_attrs)
    return EvictRefusal{fmt::format("extended attributes of {}: {}", r.dest_path, errno_text(dest_attrs.error()))};
  if (auto name = kit::xattr_missing(*source_attrs, *dest_attrs)) {
    return EvictRefusal{
        fmt::format("its copy {} lacks the {} that {} has", r.dest_path, kit::xattr_shown(*name), r.source_path)};
  }
  // Nor may the copy give anyone more than the source did: an access list
  // it gained since it was made would be all that is left.
  if (auto name = kit::acl_added(*source_attrs, *dest_attrs)) {
    return EvictRefusal{
        fmt::format("its copy {} holds an {} that {} does not have; the copy is not left as the only one", r.dest_path,
                    kit::xattr_shown(*name), r.source_path)};
  }
  if ((dest_st.st_mode & 07777) != (source_st.st_mode & 07777) || dest_st.st_uid != source_st.st_uid ||
      dest_st.st_gid != source_st.st_gid) {
    return EvictRefusal{
        fmt::format("its copy {} has mode {:04o} and owner {}:{} where {} has mode {:04o} and owner {}:{}; "
                    "the copy is not left as the only one",
                    r.dest_path, dest_st.st_mode & 07777, dest_st.st_uid, dest_st.st_gid, r.source_path,
                    source_st.st_mode & 07777, source_st.st_uid, source_st.st_gid)};
  }
  dest->compared_as(dest_hex);
  held.emplace(std::move(*watched));
  kept.emplace(std::move(*dest));
  return std::nullopt;
}

// The tag of the name a source is given aside as it is evicted (and of a
// copy offload-rollback puts back), tagged with its entry.
std::string evict_tag(std::string_view entry_id) { return "vdo-" + entry_tag(entry_id); }

// The file at the name evict_tag gives the record's source beside its
// place (`slot`), when it is the run's own: the source evict set aside as it
// went, or a copy offload-rollback was putting back, each a whole copy of
// the record's copy on the tier (its size, modification time and verified
// content; kit::file_or_copy_at). None when nothing is there, or anything
// else is: that stays where it is.
std::optional<kit::PlacedFile> evict_own_at(const OffloadJournalEntry& r, const kit::BeneathSlot& slot) {
  const auto copy = copy_placed(r);
  const std::optional<std::string>& verified = r.source_blake3 ? r.source_blake3 : r.dest_blake3;
  if (!copy || !verified) return std::nullopt;
  return kit::file_or_copy_at(slot.dir_fd, fsops::temp_name_for(slot.name, evict_tag(r.entry_id)), std::span(&*copy, 1),
                              *verified, kit::CopiesCount::kAnywhere);
}

// A verified record whose source is gone while its copy still holds the
// verified content, and that an eviction was about to evict
// (evict_started_at): one cut short after the removal.
bool evicted_before(const OffloadJournalEntry& r, kit::Beneath& sources, kit::Beneath* dest_root) {
  if (!r.evict_started_at) return false;
  auto slot = sources.slot(r.source_path);
  if (slot) {
    if (fsops::entry_at(*slot) || errno != ENOENT) return false;
  } else if (slot.error().code != ENOENT) {
    return false;
  }
  auto dest = dest_digest(dest_root, r.dest_path);
  return dest && r.dest_blake3 == *dest;
}

}  // namespace

std::expected<std::uint64_t, OffloadError> execute_offload_evict(const OffloadPlan& plan,
                                                                 const std::optional<OffloadEvictApproval>& approval,
                                                                 const std::string& journal_path,
                                                                 const policy::SacredPathConfig& sacred,
                                                                 const receipts::ReceiptSigner* signer) {
  if (!approval) return fail(K::MissingApproval, "evict (gate #2)");
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  VD_TRY_ASSIGN(Session session, open_session(journal_path, signer, protection, &plan));
  auto& records = session.records();
  std::uint64_t not_verified = 0;
  std::uint64_t evicted_already = 0;
  std::string unverified;
  for (const auto& r : records) {
    evicted_already += r.status.kind == StatusKind::Evicted;
    if (r.status.kind == StatusKind::Verified || r.status.kind == StatusKind::Evicted) continue;
    ++not_verified;
    unverified += fmt::format("\n  not verified: {} ({})", r.source_path, not_verified_reason(r));
  }
  if (not_verified > 0) {
    OffloadError e = offload_error(K::EvictBlocked, std::move(unverified));
    e.count = not_verified;
    return std::unexpected(e);
  }
  VD_TRY(check_binding(plan, "evict", kEvictPhrase, approval->approval));
  // The operator states how many files passed verification: those still
  // verified and those an earlier run evicted.
  if (approval->verified_entry_count != records.size()) {
    return fail(K::ApprovalInvalid,
                fmt::format("verified_entry_count {} does not match journal verified count {}: --verified-count "
                            "names every entry of the journal ({}, as offload-verify prints it), and evict leaves "
                            "each entry it refuses in place, naming it",
                            approval->verified_entry_count, records.size(), records.size()));
  }
  VD_TRY(check_sealed_for(session, plan, signer));
  VD_TRY(check_journal_matches(plan, records));
  VD_TRY(check_plan_entries(plan, sacred));

  std::string root = session.binding().root;
  if (root.empty()) root = plan.dest_root_or_common();
  auto beneath = open_tier(root, protection, false);
  if (!beneath) {
    if (evicted_already == records.size()) return 0;
    if (beneath.error().refused) return fail(K::SacredPath, beneath.error().text);
    return fail(K::PartialFailure, fmt::format("destination root {} cannot be opened: {}", root, beneath.error().text));
  }
  if (evicted_already == records.size()) {
    VD_TRY(settle_tier(*beneath, root, plan.plan_id, journal_path, records, session.digest()));
    return 0;
  }
  // The tier's mark is changed once the copies are evicted: what can refuse
  // that change refuses the phase before anything is removed.
  if (auto changeable = kit::check_hold_changeable(beneath->fd(), root); !changeable) {
    return fail(K::Io, fmt::format("{}; nothing was evicted", changeable.error().text));
  }
  VD_TRY_ASSIGN(kit::Beneath* const sources, session.sources());
  // A phase that stops midway leaves what it evicted to the operator: the
  // tier's mark is settled before it returns (a failure to settle leaves
  // the copies held until the next phase settles it).
  auto settled = [&](auto stopped) {
    (void)settle_tier(*beneath, root, plan.plan_id, journal_path, records, session.digest());
    return stopped;
  };
  // A refused entry keeps its source and copy in place and is recorded as
  // failed, naming why.
  std::vector<std::pair<std::size_t, std::string>> refused;  // the entry and why
  bool names_left = false;  // a file refused for names the plan does not name
  auto refuse = [&](std::size_t i, const std::string& why) -> std::expected<void, OffloadError> {
    const std::string text = fmt::format("evict refused: {}", why);
    records[i].status = OffloadStatus::failed(text);
    records[i].error = text;
    refused.emplace_back(i, why);
    return session.changed(i);
  };
  // What the refusals say: each entry on its line, then the ways on.
  auto refused_text = [&] {
    std::string text;
    for (const auto& [i, why] : refused) text += fmt::format("\n  refused: {}: {}", records[i].source_path, why);
    const bool others = std::any_of(refused.begin(), refused.end(), [](const auto& entry) {
      return entry.second.find(kOtherNamesText) == std::string::npos;
    });
    text += "\n  next: ";
    if (names_left) text += "a file of several names is evicted by a plan that names every one of them (offload-plan); ";
    if (others) text += "once what refused an entry is mended, offload-verify and offload-evict take it again; ";
    text += fmt::format("or offload-rollback --journal {} ends the run for the entries left (their copies stay on the "
                        "tier as your files)",
                        journal_path);
    return text;
  };
  // "partial" only once a source of the plan is gone.
  const auto some_evicted = [&] {
    return std::any_of(records.begin(), records.end(), [](const auto& r) { return r.status.kind == StatusKind::Evicted; });
  };
  // The phase ends with the entries refused, and says what was evicted.
  auto refused_end = [&](std::uint64_t evicted_by_run) -> std::unexpected<OffloadError> {
    if (!some_evicted()) {
      return fail(K::EvictRefused,
                  fmt::format("{} entr(y/ies) left in place with their copies:{}", refused.size(), refused_text()));
    }
    const auto gone = std::count_if(records.begin(), records.end(),
                                    [](const auto& r) { return r.status.kind == StatusKind::Evicted; });
    return fail(K::PartialFailure, fmt::format("{} of the plan's {} files evicted ({} by this run); {} entr(y/ies) "
                                               "refused, left in place with their copies:{}",
                                               gone, records.size(), evicted_by_run, refused.size(), refused_text()));
  };

  // Every file is checked before the first removal. A file of several names
  // some of which the plan does not name is left, and the others go on; any
  // other refusal (a copy or source changed, an attribute lost) stops the
  // phase with all sources in place, naming every entry refused. Each file
  // is checked again right before its own removal. A source an interrupted
  // run already removed is recorded as evicted when its copy still holds
  // the verified content.
  FileNames names = names_to_evict(records, *sources);
  bool stop_all = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    if (r.status.kind != StatusKind::Verified) continue;
    if (evicted_before(r, *sources, &*beneath)) {
      // One cut short between renaming the source aside and removing it
      // leaves it there: its verified copy holds it.
      if (auto slot = sources->slot(r.source_path)) {
        if (const auto own = evict_own_at(r, *slot)) {
          (void)fsops::remove_leftover_temp_at(slot->dir_fd, fsops::temp_name_for(slot->name, evict_tag(r.entry_id)),
                                               *own);
        }
      }
      r.status = {StatusKind::Evicted, {}};
      r.completed_at = kit::now_utc();
      VD_TRY(session.changed(i));
      continue;
    }
    std::optional<fsops::LosingName> checked;
    std::optional<fsops::StayingCopy> copy;
    if (auto why = evict_refusal(r, *sources, &*beneath, checked, copy, names)) {
      names_left = names_left || why->why.find(kOtherNamesText) != std::string::npos;
      stop_all = stop_all || !why->alone;
      VD_TRY(refuse(i, why->why));
    }
  }
  if (stop_all) {
    VD_TRY(session.finish());
    return settled(refused_end(0));
  }
  // Every record about to be evicted says so in the journal before the
  // first source goes (evict_started_at), and those the phase leaves in
  // place say so no more when it stops: a source gone from its place is an
  // eviction's only while its record says so.
  const kit::Timestamp evicting_from = kit::now_utc();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].status.kind != StatusKind::Verified) continue;
    records[i].evict_started_at = evicting_from;
    VD_TRY(session.changed(i));
  }
  VD_TRY(session.flush());
  const auto unmark_left = [&]() -> std::expected<void, OffloadError> {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].evict_started_at || records[i].status.kind == StatusKind::Evicted) continue;
      records[i].evict_started_at.reset();
      VD_TRY(session.changed(i));
    }
    return {};
  };

  // Stopped at entry i midway, refused (`refusal`) or failed: "partial"
  // once a source of the plan is gone; what was refused before is named
  // too.
  auto stopped = [&](std::size_t i, const std::string& status, const std::string& why, bool refusal) {
    const bool partial = some_evicted();
    std::string text = partial || !refusal ? fmt::format("evict {} on {}: {}", refusal ? "refused" : "failed",
                                                         records[i].source_path, why)
                                           : fmt::format("{}: {}", records[i].source_path, why);
    if (!refused.empty()) text += refused_text();
    const K kind = partial ? K::PartialFailure : refusal ? K::EvictRefused : K::Io;
    records[i].evict_started_at.reset();
    if (auto unmarked = unmark_left(); !unmarked) return settled(std::unexpected(std::move(unmarked.error())));
    return settled(session.stop(i, status, status, offload_error(kind, std::move(text))));
  };
  std::uint64_t evicted = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    if (r.status.kind != StatusKind::Verified) continue;
    r.started_at = kit::now_utc();
    std::optional<fsops::LosingName> checked;
    std::optional<fsops::StayingCopy> copy;
    if (auto why = evict_refusal(r, *sources, &*beneath, checked, copy, names)) {
      // A writer that came since the first look keeps its file alone.
      if (why->alone) {
        VD_TRY(refuse(i, why->why));
        continue;
      }
      return stopped(i, fmt::format("evict refused: {}", why->why), why->why, true);
    }
    const struct stat evicting = checked->status();
    // Removed from the folder it was hashed in, and only while its name
    // still names the file that was hashed, unwritten since, and its copy
    // is still the file that was hashed, unwritten since; the copy stays
    // either way.
    auto removed = checked->remove(evict_tag(r.entry_id), &*copy);
    if (!removed && removed.error().back_in_place) {
      // Its copy changed as its name went: what it held is written back
      // under its name (fsops::LosingName), so it is not evicted.
      const std::string why =
          fmt::format("{}; it is not evicted, and its copy is left as it is", removed.error().text);
      return stopped(i, fmt::format("evict refused: {}", why), why, true);
    }
    if (!removed && !removed.error().name_gone) {
      // Opened for writing as it went (it is back under its name), or what
      // it holds could not be written back whole were its copy to change:
      // it stays, alone, with its copy.
      if (!removed.error().staying && (removed.error().code == EBUSY || removed.error().code == EFBIG)) {
        VD_TRY(refuse(i, fmt::format("{}; it and its copy are left as they are", removed.error().text)));
        continue;
      }
      // Its copy changed or was opened for writing, or it changed since it
      // was checked: it is back under its name.
      std::string why;
      if (removed.error().replaced) {
        // Another file took its name as it was set aside: that file is back
        // under the name, and the text says where what the source held is.
        why = fmt::format("{}; nothing is evicted, and its copy is left as it is", removed.error().text);
      } else if (removed.error().staying || removed.error().code == EBUSY) {
        why = fmt::format("{}; it and its copy are left as they are", removed.error().text);
      } else if (removed.error().code == 0 || removed.error().code == ESTALE) {
        why = fmt::format("{} is no longer the file that was checked; it and its copy are left as they are",
                          r.source_path);
      } else {
        const std::string text = errno_text(removed.error().code);
        return stopped(i, fmt::format("evict failed: {}", text), text, false);
      }
      return stopped(i, fmt::format("evict refused: {}", why), why, true);
    }
    r.status = {StatusKind::Evicted, {}};
    r.completed_at = kit::now_utc();
    ++evicted;
    if (auto named = names.find({evicting.st_dev, evicting.st_ino}); named != names.end() && named->second > 0) {
      --named->second;
    }
    VD_TRY(session.changed(i));
    if (!removed) {
      // Gone all the same, while a writer's open was under way: recorded
      // as evicted, and the phase stops there, naming the writer.
      VD_TRY(unmark_left());
      VD_TRY(session.finish());
      std::string text = fmt::format("evict on {}: {}", r.source_path, removed.error().text);
      if (!refused.empty()) text += refused_text();
      return settled(fail(K::PartialFailure, std::move(text)));
    }
  }
  VD_TRY(session.finish());
  // Evicted, the copies are the operator's files in their new place.
  VD_TRY(settle_tier(*beneath, root, plan.plan_id, journal_path, records, session.digest()));
  if (!refused.empty()) return refused_end(evicted);
  return evicted;
}

namespace {

// Puts an evicted-too-early source back from its copy: the copy is hashed
// (it must still hold the content recorded for it), then written under a
// temporary name in the source's folder, reached below the sources' folder
// without passing through a link (missing folders are made again), checked
// and renamed into place without replacing anything. Nothing is written
// through a link. The error names the paths.
enum class RestoreFault { Mismatch, Unreachable, Io };

std::expected<void, std::string> restore_source(const OffloadJournalEntry& r, kit::Beneath& sources,
                                                kit::Beneath* dest_root, RestoreFault& fault) {
  fault = RestoreFault::Io;
  auto dest = open_dest(dest_root, r.dest_path);
  if (!dest) return std::unexpected(dest.error());
  auto digest = kit::blake3_fd(dest->fd.get(), r.dest_path, dest->st);
  if (!digest) return std::unexpected(fmt::format("{}: {}", r.dest_path, digest.error().system_message));
  const std::string found = kit::to_hex(*digest);
  if (r.dest_blake3 && *r.dest_blake3 != found) {
    fault = RestoreFault::Mismatch;
    return std::unexpected(std::string());
  }
  if (::lseek(dest->fd.get(), 0, SEEK_SET) != 0) return std::unexpected(fmt::format("{}: {}", r.dest_path, errno_text(errno)));
  auto slot = sources.slot(r.source_path, true);
  if (!slot) {
    const int code = slot.error().code;
    if (code == ELOOP || code == ENOTDIR || code == EXDEV) {
      fault = RestoreFault::Unreachable;
      return std::unexpected(fmt::format("{} is not reached without a link: {}", r.source_path, slot.error().text));
    }
    return std::unexpected(slot.error().text);
  }
  const std::string tag = evict_tag(r.entry_id);
  if (const auto own = evict_own_at(r, *slot)) {
    (void)fsops::remove_leftover_temp_at(slot->dir_fd, fsops::temp_name_for(slot->name, tag), *own);
  }
  auto copied = fsops::copy_verified_at(dest->fd.get(), r.dest_path, *slot, r.source_path, tag, found);
  if (!copied) return std::unexpected(copied.error().text);
  return {};
}

// Puts back a missing source that an eviction cut short left aside (renamed
// to its temporary name beside its place, evict_tag, and not yet removed):
// it takes its name back when it holds the content verified for it. True
// once it is back.
bool put_back_aside(const OffloadJournalEntry& r, kit::Beneath& sources) {
  const std::optional<std::string>& verified = r.source_blake3 ? r.source_blake3 : r.dest_blake3;
  if (!verified) return false;
  auto slot = sources.slot(r.source_path);
  if (!slot) return false;
  const kit::BeneathSlot aside{slot->hold, slot->dir_fd, fsops::temp_name_for(slot->name, evict_tag(r.entry_id)),
                               slot->dir};
  if (!evict_own_at(r, *slot)) return false;
  auto held = digest_at(aside, fsops::temp_path_beside(r.source_path, evict_tag(r.entry_id)));
  if (!held || *held != *verified || !kit::rename_noreplace_at(aside, *slot)) return false;
  sources.touch(*slot);
  return true;
}

// The copies a run made, by device and inode, with their content: those
// its records name (Copied, Verified) as they are now, and those recorded
// as staged. Looked up once, when first asked.
class RunCopies {
 public:
  std::optional<std::string> content_of(const std::vector<OffloadJournalEntry>& records, kit::Beneath& dest_root,
                                        const struct stat& file) {
    if (!known_) {
      known_ = true;
      for (const OffloadJournalEntry& r : records) {
        if (!r.dest_blake3) continue;
        if (r.copy_device && r.copy_inode) copies_.try_emplace({*r.copy_device, *r.copy_inode}, *r.dest_blake3);
        if (r.status.kind != StatusKind::Copied && r.status.kind != StatusKind::Verified) continue;
        auto slot = dest_root.slot(r.dest_path);
        if (const auto st = slot ? fsops::entry_at(*slot) : std::nullopt; st && S_ISREG(st->st_mode)) {
          copies_.try_emplace({st->st_dev, st->st_ino}, *r.dest_blake3);
        }
      }
    }
    const auto found = copies_.find({static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)});
    if (found == copies_.end()) return std::nullopt;
    return found->second;
  }

 private:
  bool known_ = false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> copies_;
};

// Removes the copy at a Planned record's destination that a killed copy
// put in place before it recorded it as Copied: only one shown to be the
// run's own, the very file the copy staged for it (recorded with its
// content before it took its name, copy_device and copy_inode) or another
// name of a copy the run made for another record (a later name of a file
// of several names is linked to its first name's copy), holding the
// content recorded for it, while the source the plan names is in place
// holding that content too: the copy is never the last one. The copy
// loses its name as every file does (fsops::LosingName), the source held
// as the copy that stays (fsops::StayingCopy). True once it is gone.
bool remove_unrecorded_copy(const std::vector<OffloadJournalEntry>& records, std::size_t i, kit::Beneath& sources,
                            kit::Beneath& dest_root, RunCopies& run_copies) {
  const OffloadJournalEntry& r = records[i];
  auto slot = dest_root.slot(r.dest_path);
  if (!slot) return false;
  const auto there = fsops::entry_at(*slot);
  if (!there || !S_ISREG(there->st_mode)) return false;
  std::optional<std::string> content;
  if (r.copy_device && r.copy_inode && *r.copy_device == static_cast<std::uint64_t>(there->st_dev) &&
      *r.copy_inode == static_cast<std::uint64_t>(there->st_ino)) {
    content = r.dest_blake3;
  } else {
    content = run_copies.content_of(records, dest_root, *there);
  }
  if (!content) return false;
  auto copy = fsops::LosingName::begin(*slot, r.dest_path);
  if (!copy || copy->status().st_dev != there->st_dev || copy->status().st_ino != there->st_ino) return false;
  auto copy_digest = kit::blake3_fd(copy->fd(), r.dest_path, copy->status());
  if (!copy_digest || kit::to_hex(*copy_digest) != *content) return false;
  auto home = sources.slot(r.source_path);
  if (!home) return false;
  auto source = fsops::StayingCopy::begin(*home, r.source_path);
  if (!source || same_file(source->status(), copy->status())) return false;
  auto source_digest = kit::blake3_fd(source->fd(), r.source_path, source->status());
  if (!source_digest || kit::to_hex(*source_digest) != *content) return false;
  source->compared_as(*content);
  if (!copy->remove(evict_tag(r.entry_id), &*source)) return false;
  dest_root.touch(*slot);
  return true;
}

// Puts back a missing source as a name of another record's source rather
// than as a copy of its own, when the journal says the two were names of
// one file (linked_to) and this still holds: their copies on the tier are
// one file (device and inode) with the content recorded for both, and the
// other source is in place, a regular file reached without a link, with
// that content. True once the link is made (nothing is replaced).
bool link_to_restored_name(const std::vector<OffloadJournalEntry>& records, std::size_t i, kit::Beneath& sources,
                           kit::Beneath* dest_root) {
  const OffloadJournalEntry& r = records[i];
  const std::string& root = r.linked_to.value_or(r.entry_id);
  if (!r.dest_blake3) return false;
  std::optional<DestFile> copy;
  for (std::size_t m = 0; m < records.size(); ++m) {
    const OffloadJournalEntry& other = records[m];
    if (m == i || (other.entry_id != root && other.linked_to != root) || other.dest_blake3 != r.dest_blake3) continue;
    const StatusKind kind = other.status.kind;
    if (kind != StatusKind::Copied && kind != StatusKind::Verified && kind != StatusKind::RolledBack) continue;
    if (!copy) {
      auto opened = open_dest(dest_root, r.dest_path);
      if (!opened) return false;
      copy.emplace(std::move(*opened));
    }
    auto other_copy = open_dest(dest_root, other.dest_path);
    if (!other_copy || !same_file(copy->st, other_copy->st)) continue;
    auto home = open_source(sources, other.source_path);
    if (!home) continue;
    auto digest = source_digest(*home, other.source_path);
    if (!digest || *digest != *r.dest_blake3) continue;
    auto slot = sources.slot(r.source_path, true);
    if (!slot) return false;
    if (fsops::link_same_file_at(home->slot, home->st, *slot) == 0) {
      sources.touch(*slot);
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<OffloadRollbackResult, OffloadError> rollback_offload(const std::string& journal_path,
                                                                    const receipts::ReceiptSigner* signer) {
  // The journal's folder and what the copies are read from are judged by
  // the base bundle's protection: a root that now leads into something
  // protected is refused.
  policy::ProtectedPaths protection = policy::base_protected_paths();
  VD_TRY_ASSIGN(Session session, open_session(journal_path, signer, protection));
  VD_TRY_ASSIGN(kit::Beneath* dest_root, session.open_bound_root(protection));
  // The tier's mark is changed once the sources are back: what can refuse
  // that change refuses the rollback before anything moves.
  if (dest_root) {
    if (auto changeable = kit::check_hold_changeable(dest_root->fd(), session.binding().root); !changeable) {
      VD_TRY(session.finish());
      return fail(K::Io, fmt::format("{}; nothing was put back", changeable.error().text));
    }
  }
  auto& records = session.records();
  OffloadRollbackResult result;
  // What was restored before a failure stays recorded as restored, and its
  // copy leaves the tier's mark.
  auto stop = [&](OffloadError e) -> std::unexpected<OffloadError> {
    VD_TRY(session.finish());
    if (dest_root && !records.empty()) {
      (void)settle_tier(*dest_root, session.binding().root, records.front().plan_id, journal_path, records, session.digest());
    }
    return std::unexpected(std::move(e));
  };
  // Entries whose source cannot be reached safely keep their state, named;
  // the others are restored.
  std::vector<std::string> not_restored;
  RunCopies run_copies;
  auto keep = [&](std::size_t i, const std::string& why) {
    not_restored.push_back(fmt::format("{}: {}", records[i].source_path, why));
    records[i].error = fmt::format("rollback refused: {}", why);
    return session.changed(i);
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    OffloadJournalEntry& r = records[i];
    // A copy killed before its batch landed left its temporary copies on
    // the tier, whatever its records say (they may lag by that batch).
    if (dest_root) {
      if (auto folder = dest_root->slot(r.dest_path); folder && remove_leftover_copy(*folder, r.entry_id)) {
        dest_root->touch(*folder);
      }
    }
    if (r.status.kind == StatusKind::Evicted) {
      r.error = "rollback impossible: source already evicted";
      ++result.irreversible_count;
      VD_TRY(session.changed(i));
      continue;
    }
    if (r.status.kind == StatusKind::Planned && dest_root) {
      // A copy a killed run put in place before it recorded it: the source
      // never left, and the copy goes.
      auto sources = session.sources();
      if (!sources) return stop(sources.error());
      if (remove_unrecorded_copy(records, i, **sources, *dest_root, run_copies)) {
        r.status = {StatusKind::RolledBack, {}};
        r.error.reset();
        r.completed_at = kit::now_utc();
        ++result.in_place_count;
        VD_TRY(session.changed(i));
      } else {
        ++result.not_copied_count;
        if (copy_arriving(r)) {
          // Its copy, where one is left, is not shown to be the run's and a
          // spare: the run lets go of it (its content forgotten, so that no
          // mark holds it), and it stays on the tier as the operator's file.
          r.dest_blake3.reset();
          VD_TRY(session.changed(i));
        }
      }
      continue;
    }
    // An entry that failed after its copy was made (a refused eviction, a
    // mismatch) has a copy and a source as much as a copied one.
    const bool copied = copy_waits(r);
    if (!copied) {
      // Nothing of the run to undo: counted, so that every entry is.
      ++(r.status.kind == StatusKind::RolledBack ? result.rolled_back_before_count : result.not_copied_count);
      continue;
    }

    auto sources = session.sources();
    if (!sources) return stop(sources.error());
    auto local = open_source(**sources, r.source_path);
    const SourceFault fault = local ? SourceFault::Io : local.error().fault;
    if (!local && fault == SourceFault::Unreachable) {
      VD_TRY(keep(i, local.error().text));
      continue;
    }
    const bool in_place = local || fault != SourceFault::Missing;
    if (in_place) {
      // The source is still there: nothing to copy back, and a source that
      // no longer matches its copy is the operator's to judge.
      auto source = local ? source_digest(*local, r.source_path) : std::expected<std::string, std::string>();
      std::optional<std::string> expected = r.dest_blake3;
      if (!expected) {
        auto dest = dest_digest(dest_root, r.dest_path);
        if (dest) expected = std::move(*dest);
      }
      if (local && source && expected && *source != *expected) {
        // Changed since it was copied (a file still written to): it is
        // left as it is and the run ends for it, its copy staying on the
        // tier as the operator's file; nothing is asked of a later run.
        r.status = {StatusKind::RolledBack, {}};
        r.error = fmt::format(
            "{} changed since it was copied: it is left as it is, and its copy {} stays on the tier "
            "as your file",
            r.source_path, r.dest_path);
        r.completed_at = kit::now_utc();
        result.changed_entries.push_back(fmt::format("{} (its copy {})", r.source_path, r.dest_path));
        ++result.in_place_count;
        VD_TRY(session.changed(i));
        continue;
      }
      if (!local || !source || !expected) {
        r.error = "rollback refused: source exists and differs from the copy";
        result.refused_entries.push_back(r.source_path);
        VD_TRY(session.changed(i));
        continue;
      }
    } else if (put_back_aside(r, **sources)) {
      // An eviction cut short had put it aside, whole: it is back.
    } else if (!r.evict_started_at) {
      // Gone, and no eviction of this run removed it: another run moved it
      // since (its rollback puts it back there), or another program removed
      // it. This run has nothing of its own to undo there, and writes
      // nothing where it was: the entry ends, named, and its copy is left
      // on the tier as the operator's file.
      const std::string why = fmt::format(
          "it is gone from its place, and no eviction of this run removed it: another run moved it since (a plan "
          "that moves files, a quarantine), or another program removed it; nothing is written in its place (roll "
          "back the run that moved it to put it back there), and its copy {} is yours now",
          r.dest_path);
      r.status = {StatusKind::RolledBack, {}};
      r.error = fmt::format("rollback left it: {}", why);
      r.completed_at = kit::now_utc();
      result.left_entries.push_back(fmt::format("{}: {}", r.source_path, why));
      VD_TRY(session.changed(i));
      continue;
    } else if (link_to_restored_name(records, i, **sources, dest_root)) {
      // Another name of its file is back already: it is linked to it.
    } else {
      RestoreFault restore_fault = RestoreFault::Io;
      if (auto restored = restore_source(r, **sources, dest_root, restore_fault); !restored) {
        if (restore_fault == RestoreFault::Mismatch) return stop(offload_error(K::HashMismatch, r.source_path));
        if (restore_fault == RestoreFault::Unreachable) {
          VD_TRY(keep(i, restored.error()));
          continue;
        }
        return stop(offload_error(K::Io, fmt::format("copy back {} -> {}: {}", r.dest_path, r.source_path,
                                                     restored.error())));
      }
    }
    r.status = {StatusKind::RolledBack, {}};
    r.error.reset();
    r.completed_at = kit::now_utc();
    // Only a file copied back is counted as restored.
    ++(in_place ? result.in_place_count : result.rolled_back_count);
    VD_TRY(session.changed(i));
  }
  if (dest_root) dest_root->sync_touched();
  VD_TRY(session.finish());
  // The copies no record waits for any more are no longer held.
  if (dest_root && !records.empty()) {
    VD_TRY(settle_tier(*dest_root, session.binding().root, records.front().plan_id, journal_path, records, session.digest()));
  }
  if (!not_restored.empty()) {
    return std::unexpected(offload_error(
        K::PartialFailure,
        executor::not_restored_text(result.rolled_back_count, not_restored, "put each folder back as it was")));
  }
  return result;
}

}  // namespace exec::offload
