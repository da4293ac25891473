// The census delta: how the four headline totals moved between two census
// documents (a bare census, or any document that embeds one under
// "census"), with short notes on the movements an operator cares about.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_tree.h"

namespace census::delta {

struct Totals {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
};

struct CensusDelta {
  std::string schema_version = "kvr/census-delta/v1";
  std::string before_label;
  std::string after_label;
  std::int64_t total_files_delta = 0;
  std::int64_t total_bytes_delta = 0;
  std::int64_t total_allocated_delta = 0;
  std::int64_t sparse_bytes_delta = 0;
  std::vector<std::string> notes;
  Totals before_totals;
  Totals after_totals;
};

// One census document from JSON text, through the kit's strict reader (a
// key given twice keeps its last value); the error is the reader's text
// with line and column.
std::expected<kit::json::Tree, std::string> read_document(std::string_view text);

// The totals of a document; a member that is missing or not a non-negative
// integer of 64 bits reads as 0. Never fails.
Totals totals_from_value(const kit::json::Tree& document);

// after minus before on the unsigned values, wrapping at 64 bits, read as a
// signed number (so a decrease is negative).
std::int64_t wrapping_delta(std::uint64_t before, std::uint64_t after);

CensusDelta compute_census_delta(const kit::json::Tree& before, const kit::json::Tree& after, std::string before_label,
                                 std::string after_label);

// The delta as pretty JSON, keys in declaration order.
std::string to_pretty_json(const CensusDelta& delta);

}  // namespace census::delta
