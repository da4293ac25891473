// Rollback: undoes an executed plan from its journal, newest entry first,
// holding the journal's lock. Every restored file is checked against the
// content hash the journal recorded; nothing is ever overwritten (a file
// back at the source stops the rollback). A move across file systems is
// restored by the same verified copy execution used; a hard-link
// replacement is undone by making the duplicate's path an independent copy
// again. Each restored entry is marked RolledBack in the journal before
// the next one is visited and gets a signed receipt. Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "exec/journal.h"
#include "exec/receipt_sink.h"

namespace exec::executor {

struct RollbackSummary {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t hash_verified = 0;
};

std::expected<RollbackSummary, RollbackError> rollback_journal(const std::string& journal_path, ReceiptSink& receipts);

}  // namespace exec::executor
