// The work of the two receipt commands below the front end (which reads
// their options): what they print, the verification report and how it is
// stored (through the durable writer). Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace flow {

enum class ReceiptCommandErrorKind { Receipt, ChainInvalid, Io };

// The error of the two commands. Display texts: "receipt error: {}",
// "chain verification failed: {}", "io error: {}".
struct ReceiptCommandError {
  ReceiptCommandErrorKind kind;
  std::string message;

  std::string display() const;
};

// The verification report, in the order of its keys.
struct ReceiptVerificationReport {
  std::string verified_at;
  std::uint64_t receipt_count = 0;
  bool chain_valid = false;
  std::string key_id;
  std::optional<std::string> first_receipt_id;
  std::optional<std::string> last_receipt_id;
  std::optional<std::string> chain_root_hash;
  std::optional<std::string> error;  // left out when the chain is valid
};

// Pretty JSON (two-space indentation), no final line feed.
std::expected<std::string, ReceiptCommandError> verification_report_json(const ReceiptVerificationReport& report);

// Verifies the log against the public key, prints the report and a line
// feed on `out`, stores the same with `out_path`. A chain that fails the
// check is reported first, then returned as a ChainInvalid error.
std::expected<void, ReceiptCommandError> verify_receipts_with_out(const std::string& receipt_file,
                                                                  const std::string& pubkey_hex,
                                                                  const std::optional<std::string>& out_path,
                                                                  std::ostream& out);

struct KeygenOutcome {
  std::string key_path;
  std::string key_id;
  std::string public_key;
};

// Creates the signing key file at the resolved key path (never replacing
// one) and prints its path, identifier and public key; never the private key.
std::expected<KeygenOutcome, ReceiptCommandError> generate_signing_key(std::ostream& out);

}  // namespace flow
