// The offload journal: one record per plan entry, in plan order, carrying
// each file's progress through copy, verify, evict and rollback. The file is
// a pretty JSON array, always rewritten whole through the durable writer
// (temporary file, flush, rename, flush of the folder), so a reader or a
// restarted process finds either the old or the new journal.
//
// Plain values; reentrant functions; no lock is taken on the file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/offload/offload_error.h"
#include "exec/offload/offload_plan.h"
#include "kit/time.h"

namespace exec::offload {

inline constexpr std::string_view kDefaultJournalName = "offload_journal.json";

struct OffloadJournalEntry {
  std::string entry_id;
  std::string plan_id;
  std::string source_path;
  std::string dest_path;
  OffloadStatus status;
  std::optional<std::string> source_blake3;
  std::optional<std::string> dest_blake3;
  std::optional<kit::Timestamp> started_at;
  std::optional<kit::Timestamp> completed_at;
  std::optional<std::string> error;

  // Copies id, paths, status and digests from the entry; no times, no error.
  static OffloadJournalEntry from_entry(const std::string& plan_id, const OffloadEntry& entry);
};

std::expected<std::string, std::string> journal_to_json(const std::vector<OffloadJournalEntry>& records);
std::expected<std::vector<OffloadJournalEntry>, std::string> journal_from_json(std::string_view text);

// Io with the system's or the reader's message.
std::expected<std::vector<OffloadJournalEntry>, OffloadError> read_journal(const std::string& path);
// The parent folder is not created; a missing one fails with Io.
std::expected<void, OffloadError> write_journal(const std::string& path,
                                                const std::vector<OffloadJournalEntry>& records);

// Reads a whole file; the system's message on failure.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace exec::offload
