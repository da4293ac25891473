// The signed receipt chain: the receipt record, its line form (one compact
// JSON object per line of the receipt log) and canonical form, the genesis
// value, appending a receipt to a chain and verifying a whole log.
// Plain values and pure functions; a ReceiptChain is used by one thread
// (verify_all and sign_all use helper threads of their own for long lists).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exec/receipts/keys.h"
#include "exec/receipts/receipt_error.h"
#include "kit/blake3.h"
#include "kit/time.h"

namespace exec::receipts {

inline constexpr std::string_view kReceiptSchema = "vd-receipts/1";

enum class ReceiptOpType { Execute, Rollback, Scan, Plan, Offload, Purge };
enum class ReceiptStatus { Complete, Failed, RolledBack, Pending };

// "execute", "rollback", ... and "Complete", "Failed", "RolledBack", "Pending".
std::string_view op_type_text(ReceiptOpType type);
std::string_view status_text(ReceiptStatus status);
std::optional<ReceiptOpType> parse_op_type(std::string_view text);
std::optional<ReceiptStatus> parse_status(std::string_view text);

// What a caller asks to record.
struct ReceiptOp {
  ReceiptOpType op_type;
  std::string op_id;
  std::string plan_id;
  std::string inputs_hash;
  std::string outputs_hash;
  ReceiptStatus status;
};

// One receipt, fields in the order of its line form.
struct SignedReceipt {
  std::string schema_version;
  std::string receipt_id;
  ReceiptOpType op_type;
  std::string op_id;
  std::string plan_id;
  std::string timestamp_utc;
  std::string inputs_hash;
  std::string outputs_hash;
  ReceiptStatus status;
  std::string prev_receipt_hash;
  std::string receipt_hash;
  std::string key_id;
  std::string signature;

  // The compact JSON of every field but receipt_hash and signature, keys in
  // ascending byte order: the bytes the receipt hash is taken over.
  std::string canonical_form() const;
  // BLAKE3 of the canonical form.
  std::expected<kit::Blake3Digest, ReceiptError> canonical_hash() const;
  // The line form without its line feed.
  std::expected<std::string, ReceiptError> to_jsonl() const;
  // Trims Unicode white space, then parses the line form strictly.
  static std::expected<SignedReceipt, ReceiptError> from_jsonl(std::string_view line);
};

enum class VerifyErrorKind {
  ChainBreak,
  ReceiptHashMismatch,
  InvalidSignature,
  MissingSignature,
  MalformedSignature,
  SchemaMismatch,
  Canonicalization,
};

// Why a log failed verification. `index` counts receipts from 0; `expected`
// and `found` hold the two values the display text compares (for
// Canonicalization `found` holds the receipt error's text).
struct VerifyError {
  VerifyErrorKind kind;
  std::uint64_t index = 0;
  std::string op_id;
  std::string expected;
  std::string found;

  std::string display() const;
};

// The BLAKE3 hex digest of "VD_RECEIPTS_GENESIS_V1": the previous hash of
// the first receipt of every chain.
const std::string& genesis_prev_hash();

// "2025-01-02T03:04:05.000000Z": UTC with exactly six fractional digits.
std::string receipt_time_text(kit::Timestamp time);

// The head of a chain being appended to.
struct ReceiptChain {
  std::optional<std::string> last_receipt_hash;
  std::uint64_t count = 0;

  // Makes, hashes and signs the next receipt and advances the head; on
  // failure the head is unchanged.
  std::expected<SignedReceipt, ReceiptError> append_at(const ReceiptOp& op, const ReceiptSigner& signer,
                                                       kit::Timestamp time);
  // As append_at without the signature, which sign_all adds.
  std::expected<SignedReceipt, ReceiptError> append_unsigned_at(const ReceiptOp& op, const ReceiptSigner& signer,
                                                                kit::Timestamp time);
  // Signs receipts made by append_unsigned_at, several threads at a time
  // for a long list.
  static void sign_all(std::span<SignedReceipt> receipts, const ReceiptSigner& signer);

  // Checks every receipt from the genesis value; the failure a check in
  // order would meet first wins (a long list is checked by several threads
  // at once). An empty list verifies.
  static std::expected<void, VerifyError> verify_all(std::span<const SignedReceipt> receipts,
                                                     const ReceiptVerifier& verifier);
  // The checks of verify_all, but the signatures of the first `verified`
  // receipts, which the caller verified already and knows to be those very
  // bytes, are checked for form only: a log read again after it grew
  // verifies the Ed25519 signatures of its new receipts alone.
  static std::expected<void, VerifyError> verify_all_after(std::span<const SignedReceipt> receipts,
                                                           const ReceiptVerifier& verifier, std::size_t verified);
  // The checks of verify_all for receipts that continue a log after the
  // receipt whose hash is `prev` (the genesis value for the first), the
  // first of them receipt `first_index` of the log: a log verified piece by
  // piece.
  // The first `verified` of them are checked for form only, as
  // verify_all_after checks them.
  static std::expected<void, VerifyError> verify_continued(std::span<const SignedReceipt> receipts,
                                                           const ReceiptVerifier& verifier, const std::string& prev,
                                                           std::uint64_t first_index, std::size_t verified = 0);
};

}  // namespace exec::receipts
