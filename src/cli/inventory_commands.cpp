// stale-report and locality-census: read-only reports over the file nodes of
// a graph database. The reports are the workflow layer's
// (flow/inventory.h); these handlers read options and print.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/options.h"
#include "flow/inventory.h"

namespace cli {
// The options are all read and checked before the workflow runs, so a malformed number ends the
// command with the parser's error and no report is made.
CommandResult handle_stale_report(const Args& args) {
  auto db = flag_value(args, "--db");
  if (args.size() < 2 || !db) {
    return std::unexpected(std::string(
        "usage: vantrel-dorrik stale-report --db <GRAPH_DB> [--output <JSON>] [--min-score S] [--min-allocated N] [--limit N]"));
  }
  flow::StaleReportRequest request;
  request.db_path = *db;
  request.output_path = flag_value(args, "--output");
  // Two layers are unwrapped for each number: the outer one holds a parse error, the inner one is
  // empty when the option is absent. Absence leaves the request's own default standing, while a
  // given value replaces it even when it is zero, since presence is tested and not the value.
  const auto min_score = flag_real(args, "--min-score");
  if (!min_score) return std::unexpected(min_score.error());
  if (*min_score) request.min_score = **min_score;
  const auto min_allocated = flag_whole(args, "--min-allocated");
  if (!min_allocated) return std::unexpected(min_allocated.error());
  if (*min_allocated) request.min_allocated = **min_allocated;
  const auto limit = flag_whole(args, "--limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) request.limit = **limit;

  auto report = flow::stale_report(request);
  if (!report) return std::unexpected(report.error());
  // The report text goes to standard output only when no output path was given; otherwise standard
  // output stays empty and a note on standard error names the file.
  if (request.output_path) {
    std::fputs(fmt::format("stale-report written: {}\n", *request.output_path).c_str(), stderr);
  } else {
    std::fputs((report->text + "\n").c_str(), stdout);
  }
  std::fputs(fmt::format("stale-report: {} candidates (min_score={}, min_allocated={})\n", report->candidates,
                         request.min_score, request.min_allocated)
                 .c_str(),
             stderr);
  return {};
}

CommandResult handle_locality_census(const Args& args) {
  auto db = flag_value(args, "--db");
  if (args.size() < 2 || !db) {
    return std::unexpected(std::string("usage: vantrel-dorrik locality-census --db <GRAPH_DB> [--output JSON]"));
  }
  const auto output = flag_value(args, "--output");
  // The output path goes into the request and is also kept here, because it decides below whether
  // the census text is printed.
  auto census = flow::locality_census({*db, output});
  if (!census) return std::unexpected(census.error());
  if (!output) std::fputs((census->text + "\n").c_str(), stdout);
  std::fputs(fmt::format("locality-census: stubs={}, sparse={}, freeable_claim={}\n", census->census.cloud_stub_count,
                         census->census.sparse_count, census->census.freeable_claim_bytes)
                 .c_str(),
             stderr);
  return {};
}

}  // namespace cli
