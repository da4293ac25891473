// Validation of report JSON text against a JSON Schema document (draft
// 2020-12, formats asserted), followed by the report contract.
//
// The steps, the first failure ending the call: parse the schema (the JSON
// reader's message), check it against the meta-schema rules ("invalid report
// schema: {}"), build the validator ("failed to build report validator: {}"),
// parse the report (the reader's message), validate it ("schema validation
// failed at {location}: {description}", up to two more errors joined as
// " | {location}: {description}"), read the facts the contract needs (the
// reader's message), check the contract. All but the last give
// ReportError::Schema; the contract gives ReportError::Contract.
//
// In both trees a key given twice counts once, with its last value.
//
// A report record is checked the same way without its text: the schema sees
// the tree the record's text would parse to (report_value), so the record
// fails on the same faults as its text would, at the cost of building that
// tree and not of writing and reading the text back. The record needs no
// reading step (it is one already) before its contract is checked. A
// schema that can only check a top cluster's duplicate_file_paths to be an
// array of texts (the built-in one) sees a long one as an empty array: the
// record's always is one, so the verdict and its errors are the same.
//
// Thread rules: no shared state; every call builds its validator afresh.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "report/report_error.h"
#include "report/report_records.h"

namespace report {

// The report text checked against a schema text.
std::expected<void, ReportError> validate_report_json_against_schema_str(std::string_view report_json,
                                                                         std::string_view schema_json);

// The same with the schema read from a file; ReportError::Io when the file
// cannot be read or is not UTF-8.
std::expected<void, ReportError> validate_report_json_against_schema(std::string_view report_json,
                                                                     const std::string& schema_path);

// A report record checked against a schema text, and against a schema file.
std::expected<void, ReportError> validate_report_against_schema_str(const DorrikReportV1& report,
                                                                    std::string_view schema_json);
std::expected<void, ReportError> validate_report_against_schema(const DorrikReportV1& report,
                                                                const std::string& schema_path);

// Whether a schema text parses and can only check a top cluster's
// duplicate_file_paths to be an array of texts: nothing else along the way
// to it (no applicator, pattern or enumeration) or at it (no count, no
// uniqueness, no check of an item's text) applies.
bool schema_checks_file_path_lists_as_texts_only(std::string_view schema_json);

}  // namespace report
