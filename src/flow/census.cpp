#include "flow/census.h"

#include <cstdlib>

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "flow/structure.h"
#include "graph/open_graph_store.h"
#include "kit/beneath.h"
#include "kit/file_read.h"
#include "kit/try.h"
#include "exports/census_export.h"

namespace flow {
namespace {

constexpr const char* kNoNodes =
    "No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db <db> --output <summary>";

// The target made absolute and resolved by the file system, or the text as
// typed when nothing is there; a path the system cannot resolve (a link
// loop, ".." after a missing name or a file) is refused, never taken as
// typed.
std::expected<std::string, std::string> resolved_root(const std::string& target) {
  if (auto place = kit::resolved_place(target); !place) {
    return std::unexpected(fmt::format("TARGET_ROOT {}", place.error().text));
  }
  char* resolved = ::realpath(target.c_str(), nullptr);
  if (resolved == nullptr) return target;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

// The root text with every "/" replaced by "-" and leading "-" removed.
std::string root_slug(std::string root) {
  for (char& c : root) {
    if (c == '/') c = '-';
  }
  const auto first = root.find_first_not_of('-');
  return first == std::string::npos ? std::string() : root.substr(first);
}

// The census totals of one file; a parse error names the file, and the
// missing or bad key with its line and column.
std::expected<census::delta::Totals, std::string> read_totals(const std::string& path, const char* which) {
  auto text = kit::read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("read {} {}: {}", which, path, text.error()));
  auto totals = census::delta::read_totals(*text);
  if (!totals) return std::unexpected(fmt::format("parse {} {}: {}", which, path, totals.error()));
  return totals;
}

}  // namespace

std::expected<CensusOutcome, std::string> census(const CensusRequest& request) {
  VD_TRY_ASSIGN(const std::string root, resolved_root(request.target_root));
  CensusOutcome outcome;
  {
    VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
    // Ties in the ranked lists fall in path order, the same way in every run.
    census::CensusBuilder builder(kit::now_utc(), census::CensusBuilder::Ties::ByPath);
    // The estimate suggest gives for the same graph, counted in the same
    // pass, so that the census a structure document names is this one.
    VD_TRY_ASSIGN(const auto copies, duplicate_copies(store));
    std::uint64_t recoverable = 0;
    auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
      builder.add(chunk);
      if (!copies.empty()) add_freed_copies(chunk, copies, recoverable);
    });
    if (!visited) return std::unexpected(fmt::format("failed to list file nodes: {}", visited.error().message()));
    outcome.report = std::move(builder).finish();
    if (outcome.report.total_files == 0) return std::unexpected(kNoNodes);
    if (request.scan_mode == "full" || !copies.empty()) census::set_recoverable_estimate(outcome.report, recoverable);
  }
  const auto packet =
      exports::build_census_export(outcome.report, root, request.scan_mode, request.scan_mode != "full");
  const std::string run_folder = fmt::format("{}/census/{}/{}", request.output_dir, root_slug(root), packet.head.run_id);
  outcome.path = run_folder + "/file_type_census.json";
  // The run's folder is made and judged once, and the census written
  // through it.
  VD_TRY_ASSIGN(const auto folder, open_output_folder(run_folder));
  auto text = exports::generate_census_json(packet);
  if (!text) return std::unexpected(fmt::format("failed to serialize census json: {}", text.error().message));
  const kit::OutputClaim claim{kit::OutputKind::CensusPacket, {request.db_path}};
  if (auto written = write_output_in(folder, "file_type_census.json", *text, &claim); !written) {
    return std::unexpected(fmt::format("failed to write census {}: {}", outcome.path, written.error()));
  }
  return outcome;
}

std::expected<CensusDeltaOutcome, std::string> census_delta(const CensusDeltaRequest& request) {
  VD_TRY_ASSIGN(auto before, read_totals(request.before_path, "before"));
  VD_TRY_ASSIGN(auto after, read_totals(request.after_path, "after"));
  CensusDeltaOutcome outcome;
  outcome.delta = census::delta::compute_census_delta(before, after, request.before_path, request.after_path);
  outcome.text = census::delta::to_pretty_json(outcome.delta);
  if (request.output_path) {
    VD_TRY(ensure_parent(*request.output_path));
    const kit::OutputClaim claim{kit::OutputKind::CensusDelta, {request.before_path, request.after_path}};
    VD_TRY(write_output(*request.output_path, outcome.text, false, &claim));
  }
  return outcome;
}

}  // namespace flow
