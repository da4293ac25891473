#include "report/schema_validation.h"

#include <fmt/format.h>

#include "kit/json_read.h"
#include "kit/json_schema.h"
#include "kit/json_schema_meta.h"
#include "report/report_contract.h"
#include "report/report_json.h"
#include "report/text_file.h"

namespace report {
namespace {

constexpr std::size_t kReportedErrors = 3;

std::expected<kit::json::Value, ReportError> parse_tree(std::string_view text) {
  auto tree = kit::json::parse(text);
  if (!tree) return std::unexpected(ReportError::schema(tree.error().to_string()));
  kit::json_schema::keep_last_of_repeated_keys(*tree);
  return std::move(*tree);
}

std::string join_errors(const std::vector<kit::json_schema::ValidationError>& errors) {
  std::string text = fmt::format("schema validation failed at {}: {}", errors[0].location, errors[0].description);
  for (std::size_t i = 1; i < errors.size(); ++i)
    text += fmt::format(" | {}: {}", errors[i].location, errors[i].description);
  return text;
}

std::expected<kit::json_schema::Validator, ReportError> build_validator(std::string_view schema_json) {
  auto schema = parse_tree(schema_json);
  if (!schema) return std::unexpected(schema.error());
  if (auto checked = kit::json_schema::check_schema_document(*schema); !checked)
    return std::unexpected(ReportError::schema(fmt::format("invalid report schema: {}", checked.error())));
  auto validator = kit::json_schema::Validator::build(*schema);
  if (!validator)
    return std::unexpected(ReportError::schema(fmt::format("failed to build report validator: {}", validator.error())));
  return std::move(*validator);
}

}  // namespace

std::expected<void, ReportError> validate_report_against_schema_str(const DorrikReportV1& report,
                                                                    std::string_view schema_json) {
  auto validator = build_validator(schema_json);
  if (!validator) return std::unexpected(validator.error());
  {
    const kit::json::Value tree = report_value(report);
    const auto errors = validator->validate(tree, kReportedErrors);
    if (!errors.empty()) return std::unexpected(ReportError::schema(join_errors(errors)));
  }
  return report.validate_contract();
}

std::expected<void, ReportError> validate_report_against_schema(const DorrikReportV1& report,
                                                                const std::string& schema_path) {
  auto schema = read_utf8_file(schema_path);
  if (!schema) return std::unexpected(ReportError::io(schema.error()));
  return validate_report_against_schema_str(report, *schema);
}

std::expected<void, ReportError> validate_report_json_against_schema_str(std::string_view report_json,
                                                                         std::string_view schema_json) {
  auto validator = build_validator(schema_json);
  if (!validator) return std::unexpected(validator.error());
  auto report = parse_tree(report_json);
  if (!report) return std::unexpected(report.error());
  const auto errors = validator->validate(*report, kReportedErrors);
  if (!errors.empty()) return std::unexpected(ReportError::schema(join_errors(errors)));
  // The checked tree must also read as the report record (integer widths,
  // declared keys) before its contract is checked.
  auto record = read_report_value(*report);
  if (!record) return std::unexpected(ReportError::serialization(record.error().to_string()));
  return record->validate_contract();
}

std::expected<void, ReportError> validate_report_json_against_schema(std::string_view report_json,
                                                                     const std::string& schema_path) {
  auto schema = read_utf8_file(schema_path);
  if (!schema) return std::unexpected(ReportError::io(schema.error()));
  return validate_report_json_against_schema_str(report_json, *schema);
}

}  // namespace report
