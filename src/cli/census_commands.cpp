// Handlers of census and census-delta: the file-type census of a graph
// database written as an export packet into a fresh run directory, and the
// comparison of two census documents by their totals. The work is the
// workflow layer's (flow/census.h); these read options and print.
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "flow/census.h"

namespace cli {
namespace {

// Returned as the error text when census gets no TARGET_ROOT; a missing option is refused with a
// line of its own instead.
constexpr const char* kCensusUsage =
    "usage: vantrel-dorrik census <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>]";
constexpr const char* kDeltaUsage =
    "usage: vantrel-dorrik census-delta --before A.json --after B.json [--output D.json]";

}  // namespace

// The target, --db and --output are checked in that order, so the first one missing names the
// failure, and flow::census runs once all three are there.
CommandResult handle_census(const Args& args) {
  const auto given = first_positional("census", args);
  if (!given) return std::unexpected(kCensusUsage);
  const std::string target = *given;
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected("--db <GRAPH_DB> is required");
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output <OUTPUT_DIR> is required");
  // Without --scan-mode the word unknown is passed on, the same default the census help record
  // states.
  auto made = flow::census({target, *db, *output, flag_value(args, "--scan-mode").value_or("unknown")});
  if (!made) return std::unexpected(made.error());
  const census::CensusReport& report = made->report;
  // The casts give %llu the unsigned long long it requires, whatever integer type the report
  // counts in.
  std::fprintf(stderr, "Census complete: %llu files, %llu bytes, %zu buckets, %llu sacred\n",
               static_cast<unsigned long long>(report.total_files),
               static_cast<unsigned long long>(report.total_bytes), report.buckets.size(),
               static_cast<unsigned long long>(report.sacred_count));
  std::fprintf(stderr, "Census written to: %s\n", made->path.c_str());
  return {};
}

CommandResult handle_census_delta(const Args& args) {
  const auto before = flag_value(args, "--before");
  if (!before) return std::unexpected(kDeltaUsage);
  const auto after = flag_value(args, "--after");
  if (!after) return std::unexpected("--after required");
  const auto output = flag_value(args, "--output");
  // The optional itself is passed on, empty when --output is not given; below it also decides
  // whether the text is printed.
  auto compared = flow::census_delta({*before, *after, output});
  if (!compared) return std::unexpected(compared.error());
  if (output) {
    std::fprintf(stderr, "census-delta written: %s\n", output->c_str());
  } else {
    // The comparison alone goes to standard output, so it can be piped; the totals line goes to
    // standard error.
    std::fwrite(compared->text.data(), 1, compared->text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // With {:+} a gain carries its sign too: 12 and -4096 read "files +12, allocated -4096".
  const std::string line = fmt::format("census-delta: files {:+}, allocated {:+}\n", compared->delta.total_files_delta,
                                       compared->delta.total_allocated_delta);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

}  // namespace cli
