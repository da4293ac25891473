// The receipt commands: verify-receipts checks a receipt log against a
// public key and reports it; generate-signing-key creates the signing key
// file. Their work lives with the receipt chain; here they read their
// options and get the process's standard output.
#include "cli/receipt_commands.h"

#include <iostream>

#include "flow/receipts.h"

namespace cli {
namespace {

constexpr std::string_view kVerifyUsage =
    "usage: vantrel-dorrik verify-receipts --receipt-file <PATH> --pubkey <HEX> [--out <REPORT_PATH>]";

}  // namespace

CommandResult verify_receipts_command(const Args& args, std::ostream& out) {
  auto receipt_file = flag_value(args, "--receipt-file");
  if (!receipt_file) return std::unexpected(std::string(kVerifyUsage));
  auto pubkey = flag_value(args, "--pubkey");
  if (!pubkey) return std::unexpected(std::string("--pubkey <HEX> is required"));
  auto result = flow::verify_receipts_with_out(*receipt_file, *pubkey, flag_value(args, "--out"), out);
  if (!result) return std::unexpected(result.error().display());
  return {};
}

CommandResult generate_signing_key_command(const Args&, std::ostream& out) {
  auto outcome = flow::generate_signing_key(out);
  if (!outcome) return std::unexpected(outcome.error().display());
  return {};
}

CommandResult handle_verify_receipts(const Args& args) { return verify_receipts_command(args, std::cout); }

CommandResult handle_generate_signing_key(const Args& args) { return generate_signing_key_command(args, std::cout); }

}  // namespace cli
