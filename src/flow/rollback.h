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
#include <vector>

#include "exec/purge.h"

namespace flow {

struct RollbackRequest {
  std::string journal_path;
  std::optional<std::string> bundle_path;
};

struct RollbackOutcome {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t hash_verified = 0;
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

// What a purge would submit, nothing deleted.
struct PurgePreview {
  exec::executor::ReclaimReport report;  // past-retention candidates and near-expiry warnings
  // With ttl_override: the quarantined files not yet past retention that
  // would be deleted as well, or why they could not be read (the report
  // itself was read).
  std::optional<std::expected<std::vector<exec::executor::PurgeCandidate>, std::string>> override_extra;
};

struct PurgeOutcome {
  bool nothing_to_purge = false;  // no entry qualified; nothing was submitted
  std::uint64_t purged = 0;
  // The submitted files left in quarantine (changed since they were
  // quarantined or reviewed, or their kept copy changed or is gone).
  std::vector<exec::executor::KeptItem> kept;
  std::uint64_t bytes_freed = 0;
  std::int64_t df_delta_bytes = 0;
  std::string receipt_path;
};

// The sentence a purge demands: "purge requires --approval-ack \"{sentence}\"".
std::string purge_acknowledgement_required();

// Errors: "journal does not exist: {path}", the bundle's texts, "purge
// dry-run failed: {…}".
std::expected<PurgePreview, std::string> preview_purge(const PurgeRequest& request);

// Errors: "journal does not exist: {path}", the bundle's texts,
// "--approval-ack must equal \"{sentence}\"", "receipt signer unavailable:
// {…}", "purge failed: {…}". Files kept in quarantine are no error here:
// the outcome lists them (purge_kept_text words them).
std::expected<PurgeOutcome, std::string> purge(const PurgeRequest& request);

// "{n} purged, {m} kept in quarantine (not deleted; rollback restores a
// file that still holds what was quarantined, and names where a changed one
// lies):" and a "kept: {op_id} {target} ({source}): {reason}" line for
// each; empty when none was kept.
std::string purge_kept_text(const PurgeOutcome& outcome);

}  // namespace flow
