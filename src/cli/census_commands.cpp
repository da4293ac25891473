// Handlers of census and census-delta: the file-type census of a graph
// database written as an export packet into a fresh run directory, and the
// comparison of two census documents by their totals.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "census/census.h"
#include "census/census_delta.h"
#include "packets/census_export.h"
#include "plan/node_order.h"
#include "cli/text_output.h"
#include "cli/handlers.h"
#include "graph/open_graph_store.h"
#include "kit/file_read.h"

namespace cli {
namespace {

constexpr const char* kCensusUsage =
    "usage: vantrel-dorrik census <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>]";
constexpr const char* kDeltaUsage =
    "usage: vantrel-dorrik census-delta --before A.json --after B.json [--output D.json]";
constexpr const char* kNoNodes =
    "No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db <db> --output <summary>";

// The target made absolute and resolved by the file system, or the text as
// typed when that fails.
std::string resolved_root(const std::string& target) {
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

std::expected<nlohmann::json, std::string> read_json(const std::string& path, const char* which) {
  auto text = kit::read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", which, text.error()));
  auto document = census_delta::read_document(*text);
  if (!document) return std::unexpected(fmt::format("parse {}: {}", which, document.error()));
  return document;
}

}  // namespace

CommandResult handle_census(const Args& args) {
  if (args.empty()) return std::unexpected(kCensusUsage);
  const std::string target = args.front();
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected("--db <GRAPH_DB> is required");
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output <OUTPUT_DIR> is required");
  const std::string scan_mode = flag_value(args, "--scan-mode").value_or("unknown");
  census::CensusReport report;
  {
    auto store = graph::open_existing_graph_store(*db);
    if (!store) return std::unexpected(store.error());
    auto nodes = store->list_file_nodes();
    if (!nodes) return std::unexpected(fmt::format("failed to list file nodes: {}", nodes.error().message()));
    if (nodes->empty()) return std::unexpected(kNoNodes);
    plan::sort_by_path(*nodes);  // ties in the ranked lists then fall the same way in every run
    report = census::generate_census(*nodes);
  }
  const std::string root = resolved_root(target);
  const auto packet = census_export::build_census_export(report, root, scan_mode, scan_mode != "full");
  const std::string path =
      fmt::format("{}/census/{}/{}/file_type_census.json", *output, root_slug(root), packet.run_id);
  if (auto made = ensure_parent(path); !made) return std::unexpected(made.error());
  auto text = census_export::generate_census_json(packet);
  if (!text) return std::unexpected(fmt::format("failed to serialize census json: {}", text.error().message));
  if (auto written = write_whole_text(path, *text); !written) {
    return std::unexpected(fmt::format("failed to write census {}: {}", path, written.error()));
  }
  std::fprintf(stderr, "Census complete: %llu files, %llu bytes, %zu buckets, %llu sacred\n",
               static_cast<unsigned long long>(report.total_files),
               static_cast<unsigned long long>(report.total_bytes), report.buckets.size(),
               static_cast<unsigned long long>(report.sacred_count));
  std::fprintf(stderr, "Census written to: %s\n", path.c_str());
  return {};
}

CommandResult handle_census_delta(const Args& args) {
  const auto before = flag_value(args, "--before");
  if (!before) return std::unexpected(kDeltaUsage);
  const auto after = flag_value(args, "--after");
  if (!after) return std::unexpected("--after required");
  const auto output = flag_value(args, "--output");
  auto before_doc = read_json(*before, "before");
  if (!before_doc) return std::unexpected(before_doc.error());
  auto after_doc = read_json(*after, "after");
  if (!after_doc) return std::unexpected(after_doc.error());
  const auto delta = census_delta::compute_census_delta(*before_doc, *after_doc, *before, *after);
  const std::string text = census_delta::to_pretty_json(delta);
  if (output) {
    if (auto made = ensure_parent(*output); !made) return std::unexpected(made.error());
    if (auto written = write_whole_text(*output, text); !written) return std::unexpected(written.error());
    std::fprintf(stderr, "census-delta written: %s\n", output->c_str());
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  const std::string line = fmt::format("census-delta: files {:+}, allocated {:+}\n", delta.total_files_delta,
                                       delta.total_allocated_delta);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

}  // namespace cli
