#include "exec/receipts/receipt_error.h"

namespace exec::receipts {

std::string ReceiptError::display() const {
  switch (kind) {
    case ReceiptErrorKind::KeyNotFound:
      return "signing key file not found: " + message;
    case ReceiptErrorKind::KeyUnreadable:
      return "signing key could not be read: " + message;
    case ReceiptErrorKind::KeyMalformed:
      return "signing key is malformed: " + message;
    case ReceiptErrorKind::CanonicalizationFailed:
      return "receipt canonicalization failed: " + message;
    case ReceiptErrorKind::WriteFailed:
      return "receipt write failed: " + message;
  }
  return message;
}

}  // namespace exec::receipts
