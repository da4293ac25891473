// The receipt commands' front end: verify-receipts and generate-signing-key
// read their options here and leave the work to the receipt chain
// (flow/receipts.h). A returned error is the failure line's text.
#pragma once

#include <ostream>

#include "cli/handlers.h"

namespace cli {

// verify-receipts --receipt-file <PATH> --pubkey <HEX> [--out <REPORT_PATH>]
CommandResult verify_receipts_command(const Args& args, std::ostream& out);

// generate-signing-key: takes no options; further arguments are ignored.
CommandResult generate_signing_key_command(const Args& args, std::ostream& out);

}  // namespace cli
