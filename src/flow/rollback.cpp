#include "flow/rollback.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "exec/receipt_sink.h"
#include "exec/journal_folder.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "flow/scan.h"
#include "kit/path_confine.h"
#include "kit/time.h"
#include "kit/try.h"
#include "policy/protected_paths.h"

namespace flow {
namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;

// Entries this close to the end of their retention are reported as near
// expiry.
constexpr std::uint32_t kWarningWindowDays = 7;

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string journal_missing(const std::string& path) { return fmt::format("journal does not exist: {}", path); }


// The journal entries a purge submits: every quarantined one with the
// override, else those past their retention.
std::expected<std::vector<std::string>, std::string> purge_op_ids(const std::string& journal, bool ttl_override,
                                                                  kit::Timestamp now) {
  if (ttl_override) {
    auto ids = ex::quarantined_op_ids(journal);
    if (!ids) return std::unexpected(fmt::format("purge failed: {}", ids.error().display()));
    return std::move(*ids);
  }
  auto report = ex::query_reclaim_eligibility(journal, now, kWarningWindowDays);
  if (!report) return std::unexpected(fmt::format("purge failed: {}", report.error().display()));
  std::vector<std::string> ids;
  for (const auto& c : report->candidates) ids.push_back(c.op_id);
  return ids;
}

}  // namespace

std::expected<RollbackOutcome, std::string> rollback(const RollbackRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  // The journal's folder is opened once: the receipts and the journal are
  // written through it.
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  VD_TRY_ASSIGN(const auto folder, ex::open_journal_folder(journal, protection, ex::JournalUse::kWrite));
  auto context = rc::ReceiptContext::resume_from_env_for(folder);
  if (!context) return std::unexpected(rc::context_error_text(context.error()));
  ex::ContextReceiptSink sink(*context);
  auto summary = ex::rollback_journal(folder, sink, bundle.sacred_paths);
  // The command's own failure line names the rollback once.
  if (!summary) return std::unexpected(summary.error().display());
  return RollbackOutcome{summary->restored, summary->skipped, summary->hash_verified};
}

std::string purge_acknowledgement_required() {
  return fmt::format("purge requires --approval-ack \"{}\"", ex::kPurgeSentence);
}

std::expected<PurgePreview, std::string> preview_purge(const PurgeRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  auto report = ex::query_reclaim_eligibility(journal, kit::now_utc(), kWarningWindowDays);
  if (!report) return std::unexpected(fmt::format("purge dry-run failed: {}", report.error().display()));
  PurgePreview preview;
  preview.report = std::move(*report);
  if (!request.ttl_override) return preview;

  std::set<std::string> eligible;
  for (const auto& c : preview.report.candidates) eligible.insert(c.op_id);
  auto quarantined = ex::quarantined_files(journal);
  if (!quarantined) {
    preview.override_extra = std::unexpected(fmt::format("purge dry-run failed: {}", quarantined.error().display()));
    return preview;
  }
  std::vector<ex::PurgeCandidate> extra;
  for (auto& file : *quarantined) {
    if (!eligible.contains(file.op_id)) extra.push_back(std::move(file));
  }
  preview.override_extra = std::move(extra);
  return preview;
}

std::expected<PurgeOutcome, std::string> purge(const PurgeRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  if (request.acknowledgement != ex::kPurgeSentence) {
    return std::unexpected(fmt::format("--approval-ack must equal \"{}\"", ex::kPurgeSentence));
  }
  const kit::Timestamp now = kit::now_utc();
  VD_TRY_ASSIGN(auto op_ids, purge_op_ids(journal, request.ttl_override, now));
  PurgeOutcome outcome;
  if (op_ids.empty()) {
    outcome.nothing_to_purge = true;
    return outcome;
  }
  auto approval = ex::PurgeApproval::create(request.operator_name, request.acknowledgement, std::move(op_ids),
                                            request.ttl_override);
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  auto folder = ex::open_journal_folder(journal, protection, ex::JournalUse::kWrite);
  if (!folder) return std::unexpected(fmt::format("purge failed: {}", folder.error()));
  auto context = rc::ReceiptContext::resume_from_env_for(*folder);
  if (!context) return std::unexpected(rc::context_error_text(context.error()));
  ex::ContextReceiptSink sink(*context);
  const ex::PurgePolicy policy{request.ttl_override};
  auto summary = ex::purge_quarantine_entries(*folder, approval, bundle.sacred_paths, policy, now, &sink);
  if (!summary) return std::unexpected(fmt::format("purge failed: {}", summary.error().display()));
  outcome.purged = summary->purged.size();
  outcome.kept = std::move(summary->kept);
  outcome.bytes_freed = summary->bytes_freed;
  outcome.df_delta_bytes = summary->df_delta_bytes;
  outcome.receipt_path = sink.receipt_path();
  return outcome;
}

std::string purge_kept_text(const PurgeOutcome& outcome) {
  if (outcome.kept.empty()) return {};
  std::string text = fmt::format("{} purged, {} kept in quarantine (not deleted; rollback restores a file that "
                                 "still holds what was quarantined, and names where a changed one lies):",
                                 outcome.purged, outcome.kept.size());
  for (const auto& k : outcome.kept) {
    text += fmt::format("\n  kept: {} {} ({}): {}", k.op_id, kit::escape_control(k.target),
                        kit::escape_control(k.source), k.reason);
  }
  return text;
}

}  // namespace flow
