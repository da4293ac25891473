// Phase receipts of the offload: after a successful copy, verify or evict,
// a JSON file records the phase, the plan, the time and the phase's counts,
// sealed by a BLAKE3 checksum over its own compact body (every key in byte
// order, body_checksum left out), so that anyone can recompute it. A
// receipt is never replaced: the first run of a phase on a journal writes
// "{journal}.{phase}.receipt.json", and a later run of the same phase (an
// eviction run again, a copy started over) writes its own record beside it,
// "{journal}.{phase}.{n}.receipt.json" with n = 2, 3, ...
// Reentrant; the file goes through the durable writer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "exec/journal_folder.h"
#include "exec/offload/offload_error.h"
#include "exec/offload/offload_plan.h"
#include "kit/json_tree.h"

namespace exec::offload {

inline constexpr std::string_view kReceiptSchemaVersion = "kvr/offload-receipt/v1";

struct OffloadPhaseReceipt {
  std::string schema_version;
  std::string phase;
  std::string plan_id;
  std::string plan_checksum;  // recomputed from the plan's entries
  std::string recorded_at;    // RFC 3339 with "+00:00"
  kit::json::Tree details;    // keys in byte order
  std::string body_checksum;
};

// The receipt body without body_checksum, compact, keys in byte order.
std::string receipt_body(const OffloadPhaseReceipt& receipt);

// Writes the receipt (pretty JSON) into the journal's folder, through its
// descriptor, where nothing is yet: an existing entry at `receipt_path`
// (a path in that folder) is never replaced. Io on failure; `exists` is set
// when the path was taken.
std::expected<OffloadPhaseReceipt, OffloadError> write_offload_phase_receipt(const executor::JournalFolder& folder,
                                                                             const std::string& receipt_path,
                                                                             std::string_view phase,
                                                                             const OffloadPlan& plan,
                                                                             const kit::json::Tree& details,
                                                                             bool* exists = nullptr);

// A receipt written for a journal: where it went, and the receipt of an
// earlier run of the phase that was kept (set when there was one).
struct JournalReceipt {
  OffloadPhaseReceipt receipt;
  std::string path;
  std::optional<std::string> kept;
};

// Writes the phase's receipt at the first free name of receipt_path_for
// (repeat 1, 2, ...).
std::expected<JournalReceipt, OffloadError> write_journal_phase_receipt(const std::string& journal_path,
                                                                        std::string_view phase,
                                                                        const OffloadPlan& plan,
                                                                        const kit::json::Tree& details);

// True when a receipt file's body_checksum matches its other members.
bool receipt_checksum_holds(std::string_view receipt_text);

// The journal path with its last extension replaced by "{phase}.receipt.json"
// (a `repeat` of 2 or more: "{phase}.{repeat}.receipt.json").
std::string receipt_path_for(const std::string& journal_path, std::string_view phase, unsigned repeat = 1);

}  // namespace exec::offload
