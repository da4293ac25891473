// Phase receipts of the offload: after a successful copy, verify or evict,
// a JSON file records the phase, the plan, the time and the phase's counts,
// sealed by a BLAKE3 checksum over its own compact body (every key in byte
// order, body_checksum left out), so that anyone can recompute it.
// Reentrant; the file goes through the durable writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// Writes the receipt (pretty JSON, creating the parent folder); Io on failure.
std::expected<OffloadPhaseReceipt, OffloadError> write_offload_phase_receipt(const std::string& receipt_path,
                                                                             std::string_view phase,
                                                                             const OffloadPlan& plan,
                                                                             const kit::json::Tree& details);

// True when a receipt file's body_checksum matches its other members.
bool receipt_checksum_holds(std::string_view receipt_text);

// The journal path with its last extension replaced by "{phase}.receipt.json".
std::string receipt_path_for(const std::string& journal_path, std::string_view phase);

}  // namespace exec::offload
