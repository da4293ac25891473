// The census workflows: census (the file-type census of a scanned graph,
// written as an export packet into a fresh run folder below the output)
// and census-delta (two census documents compared by their totals, the
// comparison written to a file or handed back as text). Neither touches a
// file of the scanned tree.
//
// Thread rules: main thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "census/census.h"
#include "census/census_delta.h"

namespace flow {

struct CensusRequest {
  // As typed; resolved by the file system when it can be, refused ("TARGET_ROOT
  // {root} cannot be resolved: ...") when the system cannot resolve it.
  std::string target_root;
  std::string db_path;
  std::string output_dir;
  std::string scan_mode = "unknown";
};

struct CensusOutcome {
  census::CensusReport report;
  std::string path;  // the census document written
};

// Errors: the graph's texts, "failed to list file nodes: {…}", "No file
// nodes in database. Run a scan first with: …", "failed to create {folder}:
// {…}", "failed to serialize census json: {…}", "failed to write census
// {path}: {reason}".
std::expected<CensusOutcome, std::string> census(const CensusRequest& request);

struct CensusDeltaRequest {
  std::string before_path;
  std::string after_path;
  std::optional<std::string> output_path;  // else the text is only handed back
};

struct CensusDeltaOutcome {
  census::delta::CensusDelta delta;
  std::string text;  // the comparison as pretty JSON, without a final line feed
};

// Errors: "read before {path}: {reason}", "parse before {path}: {reason}" (the
// JSON reader's text: bad JSON, or one of the four totals missing or not a
// non-negative integer, named with its line and column), the same for
// "after", "failed to create {folder}: {…}", the writer's "{reason} (os
// error {N})".
std::expected<CensusDeltaOutcome, std::string> census_delta(const CensusDeltaRequest& request);

}  // namespace flow
