// The error of the signing key, of receipt making and of the receipt log.
// A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace exec::receipts {

enum class ReceiptErrorKind {
  KeyNotFound,
  KeyUnreadable,
  KeyMalformed,
  CanonicalizationFailed,
  WriteFailed,
};

struct ReceiptError {
  ReceiptErrorKind kind;
  std::string message;

  // The operator-facing text, e.g. "signing key file not found: /k.json".
  std::string display() const;
};

}  // namespace exec::receipts
