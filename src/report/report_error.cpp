/*
 * Turns an error's kind and message into the one line shown to the user, for example "io error: "
 * followed by the message.
 */
#include "report/report_error.h"

namespace report {

std::string ReportError::to_string() const {
  switch (kind) {
    case ReportErrorKind::Store: return "store error: " + message;
    case ReportErrorKind::Io: return "io error: " + message;
    case ReportErrorKind::Serialization: return "serialization error: " + message;
    // This kind is made with an empty message, so its text stands alone without a colon.
    case ReportErrorKind::TemplateDataTokenMissing: return "template data token missing";
    case ReportErrorKind::Schema: return "schema error: " + message;
    case ReportErrorKind::Contract: return "contract validation error: " + message;
  }
  // Reached only if kind holds a value outside the cases above; the bare message is then given.
  return message;
}

}  // namespace report
