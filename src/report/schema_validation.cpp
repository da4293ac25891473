#include "report/schema_validation.h"

#include <algorithm>
#include <initializer_list>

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

using kit::json::Kind;
using kit::json::Value;

// Whether every member of the schema object is one of `keys`.
bool only_keys(const Value& schema, std::initializer_list<std::string_view> keys) {
  if (schema.kind != Kind::Object) return false;
  return std::all_of(schema.members.begin(), schema.members.end(), [&](const kit::json::Member& m) {
    return std::find(keys.begin(), keys.end(), m.key) != keys.end();
  });
}

// The schema of an object's member `key` where nothing else the object's
// schema says applies to that member's value (no applicator, no pattern,
// no enumeration of whole objects), else null.
const Value* member_schema(const Value& schema, std::string_view key) {
  if (!only_keys(schema, {"$id", "$schema", "$comment", "$defs", "title", "description", "type", "required",
                          "properties", "additionalProperties"})) {
    return nullptr;
  }
  const Value* properties = schema.find("properties");
  return properties != nullptr && properties->kind == Kind::Object ? properties->find(key) : nullptr;
}

// The schema of every item of an array where nothing else the array's
// schema says looks at an item, else null.
const Value* item_schema(const Value& schema) {
  if (!only_keys(schema, {"$comment", "title", "description", "type", "items", "minItems", "maxItems"})) {
    return nullptr;
  }
  return schema.find("items");
}

// Whether the schema can check a top cluster's duplicate_file_paths only
// as an array of texts, which the record's always is: whatever its items,
// the verdict and its errors are then the same, and a long list need not
// be made whole to be checked.
bool checks_file_path_lists_as_texts_only(const Value& schema) {
  const Value* at = member_schema(schema, "duplicates");
  if (at != nullptr) at = member_schema(*at, "top_clusters");
  if (at != nullptr) at = item_schema(*at);
  if (at != nullptr) at = member_schema(*at, "duplicate_file_paths");
  if (at == nullptr) return false;
  if (at->kind == Kind::Bool) return at->boolean;
  if (!only_keys(*at, {"$comment", "title", "description", "type", "items"})) return false;
  const Value* items = at->find("items");
  if (items == nullptr || (items->kind == Kind::Bool && items->boolean)) return true;
  if (!only_keys(*items, {"$comment", "title", "description", "type"})) return false;
  const Value* type = items->find("type");
  return type == nullptr || (type->kind == Kind::String && type->text == "string");
}

// A schema with the validator built from it.
struct Checker {
  kit::json_schema::Validator validator;
  bool texts_only_lists = false;
};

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

std::expected<Checker, ReportError> build_checker(std::string_view schema_json) {
  auto schema = parse_tree(schema_json);
  if (!schema) return std::unexpected(schema.error());
  const bool texts_only = checks_file_path_lists_as_texts_only(*schema);
  auto validator = build_validator(schema_json);
  if (!validator) return std::unexpected(validator.error());
  return Checker{std::move(*validator), texts_only};
}

}  // namespace

std::expected<void, ReportError> validate_report_against_schema_str(const DorrikReportV1& report,
                                                                    std::string_view schema_json) {
  auto checker = build_checker(schema_json);
  if (!checker) return std::unexpected(checker.error());
  {
    const kit::json::Value tree = report_value(report, !checker->texts_only_lists);
    const auto errors = checker->validator.validate(tree, kReportedErrors);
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

bool schema_checks_file_path_lists_as_texts_only(std::string_view schema_json) {
  auto schema = parse_tree(schema_json);
  return schema && checks_file_path_lists_as_texts_only(*schema);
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
