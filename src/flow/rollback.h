// The undoing workflows of an executed plan's journal: rollback (every
// completed entry put back, checked against the journal's seal and
// receipts) and purge (quarantined files deleted for good, for an operator
// who repeats the fixed sentence), with purge's dry run that says what would
// be submitted and deletes nothing. The work itself is the executor's;
// these functions check the journal is there, load the bundle and the
// receipt signer and hand them over.
//
// Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/purge.h"

namespace flow {

// Leads the failure text of a purge that kept files in quarantine or did
// not find some (purge_partial_text): the command's partial exit status.
inline constexpr std::string_view kPurgePartialPrefix = "partial: ";

struct RollbackRequest {
  std::string journal_path;
  std::optional<std::string> bundle_path;
};

struct RollbackOutcome {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t hash_verified = 0;
  // Files found back in place (put back by an earlier rollback that could
  // not record it) whose record this run completed.
  std::uint64_t already_back = 0;
  // The folders the run made that are left, holding what it did not put
  // there (exec::executor::RollbackSummary::folders_left).
  std::vector<std::string> folders_left;
  // The files the run began to move and never recorded done, taken from
  // either place since (exec::executor::RollbackSummary::taken_since).
  std::vector<std::string> taken_since;
  // The files at the run's temporary names that are not its own, left
  // where they are (exec::executor::RollbackSummary::not_ours).
  std::vector<std::string> not_ours;
};

// Errors: "journal does not exist: {path}", the bundle's texts, "receipt
// signer unavailable: {…}" or what is wrong with the receipt log
// (rc::context_error_text), the rollback's own error text (the command's
// failure line says "rollback failed:" once).
std::expected<RollbackOutcome, std::string> rollback(const RollbackRequest& request);

struct PurgeRequest {
  std::string journal_path;
  std::string operator_name;
  std::string acknowledgement;  // must be the fixed sentence, except on a dry run
  bool ttl_override = false;    // also submit quarantined entries not yet past retention
  std::optional<std::string> bundle_path;
};

// What a purge would submit, nothing deleted, checked as the purge checks
// it, up to each file as it would be right before its removal
// (exec::executor::list_purge with before_deleting).
struct PurgePreview {
  exec::executor::ReclaimReport report;  // past-retention candidates and near-expiry warnings
  // With ttl_override: the quarantined files not yet past retention that
  // would be deleted as well.
  std::optional<std::vector<exec::executor::PurgeCandidate>> override_extra;
  // The copies the purge would submit that are not where the journal says.
  std::vector<exec::executor::MissingCopy> missing;
  // The files it would submit and keep in quarantine, with why.
  std::vector<exec::executor::KeptItem> kept;
  // Files an interrupted purge deleted and did not record: the purge records them.
  std::vector<exec::executor::PurgeCandidate> unrecorded;
  // Files a rollback cut short put back at their place: not in quarantine.
  std::vector<exec::executor::MissingCopy> put_back;
  std::string quarantine;  // the quarantine folder the journal's seal names
};

struct PurgeOutcome {
  bool nothing_to_purge = false;  // no entry qualified; nothing was submitted
  std::uint64_t purged = 0;
  // The submitted files left in quarantine (changed since they were
  // quarantined or reviewed, or their kept copy changed or is gone).
  std::vector<exec::executor::KeptItem> kept;
  // The copies it would have submitted that are not where the journal says.
  std::vector<exec::executor::MissingCopy> missing;
  // Files a rollback cut short put back at their place: not in quarantine.
  std::vector<exec::executor::MissingCopy> put_back;
  std::string quarantine;  // the quarantine folder the journal's seal names
  // Files an earlier purge deleted and could not record, recorded now.
  std::uint64_t recorded = 0;
  std::uint64_t bytes_freed = 0;
  std::int64_t df_delta_bytes = 0;
  std::string receipt_path;
};

// The sentence a purge demands: "purge requires --approval-ack \"{sentence}\"".
std::string purge_acknowledgement_required();

// Errors: "journal does not exist: {path}", the bundle's texts, "receipt
// signer unavailable: {…}" or what is wrong with the receipt log, "purge
// dry-run failed: {…}": the journal is checked as purge checks it, and
// fails the same way.
std::expected<PurgePreview, std::string> preview_purge(const PurgeRequest& request);

// Errors: "journal does not exist: {path}", the bundle's texts,
// "--approval-ack must equal \"{sentence}\"", "receipt signer unavailable:
// {…}", "purge failed: {…}". Files kept in quarantine and copies not found
// are no error here: the outcome lists them (purge_partial_text words them).
std::expected<PurgeOutcome, std::string> purge(const PurgeRequest& request);

// The partial end of a purge that kept files in quarantine or did not find
// some: "partial: {n} purged, {m} kept in quarantine, {k} not found", with,
// for a quarantine folder that is not there, what
// exec::executor::quarantine_moved_text says; then a "kept: {op_id} {target}
// ({source}): {reason}" line for each file kept (not deleted; rollback
// restores one that still holds what was quarantined, and names where a
// changed one lies) and a "not found: {op_id} {target} ({source}): {reason}"
// line for each copy not found. Empty when neither.
// (A dry run, which purges nothing, gives no `purged` and says no "{n}
// purged".)
std::string purge_partial_text(const std::vector<exec::executor::KeptItem>& kept,
                               const std::vector<exec::executor::MissingCopy>& missing, const std::string& quarantine,
                               std::optional<std::uint64_t> purged);

}  // namespace flow
