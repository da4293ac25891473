// The receipt commands: verify-receipts checks a receipt log against a
// public key and reports it; generate-signing-key creates the signing key
// file. Their whole logic lives with the receipt chain; here they only get
// the process's standard output.
#include "cli/handlers.h"

#include <iostream>

#include "exec/receipts/commands.h"

namespace cli {

CommandResult handle_verify_receipts(const Args& args) {
  return exec::receipts::handle_verify_receipts(args, std::cout);
}

namespace commands::keygen {
CommandResult run_and_report(const Args& args) {
  return exec::receipts::handle_generate_signing_key(args, std::cout);
}
}  // namespace commands::keygen

}  // namespace cli
