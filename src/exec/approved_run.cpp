#include "exec/approved_run.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/journal_folder.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "policy/protected_paths.h"

namespace exec::executor {

namespace {

std::unexpected<ApprovedRunFailure> refused(std::string text) {
  return std::unexpected(ApprovedRunFailure{std::move(text), std::nullopt});
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::expected<ExecutionResult, ApprovedRunFailure> approve_sign_execute(plan::ActionPlan plan,
                                                                        const ApprovedRunRequest& request,
                                                                        const policy::SacredPathConfig& sacred) {
  auto approval = ExecutionApproval::for_plan(plan, request.approved_by, request.acknowledgement);
  auto approved = ApprovedActionPlan::create(std::move(plan), std::move(approval));
  if (!approved) return refused(fmt::format("approval failed: {}", approved.error().display()));
  const std::string& journal = request.journal_path;
  // A journal is the only record of its run: a second run never replaces it.
  // Asked before the signer opens, which writes beside the journal.
  if (path_exists(journal)) {
    return refused(fmt::format(
        "journal already exists: {} (a journal is the record of its run and is never replaced; choose a new journal path)",
        journal));
  }
  // The journal, its seal, lock and receipts are written in its folder: one
  // that is, or leads into, something protected is refused first.
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  if (auto refusal = policy::protected_destination(protection, journal, policy::PathKind::File)) {
    return refused(fmt::format("journal refused: {}", *refusal));
  }
  // The journal's folder is opened once, judged as opened, and everything
  // of the run's journal (its lock, seal, state log and receipts) is
  // written through it.
  auto folder = open_journal_folder(journal, protection, JournalUse::kWrite, true);
  if (!folder) return refused(std::move(folder.error()));
  auto context = receipts::ReceiptContext::from_env_for(*folder);
  if (!context) return refused(receipts::context_error_text(context.error()));
  ContextReceiptSink sink(*context);
  auto result = execute_approved_plan(*approved, *folder, sacred, sink, request.retention_days);
  if (!result) return std::unexpected(ApprovedRunFailure{{}, std::move(result.error())});
  return std::move(*result);
}

}  // namespace exec::executor
