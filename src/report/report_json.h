// The report JSON text: the writer of DorrikReportV1 and its two readers.
//
// Writing: one pretty JSON object (two-space indentation), every record an
// object with its keys in declaration order, enumerations by their JSON
// names, date-times as RFC 3339 in UTC with "Z", 32-bit reals at 32-bit
// precision, non-finite reals as null. Optional values are either left out
// (a finding's value_bytes, a top cluster's note, a sacred path's
// source_pattern and inherited_from) or written null (the audio records).
// No trailing line break.
//
// Reading: every record as an object (keys in any order; an undeclared key,
// a repeated key, a missing required key refused) or as an array of its
// values in declaration order; enumerations as a name or {"name": null};
// integers checked against their width. The text reader refuses a key given
// twice; the value-tree reader takes the last occurrence of a repeated key.
//
// Thread rules: pure functions; any thread may call them (report_value
// makes the items of a long list on the oneTBB pool and waits for them).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kit/json_read.h"
#include "kit/json_write.h"
#include "report/report_records.h"

namespace report {

// The report JSON text, or the JSON writer's failure.
std::expected<std::string, kit::json::WriteError> write_report_json(const DorrikReportV1& report);

// The same text handed to `sink` in pieces of about `piece_size` bytes as it
// is written, never held whole; a piece the sink refuses ends the writing
// with Writer::kSinkRefusedMessage.
std::expected<void, kit::json::WriteError> stream_report_json(const DorrikReportV1& report,
                                                              const kit::json::Writer::Sink& sink,
                                                              std::size_t piece_size = std::size_t{1} << 16);

// The value tree kit::json::parse gives for the report's text (positions
// aside), built from the records without writing the text. With
// `long_file_path_lists` false, a top cluster's duplicate_file_paths of
// kLongTextList items or more is an empty array in it (for a schema that
// can only check it to be an array of texts, which it is).
inline constexpr std::size_t kLongTextList = 4096;
kit::json::Value report_value(const DorrikReportV1& report, bool long_file_path_lists = true);

// Exactly one report from JSON text (text after it is refused); errors carry
// line and column.
std::expected<DorrikReportV1, kit::json::ReadError> read_report_json(std::string_view text);

// A report from an already parsed value tree; a key repeated in one object
// counts once, with its last value.
std::expected<DorrikReportV1, kit::json::ReadError> read_report_value(const kit::json::Value& tree);

}  // namespace report
