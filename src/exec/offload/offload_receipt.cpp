/*
 * Builds, writes and rechecks the sealed JSON records left after an offload phase.
 * write_journal_phase_receipt opens the journal's folder once and tries numbered names until
 * write_offload_phase_receipt meets a free one; that function fills the record, hashes its compact
 * body and hands the pretty text to the folder writer. Writer and checker both hash the compact
 * form without body_checksum, so the layout of the stored text does not count towards the seal.
 */
#include "exec/offload/offload_receipt.h"

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/blake3.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/time.h"

namespace exec::offload {

namespace {

// The hashed body and the stored file both start from this tree. A member added to the file alone
// would break receipt_checksum_holds, which hashes whatever it finds except body_checksum.
kit::json::Tree body_tree(const OffloadPhaseReceipt& r) {
  kit::json::Tree body = kit::json::Tree::object();
  body["schema_version"] = r.schema_version;
  body["phase"] = r.phase;
  body["plan_id"] = r.plan_id;
  body["plan_checksum"] = r.plan_checksum;
  body["recorded_at"] = r.recorded_at;
  body["details"] = r.details;
  return body;
}

}  // namespace

std::string receipt_body(const OffloadPhaseReceipt& receipt) { return kit::json::to_compact(body_tree(receipt)); }

std::expected<OffloadPhaseReceipt, OffloadError> write_offload_phase_receipt(const executor::JournalFolder& folder,
                                                                             const std::string& receipt_path,
                                                                             std::string_view phase,
                                                                             const OffloadPlan& plan,
                                                                             const kit::json::Tree& details,
                                                                             bool* exists) {
  if (exists) *exists = false;
  OffloadPhaseReceipt r;
  r.schema_version = std::string(kReceiptSchemaVersion);
  r.phase = std::string(phase);
  r.plan_id = plan.plan_id;
  r.plan_checksum = plan.checksum_now();
  r.recorded_at = kit::format_rfc3339(kit::now_utc(), kit::Fraction::Auto, kit::Offset::PlusZero);
  r.details = details;
  // Every other field must be set by now, recorded_at included, because the hash covers them all.
  r.body_checksum = kit::blake3_hex(receipt_body(r));
  kit::json::Tree whole = body_tree(r);
  whole["body_checksum"] = r.body_checksum;
  std::string text = kit::json::to_pretty(whole);
  text.push_back('\n');
  // Only the last component counts: the file lands in the folder already open, whatever folder
  // receipt_path spells out.
  const std::string name(kit::path_file_name(receipt_path).value_or("receipt.json"));
  if (auto written = executor::write_beside(folder, name, text, "receipt.json"); !written) {
    // Just a taken name sets the flag; after any other failure it stays false and the caller's
    // search stops.
    if (exists && written.error().step == kit::AtomicStep::ExistingDestination) *exists = true;
    return std::unexpected(offload_error(
        OffloadErrorKind::Io, fmt::format("write receipt {}: {}", receipt_path, written.error().system_message)));
  }
  return r;
}

bool receipt_checksum_holds(std::string_view receipt_text) {
  auto value = kit::json::parse(receipt_text);
  if (!value || value->kind != kit::json::Kind::Object) return false;
  kit::json::Tree tree = kit::json::Tree(kit::json::to_tree(*value));
  if (!tree.contains("body_checksum") || !tree["body_checksum"].is_string()) return false;
  const std::string stated = tree["body_checksum"].get<std::string>();
  // The digest cannot cover itself, so it is taken out before the rest is hashed.
  tree.erase("body_checksum");
  return kit::blake3_hex(kit::json::to_compact(tree)) == stated;
}

std::expected<JournalReceipt, OffloadError> write_journal_phase_receipt(const std::string& journal_path,
                                                                        std::string_view phase,
                                                                        const OffloadPlan& plan,
                                                                        const kit::json::Tree& details) {
  // Enough for any operator; a bound keeps a folder full of receipts from
  // making the search endless.
  constexpr unsigned kMostRuns = 10000;
  // Beside the journal, in its folder opened once as every folder written
  // into is (judged by the base bundle's protection).
  auto folder = executor::open_journal_folder(journal_path, executor::JournalUse::kWrite);
  if (!folder) return std::unexpected(offload_error(OffloadErrorKind::Io, std::move(folder.error())));
  // Each pass builds a new receipt, so recorded_at and the checksum belong to the attempt that was
  // written.
  for (unsigned repeat = 1;; ++repeat) {
    JournalReceipt out;
    out.path = receipt_path_for(journal_path, phase, repeat);
    bool exists = false;
    auto written = write_offload_phase_receipt(*folder, out.path, phase, plan, details, &exists);
    if (written) {
      out.receipt = std::move(*written);
      // Names the first run's receipt, not the latest earlier one: a third run still reports the
      // unnumbered path.
      if (repeat > 1) out.kept = receipt_path_for(journal_path, phase);
      return out;
    }
    if (!exists || repeat == kMostRuns) return std::unexpected(written.error());
  }
}

std::string receipt_path_for(const std::string& journal_path, std::string_view phase, unsigned repeat) {
  // For phase "copy" the journal "run.jsonl" gives "run.copy.receipt.json", and with repeat 3
  // "run.copy.3.receipt.json".
  const std::string extension =
      repeat < 2 ? fmt::format("{}.receipt.json", phase) : fmt::format("{}.{}.receipt.json", phase, repeat);
  if (kit::path_extension(journal_path)) return kit::path_with_extension(journal_path, extension);
  return journal_path + "." + extension;
}

}  // namespace exec::offload
