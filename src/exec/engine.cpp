#include "exec/engine.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"
#include "scan/fingerprint.h"

namespace exec::executor {

namespace {

using plan::ActionType;
using receipts::ReceiptOpType;
using receipts::ReceiptStatus;
using K = ExecutionErrorKind;

ExecutionError error_message(K kind, std::string message) { return ExecutionError::with_message(kind, std::move(message)); }

bool is_permission_error(int code) { return code == EACCES || code == EPERM; }
bool is_space_error(int code) { return code == ENOSPC || code == EDQUOT; }

bool has_parent_component(const std::string& path) {
  for (const auto& c : kit::path_components(path)) {
    if (c.kind == kit::ComponentKind::ParentDir) return true;
  }
  return false;
}

std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether a target of a structure-apply plan lies under its root.
bool under_root(const std::string& target, const std::string& root) {
  auto target_norm = lexical_normalize(target);
  auto root_norm = lexical_normalize(root);
  if (target_norm && root_norm && !root_norm->empty() && kit::path_starts_with(*target_norm, *root_norm)) return true;
  auto root_real = canonical(root);
  if (!root_real) return false;
  std::optional<std::string> at = target;
  while (at && !at->empty()) {
    if (auto real = canonical(*at)) return kit::path_starts_with(*real, *root_real);
    at = kit::path_parent(*at);
  }
  return false;
}

// One run of a plan: the state the steps share.
class Run {
 public:
  Run(const plan::ActionPlan& plan, const std::string& journal_path, const policy::SacredPathConfig& sacred,
      ReceiptSink& receipts, std::optional<std::uint32_t> retention)
      : plan_(plan),
        journal_path_(journal_path),
        rules_(policy::compile_sacred_paths(sacred)),
        receipts_(receipts),
        retention_(retention) {}

  std::expected<ExecutionResult, ExecutionError> run() {
    for (const auto& action : plan_.actions) {
      if (auto ok = step(action); !ok) return std::unexpected(ok.error());
    }
    if (failed_ > 0) {
      ExecutionError e;
      e.kind = K::CompletedWithFailures;
      e.failed = failed_;
      e.succeeded = succeeded_;
      return std::unexpected(std::move(e));
    }
    ExecutionResult result;
    result.plan_id = plan_.plan_id;
    result.entries = entries_;
    result.succeeded = succeeded_;
    return result;
  }

 private:
  using Status = std::expected<void, ExecutionError>;

  Status step(const plan::PlannedAction& action) {
    const std::string source = action.source_path.string();
    if (policy::is_sacred_path(source, rules_)) return std::unexpected(ExecutionError::with_path(K::SacredPathViolation, source));
    if (!fsops::exists(source)) return std::unexpected(ExecutionError::with_path(K::SourceMissing, source));
    auto digest = fingerprint::full_blake3(source);
    if (!digest) {
      add_failed_item(action, digest.error().text(), FailedItemKind::Other);
      return {};
    }
    if (!action.target_path) return std::unexpected(error_message(K::Io, "action missing target path"));
    const std::string target = action.target_path->string();
    if (action.action_type == ActionType::Hardlink) {
      if (!fsops::exists(target)) return std::unexpected(ExecutionError::with_path(K::SourceMissing, target));
    } else if (fsops::entry_exists(target)) {
      return std::unexpected(ExecutionError::with_path(K::PathCollision, target));
    }
    const std::string op_id = kit::new_uuid_v4();
    if (auto ok = emit(op_id, *digest, "", ReceiptStatus::Pending); !ok) return ok;
    if (auto ok = begin_entry(action, op_id, *digest); !ok) return ok;
    if (action.action_type == ActionType::Hardlink) return hardlink(action, source, target, *digest);
    return move(action, source, target, *digest);
  }

  Status begin_entry(const plan::PlannedAction& action, const std::string& op_id, const std::string& digest) {
    JournalEntry e;
    e.op_id = op_id;
    e.plan_id = plan_.plan_id;
    e.action = action.action_type;
    e.source = action.source_path.string();
    e.target = action.target_path->string();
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
    e.content_hash = digest;
    entries_.push_back(std::move(e));
    // The first write creates the journal and refuses to replace a file
    // that appeared meanwhile.
    auto written = journal_created_ ? write_journal(journal_path_, entries_) : create_journal(journal_path_, entries_);
    if (!written) {
      entries_.pop_back();
      return std::unexpected(error_message(K::Journal, written.error()));
    }
    journal_created_ = true;
    return {};
  }

  Status move(const plan::PlannedAction& action, const std::string& source, const std::string& target,
              const std::string& digest) {
    if (auto parent = kit::path_parent(target); parent && !parent->empty()) {
      if (auto made = fsops::create_dirs(*parent); !made) return std::unexpected(error_message(K::Io, made.error().text));
    }
    auto renamed = fsops::rename_noreplace(source, target);
    if (renamed) return record_success(digest, digest);
    const int code = renamed.error();
    const std::string text = fsops::errno_text(code);
    if (code == EXDEV) return move_across_devices(action, source, target, digest);
    if (is_permission_error(code)) {
      if (auto ok = record_failure(digest, text); !ok) return ok;
      add_failed_item(action, text, FailedItemKind::PermissionDenied);
      return {};
    }
    if (auto ok = record_failure(digest, text); !ok) return ok;
    if (is_space_error(code)) return std::unexpected(disk_full());
    if (code == EEXIST) return std::unexpected(ExecutionError::with_path(K::PathCollision, target));
    return std::unexpected(error_message(K::Io, fmt::format("move {} \xE2\x86\x92 {}: {}", kit::utf8_lossy(source),
                                                           kit::utf8_lossy(target), text)));
  }

  Status move_across_devices(const plan::PlannedAction& action, const std::string& source, const std::string& target,
                             const std::string& digest) {
    const std::string temp = fsops::temp_path_beside(target, entries_.back().op_id);
    auto copied = fsops::move_across_devices(source, target, temp, digest);
    if (copied) {
      entries_.back().content_hash = *copied;
      return record_success(digest, *copied);
    }
    if (auto ok = record_failure(digest, copied.error().text); !ok) return ok;
    if (is_space_error(copied.error().code)) return std::unexpected(disk_full());
    if (copied.error().code == EEXIST && fsops::entry_exists(target)) {
      return std::unexpected(ExecutionError::with_path(K::PathCollision, target));
    }
    add_failed_item(action, copied.error().text, FailedItemKind::CrossFilesystemFallbackFailed);
    return {};
  }

  // The reason a hard-link replacement cannot be made, or nothing.
  std::optional<std::string> hardlink_refusal(const std::string& primary, const std::string& secondary,
                                              const std::string& digest, bool& already_linked) {
    auto primary_digest = fingerprint::full_blake3(primary);
    if (!primary_digest) return fmt::format("hash primary: {}", primary_digest.error().text());
    auto secondary_digest = fingerprint::full_blake3(secondary);
    if (!secondary_digest) return fmt::format("hash secondary: {}", secondary_digest.error().text());
    if (*primary_digest != *secondary_digest || *primary_digest != digest) {
      return fmt::format("hardlink refused: content mismatch {} != {}", *primary_digest, *secondary_digest);
    }
    auto p = fsops::stat_follow(primary);
    if (!p) return fsops::errno_text(errno);
    auto s = fsops::stat_follow(secondary);
    if (!s) return fsops::errno_text(errno);
    if (p->st_dev != s->st_dev) return std::string("hardlink refused: cross-device (use Copy or Move)");
    already_linked = p->st_ino == s->st_ino;
    return std::nullopt;
  }

  Status hardlink(const plan::PlannedAction& action, const std::string& primary, const std::string& secondary,
                  const std::string& digest) {
    bool already_linked = false;
    std::optional<std::string> refusal = hardlink_refusal(primary, secondary, digest, already_linked);
    if (!refusal && !already_linked) {
      const std::string temp = fsops::temp_path_beside(secondary, entries_.back().op_id);
      if (auto linked = fsops::replace_with_link(primary, secondary, temp); !linked) refusal = linked.error().text;
    }
    if (!refusal) return record_success(digest, digest);
    const std::string text = error_message(K::Io, *refusal).display();
    if (auto ok = record_failure(digest, text); !ok) return ok;
    add_failed_item(action, text, FailedItemKind::Other);
    return {};
  }

  Status record_success(const std::string& digest, const std::string& output_digest) {
    JournalEntry& e = entries_.back();
    e.status = JournalStatus::Complete;
    e.completed_at = kit::now_utc();
    if (e.action == ActionType::Move || e.action == ActionType::Quarantine) stamp_quarantine_ttl(e, retention_);
    if (auto written = write_journal(journal_path_, entries_); !written) {
      return std::unexpected(error_message(K::Journal, written.error()));
    }
    if (auto ok = emit(e.op_id, digest, output_digest, ReceiptStatus::Complete); !ok) return ok;
    ++succeeded_;
    return {};
  }

  Status record_failure(const std::string& digest, const std::string& text) {
    JournalEntry& e = entries_.back();
    e.status = JournalStatus::Failed;
    e.completed_at = kit::now_utc();
    e.error = text;
    (void)write_journal(journal_path_, entries_);  // the receipt still records the failure
    return emit(e.op_id, digest, "", ReceiptStatus::Failed);
  }

  Status emit(const std::string& op_id, const std::string& inputs, const std::string& outputs, ReceiptStatus status) {
    ReceiptRequest request{ReceiptOpType::Execute, op_id, plan_.plan_id, inputs, outputs, status};
    if (auto ok = receipts_.emit(request); !ok) return std::unexpected(error_message(K::Receipt, ok.error()));
    return {};
  }

  void add_failed_item(const plan::PlannedAction& action, std::string text, FailedItemKind kind) {
    failed_items_.push_back(FailedItem{action.action_id, action.source_path.string(), std::move(text), kind});
    ++failed_;
  }

  ExecutionError disk_full() const {
    ExecutionError e;
    e.kind = K::DiskFull;
    e.needed = estimate_plan_bytes(plan_.actions);
    e.available = 0;
    return e;
  }

  const plan::ActionPlan& plan_;
  const std::string& journal_path_;
  policy::SacredPathRules rules_;
  ReceiptSink& receipts_;
  std::optional<std::uint32_t> retention_;
  std::vector<JournalEntry> entries_;
  std::vector<FailedItem> failed_items_;
  std::uint64_t succeeded_ = 0;
  std::uint64_t failed_ = 0;
  bool journal_created_ = false;
};

std::expected<void, ExecutionError> check_free_space(const plan::ActionPlan& plan) {
  SpaceNeed need = plan_space_need(plan.actions);
  if (need.needed == 0 || need.measure_at.empty()) return {};
  auto available = fsops::available_bytes(need.measure_at);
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
  bool all_hardlink = true;
  for (const auto& a : actions) {
    if (a.action_type != ActionType::Hardlink) all_hardlink = false;
  }
  if (actions.empty() || all_hardlink) return 0;
  std::uint64_t total = 0;
  for (const auto& a : actions) {
    if (auto st = fsops::stat_follow(a.source_path.string())) total += static_cast<std::uint64_t>(st->st_size);
  }
  return total;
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
  const bool structure_apply = plan_kind(plan) == PlanKind::StructureApply;
  const std::string root = plan.volume_root.string();
  for (const auto& action : plan.actions) {
    if (!action.target_path) continue;
    const std::string target = action.target_path->string();
    bool refused = has_parent_component(target) || !lexical_normalize(target);
    if (!refused && structure_apply && !root.empty()) refused = !under_root(target, root);
    if (refused) {
      ExecutionError e = ExecutionError::with_path(K::DestinationOutsideRoot, target);
      e.root = structure_apply ? kit::utf8_lossy(root) : std::string("(lexical)");
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

std::expected<ExecutionResult, ExecutionError> execute_approved_plan(const ApprovedActionPlan& approved,
                                                                     const std::string& journal_path,
                                                                     const policy::SacredPathConfig& sacred,
                                                                     ReceiptSink& receipts,
                                                                     std::optional<std::uint32_t> retention_days) {
  if (auto ok = validate_approved_plan(approved); !ok) return std::unexpected(ok.error());
  const plan::ActionPlan& plan = approved.plan();
  if (auto ok = check_destination_confinement(plan); !ok) return std::unexpected(ok.error());
  SimulationResult simulation = simulate_plan(plan, sacred);
  if (!simulation.would_succeed) {
    ExecutionError e;
    e.kind = K::SimulationFailed;
    e.simulation = std::move(simulation);
    return std::unexpected(std::move(e));
  }
  if (auto ok = check_free_space(plan); !ok) return std::unexpected(ok.error());
  auto lock = JournalLock::acquire(journal_path);
  if (!lock) return std::unexpected(error_message(K::Journal, lock.error()));
  if (fsops::entry_exists(journal_path)) {
    return std::unexpected(error_message(
        K::Journal, fmt::format("{} already exists; a journal is the record of its run and is never replaced "
                                "(choose a new journal path)",
                                kit::utf8_lossy(journal_path))));
  }
  Run run(plan, journal_path, sacred, receipts, retention_days);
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
