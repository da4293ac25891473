/*
 * Turns a ReceiptError into operator text by putting a prefix chosen by its kind before the
 * message, and tells key errors from the rest.
 */
#include "exec/receipts/receipt_error.h"

namespace exec::receipts {

std::string ReceiptError::display() const {
  switch (kind) {
    case ReceiptErrorKind::KeyNotFound:
      return "signing key file not found: " + message;
    // No colon here: the message goes on with the sentence, as in "{path} cannot be resolved:
    // ...".
    case ReceiptErrorKind::KeyPathUnresolved:
      return "signing key file " + message;
    case ReceiptErrorKind::KeyUnreadable:
      return "signing key could not be read: " + message;
    case ReceiptErrorKind::KeyMalformed:
      return "signing key is malformed: " + message;
    case ReceiptErrorKind::CanonicalizationFailed:
      return "receipt canonicalization failed: " + message;
    case ReceiptErrorKind::WriteFailed:
      return "receipt write failed: " + message;
    case ReceiptErrorKind::LogUnreadable:
      return "receipt log could not be read: " + message;
    // These messages stand alone, so their makers must word them in full.
    case ReceiptErrorKind::SignedByOtherKey:
    case ReceiptErrorKind::LogDoesNotVerify:
      return message;
  }
  // Reached only by a value outside the enumerators, since each has its case above.
  return message;
}

bool ReceiptError::about_signing_key() const {
  // SignedByOtherKey gives false: that key is usable, just not the log's. A new key kind must be
  // added here by hand.
  return kind == ReceiptErrorKind::KeyNotFound || kind == ReceiptErrorKind::KeyPathUnresolved ||
         kind == ReceiptErrorKind::KeyUnreadable ||
         kind == ReceiptErrorKind::KeyMalformed;
}

}  // namespace exec::receipts
