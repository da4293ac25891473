// The census delta: how the four headline totals moved between two census
// documents (a bare census, or any document that embeds one under
// "census"), with short notes on the movements an operator cares about.
// The totals and the delta are read and written through their field lists
// (census_delta.cpp).
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace census::delta {

struct Totals {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
  bool operator==(const Totals&) const = default;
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

// The totals of one census document given as JSON text: read from its
// "census" member when it is an object that has one, else from the document
// itself. Each of the four totals must be there as a non-negative integer
// of 64 bits; other members are passed over, and a key given twice keeps
// its last value. The error is the kit's strict reader's text with line and
// column ("missing field `sparse_bytes` at line {L} column {C}", "invalid
// type: floating point `3.0`, expected u64 at line {L} column {C}").
std::expected<Totals, std::string> read_totals(std::string_view text);

// after minus before on the unsigned values, wrapping at 64 bits, read as a
// signed number (so a decrease is negative).
std::int64_t wrapping_delta(std::uint64_t before, std::uint64_t after);

// The movements from `before` to `after`, with the notes. Never fails.
CensusDelta compute_census_delta(const Totals& before, const Totals& after, std::string before_label,
                                 std::string after_label);

// The delta as pretty JSON, keys in declaration order.
std::string to_pretty_json(const CensusDelta& delta);

}  // namespace census::delta
