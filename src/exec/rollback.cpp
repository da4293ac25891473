#include "exec/rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "exec/fs_ops.h"
#include "exec/journal_bounds.h"
#include "exec/journal_lock.h"
#include "exec/journal_store.h"
#include "exec/purge.h"
#include "exec/quarantine_roots.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/hold_mark.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "policy/protected_paths.h"

namespace exec::executor {

namespace {

using plan::ActionType;
using K = RollbackErrorKind;

// Entries restored between two flushes of the journal state at most, and
// the longest a restored entry waits for its flush: each flush syncs every
// folder the restores touched since the last one, so files spread over many
// folders cost one sync per folder per flush, not per file.
constexpr std::size_t kBatch = 65536;
constexpr std::chrono::milliseconds kFlushInterval{30000};
// Entries whose targets are read side by side ahead of their turns.
constexpr std::size_t kAhead = 1024;
// The extended attribute a rollback gives a folder its run made and left,
// since it held what the run did not put there: the folder's device and
// inode, then the journal of that run. A later rollback that takes the last
// file out of it removes it; a copy of the folder (another inode) carries
// an attribute that names another folder, and stays.
constexpr const char* kLeftFolderAttribute = "user.vantrel-dorrik.left-by";

// What kLeftFolderAttribute holds for the folder open at `fd`, made and
// left by the run of `journal`; empty where the folder cannot be looked at.
std::string left_folder_word(int fd, const std::string& journal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return fmt::format("{}:{}\n{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     journal);
}

// Whether the folder open at `fd` carries the attribute a rollback gave it
// when it left it, naming this very folder.
bool left_by_a_rollback(int fd) {
  char value[4096];
  const ssize_t n = ::fgetxattr(fd, kLeftFolderAttribute, value, sizeof value);
  if (n <= 0) return false;
  const std::string word(value, static_cast<std::size_t>(n));
  const std::string self = left_folder_word(fd, "");
  return !self.empty() && word.starts_with(self);
}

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
  kRestored,         // the file is back; the entry becomes RolledBack
  kAlreadyRestored,  // an interrupted rollback had put it back; RolledBack too
  kNeverHappened,    // the operation never took place; the entry becomes Failed
  kGone,             // a quarantined file is not in quarantine nor at its place: named, see visit
  kTakenSince        // begun, never recorded done, and at neither place since: told, and the entry kept as it is
};

std::size_t depth(const std::string& path) { return kit::path_components(path).size(); }

// Checks, before anything moves, that every entry rollback would act on is
// one this run executed: its plan is the journal's, its paths stay inside
// the run's root and out of protected paths, and an execute receipt with
// its content hash is in the receipt log.
std::expected<void, RollbackError> check_entries(const std::vector<JournalEntry>& entries, const JournalBinding& binding,
                                                 const ReceiptSink& receipts, const policy::SacredPathRules& rules) {
  // "{op_id} {inputs hash}" of every execute receipt of the journal's plan.
  auto key = [](std::string_view op_id, std::string_view hash) {
    std::string k;
    k.reserve(op_id.size() + 1 + hash.size());
    k.append(op_id).append(1, ' ').append(hash);
    return k;
  };
  std::unordered_set<std::string> receipted;
  const bool signing = receipts.signer() != nullptr;
  if (signing) {
    auto recorded = receipts.recorded();
    if (!recorded) return std::unexpected(error(K::Receipt, recorded.error()));
    receipted.reserve(recorded->size());
    for (const auto& r : *recorded) {
      if (r.op_type == receipts::ReceiptOpType::Execute && r.plan_id == binding.plan_id) {
        receipted.insert(key(r.op_id, r.inputs_hash));
      }
    }
  }
  std::vector<std::string> refused;
  for (const auto& e : entries) {
    if (e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) continue;
    auto who = [&e] { return fmt::format("entry {} ({})", e.op_id, lossy(e.source)); };
    if (signing && e.plan_id != binding.plan_id) {
      refused.push_back(fmt::format("{} belongs to plan {}, not to the journal's plan {}", who(), e.plan_id, binding.plan_id));
      continue;
    }
    if (signing) {
      if (!e.content_hash || !receipted.contains(key(e.op_id, *e.content_hash))) {
        refused.push_back(fmt::format("{} has no execute receipt with its content hash", who()));
        continue;
      }
    }
    if (!e.target) continue;  // reported when visited
    const std::string& target = *e.target;
    if (policy::is_sacred_path(target, rules) || policy::is_sacred_path(e.source, rules)) {
      refused.push_back(fmt::format("{}: {} or {} is a protected path", who(), lossy(target), lossy(e.source)));
      continue;
    }
    if (!signing || !binding.sealed) continue;  // a test journal bound to no run
    if (binding.kind == RunKind::Hardlink) {
      if (e.action != ActionType::Hardlink) refused.push_back(fmt::format("{} is not a Hardlink entry", who()));
      continue;
    }
    const bool target_inside = !kit::has_parent_component(e.source) && kit::path_is_inside(target, binding.root);
    const bool source_inside = binding.kind != RunKind::Move || kit::path_is_inside(e.source, binding.root);
    const ActionType expected = binding.kind == RunKind::Move ? ActionType::Move : ActionType::Quarantine;
    if (e.action != expected || !target_inside || !source_inside) {
      refused.push_back(fmt::format("{}: {} \xE2\x86\x92 {} is not a {} inside {}", who(), lossy(e.source), lossy(target),
                                    plan::action_type_name(expected), lossy(binding.root)));
    }
  }
  if (refused.empty()) return {};
  std::string list;
  for (const auto& r : refused) list += fmt::format("\n  {}", r);
  return std::unexpected(error(K::Journal, fmt::format("rollback refused: {} entr{} of the journal {} not what execution "
                                                       "did; nothing was moved:{}",
                                                       refused.size(), refused.size() == 1 ? "y" : "ies",
                                                       refused.size() == 1 ? "is" : "are", list)));
}

class Rollback {
 public:
  Rollback(JournalStore& store, ReceiptSink& receipts, std::string journal, policy::ProtectedPaths& protection)
      : store_(store), receipts_(receipts), journal_(std::move(journal)), protection_(protection) {}

  std::expected<RollbackSummary, RollbackError> run() {
    const JournalBinding& binding = store_.binding();
    VD_TRY(read_receipted());
    if (binding.kind != RunKind::Hardlink && !binding.root.empty()) {
      // The run's folder (a move's root, a quarantine folder) is taken as
      // written, as its execution took it: the seal proves its text, not
      // that no link was put in its place since. A move's root is written
      // into again, so it is judged as opened, as execution judged it.
      auto beneath = fsops::open_root_as_written(
          binding.root, false, binding.kind == RunKind::Move ? written_into(binding.root) : kit::RootOpen{});
      if (beneath) {
        beneath_.emplace(std::move(*beneath));
        if (binding.kind == RunKind::Move) judged_roots_.insert(&*beneath_);
      } else if (beneath.error().code != ENOENT) {
        return std::unexpected(error(K::Io, beneath.error().text));
      }
    }
    const bool quarantine = binding.kind == RunKind::Quarantine && !binding.root.empty();
    if (quarantine || binding.kind == RunKind::Hardlink) {
      // The places the files came from (both files of a hard link) are
      // reached below their folder without passing through a link, as the
      // run's own folder is; the folder comes from the sealed entries
      // themselves. A folder that is gone since is made again below the
      // deepest one still there. A quarantine's files are put back there,
      // so the folder is judged as opened (the deepest one there): one that
      // is now, or is a bind mount of or below, something protected takes
      // nothing back.
      sources_root_ = quarantine ? quarantine_sources_root(store_.entries(), binding.root)
                                 : hardlink_files_root(store_.entries());
      auto sources =
          fsops::open_root_as_written(sources_root_, true, quarantine ? written_into(sources_root_) : kit::RootOpen{});
      if (!sources) return std::unexpected(error(K::Io, sources.error().text));
      sources_root_ = sources->root();
      sources_.emplace(std::move(*sources));
      if (quarantine) judged_roots_.insert(&*sources_);
    }
    if (quarantine && beneath_) {
      // The quarantine's mark is changed once the files are back: what can
      // refuse that change refuses the rollback before anything moves.
      if (auto changeable = kit::check_hold_changeable(beneath_->fd(), binding.root); !changeable) {
        return std::unexpected(error(K::Io, fmt::format("rollback refused: {}; nothing was restored",
                                                        changeable.error().text)));
      }
    }
    // Files go back before their record is written: the state log is made
    // first, so that another file at its name stops the rollback before
    // anything moves.
    if (auto held = store_.hold_log(); !held) return std::unexpected(stopped(error(K::Journal, held.error())));
    auto& entries = store_.entries();
    for (const auto& e : entries) found_.push_back(e.status);
    gather_names_of_one_file();
    for (std::size_t end = entries.size(); end > 0;) {
      const std::size_t begin = read_ahead(end);
      for (std::size_t i = end; i-- > begin;) {
        if (auto ok = visit(i); !ok) {
          (void)flush();
          (void)store_.fold();
          return std::unexpected(stopped(ok.error()));
        }
      }
      end = begin;
    }
    if (auto ok = flush(); !ok) return std::unexpected(stopped(ok.error()));
    // A quarantine's folders go with its mark's last run (settle_hold, once
    // the journal records what went back); a quarantine gone already leaves
    // those above it to this run.
    const bool by_mark = binding.kind == RunKind::Quarantine && beneath_;
    remove_folders_left_by_others();
    if (!by_mark) remove_created_folders();
    if (auto folded = store_.fold(); !folded) return std::unexpected(stopped(error(K::Journal, folded.error())));
    const std::optional<std::string> unsettled = settle_hold();
    if (!not_restored_.empty() || !purged_.empty()) {
      RollbackError e = error(K::NotRestored, left_text());
      for (const std::string& line : taken_since_) e.message += fmt::format("\n  taken since: {}", line);
      for (const std::string& folder : summary_.folders_left) e.message += fmt::format("\n  left: {}", folder);
      for (const std::string& line : summary_.not_ours) e.message += fmt::format("\n  left: {}", line);
      if (unsettled) e.message += fmt::format("\n  {}", *unsettled);
      return std::unexpected(std::move(e));
    }
    if (unsettled) return std::unexpected(error(K::Io, *unsettled));
    summary_.taken_since = taken_since_;
    return summary_;
  }

 private:
  using Status = std::expected<void, RollbackError>;

  // A target's digest read ahead of its turn, and the file as it was then.
  struct Ahead {
    std::optional<std::string> digest;
    struct stat st {};
  };

  // Reads the targets of the entries before `end` side by side, ahead of
  // their turns (reading is all that happens here), and returns where they
  // begin: up to kAhead entries, fewer when their targets lie in more
  // folders than may be held open at once. Only targets below the root
  // that are regular files are read; a digest is used at its turn only
  // when the file is still the one that was read (see digest_at).
  std::size_t read_ahead(std::size_t end) {
    const std::size_t floor = end > kAhead ? end - kAhead : 0;
    const std::string& root = store_.binding().root;
    std::vector<std::pair<std::size_t, kit::BeneathSlot>> jobs;
    kit::HeldFolders held;
    std::size_t begin = end;
    for (; begin > floor; --begin) {
      const JournalEntry& e = store_.entries()[begin - 1];
      if (!beneath_ || (e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) || !e.target ||
          e.action == ActionType::Hardlink || root.empty() || !kit::path_starts_with(*e.target, root)) {
        continue;
      }
      auto slot = beneath_->slot(*e.target);
      if (!slot) continue;
      if (!jobs.empty() && !held.room_for(&*slot)) break;
      held.add(&*slot);
      jobs.emplace_back(begin - 1, std::move(*slot));
    }
    ahead_.assign(end - begin, Ahead{});
    ahead_begin_ = begin;
    writers_.forget();  // what /proc shows is read again, once, for these entries' moves
    for (auto& job : jobs) job.first -= begin;
    kit::parallel_ranges(jobs.size(), 16, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const auto& [at, slot] = jobs[k];
        Ahead& a = ahead_[at];
        auto fd = fsops::open_regular_at(slot, slot.name, {fsops::OpenWording::kLeftAlone, &a.st});
        if (!fd) continue;  // its turn says why
        if (auto digest = kit::blake3_fd(fd->get(), slot.name)) a.digest = kit::to_hex(*digest);
      }
    });
    return begin;
  }

  const Ahead* ahead_of(std::size_t index) const {
    if (index < ahead_begin_ || index - ahead_begin_ >= ahead_.size()) return nullptr;
    const Ahead& a = ahead_[index - ahead_begin_];
    return a.digest ? &a : nullptr;
  }

  // The op_ids of the rollback and purge receipts the log holds, for the
  // record of an earlier run that could not append them.
  Status read_receipted() {
    if (!receipts_.signer()) return {};
    auto recorded = receipts_.recorded();
    if (!recorded) return std::unexpected(error(K::Receipt, recorded.error()));
    for (const auto& r : *recorded) {
      if (r.op_type == receipts::ReceiptOpType::Rollback) rolled_back_.insert(r.op_id);
    }
    purge_receipted_ = purge_receipted(*recorded);
    return {};
  }

  Status visit(std::size_t index) {
    JournalEntry& e = store_.entries()[index];
    if (e.status == JournalStatus::RolledBack && receipts_.signer() && !rolled_back_.contains(e.op_id)) {
      // Put back and marked by an earlier rollback that could not append
      // its receipt: the record is completed.
      receipts_due_.push_back(rollback_receipt(e));
      ++summary_.already_back;
      return {};
    }
    if (e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) {
      ++summary_.skipped;
      return {};
    }
    const bool in_progress = e.status == JournalStatus::InProgress;
    if (!e.target) return std::unexpected(error(K::Journal, in_progress ? "InProgress entry missing target" : "complete entry missing target"));
    if (!in_progress && e.purged_at && e.action == ActionType::Quarantine && e.content_hash) {
      // Recorded purged by an earlier build while a purge cut short had only
      // put it aside, whole: it is not purged, and comes back.
      const std::string& quarantine = store_.binding().sealed ? store_.binding().root : std::string();
      if (quarantined_copy_at(e, quarantine) == CopyAt::kAside) {
        if (auto aside = fsops::file_digest(aside_path_of(e)); aside && *aside == *e.content_hash) {
          e.purged_at.reset();
          changed_.push_back(index);
        }
      }
    }
    if (!in_progress && e.purged_at && e.action == ActionType::Quarantine && written_back_holds(e)) {
      // Recorded purged by an earlier build while a purge had written its
      // copy back beside its taken name: it is not purged, and comes back.
      e.purged_at.reset();
      changed_.push_back(index);
    }
    if (!in_progress && e.purged_at) {
      // Deleted for good: nothing can bring it back. It is named, it keeps
      // its state, and the others are restored.
      if (receipts_.signer() && !purge_receipted_.contains(e.op_id)) receipts_due_.push_back(purge_receipt(e));
      purged_.push_back(fmt::format("{}: its quarantined copy {} was purged at {} (op_id {}); it cannot be restored",
                                    lossy(e.source), lossy(*e.target),
                                    kit::format_time(*e.purged_at, "%Y-%m-%d %H:%M:%S UTC"), e.op_id));
      return {};
    }
    bool verified = false;
    const bool hardlink = e.action == ActionType::Hardlink;
    if (hardlink) {
      if (auto ok = flush(); !ok) return ok;  // a link split is recorded on its own
    }
    std::expected<Undo, RollbackError> undone = Undo::kNeverHappened;
    if (hardlink) {
      undone = undo_hardlink(index, in_progress, verified);
    } else if (!in_progress && e.action == ActionType::Quarantine && written_back_holds(e)) {
      // Its quarantined copy lies where a purge wrote it back (its name
      // was taken as the purge removed it): it comes back from there, and
      // whatever took its name is left as it is.
      const std::string target = *e.target;
      e.target = written_back_path(e);
      undone = undo_move(index, in_progress, verified, nullptr);
      e.target = target;
    } else {
      undone = undo_move(index, in_progress, verified, ahead_of(index));
    }
    if (!undone) {
      // One entry that cannot be restored safely keeps its state for a later
      // rollback; the others are restored.
      if (undone.error().kind == K::Receipt) return std::unexpected(undone.error());
      not_restored_.push_back(fmt::format("{}: {}", lossy(e.source), reason_of(undone.error(), e)));
      if (e.target && e.action == ActionType::Move) {
        stays_moved_.emplace(*e.target, StaysMoved{e.source, undone.error().kind == K::RestoreCollision});
      }
      return {};
    }
    if (*undone == Undo::kGone) {
      // Neither in quarantine nor at its place. It was purged only when a
      // purge marked it and its copy is gone from the folder that held it
      // (a purge that stopped before it recorded the deletion): that record
      // is completed. Otherwise it is named with where it was looked for.
      const std::string& quarantine = store_.binding().sealed ? store_.binding().root : std::string();
      const CopyAt at = quarantined_copy_at(e, quarantine);
      if (deleted_by_interrupted_purge(e, at)) {
        record_interrupted_purge(e);
        changed_.push_back(index);
        receipts_due_.push_back(purge_receipt(e));
        purged_.push_back(fmt::format("{}: its quarantined copy {} was purged at {} (op_id {}; the purge stopped "
                                      "before it recorded the deletion, and its record is completed now); it "
                                      "cannot be restored",
                                      lossy(e.source), lossy(*e.target),
                                      kit::format_time(*e.purged_at, "%Y-%m-%d %H:%M:%S UTC"), e.op_id));
        return {};
      }
      if (at == CopyAt::kQuarantineMissing) ++moved_;
      const MissingCopy copy{e.op_id, *e.target, e.source, at};
      not_restored_.push_back(fmt::format("{}: {}", lossy(e.source), missing_copy_reason(copy, quarantine)));
      return {};
    }
    if (*undone == Undo::kTakenSince) {
      ++summary_.skipped;
      return {};
    }
    if (*undone == Undo::kNeverHappened) {
      e.status = JournalStatus::Failed;
      changed_.push_back(index);
      ++summary_.skipped;
    } else {
      e.status = JournalStatus::RolledBack;
      e.purge_started_at.reset();
      changed_.push_back(index);
      if (e.action == ActionType::Move) emptied_.insert(fsops::parent_dir(*e.target));
      ++unrecorded_back_;
      receipts_due_.push_back(rollback_receipt(e));
      ++(*undone == Undo::kAlreadyRestored ? summary_.already_back : summary_.restored);
      if (verified) ++summary_.hash_verified;
    }
    if (hardlink || changed_.size() >= kBatch || std::chrono::steady_clock::now() - last_flush_ >= kFlushInterval) {
      return flush();
    }
    return {};
  }

  // Makes the state changes since the last flush durable, then receipts them.
  Status flush() {
    last_flush_ = std::chrono::steady_clock::now();
    if (beneath_) beneath_->sync_touched();
    if (sources_) sources_->sync_touched();
    for (auto& [dir, below] : outside_) below.sync_touched();
    if (!changed_.empty()) {
      if (auto ok = store_.record(changed_); !ok) return std::unexpected(error(K::Journal, ok.error()));
      changed_.clear();
      recorded_back_ += unrecorded_back_;
      unrecorded_back_ = 0;
    }
    if (!receipts_due_.empty()) {
      if (auto ok = receipts_.emit_all(receipts_due_); !ok) {
        const auto purges = static_cast<std::size_t>(
            std::ranges::count(receipts_due_, receipts::ReceiptOpType::Purge, &ReceiptRequest::op_type));
        const std::size_t back = receipts_due_.size() - purges;
        std::string text = ok.error();
        if (back != 0) {
          text += fmt::format("; {} file{} restored and marked RolledBack in the journal {} no rollback receipt", back,
                              back == 1 ? " was" : "s were", back == 1 ? "has" : "have");
        }
        if (purges != 0) {
          text += fmt::format("; {} purged file{} no purge receipt", purges, purges == 1 ? " has" : "s have");
        }
        return std::unexpected(error(K::Receipt, std::move(text)));
      }
      receipts_due_.clear();
    }
    return {};
  }

  static ReceiptRequest rollback_receipt(const JournalEntry& e) {
    return {receipts::ReceiptOpType::Rollback, e.op_id, e.plan_id, e.content_hash.value_or(""), "",
            receipts::ReceiptStatus::RolledBack};
  }

  // A failure after the rollback began: what it says of the files already
  // back, and where their record is completed.
  RollbackError stopped(RollbackError e) const {
    const std::uint64_t back = summary_.restored + summary_.already_back;
    const std::string journal = lossy(journal_);
    if (back == 0) {
      e.message += fmt::format("; no file was put back; run the rollback of {} again", journal);
    } else {
      e.message += fmt::format(
          "; {} file{} back in place, {} of them recorded as rolled back in the journal {}; run the rollback "
          "again: it finds them back and completes their record there",
          back, back == 1 ? " is" : "s are", std::min<std::uint64_t>(recorded_back_, back), journal);
    }
    return e;
  }

  // The file at a path as a regular file's digest; none when nothing is
  // there. A link (on the way below the root, or the file itself) or
  // another kind of file is an error.
  // With `ahead`, the digest read ahead stands when the file there is still
  // the one that was read: the same file, size, modification and change
  // times (a rename or a write since changes the change time).
  std::expected<std::optional<std::string>, RollbackError> digest_at(const std::string& path,
                                                                     const Ahead* ahead = nullptr) {
    const fsops::OpenRegular how{fsops::OpenWording::kLeftAlone};
    std::expected<kit::UniqueFd, fsops::FsError> file = std::unexpected(fsops::FsError{});
    if (kit::Beneath* below = beneath_for(path)) {
      auto slot = below->slot(path);
      if (!slot) {
        if (slot.error().code == ENOENT) return std::optional<std::string>();
        return std::unexpected(error(K::Io, slot.error().text));
      }
      if (ahead) {
        const auto st = fsops::entry_at(*slot);
        if (st && S_ISREG(st->st_mode) && fsops::unchanged_since(*st, ahead->st)) {
          return ahead->digest;
        }
      }
      file = fsops::open_regular_at(*slot, path, how);
    } else {
      file = fsops::open_regular(path, how);
    }
    if (!file) {
      if (file.error().code == ENOENT) return std::optional<std::string>();
      return std::unexpected(error(K::Io, std::move(file.error().text)));
    }
    auto digest = kit::blake3_fd(file->get(), path);
    if (!digest) return std::unexpected(error(K::Io, fsops::DigestError{std::move(digest.error())}.text()));
    return std::optional<std::string>(kit::to_hex(*digest));
  }

  // Where a path lies: below the run's root (or the folder a quarantine's
  // sources or a hard link's files lie in) through the confined walk,
  // elsewhere (a journal bound to no root) below its own folder opened as
  // written; the last name never followed.
  struct Place {
    kit::BeneathSlot slot;
    kit::Beneath* below = nullptr;  // the confined walk that reached it
  };

  // The confined walk a path is reached through: the run's root, or for a
  // quarantine the folder its sources came from; none for a path outside
  // both (a hard link's files, a journal bound to no run).
  kit::Beneath* beneath_for(const std::string& path) {
    const std::string& root = store_.binding().root;
    if (beneath_ && !root.empty() && kit::path_starts_with(path, root)) return &*beneath_;
    if (sources_ && kit::path_starts_with(path, sources_root_)) return &*sources_;
    return nullptr;
  }

  std::expected<Place, RollbackError> place(const std::string& path, bool create) {
    const std::string& root = store_.binding().root;
    if (!root.empty() && kit::path_starts_with(path, root) && !beneath_) {
      return std::unexpected(error(K::Io, fmt::format("root {} is gone", lossy(root))));
    }
    if (kit::Beneath* below = beneath_for(path)) {
      if (create) VD_TRY(judge_put_into(*below, path));
      auto s = below->slot(path, create);
      if (!s) return std::unexpected(error(K::Io, s.error().text));
      return Place{std::move(*s), below};
    }
    // Outside every root (a journal bound to no run): below the path's own
    // folder, opened as written and judged as any folder written into (its
    // missing folders made below the deepest one there), never through a
    // link.
    const std::string absolute = std::filesystem::absolute(path).string();
    const std::string dir = fsops::parent_dir(absolute);
    auto at = outside_.find(dir);
    if (at == outside_.end()) {
      auto opened = fsops::open_root_as_written(dir, create, written_into(dir));
      if (!opened) return std::unexpected(error(K::Io, opened.error().text));
      at = outside_.emplace(dir, std::move(*opened)).first;
      judged_roots_.insert(&at->second);
    }
    if (create) VD_TRY(judge_put_into(at->second, absolute));
    auto s = at->second.slot(absolute, create);
    if (!s) return std::unexpected(error(K::Io, s.error().text));
    return Place{std::move(*s), &at->second};
  }

  // A folder a file is put back into (`path`'s, or the deepest of them that
  // exists, before anything is made there) is judged as opened too, once per
  // folder, from the judged folder it is reached below down to it
  // (policy::protected_folder_below): a ".git" entry made in it or in a
  // folder between since the run (a Git working tree), or a bind mount put
  // there, that lies in something protected, however it is reached, takes
  // nothing back.
  std::expected<void, RollbackError> judge_put_into(kit::Beneath& below, const std::string& path) {
    if (!judged_roots_.contains(&below)) return {};
    auto missing = below.missing_folders(path);
    if (!missing) return std::unexpected(error(K::Io, missing.error().text));
    auto s = below.slot(missing->empty() ? path : missing->front());
    if (!s) return std::unexpected(error(K::Io, s.error().text));
    const std::string folder = s->dir.empty() ? below.resolved() : kit::path_join(below.resolved(), s->dir);
    auto seen = judged_folders_.find(folder);
    if (seen == judged_folders_.end()) {
      seen = judged_folders_
                 .emplace(folder, policy::protected_folder_below(protection_, s->dir_fd, folder, folder, below.fd(),
                                                                 policy::WrittenFolder::kDestination))
                 .first;
    }
    if (seen->second) return std::unexpected(error(K::Io, *seen->second));
    return {};
  }

  // How a folder the rollback puts files back into is opened: judged as
  // opened as a destination (policy::protected_folder), as execution judged
  // the folders it wrote into.
  kit::RootOpen written_into(const std::string& folder) {
    kit::RootOpen how;
    how.check = policy::written_folder_check(protection_, folder, policy::WrittenFolder::kDestination);
    return how;
  }

  // The file at `name` of the folder `dir_fd`, one of the names entry `e`'s
  // steps give a file for a while beside `beside` (its source or target),
  // when it is the run's own (runs_own_at); none when nothing is there, or
  // anything else is, which stays where it is and is named once
  // (summary_.not_ours).
  std::optional<kit::PlacedFile> own_at(const JournalEntry& e, int dir_fd, const std::string& name,
                                        const std::string& beside) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (auto own = runs_own_at(e, dir_fd, name)) return own;
    const std::string path = kit::path_join(fsops::parent_dir(beside), name);
    if (named_not_ours_.insert(path).second) {
      summary_.not_ours.push_back(fmt::format(
          "{} is not this run's: it lies at a name the run gives {} for a while, but it is neither the file the run "
          "took or put there nor a whole copy of it (a copy cut short as it was written, a file that took that name "
          "as the run set {} aside, or one put there since); it is left as it is: look at it, and remove it if it is "
          "nobody's",
          lossy(path), lossy(beside), lossy(beside)));
    }
    return std::nullopt;
  }

  // A file of the entry that a step cut short left under its temporary name
  // (temp_name_for(name, op_id)) beside its target or its source, renamed
  // aside and not yet removed (a purge, a move across file systems, a
  // rollback's copy home: fsops::LosingName), takes its name back when that
  // name is free, it is the run's own (own_at), it holds the recorded
  // content, and the other place does not: it may be all that is left of
  // the file. (Where the other place
  // holds the content it is a spare, which remove_leftovers removes.) The
  // source side is looked at for an entry in progress only: a completed
  // one's source went. True when a file took its name back.
  bool put_back_aside(const JournalEntry& e, bool in_progress) {
    if (!e.content_hash || e.content_hash->empty()) return false;
    bool back = false;
    for (const bool at_target : {true, false}) {
      if (!at_target && !in_progress) continue;
      const std::string& here = at_target ? *e.target : e.source;
      const std::string& other = at_target ? e.source : *e.target;
      auto at = place_if_there(here);
      if (!at || !*at) continue;
      const kit::BeneathSlot& slot = (*at)->slot;
      if (fsops::entry_at(slot) || errno != ENOENT) continue;
      const kit::BeneathSlot aside{slot.hold, slot.dir_fd, fsops::temp_name_for(slot.name, e.op_id), slot.dir};
      if (!own_at(e, aside.dir_fd, aside.name, here)) continue;
      auto held = fsops::file_digest_at(aside.dir_fd, aside.name, fsops::temp_path_beside(here, e.op_id));
      if (!held || *held != *e.content_hash) continue;
      if (auto there = digest_at(other); there && *there && **there == *e.content_hash) continue;
      if (kit::rename_noreplace_at(aside, slot)) {
        touch(**at);
        back = true;
      }
    }
    return back;
  }

  // Whether the copy a purge wrote back beside the entry's quarantined copy
  // (written_back_path) holds the content recorded for it while the copy's
  // own name does not (another file took it, or nothing is there).
  bool written_back_holds(const JournalEntry& e) {
    if (!e.target || !e.content_hash || e.content_hash->empty()) return false;
    auto back = digest_at(written_back_path(e));
    if (!back || !*back || **back != *e.content_hash) return false;
    auto there = digest_at(*e.target);
    return !there || !*there || **there != *e.content_hash;
  }

  // Whether the entry's source and target may lie on two mounts: a step
  // between them copies, and leaves copies and marks of ours beside them
  // when it is cut short. Between folders below the root on one mount,
  // renames moved the file and nothing beside them is ours.
  bool across_mounts(const JournalEntry& e) {
    kit::Beneath* to_below = beneath_for(*e.target);
    kit::Beneath* from_below = beneath_for(e.source);
    if (to_below && from_below) {
      auto to = to_below->slot(*e.target);
      auto from = from_below->slot(e.source);
      // One mount may hold folders of several devices (subvolumes), and a
      // rename between those fails as one between mounts does.
      struct stat a {};
      struct stat b {};
      if (to && from && fsops::same_mount(to->dir_fd, from->dir_fd) && ::fstat(to->dir_fd, &a) == 0 &&
          ::fstat(from->dir_fd, &b) == 0 && a.st_dev == b.st_dev) {
        return false;
      }
    }
    return true;
  }

  // The mark of a file put back across file systems:
  // temp_name_for(source's name, op_id) in the source's folder. The copy
  // (or the link to a name of its file already back) is made there, takes
  // the source's name as a second name, and keeps the mark while the
  // target is removed; the mark goes last. A source that is one file with
  // its mark is this rollback's, or one a rollback cut short left: anything
  // else at the source is someone's, and the moved file stays.
  static kit::BeneathSlot mark_of(const kit::BeneathSlot& source, const std::string& op_id) {
    kit::BeneathSlot mark = source;
    mark.name = fsops::temp_name_for(source.name, op_id);
    return mark;
  }

  // Whether the regular file at `at` is one file with its mark.
  static bool is_marked(const kit::BeneathSlot& at, const std::string& op_id) {
    const auto file = fsops::entry_at(at);
    const auto mark = fsops::entry_at(mark_of(at, op_id));
    return file && mark && S_ISREG(file->st_mode) && S_ISREG(mark->st_mode) && file->st_dev == mark->st_dev &&
           file->st_ino == mark->st_ino;
  }

  // Whether the regular file at `at`, entry `e`'s source, is one file with
  // a mark that is the run's own (own_at: a copy home of the file the run
  // put at its target, or a name of the file it took): one a rollback cut
  // short left, as this one would have. A mark of anything else is not the
  // run's, and is named.
  bool own_marked(const JournalEntry& e, const kit::BeneathSlot& at) {
    if (!is_marked(at, e.op_id)) return false;
    const kit::BeneathSlot mark = mark_of(at, e.op_id);
    return own_at(e, mark.dir_fd, mark.name, e.source).has_value();
  }

  // Whether the entry's source is a file this rollback's kind put back
  // across file systems and whose target had not gone yet (see mark_of).
  bool marked_home(const JournalEntry& e) {
    auto at = place_if_there(e.source);
    return at && *at && own_marked(e, (*at)->slot);
  }

  // Removes the source's name and its mark while they are still one file
  // (a copy home whose far file changed since, or that could not be
  // finished): both were made by a rollback, never by anyone else.
  void take_back_marked(std::size_t m) {
    const JournalEntry& e = store_.entries()[m];
    auto at = place_if_there(e.source);
    if (!at || !*at || !is_marked((*at)->slot, e.op_id)) return;
    const auto st = fsops::entry_at((*at)->slot);
    if (!st) return;
    // Each name goes only while it is still that file.
    const fsops::MadeFile made = fsops::MadeFile::of(*st);
    (void)fsops::remove_made_at((*at)->slot.dir_fd, (*at)->slot.name, made);
    const kit::BeneathSlot mark = mark_of((*at)->slot, e.op_id);
    (void)fsops::remove_made_at(mark.dir_fd, mark.name, made);
    touch(**at);
  }

  // Removes what an interrupted cross-device step leaves beside the target
  // (execution's copy, rollback's target renamed aside) or the source
  // (execution's source renamed aside, rollback's mark, or its copy not yet
  // at the mark's name): they are ours. None is looked for between folders
  // of one mount (across_mounts).
  void remove_leftovers(const JournalEntry& e) {
    const std::string& id = e.op_id;
    remove_leftover_beside(*e.target, e, [&](const std::string& name) { return fsops::temp_name_for(name, id); });
    remove_leftover_beside(e.source, e, [&](const std::string& name) { return fsops::temp_name_for(name, id); });
    remove_leftover_beside(e.source, e, [&](const std::string& name) {
      return fsops::temp_name_for(fsops::temp_name_for(name, id), id);
    });
  }

  // Removes the leftover `name_of(path's name)` beside `path` while it is
  // the run's own (own_at: anything else there stays, named). Below the
  // root it is looked for through the folder the confined walk reaches
  // (nothing is there when that folder is missing or is not reached
  // without a link); the folder is flushed with the others. One that holds
  // the entry's recorded content while neither its target nor its source
  // does is no spare copy: it may be all that is left of the file (put
  // aside by a step cut short, its name taken since), and stays.
  void remove_leftover_beside(const std::string& path, const JournalEntry& e,
                              const std::function<std::string(const std::string&)>& name_of) {
    const auto remove = [&](int dir_fd, const std::string& name) {
      const auto own = own_at(e, dir_fd, name, path);
      if (!own) return false;
      if (e.content_hash && !e.content_hash->empty()) {
        const auto held = fsops::file_digest_at(dir_fd, name, fsops::temp_path_beside(path, e.op_id));
        if (held && *held == *e.content_hash) {
          const auto holds = [&](const std::string& place) {
            const auto there = digest_at(place);
            return there && *there && **there == *e.content_hash;
          };
          if (!holds(*e.target) && !holds(e.source)) return false;
        }
      }
      return fsops::remove_leftover_temp_at(dir_fd, name, *own);
    };
    if (kit::Beneath* below = beneath_for(path)) {
      auto slot = below->slot(path);
      if (slot && remove(slot->dir_fd, name_of(slot->name))) below->touch(*slot);
      return;
    }
    auto at = place_if_there(path);
    if (at && *at && remove((*at)->slot.dir_fd, name_of((*at)->slot.name))) touch(**at);
  }

  void touch(const Place& p) { p.below->touch(p.slot); }

  // A restore collision: a file is at the source that is not the moved
  // file; the moved file stays at the target (named by visit).
  static RollbackError collision(const JournalEntry& e) { return path_error(K::RestoreCollision, e.source); }

  std::expected<Undo, RollbackError> undo_move(std::size_t index, bool in_progress, bool& verified,
                                               const Ahead* ahead) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    // A file put back that a rollback cut short left with its mark is
    // finished below; a file a step cut short left aside takes its name
    // back; everything else beside the two is a leftover.
    const bool across = across_mounts(e);
    // A name of a file of several names that a rollback linked home to the
    // first one's copy (its mark beside it) came back through a rollback,
    // whether the run had recorded its move as done or still in progress.
    const bool linked_home = across && marked_home(e);
    const bool marked = linked_home && !in_progress;
    if (put_back_aside(e, in_progress)) ahead = nullptr;
    if (across && !marked) remove_leftovers(e);
    VD_TRY_ASSIGN(auto target_digest, digest_at(target, ahead));
    VD_TRY_ASSIGN(auto source_digest, digest_at(e.source));
    const std::string recorded = e.content_hash.value_or("");
    if (!target_digest) {
      if (source_digest && (recorded.empty() || *source_digest == recorded)) {
        // Back at its place (the target removed by a rollback cut short
        // before it recorded the restore): its mark goes.
        if (marked) remove_leftovers(e);
        verified = !recorded.empty();
        return in_progress && !linked_home ? Undo::kNeverHappened : Undo::kAlreadyRestored;
      }
      if (source_digest) return std::unexpected(collision(e));
      if (!in_progress && e.action == ActionType::Quarantine) return Undo::kGone;
      if (!in_progress) {
        // Moved on from where this run put it: what moved it puts it back.
        return std::unexpected(error(
            K::Journal, fmt::format("neither it nor {} exists: another run moved it away from {} since (a quarantine, "
                                    "an offload's eviction, a plan that moves files), or another program removed "
                                    "it; {}",
                                    lossy(target), lossy(target), that_run_first("put it back there"))));
      }
      // Begun and never recorded done: nothing is where this run would have
      // put it, and its source is gone from its place too (another run or
      // program took it since). Whether this run's move was made the
      // journal cannot tell (a run cut short between its rename and its
      // record made it), so the file may have been taken from either
      // place: a rollback of the run that took it from the target puts it
      // back there, where only this rollback, run again, takes it home.
      // Said so; the entry stays as it is, for that later rollback.
      taken_since_.push_back(fmt::format("{}: this run began to move it to {} and was cut short before it recorded "
                                         "the move done, and neither place holds it now: another run or program "
                                         "took it since, from either place (whether this run's move was made its "
                                         "journal cannot tell); {}",
                                         lossy(e.source), lossy(target), that_run_first("put it back at either place")));
      return Undo::kTakenSince;
    }
    if (!recorded.empty() && *target_digest != recorded) {
      // A copy home of a file changed since is not kept: it is not what the
      // target holds now.
      if (marked) take_back_marked(index);
      return std::unexpected(mismatch(target, recorded, *target_digest));
    }
    if (source_digest) {
      VD_TRY_ASSIGN(auto from, place(target, false));
      VD_TRY_ASSIGN(auto to, place(e.source, false));
      const auto ts = fsops::entry_at(from.slot);
      const auto ss = fsops::entry_at(to.slot);
      const bool one_file = ts && ss && S_ISREG(ts->st_mode) && ts->st_dev == ss->st_dev && ts->st_ino == ss->st_ino;
      if (in_progress) {
        VD_TRY(check_moved_file(index));
        // Within one file system a move renames (or links, then unlinks)
        // the one file: another file at the old path is someone's, even
        // of the same bytes, and the moved file stays where it is.
        if (!across && !one_file) return std::unexpected(collision(e));
        VD_TRY_ASSIGN(const Undo undone, undo_cut_short(index, *source_digest, verified));
        // Its name is back as a name of its file again: restored, as the
        // other names its file came back with.
        return linked_home ? Undo::kRestored : undone;
      }
      if (one_file) {
        // The moved file is at its place already, the target a second name
        // of it: that name goes.
        auto removed = fsops::remove_if_unchanged_at(from.slot, *ts, target);
        if (!removed) return std::unexpected(restore_failed(e, removed.error().text));
        touch(from);
        verified = !recorded.empty();
        return Undo::kAlreadyRestored;
      }
      // Something is at the old path, even the same bytes: a collision,
      // unless it is the file a rollback put back there, with its mark.
      if (!marked || recorded.empty() || *source_digest != recorded) return std::unexpected(collision(e));
      VD_TRY(check_moved_file(index));
      VD_TRY(continue_home(index, from, to));
      verified = true;
      return Undo::kRestored;
    }
    VD_TRY(check_moved_file(index));
    verified = !recorded.empty();
    VD_TRY(restore(index, *target_digest));
    return Undo::kRestored;
  }

  // An entry in progress whose source and target both exist: a step that
  // copied across file systems (or linked where renames cannot refuse to
  // replace) and was cut short before it removed the source left its
  // verified copy at the target. When the source holds the recorded
  // content, the target copy is the spare one: it is removed, and the
  // other names of its file still on the far side come back as names of
  // the source first.
  std::expected<Undo, RollbackError> undo_cut_short(std::size_t index, const std::string& source_digest,
                                                    bool& verified) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    const std::string recorded = e.content_hash.value_or("");
    if (recorded.empty() || source_digest != recorded) {
      return std::unexpected(
          error(K::Journal, fmt::format("both it and {} exist and it is not the file that was moved", lossy(target))));
    }
    VD_TRY_ASSIGN(auto from, place(target, false));
    // The spare loses its name as every file does (fsops::LosingName):
    // kept from writers from before it is read again until it is gone.
    auto spare = fsops::LosingName::begin(from.slot, target);
    if (!spare) return std::unexpected(restore_failed(e, spare.error().text));
    auto spare_digest = kit::blake3_fd(spare->fd(), target, spare->status());
    if (!spare_digest) return std::unexpected(error(K::Io, fsops::DigestError{std::move(spare_digest.error())}.text()));
    if (kit::to_hex(*spare_digest) != recorded)
      return std::unexpected(mismatch(target, recorded, kit::to_hex(*spare_digest)));
    if (!members_of(index).empty()) {
      auto home = place(e.source, false);
      if (home && S_ISREG(spare->status().st_mode)) (void)link_members_home(index, spare->status(), *home);
    }
    if (auto removed = spare->remove(e.op_id); !removed && !removed.error().name_gone) {
      return std::unexpected(restore_failed(e, removed.error().text));
    }
    touch(from);
    verified = true;
    return Undo::kNeverHappened;
  }

  // What the target holds is the file this run moved there, or may go back
  // as it would. A file another run linked to since (more names at the
  // target than its file had when it was moved: a hard-link run whose kept
  // file it is, or another program) stays where it is: moved back, its new
  // names would go with it (or, copied home, stay behind as another file);
  // so does a name of another file put in its place since (a hard-link run
  // that replaced it by a link to its kept file). That run is rolled back
  // first: a file of its own whose names are all names this run moved there
  // (what that run's rollback makes of it) goes back as the moved file. A
  // journal that recorded no count or file checks only what it recorded.
  // Names of one file this run moved count as many as the first of them
  // found (a later one, prepared after an earlier name had gone, found
  // fewer).
  Status check_moved_file(std::size_t index) {
    const JournalEntry& e = store_.entries()[index];
    if (!e.target) return {};
    auto at = place_if_there(*e.target);
    if (!at || !*at) return {};
    const auto st = fsops::entry_at((*at)->slot);
    if (!st || !S_ISREG(st->st_mode)) return {};
    const auto key = file_of(e);
    const auto group = key ? groups_.find(*key) : groups_.end();
    if (e.moved_device && e.moved_inode &&
        (st->st_dev != static_cast<dev_t>(*e.moved_device) || st->st_ino != static_cast<ino_t>(*e.moved_inode))) {
      std::uint64_t ours = 1;
      if (group != groups_.end()) {
        for (std::size_t m : group->second) {
          if (m == index || !store_.entries()[m].target) continue;
          auto name = place_if_there(*store_.entries()[m].target);
          if (!name || !*name) continue;
          const auto other = fsops::entry_at((*name)->slot);
          ours += other && other->st_dev == st->st_dev && other->st_ino == st->st_ino;
        }
      }
      if (static_cast<std::uint64_t>(st->st_nlink) <= ours) return {};
      if (came_back(index, *st, (*at)->slot)) return {};
      return std::unexpected(restore_failed(
          e, fmt::format("{} is no longer the file this run moved there but a name of another file of {} names: "
                         "another run made it one with a file of its own since (a hard-link run that kept that "
                         "file), or another program did; {}",
                         lossy(*e.target), st->st_nlink, that_run_first("remove the names it made"))));
    }
    if (!e.source_links) return {};
    std::uint64_t had = *e.source_links;
    if (group != groups_.end()) {
      for (std::size_t m : group->second) had = std::max(had, store_.entries()[m].source_links.value_or(0));
    }
    if (static_cast<std::uint64_t>(st->st_nlink) <= had) return {};
    return std::unexpected(restore_failed(
        e, fmt::format("{} has {} names now, {} more than its file had when this run moved it: another run linked a "
                       "file to it since (a hard-link run whose kept file it is), or another program did; {}",
                       lossy(*e.target), st->st_nlink, static_cast<std::uint64_t>(st->st_nlink) - had,
                       that_run_first("remove the names it made"))));
  }

  // Whether the file at entry `index`'s target (`st`, at `at`), another
  // file than the one the run moved there by its device and inode, is that
  // file come back from another file system: another run moved its names
  // there and that run's rollback copied them home as one new file. A copy
  // home keeps the content and the modification time: the file holds the
  // content moved, has the modification time recorded of the moved file
  // (to the nanosecond), was made after the move, and has no more names
  // than the moved file had then (a hard-link run that made the name one of
  // its kept file gives that file at least one name more: its own). A
  // journal that recorded no time, or a file system that keeps no birth
  // time, takes nothing for the moved file.
  bool came_back(std::size_t index, const struct stat& st, const kit::BeneathSlot& at) {
    const JournalEntry& e = store_.entries()[index];
    if (!e.moved_modified_at || !e.completed_at || !e.source_links || !e.content_hash || e.content_hash->empty()) {
      return false;
    }
    const auto modified = kit::from_timespec(st.st_mtim);
    if (!modified || *modified != *e.moved_modified_at) return false;
    std::uint64_t had = *e.source_links;
    const auto key = file_of(e);
    if (const auto group = key ? groups_.find(*key) : groups_.end(); group != groups_.end()) {
      for (std::size_t m : group->second) had = std::max(had, store_.entries()[m].source_links.value_or(0));
    }
    if (static_cast<std::uint64_t>(st.st_nlink) > had || !made_since(at, *e.completed_at)) return false;
    auto digest = digest_at(*e.target);
    return digest && *digest && **digest == *e.content_hash;
  }

  // What a refusal of a name another run made or moved since ends with:
  // that run is rolled back first, whichever was run first, then this one
  // again, so that every name comes back where it was, one file still. A
  // run leaves no record at the places it takes a file from or links a
  // name at (a quarantine's or a tier's mark lies in the folder the file
  // went to, which nothing here names), so which run it was, and its
  // journal, is not known here: said so, and this run's journal named.
  std::string that_run_first(std::string_view otherwise) const {
    return fmt::format("roll that run back first (or {}), then run this rollback again (vantrel-dorrik rollback "
                       "{}); nothing this rollback can read names that run: roll it back with the journal it was "
                       "given",
                       otherwise, lossy(journal_));
  }

  // A hard link's duplicate whose name is gone from its place (entry
  // `index`): another run may have moved that name since (a quarantine, or
  // a plan that moves files), a name still of the file this run linked it
  // to. That file then has more names than it had before the run (the
  // least count its entries recorded) and the links of this run still in
  // their places: the name is left where that run put it, and named. Made
  // again here it would be a second file, where that run's rollback could
  // not put its name back, and the name moved would stay one file with the
  // kept one wherever it lies. A journal that recorded no count, or a file
  // none of whose names the journal knows is found, checks nothing.
  Status check_linked_name_left(std::size_t index) {
    const JournalEntry& e = store_.entries()[index];
    const auto key = file_of(e);
    const auto group = key ? linked_groups_.find(*key) : linked_groups_.end();
    if (!e.source_links || group == linked_groups_.end()) return {};
    const auto linked_at = [&](const std::string& path) -> std::optional<struct stat> {
      auto at = place_if_there(path);
      if (!at || !*at) return std::nullopt;
      auto st = fsops::entry_at((*at)->slot);
      if (!st || !S_ISREG(st->st_mode) || st->st_dev != static_cast<dev_t>(key->first) ||
          st->st_ino != static_cast<ino_t>(key->second)) {
        return std::nullopt;
      }
      return st;
    };
    std::uint64_t before = *e.source_links;
    std::uint64_t ours = 0;
    std::optional<struct stat> file;
    for (std::size_t m : group->second) {
      const JournalEntry& other = store_.entries()[m];
      if (other.source_links) before = std::min(before, *other.source_links);
      if (m == index || !other.target ||
          (found_[m] != JournalStatus::InProgress && found_[m] != JournalStatus::Complete)) {
        continue;
      }
      if (auto st = linked_at(*other.target)) {
        ++ours;
        file = st;
      }
    }
    for (std::size_t m : group->second) {
      if (file) break;
      file = linked_at(store_.entries()[m].source);
    }
    if (!file || static_cast<std::uint64_t>(file->st_nlink) <= before + ours) return {};
    return std::unexpected(restore_failed(
        e, fmt::format("{} is gone from its place, and the file this run linked it to ({}) has {} names, {} more than "
                       "it had before this run and the links of this run still in place: another run moved that "
                       "name since (a quarantine, or a plan that moves files), or another program linked that file; "
                       "{}",
                       lossy(*e.target), lossy(e.source), file->st_nlink,
                       static_cast<std::uint64_t>(file->st_nlink) - before - ours, that_run_first("put that name back"))));
  }

  // The entries the journal says moved names of one file (those that
  // recorded the same device and inode of their source), and those that
  // replaced names of one file by links (the same device and inode of the
  // duplicate), in journal order.
  void gather_names_of_one_file() {
    const auto& entries = store_.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].action == ActionType::Hardlink) {
        if (auto key = replaced_file_of(entries[i])) replaced_groups_[*key].push_back(i);
        if (auto key = file_of(entries[i])) linked_groups_[*key].push_back(i);
      } else if (auto key = file_of(entries[i])) {
        groups_[*key].push_back(i);
      }
    }
    std::erase_if(groups_, [](const auto& group) { return group.second.size() < 2; });
    std::erase_if(replaced_groups_, [](const auto& group) { return group.second.size() < 2; });
  }

  static std::optional<std::pair<std::uint64_t, std::uint64_t>> file_of(const JournalEntry& e) {
    if (!e.source_device || !e.source_inode) return std::nullopt;
    return std::pair(*e.source_device, *e.source_inode);
  }

  static std::optional<std::pair<std::uint64_t, std::uint64_t>> replaced_file_of(const JournalEntry& e) {
    if (!e.replaced_device || !e.replaced_inode) return std::nullopt;
    return std::pair(*e.replaced_device, *e.replaced_inode);
  }

  // The other entries the journal says moved names of entry `index`'s file
  // and that may still be on the far side: in progress or complete when
  // the rollback began, not purged, with its action and recorded content.
  // What they name now is looked at by their callers: the journal's word
  // alone links nothing.
  std::vector<std::size_t> members_of(std::size_t index) const {
    const auto& entries = store_.entries();
    const JournalEntry& e = entries[index];
    std::vector<std::size_t> out;
    const auto key = file_of(e);
    if (!key || !e.content_hash || e.action == ActionType::Hardlink) return out;
    auto group = groups_.find(*key);
    if (group == groups_.end()) return out;
    for (std::size_t m : group->second) {
      const JournalEntry& other = entries[m];
      if (m == index || other.action != e.action || !other.target || other.purged_at ||
          (found_[m] != JournalStatus::InProgress && found_[m] != JournalStatus::Complete) ||
          other.content_hash != e.content_hash) {
        continue;
      }
      out.push_back(m);
    }
    return out;
  }

  // A member's target when it is still the far file `far` (device and
  // inode): the names that file has on the far side are what make its
  // members one file, whatever the journal says.
  std::optional<Place> far_name_of(std::size_t m, const struct stat& far) {
    const JournalEntry& other = store_.entries()[m];
    auto there = place_if_there(*other.target);
    if (!there || !*there) return std::nullopt;
    const auto st = fsops::entry_at((*there)->slot);
    if (!st || st->st_dev != far.st_dev || st->st_ino != far.st_ino) return std::nullopt;
    return std::move(**there);
  }

  // Makes the missing source of every member whose target is still a name
  // of the far file `far` a name of the file at `home` (entry `index`'s own
  // place, holding the recorded content), each with its mark (mark_of), so
  // that its own turn knows it for the rollback's and removes its target:
  // the names that were one file before the run are one file again. A
  // member whose source is taken, or cannot be linked, is left to its own
  // turn; so is one whose target is another file. Returns the members it
  // linked.
  std::vector<std::size_t> link_members_home(std::size_t index, const struct stat& far, const Place& home) {
    std::vector<std::size_t> made;
    const auto home_st = fsops::entry_at(home.slot);
    if (!home_st || !S_ISREG(home_st->st_mode)) return made;
    for (std::size_t m : members_of(index)) {
      if (!far_name_of(m, far)) continue;
      const JournalEntry& other = store_.entries()[m];
      auto at = place(other.source, true);
      if (!at || fsops::entry_at(at->slot) || errno != ENOENT) continue;
      const kit::BeneathSlot mark = mark_of(at->slot, other.op_id);
      // What a rollback cut short left at the member's mark goes while it is
      // the run's own; anything else there keeps the member for its turn.
      if (fsops::entry_at(mark)) {
        const auto own = own_at(other, mark.dir_fd, mark.name, other.source);
        if (!own || !fsops::remove_leftover_temp_at(mark.dir_fd, mark.name, *own)) continue;
      }
      if (fsops::link_same_file_at(home.slot, *home_st, mark) != 0) continue;
      if (fsops::link_same_file_at(mark, *home_st, at->slot) != 0) {
        (void)fsops::remove_made_at(mark.dir_fd, mark.name, fsops::MadeFile::of(*home_st));
        continue;
      }
      touch(*at);
      made.push_back(m);
    }
    return made;
  }

  // The file the names come back to: a member's source that holds the
  // recorded content and either is one a rollback put back beside a target
  // that is still a name of the far file `far` (its mark tells it), or is
  // the very file the run found: a name a run cut short never moved, still
  // in progress, with the device and inode the journal recorded and made
  // before the run began (a file made since, were it given that inode
  // again, is not the one the run found).
  std::optional<Place> home_among_members(std::size_t index, const struct stat& far) {
    const JournalEntry& e = store_.entries()[index];
    const auto key = file_of(e);
    const std::vector<std::size_t> members = members_of(index);
    std::optional<kit::Timestamp> run_began;
    for (std::size_t m : members) {
      const auto& began = store_.entries()[m].started_at;
      if (began && (!run_began || *began < *run_began)) run_began = began;
    }
    for (std::size_t m : members) {
      const JournalEntry& other = store_.entries()[m];
      auto at = place_if_there(other.source);
      if (!at || !*at) continue;
      const auto st = fsops::entry_at((*at)->slot);
      if (!st || !S_ISREG(st->st_mode)) continue;
      const bool original = found_[m] == JournalStatus::InProgress && key &&
                            st->st_dev == static_cast<dev_t>(key->first) &&
                            st->st_ino == static_cast<ino_t>(key->second) && run_began &&
                            made_before((*at)->slot, *run_began);
      if (!original && !(own_marked(other, (*at)->slot) && far_name_of(m, far))) continue;
      auto digest = digest_at(other.source);
      if (!digest || !*digest || **digest != *e.content_hash) continue;
      return std::move(**at);
    }
    return std::nullopt;
  }

  // Whether the file at `at` was made before `time` (its birth time, which
  // nothing can set); false where the file system does not keep it.
  static bool made_before(const kit::BeneathSlot& at, const kit::Timestamp& time) {
    struct statx sx {};
    if (::statx(at.dir_fd, at.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        (sx.stx_mask & STATX_BTIME) == 0) {
      return false;
    }
    return kit::Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec} < time;
  }

  // Whether the file at `at` was made at `time` or later; false where the
  // file system does not keep its birth time.
  static bool made_since(const kit::BeneathSlot& at, const kit::Timestamp& time) {
    struct statx sx {};
    if (::statx(at.dir_fd, at.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        (sx.stx_mask & STATX_BTIME) == 0) {
      return false;
    }
    return !(kit::Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec} < time);
  }

  // Moves the target back to the source; its digest was checked.
  Status restore(std::size_t index, const std::string& digest) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    VD_TRY_ASSIGN(auto from, place(target, false));
    VD_TRY_ASSIGN(auto to, place(e.source, true));
    // A file another process holds open for writing stays where it is, as
    // execution left it in place: a later rollback puts it back.
    auto renamed = fsops::rename_unheld_at(from.slot, target, to.slot, e.source, writers_);
    if (renamed) {
      touch(from);
      touch(to);
      return {};
    }
    if (!renamed.error().text.empty() && renamed.error().name_gone && !renamed.error().replaced) {
      // A writer came as it moved, and a new file took the name it came
      // from before it could go back there: it is home, its writer's lines
      // with it.
      touch(from);
      touch(to);
      return {};
    }
    if (!renamed.error().text.empty()) return std::unexpected(restore_failed(e, renamed.error().text));
    const int code = renamed.error().code;
    if (code == EEXIST) return std::unexpected(collision(e));
    if (code != EXDEV) return std::unexpected(restore_failed(e, fsops::errno_text(code)));
    return restore_across(index, digest, from, to);
  }

  // Brings a file back across file systems. The far file is kept from
  // writers from before it is read until its name is gone
  // (fsops::LosingName). Its source becomes first its mark (mark_of): a
  // name of a member's source that is back already with the recorded
  // content, else the verified copy execution used (every extended
  // attribute kept); then the mark takes the source's name as a second
  // name (nothing there is replaced: a file there is a collision); then
  // every member whose source is missing and whose target is still a name
  // of the same far file is linked to it (with its own mark); only then is
  // the target removed, while it is still the file that was read, and
  // last the mark. A far file written to meanwhile stays where it is and
  // every name made here is taken back. A kill at any step leaves either
  // no source name (the next rollback removes the copy and starts again)
  // or a source one file with its mark beside the target (the next one
  // finishes from there), and the far names that were not removed, so the
  // names come back as one file.
  Status restore_across(std::size_t index, const std::string& digest, const Place& from, const Place& to) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    auto in = fsops::LosingName::begin(from.slot, target);
    if (!in) {
      if (in.error().code == EBUSY) {
        return std::unexpected(
            restore_failed(e, fmt::format("{}; it is left in place and nothing was copied", in.error().text)));
      }
      return std::unexpected(restore_failed(e, in.error().text));
    }
    const struct stat far = in->status();
    const kit::BeneathSlot mark = mark_of(to.slot, e.op_id);
    const std::string mark_path = fsops::temp_path_beside(e.source, e.op_id);
    std::optional<struct stat> home;
    if (!members_of(index).empty()) {
      // The names of one file come back together: one whose place is taken
      // keeps the others on the far side with it, one file, until it can.
      std::optional<Place> member = home_among_members(index, far);
      const auto member_st = member ? fsops::entry_at(member->slot) : std::nullopt;
      for (std::size_t m : members_of(index)) {
        const std::string& other = store_.entries()[m].source;
        if (!far_name_of(m, far)) continue;
        auto at = place_if_there(other);
        if (!at || !*at) continue;
        const auto st = fsops::entry_at((*at)->slot);
        if (!st || own_marked(store_.entries()[m], (*at)->slot) ||
            (member_st && st->st_dev == member_st->st_dev && st->st_ino == member_st->st_ino)) {
          continue;
        }
        return std::unexpected(restore_failed(
            e, fmt::format("a file is already at {}, the place of another name of its file; the names come back "
                           "together, so it stays at {} until that place is free",
                           lossy(other), lossy(target))));
      }
      // Every name of the far file is one this run made there (a file with
      // a name a plan leaves never moves across): a name more than those
      // still in place is one another run moved since (or another program
      // linked). Copied home now, it would stay a file apart from the names
      // that come back.
      std::uint64_t ours = 1;
      for (std::size_t m : members_of(index)) ours += far_name_of(m, far).has_value();
      if (static_cast<std::uint64_t>(far.st_nlink) > ours) {
        return std::unexpected(restore_failed(
            e, fmt::format("{} has {} names, {} more than the names of its file this run moved there that are still "
                           "in place: another run moved one of them since (a quarantine, or a plan that moves files), "
                           "or another program linked it; the names come back together, so it stays at {}; {}",
                           lossy(target), far.st_nlink, static_cast<std::uint64_t>(far.st_nlink) - ours,
                           lossy(target), that_run_first("put that name back"))));
      }
      if (member) {
        if (auto st = fsops::entry_at(member->slot); st && fsops::link_same_file_at(member->slot, *st, mark) == 0) {
          home = fsops::entry_at(mark);
        }
      }
    }
    if (!home) {
      auto copied = fsops::copy_verified_at(in->fd(), target, mark, mark_path, e.op_id, digest, nullptr,
                                            fsops::AttributeRule::kAllKept);
      if (!copied) return std::unexpected(restore_failed(e, copied.error().text));
      home = fsops::entry_at(mark);
      if (!home) {
        return std::unexpected(restore_failed(e, fmt::format("{}: {}", lossy(mark_path), fsops::errno_text(errno))));
      }
    }
    // The copy takes the source's name as a second name: nothing there is
    // replaced.
    if (const int code = fsops::link_same_file_at(mark, *home, to.slot); code != 0) {
      // Only the copy made above goes: another file at its name stays.
      (void)fsops::remove_made_at(mark.dir_fd, mark.name, fsops::MadeFile::of(*home));
      if (code == EEXIST) return std::unexpected(collision(e));
      return std::unexpected(restore_failed(e, fmt::format("link {}: {}", lossy(e.source), fsops::errno_text(code))));
    }
    touch(to);
    return finish_home(index, *in, from, to, {index});
  }

  // Goes on with a file put back across file systems that a rollback cut
  // short left one file with its mark (mark_of) beside its target: the
  // target is kept from writers and read again, and removed as
  // restore_across removes it.
  Status continue_home(std::size_t index, const Place& from, const Place& to) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    auto in = fsops::LosingName::begin(from.slot, target);
    if (!in) return std::unexpected(restore_failed(e, in.error().text));
    auto read = kit::blake3_fd(in->fd(), target, in->status());
    if (!read) return std::unexpected(error(K::Io, fsops::DigestError{std::move(read.error())}.text()));
    if (e.content_hash && kit::to_hex(*read) != *e.content_hash) {
      take_back_marked(index);
      return std::unexpected(mismatch(target, *e.content_hash, kit::to_hex(*read)));
    }
    return finish_home(index, *in, from, to, {});
  }

  // The end of a file put back across file systems, its source one file
  // with its mark and its target `in`: the members whose sources are
  // missing and whose targets are still names of the far file are linked
  // to the source, the target is removed (fsops::LosingName), and the mark
  // goes. When the target cannot go, every name made here (the entries
  // `made`, and the members linked) is taken back; a source that was there
  // before is never touched.
  Status finish_home(std::size_t index, fsops::LosingName& in, const Place& from, const Place& to,
                     std::vector<std::size_t> made) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& target = *e.target;
    if (!members_of(index).empty()) {
      std::vector<std::size_t> linked = link_members_home(index, in.status(), to);
      made.insert(made.end(), linked.begin(), linked.end());
    }
    const kit::BeneathSlot mark = mark_of(to.slot, e.op_id);
    const auto drop_mark = [&] {
      if (const auto st = fsops::entry_at(to.slot); st && is_marked(to.slot, e.op_id)) {
        (void)fsops::remove_made_at(mark.dir_fd, mark.name, fsops::MadeFile::of(*st));
      }
      touch(from);
      touch(to);
    };
    auto removed = in.remove(e.op_id);
    if (!removed && removed.error().replaced) {
      // Another file took the target's name as it was set aside: it is
      // back under that name, and the copy home holds what was read.
      drop_mark();
      return std::unexpected(restore_failed(
          e, fmt::format("{}; its verified copy stays at {}", removed.error().text, lossy(e.source))));
    }
    if (!removed && removed.error().code == ESTALE) {
      // Whatever is at the target's name now is not ours to remove, and
      // the copy may be all that is left of what was read.
      drop_mark();
      return std::unexpected(restore_failed(
          e, fmt::format("remove source {}: it is no longer the file that was copied; the verified copy stays at {}",
                         lossy(target), lossy(e.source))));
    }
    if (!removed && removed.error().name_gone) {
      // Home all the same; the line names the writer whose lines went.
      drop_mark();
      return std::unexpected(restore_failed(e, removed.error().text));
    }
    if (!removed) {
      for (std::size_t m : made) take_back_marked(m);
      if (removed.error().code == 0) {
        return std::unexpected(restore_failed(
            e, fmt::format("{} changed while it was being copied; it is left in place and its copy removed",
                           lossy(target))));
      }
      if (removed.error().code == EBUSY) {
        return std::unexpected(
            restore_failed(e, fmt::format("{}; it is left in place and its copy removed", removed.error().text)));
      }
      return std::unexpected(restore_failed(e, removed.error().text));
    }
    drop_mark();
    return {};
  }

  // A place whose folder may be missing: none then.
  std::expected<std::optional<Place>, RollbackError> place_if_there(const std::string& path) {
    if (kit::Beneath* below = beneath_for(path)) {
      auto s = below->slot(path);
      if (!s && s.error().code == ENOENT) return std::nullopt;
    }
    VD_TRY_ASSIGN(auto p, place(path, false));
    return std::optional<Place>(std::move(p));
  }

  // What the duplicate is given back besides its content: the permission
  // bits and times the journal recorded of it (none in an older journal).
  // A set-user-id, set-group-id or sticky bit is kept only where the copy
  // has it too, so a journal edited by hand never adds one.
  static fsops::CopyStamp replaced_stamp(const JournalEntry& e, mode_t copy_mode) {
    fsops::CopyStamp stamp;
    if (e.replaced_mode) stamp.mode = (*e.replaced_mode & 0777) | (*e.replaced_mode & copy_mode & 07000);
    const auto at = [](const std::optional<kit::Timestamp>& t) -> std::optional<struct timespec> {
      if (!t) return std::nullopt;
      return timespec{static_cast<time_t>(t->seconds), static_cast<long>(t->nanos)};
    };
    stamp.accessed = at(e.replaced_accessed_at);
    stamp.modified = at(e.replaced_modified_at);
    return stamp;
  }

  // Undoes a hard-link replacement: the duplicate's path (the target)
  // becomes an independent copy of the kept file (the source) again, with
  // the permission bits and times the journal recorded of it, while it is
  // still one file with the kept file's name or, wherever the kept file lies
  // now (moved back by another run's rollback, say), a name of the file the
  // journal recorded it was linked to. It counts as restored only once the
  // two names are two files. Both are reached through their folders below
  // the run's folder, as moves are: a link put where a folder was leaves the
  // entry as it is.
  std::expected<Undo, RollbackError> undo_hardlink(std::size_t index, bool in_progress, bool& verified) {
    const JournalEntry& e = store_.entries()[index];
    const std::string& secondary = *e.target;
    VD_TRY_ASSIGN(auto kept, place_if_there(e.source));
    VD_TRY_ASSIGN(auto dup, place_if_there(secondary));
    auto not_a_file = [](const std::string& path) {
      return error(K::Io, fmt::format("{} is not a regular file; it is left alone", lossy(path)));
    };
    std::optional<struct stat> primary_st;
    if (kept) {
      primary_st = fsops::entry_at(kept->slot);
      if (!primary_st && errno != ENOENT) {
        return std::unexpected(error(K::Io, fmt::format("stat {}: {}", lossy(e.source), fsops::errno_text(errno))));
      }
    }
    if (primary_st && !S_ISREG(primary_st->st_mode)) return std::unexpected(not_a_file(e.source));
    if (dup) {
      const std::string aside = fsops::temp_name_for(dup->slot.name, e.op_id);
      const auto own = own_at(e, dup->slot.dir_fd, aside, secondary);
      if (own && fsops::remove_leftover_temp_at(dup->slot.dir_fd, aside, *own)) touch(*dup);
    }
    std::string reference;
    if (e.content_hash) {
      reference = *e.content_hash;
    } else if (primary_st) {
      auto found = fsops::file_digest_at(kept->slot.dir_fd, kept->slot.name, e.source);
      if (!found) return std::unexpected(error(K::Io, found.error().text()));
      reference = *found;
    }
    // The duplicate is opened once: what is hashed is what is copied.
    std::optional<kit::UniqueFd> held;
    if (dup) {
      auto in = fsops::open_regular_at(dup->slot, secondary);
      if (in) {
        held.emplace(std::move(*in));
      } else if (in.error().code == ELOOP || in.error().code == EINVAL) {
        return std::unexpected(not_a_file(secondary));
      } else if (in.error().code != ENOENT) {
        return std::unexpected(error(K::Io, in.error().text));
      }
    }
    if (!held) {
      // Its name moved by another run since stays where that run put it.
      VD_TRY(check_linked_name_left(index));
      if (!primary_st || reference.empty()) {
        // Both names moved on from where this run left them: what moved
        // them puts them back.
        return std::unexpected(error(
            K::Journal, fmt::format("neither it nor {} exists: another run moved both names of its file away since (a "
                                    "quarantine, an offload's eviction, a plan that moves files), or another program "
                                    "removed them; {}",
                                    lossy(secondary), that_run_first("put them back there"))));
      }
      if (!dup) return std::unexpected(restore_failed(e, fmt::format("the folder of {} is gone", lossy(secondary))));
      // The duplicate's path is missing: bring it back as a name of what
      // another of its file's names is again, or else as a copy.
      if (auto home = replaced_home(index, *primary_st, reference)) {
        if (auto st = fsops::entry_at(home->place.slot);
            st && fsops::link_same_file_at(home->place.slot, *st, dup->slot) == 0) {
          touch(*dup);
          verified = true;
          return Undo::kRestored;
        }
      }
      auto in = fsops::open_regular_at(kept->slot, e.source);
      if (!in) return std::unexpected(restore_failed(e, in.error().text));
      const fsops::CopyStamp stamp = replaced_stamp(e, primary_st->st_mode);
      auto copied = fsops::copy_verified_at(in->get(), e.source, dup->slot, secondary, e.op_id, reference,
                                            &stamp);
      if (!copied) return std::unexpected(restore_failed(e, copied.error().text));
      note_replaced_home(index, *dup);
      verified = true;
      return Undo::kRestored;
    }
    struct stat secondary_st {};
    if (::fstat(held->get(), &secondary_st) != 0) return std::unexpected(error(K::Io, fsops::errno_text(errno)));
    const auto same = [](const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; };
    // One file with the kept file's name, as the journal names it; or,
    // wherever the kept file lies now, still a name of the file the run
    // made it a name of (the device and inode recorded then), with a name
    // besides this one.
    const auto recorded = file_of(e);
    const bool with_kept = primary_st && same(secondary_st, primary_st->st_dev, primary_st->st_ino);
    const bool with_linked = recorded && same(secondary_st, static_cast<dev_t>(recorded->first),
                                              static_cast<ino_t>(recorded->second));
    // Or a file of several names that are this run's: the file the run
    // found (the duplicate's own, under the names it left or a rollback
    // gave back), or one whose every name is a name the run replaced (what
    // a rollback made of them).
    const auto original = replaced_file_of(e);
    const bool own_names =
        !with_kept && !with_linked && secondary_st.st_nlink > 1 &&
        ((original && same(secondary_st, static_cast<dev_t>(original->first), static_cast<ino_t>(original->second))) ||
         static_cast<std::uint64_t>(secondary_st.st_nlink) <= 1 + replaced_names_of(index, secondary_st));
    if (!in_progress && recorded && !with_kept && !with_linked && !own_names && secondary_st.st_nlink > 1) {
      // A name of some file, but neither of the kept file nor of the one
      // the journal recorded: nothing says this run made it so.
      return std::unexpected(restore_failed(
          e, fmt::format("{} has {} names, but it is neither {} nor the file this run linked it to (device {}, "
                         "inode {}); it is left as it is",
                         lossy(secondary), secondary_st.st_nlink, lossy(e.source), recorded->first,
                         recorded->second)));
    }
    if (!with_kept && !(with_linked && secondary_st.st_nlink > 1)) {
      // A file of its own already: this run never linked it, or a rollback
      // split it (or its other names are gone).
      if (!reference.empty()) {
        auto found = kit::blake3_fd(held->get(), secondary, secondary_st);
        if (!found) return std::unexpected(error(K::Io, fsops::DigestError{std::move(found.error())}.text()));
        const std::string found_hex = kit::to_hex(*found);
        if (found_hex != reference) return std::unexpected(mismatch(secondary, reference, found_hex));
        verified = true;
        note_replaced_home(index, *dup);
      }
      return in_progress ? Undo::kNeverHappened : Undo::kAlreadyRestored;
    }
    const std::string pair = fmt::format("{} and {}", lossy(secondary), lossy(e.source));
    if (!with_kept && e.started_at) {
      // Found by its device and inode alone: the link this run made moved
      // its change time, so a file whose change time is older than the
      // run's action was never linked by it (a journal that says otherwise
      // splits nothing). A second of slack for the file system's clock.
      const kit::Timestamp changed{secondary_st.st_ctim.tv_sec, static_cast<std::uint32_t>(secondary_st.st_ctim.tv_nsec)};
      if (kit::Timestamp{changed.seconds + 1, changed.nanos} < *e.started_at) {
        return std::unexpected(restore_failed(
            e, fmt::format("{} is a name of the file the journal says {} was linked to, but that file has not changed "
                           "since before this run linked it; it is left as it is",
                           lossy(secondary), lossy(e.source))));
      }
    }
    // Kept from writers from before it is hashed until it is split and
    // looked at once more (fsops::LosingName, one lease for every name of
    // its file): a process that opens it for writing by either name
    // meanwhile keeps the names one file.
    auto losing = fsops::LosingName::begin_open(std::move(*held), dup->slot, secondary);
    held.reset();
    const auto names_kept = [&](const std::string& why) {
      return std::unexpected(restore_failed(
          e, fmt::format("{}; {} stay one file (run rollback {} again once no program writes to them)", why, pair,
                         lossy(journal_))));
    };
    if (!losing) {
      if (losing.error().code == EBUSY) return names_kept(losing.error().text);
      return std::unexpected(restore_failed(e, losing.error().text));
    }
    auto found = kit::blake3_fd(losing->fd(), secondary, losing->status());
    if (!found) return std::unexpected(error(K::Io, fsops::DigestError{std::move(found.error())}.text()));
    const std::string found_hex = kit::to_hex(*found);
    if (!reference.empty() && found_hex != reference) {
      return std::unexpected(restore_failed(
          e, fmt::format("{} are still one file, and it changed since it was linked (content {} instead of {}); "
                         "rollback does not bring back a changed file: they are left as they are",
                         pair, found_hex, reference)));
    }
    verified = !reference.empty();
    // The names that were one file before the run are one file again: a
    // name of what another of them is now (the file the run found, or what
    // this rollback made of it) takes this one's place, in one exchange.
    if (auto home = replaced_home(index, secondary_st, found_hex)) {
      auto linked = fsops::replace_with_link_at(home->place.slot, home->path, dup->slot, secondary, e.op_id,
                                                &secondary_st, found_hex);
      if (!linked && !linked.error().name_gone) return std::unexpected(restore_failed(e, linked.error().text));
      touch(*dup);
      // One file again, but the file it joined changed as its name went:
      // what it held is written back beside it, and the line says where.
      if (!linked && linked.error().staying) return std::unexpected(restore_failed(e, linked.error().text));
      const auto now = fsops::entry_at(dup->slot);
      const auto home_now = fsops::entry_at(home->place.slot);
      if (!now || !home_now || !same(*now, home_now->st_dev, home_now->st_ino)) {
        return std::unexpected(restore_failed(e, fmt::format("{} are still one file", pair)));
      }
      return Undo::kRestored;
    }
    // A copy of it takes its name in one exchange that shows what it took
    // (the duplicate as read alone), and what came out is looked at once
    // more before the name it was given aside goes.
    const fsops::CopyStamp stamp = replaced_stamp(e, losing->status().st_mode);
    auto split = losing->give_name_to_copy(e.op_id, found_hex, &stamp);
    touch(*dup);
    if (!split && split.error().code == EBUSY) return names_kept(split.error().text);
    if (!split && (split.error().replaced || split.error().code == ESTALE)) {
      return std::unexpected(restore_failed(
          e, fmt::format("{}; {} is left as it is (once no file of another program's is at {}, run rollback {} "
                         "again)",
                         split.error().text, lossy(e.source), lossy(secondary), lossy(journal_))));
    }
    if (!split) return std::unexpected(restore_failed(e, split.error().text));
    // Restored only when the names are two files.
    const auto now = fsops::entry_at(dup->slot);
    const auto kept_now = kept ? fsops::entry_at(kept->slot) : std::nullopt;
    if (!now || same(*now, secondary_st.st_dev, secondary_st.st_ino) ||
        (kept_now && same(*now, kept_now->st_dev, kept_now->st_ino))) {
      return std::unexpected(restore_failed(e, fmt::format("{} are still one file", pair)));
    }
    note_replaced_home(index, *dup);
    return Undo::kRestored;
  }

  // A quarantine run's files that are no longer in its quarantine leave its
  // mark there (kit/hold_mark.h): those the journal still has there stay
  // named, and a run with none left leaves the mark. The mark goes with its
  // last run, and with it the folders the runs made there that are empty
  // (this run's own, which its journal names, among them), the quarantine
  // itself and those above it included when a run made them. A mark that
  // cannot be changed changes nothing the rollback did (the files it names
  // that went back hide nothing: their journal has them restored); the
  // failure is said, with what to do.
  std::optional<std::string> settle_hold() {
    const JournalBinding& binding = store_.binding();
    if (binding.kind != RunKind::Quarantine || binding.root.empty() || !beneath_) return std::nullopt;
    auto settled = settle_quarantine_mark(beneath_->fd(), store_, journal_, [&] {
      judged_roots_.erase(&*beneath_);
      beneath_.reset();
    });
    if (!settled) {
      return fmt::format("{} files restored, but {}; the mark still names files that went back (they hide nothing: "
                         "the journal has them restored): run rollback {} again once the mark can be changed",
                         summary_.restored, settled.error().text, lossy(journal_));
    }
    return std::nullopt;
  }

  // How many of the duplicates the other entries of entry `index`'s group
  // (those that replaced names of one file) name the file `file` describes.
  std::uint64_t replaced_names_of(std::size_t index, const struct stat& file) {
    const auto key = replaced_file_of(store_.entries()[index]);
    const auto group = key ? replaced_groups_.find(*key) : replaced_groups_.end();
    if (group == replaced_groups_.end()) return 0;
    std::uint64_t names = 0;
    for (std::size_t m : group->second) {
      const JournalEntry& other = store_.entries()[m];
      if (m == index || !other.target) continue;
      auto at = place_if_there(*other.target);
      if (!at || !*at) continue;
      const auto st = fsops::entry_at((*at)->slot);
      names += st && st->st_dev == file.st_dev && st->st_ino == file.st_ino;
    }
    return names;
  }

  // Remembers the duplicate of entry `index`, a file of its own again at
  // `at`, as what its group's other names come back to.
  void note_replaced_home(std::size_t index, const Place& at) {
    const auto key = replaced_file_of(store_.entries()[index]);
    if (!key || !replaced_groups_.contains(*key)) return;
    if (const auto st = fsops::entry_at(at.slot); st && S_ISREG(st->st_mode)) {
      replaced_homes_[*key] = ReplacedHome{*store_.entries()[index].target, st->st_dev, st->st_ino};
    }
  }

  // The file the duplicate of entry `index` (now a name of the kept file
  // `linked`, or missing) comes back to as a name of, when another entry
  // replaced a name of the same file: what this rollback made of one of
  // them; else, under another of the group's names, the file the run found
  // (its device and inode as recorded, made before the run began); else a
  // file of its own a rollback cut short made there (made since the
  // entry's link, its names all the group's, with the bits recorded of the
  // duplicate). It must hold `content`.
  struct Home {
    Place place;
    std::string path;
  };
  std::optional<Home> replaced_home(std::size_t index, const struct stat& linked, const std::string& content) {
    const JournalEntry& e = store_.entries()[index];
    const auto key = replaced_file_of(e);
    const auto group = key ? replaced_groups_.find(*key) : replaced_groups_.end();
    if (group == replaced_groups_.end() || content.empty()) return std::nullopt;
    const auto holds = [&](const std::string& path) {
      auto digest = digest_at(path);
      return digest && *digest && **digest == content;
    };
    const auto is = [](const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; };
    if (auto made = replaced_homes_.find(*key); made != replaced_homes_.end()) {
      auto at = place_if_there(made->second.path);
      if (at && *at) {
        const auto st = fsops::entry_at((*at)->slot);
        if (st && S_ISREG(st->st_mode) && is(*st, made->second.dev, made->second.ino) &&
            !is(*st, linked.st_dev, linked.st_ino) && holds(made->second.path)) {
          return Home{std::move(**at), made->second.path};
        }
      }
    }
    std::optional<kit::Timestamp> run_began;
    for (std::size_t m : group->second) {
      const auto& began = store_.entries()[m].started_at;
      if (began && (!run_began || *began < *run_began)) run_began = began;
    }
    for (std::size_t m : group->second) {
      const JournalEntry& other = store_.entries()[m];
      if (m == index || !other.target) continue;
      auto at = place_if_there(*other.target);
      if (!at || !*at) continue;
      const auto st = fsops::entry_at((*at)->slot);
      if (!st || !S_ISREG(st->st_mode) || is(*st, linked.st_dev, linked.st_ino)) continue;
      const auto kept = file_of(other);
      if (kept && is(*st, static_cast<dev_t>(kept->first), static_cast<ino_t>(kept->second))) continue;
      // The bits recorded of the duplicate are those of the file it was.
      if (e.replaced_mode && (st->st_mode & 07777) != *e.replaced_mode) continue;
      const bool found = is(*st, static_cast<dev_t>(key->first), static_cast<ino_t>(key->second)) && run_began &&
                         made_before((*at)->slot, *run_began);
      const bool split = !found && e.replaced_mode && other.started_at && made_since((*at)->slot, *other.started_at) &&
                         static_cast<std::uint64_t>(st->st_nlink) <= 1 + replaced_names_of(m, *st);
      if ((!found && !split) || !holds(*other.target)) continue;
      return Home{std::move(**at), *other.target};
    }
    return std::nullopt;
  }

  // The folder `path` below the run's root opened as itself (never
  // through a link); none where it cannot be.
  std::optional<kit::UniqueFd> open_folder(const std::string& path) {
    if (!beneath_) return std::nullopt;
    auto slot = beneath_->slot(path);
    if (!slot) return std::nullopt;
    kit::UniqueFd fd(::openat(slot->dir_fd, slot->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return fd;
  }

  // The folders another run made and its rollback left for what they held
  // (kLeftFolderAttribute), that this rollback took the last file out of:
  // removed when empty, deepest first, up to the run's root.
  void remove_folders_left_by_others() {
    const std::string& root = store_.binding().root;
    if (!beneath_ || root.empty() || emptied_.empty()) return;
    std::set<std::string> folders;
    for (std::string dir : emptied_) {
      while (dir != root && kit::path_starts_with(dir, root) && folders.insert(dir).second) dir = fsops::parent_dir(dir);
    }
    std::vector<std::string> deepest_first(folders.begin(), folders.end());
    std::stable_sort(deepest_first.begin(), deepest_first.end(),
                     [](const auto& a, const auto& b) { return depth(a) > depth(b); });
    for (const std::string& dir : deepest_first) {
      auto fd = open_folder(dir);
      if (!fd || !left_by_a_rollback(fd->get())) continue;
      fd.reset();
      (void)beneath_->remove_empty_folder(dir);
    }
    beneath_->sync_touched();
  }

  // Removes the folders execution created that are empty now, deepest first.
  void remove_created_folders() {
    std::vector<std::string> dirs = store_.binding().created_dirs;
    std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return depth(a) > depth(b); });
    const std::string& root = store_.binding().root;
    std::vector<std::string> left;
    // What keeps each folder left: only the files this run moved there and
    // could not put back, or anything else (none).
    std::map<std::string, std::optional<std::vector<std::string>>> own;
    for (const auto& d : dirs) {
      if (beneath_ && kit::path_starts_with(d, root) && d != root) {
        if (beneath_->remove_empty_folder(d).value_or(false)) continue;
        // Still there: it holds what this run did not put there, or a file
        // it moved there and could not put back. It says so to the rollback
        // that takes the last of that away (where the file system keeps such
        // attributes).
        if (auto fd = open_folder(d)) {
          const std::string word = left_folder_word(fd->get(), std::filesystem::absolute(journal_).string());
          if (!word.empty()) (void)::fsetxattr(fd->get(), kLeftFolderAttribute, word.data(), word.size(), 0);
          left.push_back(d);
          own[d] = only_moved_files_in(fd->get(), d, own);
        }
      } else if (!root.empty() && kit::path_starts_with(root, d)) {
        // The root itself and folders above it that execution made, each
        // removed in the folder above it as written, never through a link; a
        // quarantine the run made goes once its last run left its mark
        // (settle_hold) and nothing else is left in it.
        if (beneath_) judged_roots_.erase(&*beneath_);
        beneath_.reset();
        auto above = fsops::open_root_as_written(fsops::parent_dir(d), false);
        if (above && above->remove_empty_folder(d).value_or(false)) above->sync_touched();
      }
    }
    if (beneath_) beneath_->sync_touched();
    // Named where what keeps them lies: the deepest of them.
    for (const std::string& d : left) {
      const bool above_another = std::ranges::any_of(
          left, [&](const std::string& other) { return other != d && kit::path_starts_with(other, d); });
      if (above_another) continue;
      const std::optional<std::vector<std::string>>& mine = own[d];
      if (!mine || mine->empty()) {
        summary_.folders_left.push_back(fmt::format(
            "{}, which this run made, holds files it did not put there (another run's, or yours): it is left, and "
            "goes with the rollback that takes the last of them away (or with this rollback run again once they "
            "are gone)",
            lossy(d)));
      } else if (mine->size() == 1 && stays_moved_.at(mine->front()).taken) {
        const std::string& target = mine->front();
        const std::string& source = stays_moved_.at(target).source;
        summary_.folders_left.push_back(fmt::format(
            "{}, which this run made, holds only {}, the file this run moved there: it stays there because its name "
            "{} is taken by another file; move that file out of the way and run this rollback again: it puts the "
            "moved file back and removes the folders this run made",
            lossy(d), lossy(target), lossy(source)));
      } else if (mine->size() == 1) {
        summary_.folders_left.push_back(fmt::format(
            "{}, which this run made, holds only {}, the file this run moved there and could not put back (named "
            "above): once it can go back, run this rollback again: it puts it back and removes the folders this run "
            "made",
            lossy(d), lossy(mine->front())));
      } else {
        summary_.folders_left.push_back(fmt::format(
            "{}, which this run made, holds only the {} files this run moved there and could not put back (each "
            "named above): once they can go back, run this rollback again: it puts them back and removes the "
            "folders this run made",
            lossy(d), mine->size()));
      }
    }
  }

  // The files this run moved into the folder `d` it made (open as `fd`)
  // and could not put back (stays_moved_), when they are all it holds, with
  // those of the folders below it that it made and left (`below`, which
  // names what keeps each); none when anything else is there, or the folder
  // cannot be read.
  std::optional<std::vector<std::string>> only_moved_files_in(
      int fd, const std::string& d, const std::map<std::string, std::optional<std::vector<std::string>>>& below) {
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      ::close(list_fd);
      return std::nullopt;
    }
    std::optional<std::vector<std::string>> files = std::vector<std::string>{};
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = kit::path_join(d, name);
      if (stays_moved_.contains(path)) {
        files->push_back(path);
        continue;
      }
      const auto folder = below.find(path);
      if (folder != below.end() && folder->second) {
        files->insert(files->end(), folder->second->begin(), folder->second->end());
        continue;
      }
      files.reset();
      break;
    }
    ::closedir(dir);
    return files;
  }

  // What a rollback that left entries as they were says: the count, what
  // to do about the files that can still come back, and each entry.
  std::string left_text() const {
    if (not_restored_.empty()) {
      std::string text = fmt::format("{} restored, {} not restored: their quarantined copies were purged",
                                     summary_.restored, purged_.size());
      for (const auto& line : purged_) text += fmt::format("\n  not restored: {}", line);
      return text;
    }
    std::vector<std::string> lines = not_restored_;
    lines.insert(lines.end(), purged_.begin(), purged_.end());
    // Purge is spoken of only where something was purged.
    std::string remedy = purged_.empty() ? "put each file back as it was (or out of the way)"
                                         : "put each file that was not purged back as it was (or out of the way)";
    if (moved_ != 0) {
      remedy = fmt::format("{}: put it back there, and {}", quarantine_moved_text(store_.binding().root, moved_),
                           remedy);
    }
    return not_restored_text(summary_.restored, lines, remedy);
  }

  // Why an entry was not restored, as one line naming the paths.
  static std::string reason_of(const RollbackError& e, const JournalEntry& entry) {
    switch (e.kind) {
      case K::RestoreCollision:
        // Nothing is overwritten, whatever it holds: the moved file stays.
        return fmt::format("a file is already at {}; the moved file stays at {}", lossy(e.path),
                           lossy(entry.target.value_or("")));
      case K::HashMismatch:
        // Rollback puts back only what was moved: a file changed since stays
        // where it is, and the line says where.
        return fmt::format("{} changed since it was moved (content {} instead of {}); rollback does not bring back "
                           "a changed file: it lies at {}",
                           lossy(e.path), e.found, e.expected, lossy(e.path));
      default: return e.message.empty() ? e.display() : e.message;
    }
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

  JournalStore& store_;
  ReceiptSink& receipts_;
  std::string journal_;  // the journal as named, for what a failure says
  policy::ProtectedPaths& protection_;
  std::optional<kit::Beneath> beneath_;
  // Quarantine: the folder the quarantined files came from; Hardlink: the
  // folder holding both files of every entry.
  std::optional<kit::Beneath> sources_;
  std::string sources_root_;
  // Folders reached outside every root (a journal bound to no run), by the
  // folder as named.
  std::map<std::string, kit::Beneath> outside_;
  // The walks below folders judged as opened, and the folders put back into
  // below them, with their verdicts (none: nothing protects it).
  std::set<const kit::Beneath*> judged_roots_;
  std::map<std::string, std::optional<std::string>> judged_folders_;
  std::vector<Ahead> ahead_;     // targets read ahead, from entry ahead_begin_ on
  std::size_t ahead_begin_ = 0;
  // Each entry's state as the rollback found it.
  std::vector<JournalStatus> found_;
  // Names of one file: the device and inode their entries recorded, and
  // the entries (moves by their sources, hard links by their duplicates).
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> groups_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> replaced_groups_;
  // Hard links: the entries that linked names to one kept file (the device
  // and inode they recorded of it), one or more.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> linked_groups_;
  // Hard links: what this rollback made of a duplicate of each such group
  // (a file of its own again), where the group's other names come back to.
  struct ReplacedHome {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, ReplacedHome> replaced_homes_;
  std::vector<std::size_t> changed_;
  // The folders this rollback took a moved file out of.
  std::set<std::string> emptied_;
  std::vector<ReceiptRequest> receipts_due_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  RollbackSummary summary_;
  std::vector<std::string> not_restored_;  // "{path}: {reason}" of each entry left as it was
  // Of each moved file left where this run put it: its place, and whether
  // another file took its name there.
  struct StaysMoved {
    std::string source;
    bool taken = false;
  };
  std::map<std::string, StaysMoved> stays_moved_;  // by the path it lies at
  std::vector<std::string> taken_since_;   // "{path}: ..." of each entry begun, never recorded done, at neither place
  std::set<std::string> named_not_ours_;   // the paths of summary_.not_ours
  std::vector<std::string> purged_;        // and of each entry whose quarantined copy was purged
  std::size_t moved_ = 0;                  // entries whose quarantine is not there
  // The op_ids of the log's rollback and purge receipts (signing sinks only).
  std::unordered_set<std::string> rolled_back_;
  std::unordered_set<std::string> purge_receipted_;
  std::uint64_t recorded_back_ = 0;    // files back whose RolledBack state line was written
  std::uint64_t unrecorded_back_ = 0;  // and those still waiting for it
  // What stands in for a lease where a file moved back can have none.
  fsops::OpenWriters writers_;
};

}  // namespace

std::string not_restored_text(std::uint64_t restored, const std::vector<std::string>& lines, std::string_view remedy) {
  std::string text = fmt::format("{} restored, {} not restored; {} and run the rollback again:", restored,
                                 lines.size(), remedy);
  for (const auto& line : lines) text += fmt::format("\n  not restored: {}", line);
  return text;
}

std::expected<RollbackSummary, RollbackError> rollback_journal(const std::string& journal_path, ReceiptSink& receipts,
                                                               const policy::SacredPathConfig& sacred) {
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  auto folder = open_journal_folder(journal_path, protection, JournalUse::kWrite);
  if (!folder) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io, fmt::format("read journal {}: {}", kit::utf8_lossy(journal_path), folder.error())));
  }
  return rollback_journal(*folder, receipts, sacred);
}

std::expected<RollbackSummary, RollbackError> rollback_journal(const JournalFolder& journal, ReceiptSink& receipts,
                                                               const policy::SacredPathConfig& sacred) {
  // A journal that cannot be read or is not bound to its run is refused
  // before its lock file is made.
  VD_TRY_ASSIGN(auto peeked, JournalStore::open(journal, receipts.signer(), false));
  auto lock = JournalLock::acquire(journal);
  if (!lock) return std::unexpected(error(K::Journal, lock.error()));
  // What was read before the lock is kept when the files are still those
  // bytes; else they are read again under the lock.
  VD_TRY_ASSIGN(const bool kept, peeked.adopt_if_unchanged());
  std::optional<JournalStore> store;
  if (kept) {
    store.emplace(std::move(peeked));
  } else {
    VD_TRY_ASSIGN(auto again, JournalStore::open(journal, receipts.signer()));
    store.emplace(std::move(again));
  }
  // The receipt log, as the journal's last run left it when it let go of
  // the lock, no larger than what it can hold for this journal.
  if (auto ok = receipts.reread(receipt_log_limit(store->entries(), store->binding().receipts_bytes)); !ok) {
    return std::unexpected(error(K::Receipt, ok.error()));
  }
  const policy::SacredPathRules rules = policy::compile_sacred_paths(sacred);
  VD_TRY(check_entries(store->entries(), store->binding(), receipts, rules));
  // What recording the rollback needs is taken before anything moves.
  if (auto held = receipts.hold(); !held) {
    return std::unexpected(error(K::Receipt, fmt::format("{}; nothing was moved", held.error())));
  }
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  Rollback rollback(*store, receipts, journal.journal, protection);
  return rollback.run();
}

}  // namespace exec::executor
