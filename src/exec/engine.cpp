#include "exec/engine.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "exec/file_digest.h"
#include "exec/file_names.h"
#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "exec/plan_lock.h"
#include "exec/purge.h"
#include "exec/quarantine_roots.h"
#include "exec/run_roots.h"
#include "exec/journal_store.h"
#include "exec/kept_copy.h"
#include "kit/beneath.h"
#include "kit/exception_text.h"
#include "kit/file_attrs.h"
#include "kit/hold_mark.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"

namespace exec::executor {

namespace {

using plan::ActionType;
using receipts::ReceiptOpType;
using receipts::ReceiptStatus;
using K = ExecutionErrorKind;

ExecutionError error_message(K kind, std::string message) { return ExecutionError::with_message(kind, std::move(message)); }

bool is_permission_error(int code) { return code == EACCES || code == EPERM; }
bool is_space_error(int code) { return code == ENOSPC || code == EDQUOT; }

// Actions hashed and recorded in progress together (one flush of the
// journal state and of the receipt log before any of them moves).
constexpr std::size_t kBatch = 1024;
// Outcomes settled together at most, and the longest they wait.
constexpr std::size_t kSettleActions = 65536;
constexpr std::chrono::milliseconds kSettleInterval{30000};

// The same file with the same content as far as its status tells: what a
// link made to it leaves as it was.
bool same_file_and_content(const struct stat& now, const struct stat& before) {
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

using fsops::unchanged_since;

// One action made ready for its batch.
struct Prepared {
  const plan::PlannedAction* action = nullptr;
  std::optional<kit::BeneathSlot> from;  // the source's folder below the root, as it was hashed
  std::optional<kit::BeneathSlot> to;    // Hardlink: the duplicate's folder, as it was compared
  std::string source;
  std::string target;
  std::string digest;
  std::string op_id;
  std::size_t entry = 0;
  // Hardlink: the duplicate as it was when its content was compared.
  std::optional<struct stat> secondary;
  // The source as it was before its content was read (Hardlink: the kept
  // file; Quarantine: the file put aside; Move: the file moved).
  std::optional<struct stat> primary;
};

// What one file operation came to: done by it, found done already (nothing
// changed), failed alone, or failed so that the run stops. kDoneAndFailed:
// the file went, but a writer's open was under way as it lost its name
// (fsops::LosingName): the action is recorded done, for rollback, and
// counted failed, named.
enum class Outcome { kDone, kDoneAndFailed, kAlreadyDone, kFailed, kStop };

// One run of a plan: the state the steps share.
class Run {
 public:
  Run(const plan::ActionPlan& plan, const JournalFolder& journal, const policy::SacredPathConfig& sacred,
      ReceiptSink& receipts, std::optional<std::uint32_t> retention)
      : plan_(plan),
        journal_(journal),
        journal_path_(journal.journal),
        sacred_(sacred),
        rules_(policy::compile_sacred_paths(sacred)),
        receipts_(receipts),
        retention_(retention),
        reserve_(new (std::nothrow) char[reserve_bytes(plan.actions.size())]) {}

  // Runs the plan. An exception (the process out of memory, or of threads)
  // stops the run as any failure does: what it did is recorded first and
  // the error says whether files changed. When every action had run and
  // only recording the last outcomes ran short, and they are recorded
  // after all, the run ends as it would have.
  std::expected<ExecutionResult, ExecutionError> run() {
    auto result = run_guarded();
    leave_if_nothing_placed();
    if (!result && unrecorded_) discard_journal();
    return result;
  }

 private:
  using Status = std::expected<void, ExecutionError>;

  // Memory set aside, never touched, and given back when an exception
  // stops the run, so that recording what moved does not run out too:
  // about what the journal's fold and the outcomes' line and receipts of
  // every action take at their peak (the texts grow by doubling).
  static std::size_t reserve_bytes(std::size_t actions) {
    return std::clamp<std::size_t>(actions * 8192, std::size_t{1} << 20, std::size_t{256} << 20);
  }

  std::expected<ExecutionResult, ExecutionError> run_guarded() {
    try {
      return run_actions();
    } catch (const std::exception& thrown) {
      try {
        if (all_run_ && recorded_after_all()) return ending();
      } catch (const std::exception&) {
      }
      return std::unexpected(stopped_by(thrown));
    }
  }

  std::expected<ExecutionResult, ExecutionError> run_actions() {
    VD_TRY(setup());
    std::size_t i = 0;
    const auto& actions = plan_.actions;
    while (i < actions.size()) {
      std::vector<Prepared> batch;
      std::optional<ExecutionError> stop;
      std::vector<SourceChecked> checked = check_and_hash(i, stop);
      for (SourceChecked& c : checked) {
        auto prepared = prepare(c);
        if (!prepared) {
          // An earlier action's stop wins over one met while checking a
          // later source.
          stop = std::move(prepared.error());
          break;
        }
        ++i;
        if (*prepared) batch.push_back(std::move(**prepared));
      }
      // The actions already prepared run before a stop found while preparing
      // the next one takes effect.
      std::optional<ExecutionError> stopped_in_batch;
      auto ok = process(batch, stopped_in_batch);
      all_run_ = ok && !stopped_in_batch && !stop && i >= actions.size();
      const bool last = !ok || stopped_in_batch || stop || i >= actions.size();
      if (last || settle_due()) {
        if (auto settled = settle(); !settled && ok) ok = std::unexpected(settled.error());
      }
      if (!ok) {
        // The run's first record was refused (another file at the name of
        // its receipt log or state log): nothing was recorded, so nothing
        // moved, and the journal goes with the run, leaving its path to the
        // same command once that file is moved away.
        unrecorded_ = store_->entries().empty();
        return std::unexpected(finish_with(ok.error()));
      }
      if (stopped_in_batch) return std::unexpected(finish_with(std::move(*stopped_in_batch)));
      if (stop) return std::unexpected(finish_with(std::move(*stop)));
    }
    if (auto folded = store_->fold(); !folded) return std::unexpected(finish_with(error_message(K::Journal, folded.error())));
    attest_hold();
    return ending();
  }

  // Once the journal is folded, the run's files in its quarantine's mark
  // are restated with the digest of the journal's text and signed
  // (kit/hold_mark.h): a later scan takes them on the seal's word without
  // reading the journal again. A mark that cannot be changed now leaves the
  // journal to be read whole; nothing else hangs on it.
  void attest_hold() noexcept {
    if (kind_ != RunKind::Quarantine || !beneath_ || !placed_any_ || unheld_ > 0 || !store_) return;
    try {
      kit::HoldRun run{kit::HoldKind::Quarantine, plan_.plan_id, journal_path_, {}};
      run.journal_blake3 = store_->digest();
      (void)kit::hold_folder(beneath_->fd(), beneath_->root(), run);
    } catch (const std::exception&) {
    }
  }

  // What a run that carried out every action and recorded it comes to.
  std::expected<ExecutionResult, ExecutionError> ending() {
    if (failed_ > 0) {
      ExecutionError e;
      e.kind = K::CompletedWithFailures;
      e.failed = failed_;
      e.succeeded = succeeded_;
      e.already_done = already_done_;
      e.changed = changed_;
      e.journal = journal_path_;
      e.failures = failure_lines();
      e.failed_items = failed_items_;
      return std::unexpected(std::move(e));
    }
    ExecutionResult result;
    result.plan_id = plan_.plan_id;
    result.entries = std::move(store_->entries());  // the run is over: the store is not used again
    result.succeeded = succeeded_;
    result.already_done = already_done_;
    return result;
  }

  // After an exception once every action has run: whether the outcomes
  // not yet recorded and the journal's fold are made now, with the memory
  // set aside given back.
  bool recorded_after_all() {
    reserve_.reset();
    return settle().has_value() && store_->fold().has_value();
  }

  // The error of a run an exception stopped. The memory set aside is given
  // back, the outcomes so far are settled (the folders flushed, the journal
  // recorded, then the receipts) and the journal folded, each as far as it
  // goes: the entries of actions under way were recorded in progress before
  // any file was touched, so the journal names whatever moved even when
  // this fails too. An action under way counts as a change.
  ExecutionError stopped_by(const std::exception& thrown) {
    reserve_.reset();
    if (in_flight_) changed_ = true;
    ExecutionError e;
    e.kind = K::Io;
    try {
      e.message = kit::exception_text(thrown);
    } catch (const std::exception&) {
    }
    if (store_) {
      try {
        (void)settle();
      } catch (const std::exception&) {
      }
    }
    return finish_with(std::move(e));
  }

  Status setup() {
    // Execution is reached through an approval, which requires a kind.
    const PlanKind plan_kind_met = plan_kind(plan_).value_or(PlanKind::StructureApply);
    VD_TRY_ASSIGN(RunRoots roots, open_run_roots(plan_, plan_kind_met, sacred_));
    kind_ = roots.kind;
    if (kind_ == RunKind::Quarantine && roots.root_walk) {
      // What can refuse the run's mark is met before its journal is made: a
      // journal is never left behind for a run that could not start.
      // (A folder another run's end removed meanwhile is made again below.)
      if (auto changeable = kit::check_hold_changeable(roots.root_walk->fd(), roots.root_walk->root());
          !changeable && changeable.error().kind != kit::HoldError::Kind::kFolderGone) {
        return std::unexpected(error_message(K::Io, mark_refusal(changeable.error().text)));
      }
    }
    JournalBinding binding;
    binding.plan_id = plan_.plan_id;
    binding.kind = roots.kind;
    binding.root = roots.root;
    binding.created_dirs = roots.missing;
    binding.actions = plan_.actions.size();
    auto store = JournalStore::create(journal_, std::move(binding), receipts_.signer());
    if (!store) return std::unexpected(error_message(K::Journal, store.error()));
    store_.emplace(std::move(*store));
    store_->entries().reserve(plan_.actions.size());
    sources_ = std::move(roots.sources);
    if (kind_ == RunKind::Hardlink) return {};
    if (kind_ != RunKind::Quarantine) {
      VD_TRY(make_run_root(roots));
      beneath_ = std::move(roots.root_walk);
      return {};
    }
    // The run joins its quarantine's mark before its first file goes there
    // (kit/hold_mark.h): the folder is then kept for it, whichever other
    // run ends meanwhile; each file enters the mark once it is there and
    // recorded. A folder another run's end removed between its making and
    // the joining is made again.
    std::vector<std::string> made = roots.missing;
    // Nothing moved: the journal made for the run goes, and so do the
    // folders made for it that nothing else took. The folders the run
    // opened are let go of first: a run refused for want of file handles
    // needs a few to remove them.
    const auto give_up = [&](ExecutionError e) {
      discard_journal();
      beneath_.reset();
      sources_.reset();
      roots = RunRoots{};
      remove_folders_runs_made(made_by_run(made));
      return std::unexpected(std::move(e));
    };
    for (int attempt = 0;; ++attempt) {
      auto root_made = make_run_root(roots);
      std::optional<kit::HoldError> refused;
      if (root_made) {
        beneath_ = std::move(roots.root_walk);
        kit::HoldRun joining{kit::HoldKind::Quarantine, plan_.plan_id, journal_path_, {}};
        // A quarantine below another that runs hold: the folders those made
        // above it go with whichever run ends last.
        std::vector<std::string> recorded = made;
        for (std::string& above : kit::made_above_held_folder(beneath_->root())) {
          if (std::ranges::find(recorded, above) == recorded.end()) recorded.push_back(std::move(above));
        }
        auto joined = kit::hold_folder(beneath_->fd(), beneath_->root(), joining, recorded);
        if (joined) return {};
        refused = std::move(joined.error());
      }
      // A folder on the way removed under the making ("create dir …: No such
      // file or directory"), or the quarantine removed before the joining.
      const bool gone =
          (refused && refused->kind == kit::HoldError::Kind::kFolderGone) ||
          (!root_made && root_made.error().kind == K::Io &&
           root_made.error().message.find(fsops::errno_text(ENOENT)) != std::string::npos);
      if (!gone || attempt >= kRootAttempts) {
        if (!root_made) return give_up(std::move(root_made.error()));
        return give_up(error_message(K::Io, mark_refusal(refused->text)));
      }
      // Removed by another run's end meanwhile: opened and made again.
      beneath_.reset();
      auto reopened = open_run_roots(plan_, plan_kind_met, sacred_);
      if (!reopened) return give_up(std::move(reopened.error()));
      roots = std::move(*reopened);
      sources_ = std::move(roots.sources);
      if (!roots.missing.empty()) {
        if (auto ok = store_->record({}, roots.missing); !ok) return give_up(error_message(K::Journal, ok.error()));
        for (const std::string& d : roots.missing) {
          if (std::ranges::find(made, d) == made.end()) made.push_back(d);
        }
      }
    }
  }

  // How often the quarantine is made again when another run's end removes
  // it as this run makes and joins it.
  static constexpr int kRootAttempts = 8;

  // The quarantine and the folders above it this run made, nearest first
  // (each above the one before it: a folder made again after another run's
  // end removed it is recorded after the ones made first).
  static std::vector<std::string> made_by_run(std::vector<std::string> made) {
    std::ranges::sort(made, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return made;
  }

  // The journal and seal a run that could not start made, so that its path
  // stays free.
  // Each goes only while it is still the file the store made: another
  // file at its name stays.
  void discard_journal() noexcept {
    if (!store_ || !store_->entries().empty()) return;
    const auto made = store_->made_files();
    store_.reset();
    const int dir = journal_.dir_fd();
    if (dir < 0) return;
    for (const auto& [name, file] : {std::pair{seal_path_for(journal_.name), made.seal},
                                     std::pair{state_path_for(journal_.name), made.state},
                                     std::pair{journal_.name, made.journal}}) {
      (void)fsops::remove_made_at(dir, name, file);
    }
    (void)::fsync(dir);
  }

  // A mark that cannot be changed, said for a run that has not moved
  // anything.
  static std::string mark_refusal(const std::string& why) {
    return fmt::format("{}; the quarantine run did not start: nothing was moved and no journal was kept", why);
  }

  // The files this run moved into its quarantine and recorded since the
  // mark last named its files enter the mark now (kit/hold_mark.h), with
  // the folders it made there for them. A mark that cannot be changed
  // stops the run: what moved is recorded in the journal, and the operator
  // is told what to do.
  Status hold_placed() {
    if (kind_ != RunKind::Quarantine || !beneath_ || (to_hold_.empty() && made_to_hold_.empty())) return {};
    kit::HoldRun run{kit::HoldKind::Quarantine, plan_.plan_id, journal_path_, std::move(to_hold_)};
    run.placed = std::move(to_hold_placed_);
    to_hold_.clear();
    to_hold_placed_.clear();
    auto held = kit::hold_folder(beneath_->fd(), beneath_->root(), run, made_to_hold_);
    made_to_hold_.clear();
    if (held) return {};
    unheld_ += run.files.size();
    if (is_space_error(held.error().error_number)) {
      return std::unexpected(disk_full(held.error().error_number, beneath_->root()));
    }
    return std::unexpected(error_message(
        K::Io, fmt::format("{}; the files this run moved into its quarantine are recorded in its journal, but {} of "
                           "them {} not held (a scan counts them as yours): roll the run back with rollback {} once "
                           "the mark can be changed",
                           held.error().text, unheld_, unheld_ == 1 ? "is" : "are", kit::utf8_lossy(journal_path_))));
  }

  // A run that put no file in its quarantine leaves its mark, handing it
  // the folders its journal records it made there (those its mark does not
  // name yet among them: a run stopped before it could name them), so that
  // they go with the mark's last run, whichever it is. The folders the run
  // holds open are let go of first, all but the quarantine's own: a run
  // stopped for want of file handles needs a few to leave.
  void leave_if_nothing_placed() noexcept {
    if (kind_ != RunKind::Quarantine || !beneath_ || placed_any_) return;
    try {
      sources_.reset();
      const std::string root = beneath_->root();
      kit::UniqueFd quarantine(::fcntl(beneath_->fd(), F_DUPFD_CLOEXEC, 0));
      if (quarantine) beneath_.reset();
      kit::HoldRun run{kit::HoldKind::Quarantine, plan_.plan_id, journal_path_, {}};
      const std::vector<std::string> made = store_ ? store_->binding().created_dirs : std::vector<std::string>{};
      auto left = kit::settle_hold(quarantine ? quarantine.get() : beneath_->fd(), root, run, made);
      if (left && left->gone && !left->made_above.empty()) {
        quarantine = kit::UniqueFd();
        beneath_.reset();
        remove_folders_runs_made(left->made_above);
      }
    } catch (const std::exception&) {
    }
  }

  // Where the run's sources are reached: below the plan's root for moves,
  // below the sources' folder for quarantine, below the folder holding
  // both files of every link for hard links.
  kit::Beneath* source_beneath() {
    if (kind_ == RunKind::Move) return beneath_ ? &*beneath_ : nullptr;
    return sources_ ? &*sources_ : nullptr;
  }

  // Never throws: the state log stays and is folded on the next open when
  // the fold fails, and the failure lines are left out when they cannot be
  // made.
  ExecutionError finish_with(ExecutionError e) noexcept {
    try {
      if (store_ && store_->fold()) attest_hold();
    } catch (const std::exception&) {
    }
    e.changed = changed_;
    try {
      e.journal = journal_path_;
      e.failures = failure_lines();
      e.failed_items = failed_items_;
    } catch (const std::exception&) {
    }
    if (e.kind != K::CompletedWithFailures) {
      e.succeeded = succeeded_;
      e.already_done = already_done_;
      e.failed = failed_;
    }
    return e;
  }

  // What the checks made before a source is hashed found: the run must
  // stop (the error), the action fails alone (`refusal`), or its source is
  // a regular file to hash. Below the root the source's folder is reached
  // once through the confined walk (`from`): the file is hashed and later
  // moved out of that very folder.
  struct SourceChecked {
    const plan::PlannedAction* action = nullptr;
    std::optional<std::string> refusal;
    std::optional<kit::BeneathSlot> from;
    // Hardlink: the duplicate's folder, reached with the source's (its
    // content is compared in prepare).
    std::optional<std::expected<kit::BeneathSlot, kit::BeneathError>> duplicate;
    std::optional<struct stat> st;  // the source as it was just before it was hashed
    std::optional<std::expected<std::string, fsops::DigestError>> digest;
  };

  std::string not_a_file(const std::string& source) const {
    return fmt::format("{} is a symbolic link or not a regular file; only regular files are moved",
                       kit::utf8_lossy(source));
  }

  std::expected<SourceChecked, ExecutionError> check_source(const plan::PlannedAction& action) {
    const std::string source = action.source_path.string();
    if (policy::is_sacred_path(source, rules_)) return std::unexpected(ExecutionError::with_path(K::SacredPathViolation, source));
    if (!action.target_path) return std::unexpected(error_message(K::Io, "action missing target path"));
    SourceChecked checked;
    checked.action = &action;
    if (kit::Beneath* below = source_beneath()) {
      // The file itself is looked at when it is hashed (not followed, a
      // regular file or refused); a kept file's status is taken just before.
      auto slot = below->slot(source);
      if (!slot) {
        if (slot.error().code == ENOENT) return std::unexpected(ExecutionError::with_path(K::SourceMissing, source));
        return std::unexpected(error_message(K::Io, fmt::format("source {}: {}", kit::utf8_lossy(source), slot.error().text)));
      }
      checked.from = std::move(*slot);
      checked.st = fsops::entry_at(*checked.from);
      if (kind_ == RunKind::Hardlink) checked.duplicate.emplace(sources_->slot(action.target_path->string()));
      return checked;
    }
    return std::unexpected(error_message(K::Io, fmt::format("{} has no folder to be reached from", kit::utf8_lossy(source))));
  }

  // The next actions of the plan from `next` on, up to a batch, with their
  // sources checked in plan order and then hashed side by side (reading
  // files is all that happens before the checks that follow, in plan order
  // again, in prepare). A check that stops the run ends the list; the error
  // is returned beside it.
  std::vector<SourceChecked> check_and_hash(std::size_t next, std::optional<ExecutionError>& stop) {
    const auto& actions = plan_.actions;
    std::vector<SourceChecked> checked;
    // Each source's folder stays open until its action has run: a batch
    // ends before it would hold more folders than the run may keep open (a
    // hard link's duplicate is reached through a second one).
    kit::HeldFolders held;
    for (std::size_t j = next; checked.size() < kBatch && j < actions.size(); ++j) {
      auto c = check_source(actions[j]);
      if (!c) {
        stop = std::move(c.error());
        break;
      }
      const kit::BeneathSlot* from = c->from ? &*c->from : nullptr;
      const kit::BeneathSlot* dup = c->duplicate && *c->duplicate ? &**c->duplicate : nullptr;
      if (!checked.empty() && !held.room_for(from, dup)) break;
      held.add(from);
      held.add(dup);
      checked.push_back(std::move(*c));
    }
    kit::parallel_ranges(checked.size(), 16, [&checked](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        SourceChecked& c = checked[k];
        if (c.refusal) continue;
        const std::string& source = c.action->source_path.native();
        c.digest.emplace(c.from ? fsops::file_digest_at(c.from->dir_fd, c.from->name, source) : fsops::file_digest(source));
      }
    });
    // Below the root the hash was the first look at the file: one that is
    // gone stops the run there, in plan order; a link or anything but a
    // regular file is refused alone.
    for (std::size_t k = 0; k < checked.size(); ++k) {
      SourceChecked& c = checked[k];
      if (!c.from || !c.digest || *c.digest) continue;
      const int code = c.digest->error().cause.error_number;
      if (code == ENOENT) {
        const std::string& source = c.action->source_path.native();
        // A stop met while checking a later source gives way to this one.
        stop = ExecutionError::with_path(K::SourceMissing, source);
        checked.resize(k);
        break;
      }
      if (code == ELOOP || code == EINVAL) {
        c.refusal = not_a_file(c.action->source_path.native());
        c.digest.reset();
      }
    }
    return checked;
  }

  // The action ready for its batch; nothing when it failed alone (recorded
  // as a failed item, the run goes on); the error when the run must stop.
  std::expected<std::optional<Prepared>, ExecutionError> prepare(SourceChecked& checked) {
    const plan::PlannedAction& action = *checked.action;
    if (checked.refusal) {
      add_failed_item(action, std::move(*checked.refusal), FailedItemKind::Other);
      return std::optional<Prepared>();
    }
    const std::string source = action.source_path.string();
    const std::string target = action.target_path->string();
    auto& digest = *checked.digest;
    if (!digest) {
      add_failed_item(action, digest.error().text(), FailedItemKind::Other);
      return std::optional<Prepared>();
    }
    std::optional<struct stat> secondary;
    std::optional<kit::BeneathSlot> duplicate;
    if (kind_ == RunKind::Hardlink) {
      auto& to = *checked.duplicate;
      struct stat st {};
      if (!to && to.error().code != ENOENT) {
        return std::unexpected(error_message(K::Io, fmt::format("target {}: {}", kit::utf8_lossy(target), to.error().text)));
      }
      if (!to || ::fstatat(to->dir_fd, to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(ExecutionError::with_path(K::SourceMissing, target));
      }
      if (auto refusal = hardlink_refusal(*checked.from, source, *to, target, secondary)) {
        add_failed_item(action, error_message(K::Io, *refusal).display(), FailedItemKind::Other);
        return std::optional<Prepared>();
      }
      duplicate = std::move(*to);
    } else {
      auto st = beneath_->lstat(target);
      if (!st) return std::unexpected(error_message(K::Io, fmt::format("target {}: {}", kit::utf8_lossy(target), st.error().text)));
      if (*st) return std::unexpected(ExecutionError::with_path(K::PathCollision, target));
    }
    if (kind_ == RunKind::Quarantine) {
      if (auto problem = quarantine_problem(action.preconditions, source, *digest)) {
        add_failed_item(action, fmt::format("quarantine refused: {}", *problem), FailedItemKind::Other);
        return std::optional<Prepared>();
      }
    }
    Prepared p;
    p.action = &action;
    p.from = std::move(checked.from);
    p.to = std::move(duplicate);
    p.source = source;
    p.target = target;
    p.digest = std::move(*digest);
    p.op_id = kit::new_uuid_v4();
    p.secondary = secondary;
    p.primary = checked.st;
    return std::optional<Prepared>(std::move(p));
  }

  JournalEntry begin_entry(const Prepared& p) const {
    const plan::PlannedAction& action = *p.action;
    JournalEntry e;
    e.op_id = p.op_id;
    e.plan_id = plan_.plan_id;
    e.action = action.action_type;
    e.source = p.source;
    e.target = p.target;
    if (action.inverse) {
      e.inverse_action = action.inverse->action_type;
      e.inverse_source = action.inverse->source.string();
      if (action.inverse->target) e.inverse_target = action.inverse->target->string();
    }
    e.preconditions = action.preconditions;
    e.status = JournalStatus::InProgress;
    e.confidence = action.confidence;
    e.rationale = action.rationale;
    e.started_at = kit::now_utc();
    e.content_hash = p.digest;
    if (kind_ != RunKind::Hardlink && p.primary && S_ISREG(p.primary->st_mode) &&
        (p.primary->st_nlink > 1 || copies_.contains({p.primary->st_dev, p.primary->st_ino}))) {
      // One of several names of a file (the last one left of a file whose
      // others this run moved already, too): the entries of its other
      // names carry the same, for rollback to bring them back as one file.
      e.source_device = static_cast<std::uint64_t>(p.primary->st_dev);
      e.source_inode = static_cast<std::uint64_t>(p.primary->st_ino);
    }
    if (p.primary) {
      // How many names its file had (Hardlink: the kept file, as this
      // entry found it): a rollback that finds more knows another run (or
      // program) linked it, or moved one of its names, since.
      e.source_links = static_cast<std::uint64_t>(p.primary->st_nlink);
    }
    if ((kind_ == RunKind::Quarantine || kind_ == RunKind::Move) && p.primary && S_ISREG(p.primary->st_mode)) {
      // The file the run took, as it was hashed: while the entry is in
      // progress, a file at the target that is still this one (or its
      // copy from another file system) is the run's (exec/hold_judge.h),
      // and so is the file at the name its source is set aside under as it
      // leaves for another file system (runs_own_at).
      e.found_device = static_cast<std::uint64_t>(p.primary->st_dev);
      e.found_inode = static_cast<std::uint64_t>(p.primary->st_ino);
      e.found_size = static_cast<std::uint64_t>(p.primary->st_size);
      e.found_modified_at = kit::from_timespec(p.primary->st_mtim);
    }
    if (kind_ == RunKind::Hardlink && p.primary) {
      // The kept file the duplicate's name becomes a link of: its rollback
      // makes that name a file of its own again while it is still a name of
      // this file, wherever the kept file lies by then.
      e.source_device = static_cast<std::uint64_t>(p.primary->st_dev);
      e.source_inode = static_cast<std::uint64_t>(p.primary->st_ino);
    }
    if (kind_ == RunKind::Hardlink && p.secondary) {
      // What a rollback gives back to the duplicate besides its content,
      // and the file it was: its names the run replaced are one file again
      // after a rollback.
      e.replaced_device = static_cast<std::uint64_t>(p.secondary->st_dev);
      e.replaced_inode = static_cast<std::uint64_t>(p.secondary->st_ino);
      e.replaced_mode = static_cast<std::uint32_t>(p.secondary->st_mode & 07777);
      e.replaced_accessed_at = kit::from_timespec(p.secondary->st_atim);
      e.replaced_modified_at = kit::from_timespec(p.secondary->st_mtim);
      e.replaced_size = static_cast<std::uint64_t>(p.secondary->st_size);
    }
    return e;
  }

  Status process(std::vector<Prepared>& batch, std::optional<ExecutionError>& stop) {
    if (batch.empty()) return {};
    // The kept files and duplicates of this batch were all looked at after
    // the last one ran; what /proc shows is read again, once, for this
    // batch's moves.
    kept_linked_.clear();
    duplicates_left_.clear();
    writers_.forget();
    std::vector<ReceiptRequest> pending;
    for (const auto& p : batch) {
      pending.push_back({ReceiptOpType::Execute, p.op_id, plan_.plan_id, p.digest, "", ReceiptStatus::Pending});
    }
    if (auto ok = receipts_.emit_all(pending); !ok) return std::unexpected(error_message(K::Receipt, ok.error()));
    auto& entries = store_->entries();
    std::vector<std::size_t> changed;
    std::vector<std::string> dirs;
    for (auto& p : batch) {
      p.entry = entries.size();
      entries.push_back(begin_entry(p));
      changed.push_back(p.entry);
      if (kind_ == RunKind::Hardlink) continue;
      if (auto missing = beneath_->missing_folders(p.target)) {
        for (auto& d : *missing) {
          if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
        }
      }
    }
    if (auto ok = store_->record(changed, dirs); !ok) {
      entries.resize(entries.size() - batch.size());
      return std::unexpected(error_message(K::Journal, ok.error()));
    }
    if (kind_ == RunKind::Quarantine) made_to_hold_.insert(made_to_hold_.end(), dirs.begin(), dirs.end());
    // From here each outcome waits for its settling as soon as it is known,
    // so that a run an exception stops still records it.
    unsettled_.insert(unsettled_.end(), changed.begin(), changed.end());
    unsettled_receipts_.reserve(unsettled_receipts_.size() + batch.size());
    std::vector<ReceiptRequest>& outcomes = unsettled_receipts_;
    for (auto& p : batch) {
      JournalEntry& e = entries[p.entry];
      e.completed_at = kit::now_utc();
      if (stop) {
        e.status = JournalStatus::Failed;
        e.error = "not attempted: the run stopped at an earlier action";
        outcomes.push_back({ReceiptOpType::Execute, p.op_id, plan_.plan_id, p.digest, "", ReceiptStatus::Failed});
        continue;
      }
      std::string output = p.digest;
      std::string why;
      std::optional<struct stat> moved;
      in_flight_ = true;
      const Outcome outcome = kind_ == RunKind::Hardlink ? hardlink(p, why) : move(p, output, why, stop, moved);
      const bool done = outcome == Outcome::kDone || outcome == Outcome::kDoneAndFailed;
      if (done) changed_ = true;
      in_flight_ = false;
      e.completed_at = kit::now_utc();
      if (done) {
        e.status = JournalStatus::Complete;
        e.content_hash = output;
        if (moved) {
          // The file its rollback moves back, and no other; as it was once
          // placed (a rename changes its change time, never its size or
          // modification time), the very file the mark names.
          record_placed(e, *moved);
        }
        if (e.action == ActionType::Move || e.action == ActionType::Quarantine) stamp_quarantine_ttl(e, retention_);
        changed_ = true;
        if (kind_ == RunKind::Quarantine && e.action == ActionType::Quarantine && beneath_) {
          // Held once its outcome is recorded (settle), as the very file put
          // there.
          if (auto below = kit::path_strip_prefix(p.target, beneath_->root()); below && !below->empty()) {
            to_hold_.push_back(std::move(*below));
            const auto placed = placed_by(e);
            to_hold_placed_.push_back(placed ? kit::placed_text(*placed) : std::string());
            placed_any_ = true;
          }
        }
        if (outcome == Outcome::kDone) {
          ++succeeded_;
        } else {
          e.error = why;
        }
        outcomes.push_back({ReceiptOpType::Execute, p.op_id, plan_.plan_id, p.digest, output, ReceiptStatus::Complete});
      } else if (outcome == Outcome::kAlreadyDone) {
        // Its end state holds, but not by this run: recorded apart, so that
        // a rollback of this journal leaves what an earlier run did.
        e.status = JournalStatus::AlreadyDone;
        ++already_done_;
        outcomes.push_back({ReceiptOpType::Execute, p.op_id, plan_.plan_id, p.digest, output, ReceiptStatus::Complete});
      } else {
        e.status = JournalStatus::Failed;
        e.error = why;
        outcomes.push_back({ReceiptOpType::Execute, p.op_id, plan_.plan_id, p.digest, "", ReceiptStatus::Failed});
      }
    }
    return {};
  }

  // Outcomes wait to be settled until enough of them have gathered or some
  // time has passed: each settling flushes every folder the moves touched
  // since the last one, so a plan whose files lie in many folders flushes
  // each folder once per settling rather than once per batch.
  bool settle_due() const {
    return unsettled_.size() >= kSettleActions || std::chrono::steady_clock::now() - last_settled_ >= kSettleInterval;
  }

  // Makes the moves since the last settling durable (their folders
  // flushed), then records their outcomes in the journal, then receipts
  // them: no outcome is reported before its effect and its journal entry
  // are on disk.
  Status settle() {
    last_settled_ = std::chrono::steady_clock::now();
    if (unsettled_.empty() && unsettled_receipts_.empty()) return {};
    if (beneath_) beneath_->sync_touched();
    if (sources_) sources_->sync_touched();
    // Each list is let go once it is recorded (an exception leaves it for
    // the run's end to record).
    if (!unsettled_.empty()) {
      if (auto ok = store_->record(unsettled_); !ok) return std::unexpected(error_message(K::Journal, ok.error()));
      std::vector<std::size_t>().swap(unsettled_);
    }
    // The files recorded done enter the mark on the journal's word, even
    // when their receipts cannot be written: a failed append must not leave
    // the run's copies counted as the operator's.
    auto receipted = receipts_.emit_all(unsettled_receipts_);
    Status held = hold_placed();
    if (!receipted) return std::unexpected(error_message(K::Receipt, receipted.error()));
    std::vector<ReceiptRequest>().swap(unsettled_receipts_);
    return held;
  }

  Outcome move(const Prepared& p, std::string& output, std::string& why, std::optional<ExecutionError>& stop,
               std::optional<struct stat>& moved) {
    const plan::PlannedAction& action = *p.action;
    auto fail_stop = [&](ExecutionError e) {
      why = e.display();
      stop = std::move(e);
      return Outcome::kStop;
    };
    kit::Beneath* below = source_beneath();
    std::expected<kit::BeneathSlot, std::string> from = std::unexpected(std::string());
    if (p.from) {
      from = *p.from;
    } else if (below) {
      auto in_root = below->slot(p.source);
      from = in_root ? std::expected<kit::BeneathSlot, std::string>(std::move(*in_root))
                     : std::unexpected(in_root.error().text);
    } else {
      return fail_stop(error_message(K::Io, fmt::format("{} has no folder to be reached from", kit::utf8_lossy(p.source))));
    }
    if (!from) return fail_stop(error_message(K::Io, from.error()));
    // What was checked before the batch began holds at the act, however
    // long the run paused since.
    if (auto refusal = not_as_checked(p, *from)) {
      why = std::move(*refusal);
      add_failed_item(action, why, FailedItemKind::Other);
      return Outcome::kFailed;
    }
    // The names of one file go one way, all of them or none
    // (exec/file_names.h).
    if (p.primary && S_ISREG(p.primary->st_mode) && p.primary->st_nlink > 1) {
      if (auto split = names_split(*p.primary, static_cast<std::size_t>(p.action - plan_.actions.data()), p.source)) {
        why = std::move(*split);
        add_failed_item(action, why, FailedItemKind::Other);
        return Outcome::kFailed;
      }
    }
    auto to = beneath_->slot(p.target, true);
    if (!to) return fail_stop(error_message(K::Io, to.error().text));
    // A file another process holds open for writing keeps its place: what
    // that process writes after the move would change a file this run
    // moved, which its rollback could no longer put back. So does one
    // written to since it was hashed (a log growing a line at a time): it
    // stays whole where its writer opens it next.
    const struct stat* hashed = p.primary ? &*p.primary : nullptr;
    auto renamed = fsops::rename_unheld_at(*from, p.source, *to, p.target, writers_, hashed);
    if (renamed) {
      beneath_->touch(*to);
      below->touch(*from);
      const Outcome outcome =
          kind_ == RunKind::Quarantine ? moved_as_checked(p, *from, *to, output, why, stop) : Outcome::kDone;
      if (outcome == Outcome::kDone) moved = fsops::entry_at(*to);
      return outcome;
    }
    if (!renamed.error().text.empty()) {
      why = renamed.error().text;
      add_failed_item(action, why, FailedItemKind::Other);
      if (!renamed.error().name_gone) return Outcome::kFailed;
      // Moved all the same (its name was taken as it was put back): done,
      // for rollback, and failed, for the writer.
      beneath_->touch(*to);
      below->touch(*from);
      return Outcome::kDoneAndFailed;
    }
    const int code = renamed.error().code;
    const std::string text = fsops::errno_text(code);
    if (code == EXDEV) {
      // Across file systems the source is read and removed through the
      // folder the confined walk reached, never by its path again. Another
      // name of a file this run copied already is linked to that copy.
      const auto id = fsops::entry_at(*from);
      std::optional<std::pair<dev_t, ino_t>> file;
      if (id && S_ISREG(id->st_mode)) file.emplace(id->st_dev, id->st_ino);
      // A copy is another file: names of it the plan leaves behind would
      // no longer be names of what moved.
      if (file && id->st_nlink > 1) {
        const std::size_t still = names_to_move(*file, static_cast<std::size_t>(p.action - plan_.actions.data()));
        if (id->st_nlink > still) {
          why = names_left_behind_text(p.source, id->st_nlink - still);
          add_failed_item(action, why, FailedItemKind::Other);
          return Outcome::kFailed;
        }
      }
      auto copied = file ? linked_to_copy(p, *file, *id, *from, *to) : std::nullopt;
      if (!copied) {
        copied = fsops::move_across_devices_at(*from, p.source, *to, p.target, p.op_id, p.digest, hashed);
        if (*copied && file && id->st_nlink > 1) {
          if (auto st = fsops::entry_at(*to)) copies_[*file] = CopyMade{p.target, *st, **copied, id->st_nlink - 1};
        }
      }
      if (*copied) {
        output = **copied;
        moved = fsops::entry_at(*to);
        return Outcome::kDone;
      }
      const fsops::FsError& failure = copied->error();
      why = failure.text;
      if (failure.name_gone) {
        moved = fsops::entry_at(*to);
        // The copy is in place and the source gone: done, for rollback, and
        // failed, for the writer that lost its lines.
        add_failed_item(action, failure.text, FailedItemKind::Other);
        return Outcome::kDoneAndFailed;
      }
      if (is_space_error(failure.code)) return fail_stop(disk_full(failure.code, p.target));
      if (failure.code == EEXIST && fsops::entry_at(*to)) {
        return fail_stop(ExecutionError::with_path(K::PathCollision, p.target));
      }
      add_failed_item(action, failure.text, FailedItemKind::CrossFilesystemFallbackFailed);
      return Outcome::kFailed;
    }
    if (is_permission_error(code)) {
      why = text;
      add_failed_item(action, text, FailedItemKind::PermissionDenied);
      return Outcome::kFailed;
    }
    if (is_space_error(code)) return fail_stop(disk_full(code, p.target));
    if (code == EEXIST) return fail_stop(ExecutionError::with_path(K::PathCollision, p.target));
    return fail_stop(error_message(K::Io, fmt::format("move {} \xE2\x86\x92 {}: {}", kit::utf8_lossy(p.source),
                                                      kit::utf8_lossy(p.target), text)));
  }

  // Why the source may not move now, though it passed its checks when its
  // batch was prepared (a run stopped in between may resume much later):
  // its name names another file than the one hashed and checked (a
  // hard-link run may have made it a name of its kept copy since, another
  // run or program put another file there), or a quarantined file is by now
  // one file with its kept copy (moving it would keep nothing apart).
  // Nothing when it may move; a source gone is left to the move, which
  // says so.
  std::optional<std::string> not_as_checked(const Prepared& p, const kit::BeneathSlot& from) const {
    const auto now = fsops::entry_at(from);
    if (!now || !p.primary) return std::nullopt;
    std::optional<std::string> kept_path;
    if (kind_ == RunKind::Quarantine) {
      if (auto kept = kept_copy_of(p.action->preconditions)) {
        struct stat st {};
        if (::lstat(kept->path.c_str(), &st) == 0 && st.st_dev == now->st_dev && st.st_ino == now->st_ino) {
          kept_path = kept->path;
        }
      }
    }
    const std::string prefix = kind_ == RunKind::Quarantine ? "quarantine refused: " : "";
    const std::string source = kit::utf8_lossy(p.source);
    if (kept_path) {
      return fmt::format("{}{} is one file with its kept copy {} now (a hard-link run made it a name of that "
                         "file after this run checked it): putting it aside would keep nothing apart; it stays in "
                         "place",
                         prefix, source, kit::utf8_lossy(*kept_path));
    }
    if (now->st_dev == p.primary->st_dev && now->st_ino == p.primary->st_ino) return std::nullopt;
    return fmt::format("{}{} is no longer the file this run checked before it moved it (device {}, inode {} then; "
                       "device {}, inode {} now): another run or program put another file at its name since; it "
                       "stays in place",
                       prefix, source, p.primary->st_dev, p.primary->st_ino, now->st_dev, now->st_ino);
  }

  // The plan's actions from `index` on that move a name of `file` (their
  // sources; a hard-link run's: their duplicates, the names it replaces),
  // by the device and inode those had when first asked, once per run.
  const std::vector<std::size_t>& plan_names_of(std::pair<dev_t, ino_t> file, std::size_t index) {
    if (!plan_names_) {
      plan_names_.emplace();
      kit::Beneath* below = source_beneath();
      const bool hardlink = kind_ == RunKind::Hardlink;
      for (std::size_t k = index; below && k < plan_.actions.size(); ++k) {
        const plan::PlannedAction& a = plan_.actions[k];
        if (hardlink ? a.action_type != ActionType::Hardlink || !a.target_path
                     : a.action_type != ActionType::Move && a.action_type != ActionType::Quarantine) {
          continue;
        }
        auto st = below->lstat(hardlink ? a.target_path->native() : a.source_path.native());
        if (st && *st && S_ISREG((*st)->st_mode)) (*plan_names_)[{(*st)->st_dev, (*st)->st_ino}].push_back(k);
      }
    }
    static const std::vector<std::size_t> none;
    auto names = plan_names_->find(file);
    return names == plan_names_->end() ? none : names->second;
  }

  // How many of the plan's actions from `index` on move a name of `file`:
  // the names a move across file systems takes along, or a hard-link run
  // replaces.
  std::size_t names_to_move(std::pair<dev_t, ino_t> file, std::size_t index) {
    const std::vector<std::size_t>& names = plan_names_of(file, index);
    return static_cast<std::size_t>(names.end() - std::lower_bound(names.begin(), names.end(), index));
  }

  // Why the names of the file `source_st` describes, which the plan moves
  // from action `index` on, may not be moved: some across file systems and
  // some within, or to more than one other mount (exec/file_names.h);
  // where each goes is looked at once per file, at its first name's turn.
  std::optional<std::string> names_split(const struct stat& source_st, std::size_t index, const std::string& source) {
    const std::pair<dev_t, ino_t> file{source_st.st_dev, source_st.st_ino};
    auto known = name_moves_.find(file);
    if (known == name_moves_.end()) {
      std::vector<NameMove> moves;
      kit::Beneath* below = source_beneath();
      for (std::size_t k : plan_names_of(file, index)) {
        if (k < index || !below || !beneath_) continue;
        const plan::PlannedAction& a = plan_.actions[k];
        auto from = below->slot(a.source_path.native());
        const std::string target = a.target_path ? a.target_path->native() : std::string();
        auto missing = beneath_->missing_folders(target);
        if (!from || !missing) continue;
        auto to = beneath_->slot(missing->empty() ? target : missing->front());
        if (!to) continue;
        auto from_place = mount_place_at(from->dir_fd);
        auto to_place = mount_place_at(to->dir_fd);
        if (from_place && to_place) moves.push_back(NameMove{a.source_path.native(), *from_place, *to_place});
      }
      known = name_moves_.emplace(file, std::move(moves)).first;
    }
    return names_split_text(source, known->second);
  }

  // Moves another name of a file whose copy this run made already by
  // linking it to that copy (fsops::move_by_link_at); none when the copy
  // cannot stand for it and the file is to be copied.
  std::optional<std::expected<std::string, fsops::FsError>> linked_to_copy(const Prepared& p,
                                                                           std::pair<dev_t, ino_t> file,
                                                                           const struct stat& id,
                                                                           const kit::BeneathSlot& from,
                                                                           const kit::BeneathSlot& to) {
    auto made = copies_.find(file);
    if (made == copies_.end() || made->second.digest != p.digest) return std::nullopt;
    auto copy = beneath_->slot(made->second.target);
    if (!copy) return std::nullopt;
    auto linked =
        fsops::move_by_link_at(from, p.source, id, *copy, made->second.st, to, p.target, p.digest, p.op_id);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (!*linked) return std::nullopt;
    // Once its last name has gone the file may be no more, and its inode
    // another file's.
    if (--made->second.names_left == 0) copies_.erase(made);
    return std::move(**linked);
  }

  // A rename moves whatever the file holds by then: a quarantined file
  // written to after its content was checked against its kept copy is
  // hashed again where it now lies, and one whose content is no longer the
  // checked one is put back (its action fails). When it cannot be put back
  // it stays in the quarantine folder and the failure says where; nothing
  // is deleted in either case. `output` is the digest of what was moved.
  Outcome moved_as_checked(const Prepared& p, const kit::BeneathSlot& from, const kit::BeneathSlot& to,
                           std::string& output, std::string& why, std::optional<ExecutionError>& stop) {
    const auto now = fsops::entry_at(to);
    if (now && p.primary && same_file_and_content(*now, *p.primary)) return Outcome::kDone;
    auto moved = fsops::file_digest_at(to.dir_fd, to.name, p.target);
    if (moved && *moved == p.digest) {
      output = *moved;
      return Outcome::kDone;
    }
    const std::string changed =
        moved ? fmt::format("{} was written to while it was being quarantined (it held {} when it was checked "
                            "against its kept copy, {} once moved)",
                            kit::utf8_lossy(p.source), p.digest, *moved)
              : fmt::format("{} cannot be read once moved: {}", kit::utf8_lossy(p.target), moved.error().text());
    auto back = kit::rename_noreplace_at(to, from);
    if (!back) {
      // Not ours to delete, not where the plan found it: the run stops so
      // that the operator looks at it first.
      ExecutionError e = error_message(
          K::Io, fmt::format("quarantine refused: {}; it could not be put back ({}) and stays at {}", changed,
                             fsops::errno_text(back.error()), kit::utf8_lossy(p.target)));
      why = e.display();
      stop = std::move(e);
      return Outcome::kStop;
    }
    why = fmt::format("quarantine refused: {}; it was put back in place", changed);
    add_failed_item(*p.action, why, FailedItemKind::Other);
    return Outcome::kFailed;
  }

  // Why two files may not become one for their extended attributes (access
  // lists among them), each read from the file opened without following a
  // link, or nothing when they hold the same.
  static std::optional<std::string> xattrs_differ(const kit::BeneathSlot& kept, const std::string& primary,
                                                  const kit::BeneathSlot& duplicate, const std::string& secondary) {
    std::vector<kit::Xattr> attrs[2];
    const std::pair<const kit::BeneathSlot*, const std::string*> files[2] = {{&kept, &primary},
                                                                            {&duplicate, &secondary}};
    for (int k = 0; k < 2; ++k) {
      auto fd = fsops::open_regular_at(*files[k].first, *files[k].second);
      if (!fd) return fmt::format("hardlink refused: {}", fd.error().text);
      auto read = kit::read_xattrs(fd->get());
      if (!read) {
        return fmt::format("hardlink refused: extended attributes of {}: {}", kit::utf8_lossy(*files[k].second),
                           fsops::errno_text(read.error()));
      }
      attrs[k] = std::move(*read);
    }
    if (auto name = kit::xattr_difference(attrs[0], attrs[1])) {
      return fmt::format("hardlink refused: {} and {} differ in {}", kit::utf8_lossy(primary),
                         kit::utf8_lossy(secondary), kit::xattr_shown(*name));
    }
    return std::nullopt;
  }

  // The reason a hard-link replacement cannot be made, or nothing.
  std::optional<std::string> hardlink_refusal(const kit::BeneathSlot& kept, const std::string& primary,
                                              const kit::BeneathSlot& duplicate, const std::string& secondary,
                                              std::optional<struct stat>& compared) {
    auto p = fsops::entry_at(kept);
    auto s = fsops::entry_at(duplicate);
    compared = s;
    if (!p || !s) return fsops::errno_text(errno);
    if (!S_ISREG(p->st_mode) || !S_ISREG(s->st_mode)) {
      return std::string("hardlink refused: both files must be regular files, not symbolic links");
    }
    if (p->st_dev != s->st_dev) return std::string("hardlink refused: cross-device (use Copy or Move)");
    if (p->st_ino == s->st_ino) return std::nullopt;
    if (p->st_uid != s->st_uid || p->st_gid != s->st_gid || (p->st_mode & 07777) != (s->st_mode & 07777)) {
      return fmt::format(
          "hardlink refused: {} ({}:{} mode {:04o}) and {} ({}:{} mode {:04o}) differ in owner, group or mode",
          kit::utf8_lossy(primary), p->st_uid, p->st_gid, p->st_mode & 07777, kit::utf8_lossy(secondary), s->st_uid,
          s->st_gid, s->st_mode & 07777);
    }
    // Files of two lengths never held one content.
    if (p->st_size != s->st_size) {
      return fmt::format("hardlink refused: content mismatch: {} holds {} bytes and {} {}", kit::utf8_lossy(primary),
                         p->st_size, kit::utf8_lossy(secondary), s->st_size);
    }
    // The two names become one file with one set of extended attributes
    // and one access list: files that differ in them stay apart, as they
    // may have changed since the plan looked. Their contents are compared
    // when the duplicate is replaced, once it is kept from writers
    // (fsops::replace_with_link_at).
    return xattrs_differ(kept, primary, duplicate, secondary);
  }

  Outcome hardlink(const Prepared& p, std::string& why) {
    auto ps = fsops::entry_at(*p.from);
    auto ss = fsops::entry_at(*p.to);
    // The duplicate is a name of the kept file already: nothing to do.
    if (ps && ss && ps->st_dev == ss->st_dev && ps->st_ino == ss->st_ino) return Outcome::kAlreadyDone;
    auto changed = [&](const std::string& path) {
      why = error_message(K::Io, fmt::format("hardlink refused: {} changed after its content was compared",
                                             kit::utf8_lossy(path)))
                .display();
      add_failed_item(*p.action, why, FailedItemKind::Other);
      return Outcome::kFailed;
    };
    // The duplicate was looked at a batch ago: one written to since is
    // not the file the plan found. One whose other name this batch replaced
    // already lost a name (its change time moved): that state is the one
    // expected after it.
    const struct stat* duplicate = p.secondary ? &*p.secondary : nullptr;
    if (duplicate) {
      if (auto it = duplicates_left_.find({duplicate->st_dev, duplicate->st_ino}); it != duplicates_left_.end()) {
        duplicate = &it->second;
      }
    }
    if (duplicate && (!ss || !unchanged_since(*ss, *duplicate))) return changed(p.target);
    // Every name of the duplicate's file is replaced, or none: a name the
    // plan leaves would stay a file apart from the names it replaces.
    const std::size_t index = static_cast<std::size_t>(p.action - plan_.actions.data());
    if (ss && ss->st_nlink > 1) {
      const std::size_t still = names_to_move({ss->st_dev, ss->st_ino}, index);
      if (ss->st_nlink > still) {
        why = error_message(
                  K::Io, fmt::format("hardlink refused: {}",
                                     names_not_replaced_text(p.target, ss->st_nlink - std::max<std::size_t>(still, 1))))
                  .display();
        add_failed_item(*p.action, why, FailedItemKind::Other);
        return Outcome::kFailed;
      }
    }
    // So was the kept file: one written to since would take the place of
    // the content every duplicate still holds. A link this run made to it
    // moves its change time; that state is the one expected after it.
    const struct stat* kept = p.primary ? &*p.primary : nullptr;
    if (auto it = kept_linked_.find(p.source); it != kept_linked_.end()) kept = &it->second;
    if (kept && (!ps || !unchanged_since(*ps, *kept))) return changed(p.source);
    // Its content is compared with the kept file's once both are kept from
    // writers (the kept file from here until the duplicate's name is gone,
    // fsops::StayingCopy), and both are looked at once more right before
    // the link takes its name and once the duplicate is aside.
    auto linked = fsops::replace_with_link_at(*p.from, p.source, *p.to, p.target, p.op_id, duplicate, p.digest, kept);
    if (!linked && linked.error().name_gone) {
      // Replaced, but a writer's open was under way, or the kept file
      // changed as the duplicate went (what the duplicate held is written
      // back beside its name, and the text says where): done, for
      // rollback, and failed, for its lines. Whatever its code: the name
      // is the link's now.
      why = error_message(K::Io, linked.error().text).display();
      add_failed_item(*p.action, why, FailedItemKind::Other);
      return Outcome::kDoneAndFailed;
    }
    if (!linked && linked.error().code == 0) {
      why = error_message(K::Io, fmt::format("hardlink refused: {}", linked.error().text)).display();
      add_failed_item(*p.action, why, FailedItemKind::Other);
      return Outcome::kFailed;
    }
    if (linked) {
      // Only the link count and the change time may have moved.
      auto after = fsops::entry_at(*p.from);
      if (kept && after && same_file_and_content(*after, *kept)) {
        kept_linked_[p.source] = *after;
      } else {
        kept_linked_.erase(p.source);
      }
      if (ss && ss->st_nlink > 1) note_duplicate_left(*ss, index);
      return Outcome::kDone;
    }
    why = error_message(K::Io, linked.error().text).display();
    add_failed_item(*p.action, why, FailedItemKind::Other);
    return Outcome::kFailed;
  }

  // After a name of the duplicate's file `before` was replaced: that file
  // as its next name the plan replaces shows it now, while that name is
  // still a name of it with the same content.
  void note_duplicate_left(const struct stat& before, std::size_t index) {
    const std::pair<dev_t, ino_t> file{before.st_dev, before.st_ino};
    duplicates_left_.erase(file);
    const std::vector<std::size_t>& names = plan_names_of(file, index);
    auto next = std::upper_bound(names.begin(), names.end(), index);
    if (next == names.end() || !sources_) return;
    auto st = sources_->lstat(plan_.actions[*next].target_path->native());
    if (st && *st && same_file_and_content(**st, before)) duplicates_left_[file] = **st;
  }

  std::vector<std::string> failure_lines() const {
    std::vector<std::string> lines;
    for (const auto& f : failed_items_) lines.push_back(failure_line(f));
    return lines;
  }

  void add_failed_item(const plan::PlannedAction& action, std::string text, FailedItemKind kind) {
    failed_items_.push_back(FailedItem{action.action_id, action.source_path.string(), std::move(text), kind});
    ++failed_;
  }

  // The file system ran out of room or of inodes as the run went: what
  // failed is named with the system's own words, never a guess at figures.
  static ExecutionError disk_full(int code, const std::string& where) {
    ExecutionError e;
    e.kind = K::DiskFull;
    e.message = fmt::format("{}: {}; the file system it lies on ran out of room or of inodes as the run went",
                            kit::utf8_lossy(where), fsops::errno_text(code));
    return e;
  }

  const plan::ActionPlan& plan_;
  const JournalFolder& journal_;
  const std::string& journal_path_;
  const policy::SacredPathConfig& sacred_;
  policy::SacredPathRules rules_;
  ReceiptSink& receipts_;
  std::optional<std::uint32_t> retention_;
  RunKind kind_ = RunKind::Move;
  std::optional<JournalStore> store_;
  std::optional<kit::Beneath> beneath_;
  std::optional<kit::Beneath> sources_;  // Quarantine: the folder the sources are confined to
  std::vector<std::size_t> unsettled_;               // journal entries whose outcome is not yet recorded
  std::vector<ReceiptRequest> unsettled_receipts_;   // and their outcome receipts
  std::chrono::steady_clock::time_point last_settled_ = std::chrono::steady_clock::now();
  std::vector<FailedItem> failed_items_;
  // Hardlink: each kept file as it was just after this batch last linked a
  // duplicate to it.
  std::map<std::string, struct stat> kept_linked_;
  // What stands in for a lease where a moved file can have none.
  fsops::OpenWriters writers_;
  // The copies made across file systems of files of several names (their
  // device and inode): where, the copy as it is now, its digest, and how
  // many names the file had left where it was.
  struct CopyMade {
    std::string target;
    struct stat st;
    std::string digest;
    nlink_t names_left = 0;
  };
  std::map<std::pair<dev_t, ino_t>, CopyMade> copies_;
  // The actions that move a name of each file of several names, by its
  // device and inode, from the first action that needed them on.
  std::optional<std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>>> plan_names_;
  // Where the plan moves each file of several names, once looked at.
  std::map<std::pair<dev_t, ino_t>, std::vector<NameMove>> name_moves_;
  // Hardlink: each duplicate's file (its device and inode as planned) as it
  // was just after this batch replaced one of its names by a link.
  std::map<std::pair<dev_t, ino_t>, struct stat> duplicates_left_;
  std::uint64_t succeeded_ = 0;
  std::uint64_t already_done_ = 0;
  std::uint64_t failed_ = 0;
  bool changed_ = false;
  // Quarantine: the files moved whose outcome waits to be recorded and then
  // held, the folders made for them, whether any was moved, and how many a
  // mark that could not be changed left unheld.
  std::vector<std::string> to_hold_;
  std::vector<std::string> to_hold_placed_;
  std::vector<std::string> made_to_hold_;
  bool placed_any_ = false;
  std::uint64_t unheld_ = 0;
  bool in_flight_ = false;  // an action's file operation is under way
  bool all_run_ = false;    // every action has run (its outcome may wait to be recorded)
  bool unrecorded_ = false;  // the first record was refused: the journal holds nothing and goes
  std::unique_ptr<char[]> reserve_;
};

// Acts on the free-space figures the simulation took just before.
std::expected<void, ExecutionError> check_free_space(const SpaceCheck& space) {
  const SpaceNeed& need = space.need;
  if (need.needed == 0 || need.measure_at.empty() || !space.available) return {};
  const auto& available = *space.available;
  if (!available) {
    return std::unexpected(error_message(K::Io, fmt::format("cannot check available space on {}: {}",
                                                           kit::utf8_lossy(need.measure_at),
                                                           fsops::errno_text(available.error()))));
  }
  if (need.needed > *available) {
    ExecutionError e;
    e.kind = K::DiskFull;
    e.needed = need.needed;
    e.available = *available;
    return std::unexpected(std::move(e));
  }
  return {};
}

void write_failed_item(kit::json::Writer& w, const FailedItem& item) {
  static constexpr std::string_view kKinds[] = {"PermissionDenied", "CrossFilesystemFallbackFailed", "Other"};
  w.begin_object();
  w.key("action_id");
  w.string(item.action_id);
  w.key("source");
  w.string(item.source);
  w.key("error");
  w.string(item.error);
  w.key("error_kind");
  w.string(kKinds[static_cast<std::size_t>(item.kind)]);
  w.end_object();
}

}  // namespace

std::optional<std::string> lexical_normalize(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "/";
    out += kept[i];
  }
  return out;
}

std::uint64_t estimate_plan_bytes(const std::vector<plan::PlannedAction>& actions) {
  return plan_space_need(actions).needed;
}

void stamp_quarantine_ttl(JournalEntry& entry, std::optional<std::uint32_t> days) {
  if (!days) return;
  const kit::Timestamp start = entry.completed_at.value_or(kit::now_utc());
  entry.quarantined_at = start;
  entry.ttl_days = *days;
  auto due = kit::checked_add(start, static_cast<std::int64_t>(*days) * 86'400);
  if (due) {
    entry.purge_eligible_at = *due;
  } else {
    entry.purge_eligible_at.reset();
  }
}

std::expected<void, ExecutionError> check_destination_confinement(const plan::ActionPlan& plan) {
  const auto kind = plan_kind(plan);
  const bool structure_apply = kind == PlanKind::StructureApply;
  const std::string root = plan.volume_root.string();
  auto outside = [&](const std::string& path, std::string shown_root) {
    ExecutionError e = ExecutionError::with_path(K::DestinationOutsideRoot, path);
    e.root = std::move(shown_root);
    return std::unexpected(std::move(e));
  };
  if (structure_apply) {
    if (root.empty() || root.front() != '/' || !lexical_normalize(root)) {
      return outside(plan.actions.empty() || !plan.actions.front().target_path
                         ? std::string()
                         : plan.actions.front().target_path->string(),
                     root.empty() ? std::string("(empty volume_root: refused)") : kit::utf8_lossy(root));
    }
    for (const auto& action : plan.actions) {
      for (const std::string& path : {action.source_path.string(),
                                     action.target_path ? action.target_path->string() : std::string()}) {
        if (path.empty()) continue;
        if (!kit::path_is_inside(path, root)) return outside(path, kit::utf8_lossy(root));
      }
    }
    return {};
  }
  for (const auto& action : plan.actions) {
    if (!action.target_path) continue;
    const std::string target = action.target_path->string();
    if (kit::has_parent_component(target) || !lexical_normalize(target)) return outside(target, "(lexical)");
  }
  if (kind == PlanKind::Quarantine && !plan.actions.empty() && !quarantine_root_of(plan)) {
    const auto& first = plan.actions.front();
    return outside(first.target_path ? first.target_path->string() : first.source_path.string(),
                   "(quarantine folder: every target must be the folder joined with its source's path)");
  }
  return {};
}

std::expected<ExecutionResult, ExecutionError> execute_approved_plan(const ApprovedActionPlan& approved,
                                                                     const std::string& journal_path,
                                                                     const policy::SacredPathConfig& sacred,
                                                                     ReceiptSink& receipts,
                                                                     std::optional<std::uint32_t> retention_days) {
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  auto folder = open_journal_folder(journal_path, protection, JournalUse::kWrite, true);
  if (!folder) return std::unexpected(error_message(K::Journal, folder.error()));
  return execute_approved_plan(approved, *folder, sacred, receipts, retention_days);
}

std::expected<ExecutionResult, ExecutionError> execute_approved_plan(const ApprovedActionPlan& approved,
                                                                     const JournalFolder& journal,
                                                                     const policy::SacredPathConfig& sacred,
                                                                     ReceiptSink& receipts,
                                                                     std::optional<std::uint32_t> retention_days) {
  VD_TRY(validate_approved_plan(approved));
  const plan::ActionPlan& plan = approved.plan();
  VD_TRY(check_destination_confinement(plan));
  SpaceCheck space;
  // The kept copies are compared by the run itself, each at its action's
  // turn: a difference fails that action alone.
  SimulationResult simulation = simulate_plan(plan, sacred, &space, Contents::kLeftToExecution);
  if (!simulation.would_succeed) {
    ExecutionError e;
    e.kind = K::SimulationFailed;
    e.message = simulation_issue_lines(simulation, plan);
    e.simulation = std::move(simulation);
    return std::unexpected(std::move(e));
  }
  VD_TRY(check_free_space(space));
  // One run of a plan at a time, whatever journal each names: two runs of
  // one plan would race for the same files.
  auto plan_lock = PlanLock::acquire(plan.plan_id, plan.checksum);
  if (!plan_lock) return std::unexpected(error_message(K::Journal, plan_lock.error()));
  auto lock = JournalLock::acquire(journal);
  if (!lock) return std::unexpected(error_message(K::Journal, lock.error()));
  if (auto refused = new_journal_refusal(journal)) return std::unexpected(error_message(K::Journal, std::move(*refused)));
  Run run(plan, journal, sacred, receipts, retention_days);
  return run.run();
}

std::expected<std::string, std::string> execution_result_to_json(const ExecutionResult& result) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("plan_id");
  w.string(result.plan_id);
  w.key("entries");
  w.begin_array();
  for (const auto& e : result.entries) write_journal_entry(w, e);
  w.end_array();
  w.key("succeeded");
  w.u64(result.succeeded);
  w.key("failed");
  w.u64(result.failed);
  w.key("failed_items");
  w.begin_array();
  for (const auto& item : result.failed_items) write_failed_item(w, item);
  w.end_array();
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

}  // namespace exec::executor
