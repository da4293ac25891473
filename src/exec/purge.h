// Quarantine retention, purge and reclaim: which quarantined files of a
// journal are past their retention time, and the purge that deletes them
// for good, only for an approval carrying the fixed confirmation sentence.
// The purge deletes nothing but files that a Quarantine action placed; it
// checks every requested entry's record before deleting any, holds the
// journal's lock, stamps purged_at after each deletion and appends a signed
// purge receipt for each. With a signing receipt sink the journal must be
// bound to the quarantine run that made it (exec/journal_store.h), each
// entry must have its completed execute receipt and lie inside the
// quarantine folder the sealed plan named; otherwise nothing is deleted.
// Right before its removal each file is hashed again: one that no longer
// holds the content hash the journal recorded, or the content the plan
// recorded it was decided on (a plan of an earlier build recorded none:
// only an exact copy of its kept copy goes, the others stay, "...; rollback
// puts it back, and a plan made again holds it to its content"), or the
// content of the kept copy the plan named (or whose
// kept copy changed or is gone), and one a process holds open for writing
// (exec/fs_ops.h), is kept in quarantine, restorable by rollback, and named
// in the summary's `kept`; the others are deleted. Every file is removed through
// a folder taken as written, never through a symbolic link: the quarantine
// folder the seal names, or, for a journal without a seal (read without a
// signing sink), the target's own folder; a folder whose path passes
// through a link refuses the request before anything is deleted. A file is
// removed only while it is still the one whose content was checked last.
// Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/journal.h"
#include "exec/journal_folder.h"
#include "exec/receipt_sink.h"
#include "kit/time.h"
#include "policy/sacred_path.h"

namespace exec::executor {

inline constexpr std::string_view kPurgeSentence =
    "I understand this permanently deletes quarantined files and cannot be undone";
inline constexpr std::string_view kPurgeSchemaVersion = "1.0.0";

struct PurgeApproval {
  std::string schema_version;
  std::string id;
  kit::Timestamp created_at{};
  std::string approved_by;
  std::string acknowledgement;
  std::vector<std::string> op_ids;
  bool ttl_override = false;

  static PurgeApproval create(std::string approved_by, std::string acknowledgement, std::vector<std::string> op_ids,
                              bool ttl_override);
};

struct PurgePolicy {
  bool allow_ttl_override = false;
};

struct PurgeCandidate {
  std::string op_id;
  std::string plan_id;
  std::string target;
  std::string source;
  // What deleting the file frees: its allocated bytes, 0 while another hard
  // link keeps them (a file whose every name is listed frees them once, at
  // the last).
  std::uint64_t allocated_bytes = 0;
  kit::Timestamp quarantined_at{};
  kit::Timestamp purge_eligible_at{};
};

struct ExpiryWarning {
  std::string op_id;
  std::string plan_id;
  std::string source;
  std::int64_t days_remaining = 0;
  kit::Timestamp purge_eligible_at{};
};

struct ReclaimReport {
  std::vector<PurgeCandidate> candidates;
  std::vector<ExpiryWarning> warnings;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t expiring_bytes = 0;
};

struct DfSnapshot {
  std::string dir;
  std::uint64_t allocated_bytes = 0;
  kit::Timestamp captured_at{};
};

struct PurgedItem {
  std::string op_id;
  std::string plan_id;
  std::string target;
  std::string source;
  std::uint64_t allocated_bytes = 0;  // what deleting it freed (see PurgeCandidate)
  std::optional<kit::Timestamp> quarantined_at;
  std::optional<kit::Timestamp> purge_eligible_at;
};

// A requested file the purge left in quarantine, and why.
struct KeptItem {
  std::string op_id;
  std::string target;
  std::string source;
  std::string reason;
};

struct ReclaimSummary {
  std::string schema_version;
  std::string approval_id;
  std::vector<PurgedItem> purged;
  std::vector<KeptItem> kept;
  std::uint64_t bytes_freed = 0;
  DfSnapshot df_before;
  DfSnapshot df_after;
  std::int64_t df_delta_bytes = 0;
  kit::Timestamp completed_at{};
};

enum class PurgeErrorKind {
  NotPastTtl,               // op_id
  TargetNotInQuarantine,    // op_id
  SacredPath,               // op_id
  NotComplete,              // op_id
  ApprovalInvalid,          // message
  Io,                       // message
  JournalRead,              // message
  JournalParse,             // message
  JournalPersist,           // message
  TtlOverrideNotPermitted,  // none
  Receipt,                  // message
  NotQuarantine,            // op_id, action (the entry's action type name)
  NotExecuted,              // op_id, message (why the journal's entry is not trusted)
};

struct PurgeError {
  PurgeErrorKind kind = PurgeErrorKind::Io;
  std::string op_id;
  std::string message;

  std::string display() const;
};

// Past-retention candidates and near-expiry warnings of the Quarantine
// entries of a journal.
std::expected<ReclaimReport, RollbackError> query_reclaim_eligibility(const std::string& journal_path, kit::Timestamp now,
                                                                      std::uint32_t warning_days);

// Every Quarantine entry that is Complete, not purged and whose target
// exists, in journal order, as a purge would submit it (its times are 0
// where the journal recorded none).
std::expected<std::vector<PurgeCandidate>, PurgeError> quarantined_files(const std::string& journal_path);
// Their op_ids.
std::expected<std::vector<std::string>, PurgeError> quarantined_op_ids(const std::string& journal_path);

PurgeError purge_journal_read_error(const RollbackError& error);

// The allocated sizes of the regular files directly in a folder, a file of
// several names there once.
DfSnapshot capture_df(const std::string& dir);

std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const std::string& journal_path,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts);
// The same for the journal whose folder the command opened once for
// writing (exec/journal_folder.h): the journal, its lock, seal and state
// log are read and written through it (the path form opens it, judged
// under `sacred`; a folder that cannot be opened is an Io failure).
std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const JournalFolder& journal,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts);

}  // namespace exec::executor
