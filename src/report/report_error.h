// The one error type of the report module: a kind and, for every kind but
// TemplateDataTokenMissing, a message text formatted when the error is made.
//
// Display texts: "store error: {}", "io error: {}", "serialization error: {}",
// "template data token missing", "schema error: {}", "contract validation
// error: {}".
//
// Thread rules: plain value.
#pragma once

#include <string>

namespace report {

enum class ReportErrorKind { Store, Io, Serialization, TemplateDataTokenMissing, Schema, Contract };

struct ReportError {
  ReportErrorKind kind = ReportErrorKind::Schema;
  std::string message;

  static ReportError store(std::string message) { return {ReportErrorKind::Store, std::move(message)}; }
  static ReportError io(std::string message) { return {ReportErrorKind::Io, std::move(message)}; }
  static ReportError serialization(std::string message) {
    return {ReportErrorKind::Serialization, std::move(message)};
  }
  static ReportError template_data_token_missing() { return {ReportErrorKind::TemplateDataTokenMissing, {}}; }
  static ReportError schema(std::string message) { return {ReportErrorKind::Schema, std::move(message)}; }
  static ReportError contract(std::string message) { return {ReportErrorKind::Contract, std::move(message)}; }

  // The display text.
  std::string to_string() const;
};

}  // namespace report
