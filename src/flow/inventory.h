// The inventory reports: read-only reports over the file nodes of a scanned
// graph, as JSON text, written whole to a file when one is named.
// stale-report ranks the files that look unused by the space they would
// give back; locality-census counts cloud stubs and sparse files.
//
// Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "scan/walk/cloud_sparse.h"

namespace flow {

struct StaleReportRequest {
  std::string db_path;
  std::optional<std::string> output_path;  // else the text is only handed back
  double min_score = 0.45;
  std::uint64_t min_allocated = 0;
  std::uint64_t limit = 50;  // at most this many candidates, largest first
};

struct StaleReportOutcome {
  std::string text;  // the report as pretty JSON, without a final line feed
  std::uint64_t candidates = 0;
};

// Errors: the graph's texts, "list file nodes: {…}", the JSON writer's
// text, "failed to create {folder}: {…}", "write {path}: {reason}".
std::expected<StaleReportOutcome, std::string> stale_report(const StaleReportRequest& request);

struct LocalityCensusRequest {
  std::string db_path;
  std::optional<std::string> output_path;  // else the text is only handed back
};

struct LocalityCensusOutcome {
  scan::cloud_sparse::LocalityCensus census;
  std::string text;  // the census as pretty JSON, without a final line feed
};

// Errors: the graph's texts, the store's reason, "failed to create {folder}:
// {…}", the writer's bare reason.
std::expected<LocalityCensusOutcome, std::string> locality_census(const LocalityCensusRequest& request);

}  // namespace flow
