// The error of the signing key, of receipt making and of the receipt log.
// A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace exec::receipts {

enum class ReceiptErrorKind {
  KeyNotFound,
  KeyPathUnresolved,  // the key's path cannot be resolved (a link loop, ".." after a missing name)
  KeyUnreadable,
  KeyMalformed,
  CanonicalizationFailed,
  WriteFailed,
  LogUnreadable,     // the receipt log could not be read, or a line of it is damaged
  SignedByOtherKey,  // the receipt log was signed by another key than this user's
  LogDoesNotVerify,  // a receipt of the log does not verify under this user's key
};

struct ReceiptError {
  ReceiptErrorKind kind;
  std::string message;

  // The operator-facing text, e.g. "signing key file not found: /k.json".
  std::string display() const;
  // True for the kinds that say the signing key itself cannot be used.
  bool about_signing_key() const;
};

}  // namespace exec::receipts
