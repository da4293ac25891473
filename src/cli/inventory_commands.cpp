// stale-report and locality-census: read-only reports over the file nodes of
// a graph database.

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdio>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/options.h"
#include "scan/cloud_sparse.h"
#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/text.h"
#include "scan/stalescore.h"

namespace cli {
namespace {

std::optional<double> parse_real(const std::string& text) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reading commands never create a database where none was.
std::expected<graph::GraphStore, std::string> open_existing(const std::string& db) {
  return graph::open_existing_graph_store(db);
}

std::string bucket_key(stalescore::StaleBucket bucket) {
  return kit::ascii_lower(stalescore::bucket_name(bucket));
}

// Writes the whole text through the durable writer; the error names the
// path when `named`.
std::expected<void, std::string> write_plain(const std::string& path, const std::string& text, bool named = true) {
  if (auto made = ensure_parent(path); !made) return std::unexpected(made.error());
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(named ? fmt::format("write {}: {}", path, written.error().system_message)
                                 : written.error().system_message);
  }
  return {};
}

struct Candidate {
  stalescore::StaleAssessment assessment;
  std::uint64_t allocated = 0;
  std::string path;
};

}  // namespace

CommandResult handle_stale_report(const Args& args) {
  auto db = flag_value(args, "--db");
  if (args.size() < 2 || !db) {
    return std::unexpected(std::string(
        "usage: vantrel-dorrik stale-report --db <GRAPH_DB> [--output <JSON>] [--min-score S] [--min-allocated N] [--limit N]"));
  }
  auto output = flag_value(args, "--output");
  double min_score = 0.45;
  if (auto v = flag_value(args, "--min-score")) min_score = parse_real(*v).value_or(0.45);
  std::uint64_t min_allocated = 0;
  if (auto v = flag_value(args, "--min-allocated")) min_allocated = parse_u64(*v).value_or(0);
  std::uint64_t limit = 50;
  if (auto v = flag_value(args, "--limit")) limit = parse_u64(*v).value_or(50);

  auto store = open_existing(*db);
  if (!store) return std::unexpected(store.error());
  auto nodes = store->list_file_nodes();
  if (!nodes) return std::unexpected(fmt::format("list file nodes: {}", nodes.error().message()));

  const kit::Timestamp now = kit::now_utc();
  std::map<std::string, std::uint64_t> buckets;
  std::vector<Candidate> candidates;
  for (const graph::FileNode& node : *nodes) {
    auto a = stalescore::assess_stale(node, now);
    buckets[bucket_key(a.bucket)] += 1;
    if (a.score >= min_score && a.bucket != stalescore::StaleBucket::Protected && node.allocated_size >= min_allocated) {
      candidates.push_back({std::move(a), node.allocated_size, kit::utf8_lossy(node.path.native())});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    double x = a.assessment.reclaimable_bytes, y = b.assessment.reclaimable_bytes;
    if (std::isnan(x)) return false;
    return std::isnan(y) || x > y;
  });
  if (candidates.size() > limit) candidates.resize(limit);

  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("candidates");
  w.begin_array();
  for (const Candidate& c : candidates) {
    w.begin_object();
    w.key("age_days"), w.i64(c.assessment.age_days);
    w.key("allocated_bytes"), w.u64(c.allocated);
    w.key("bucket"), w.string(bucket_key(c.assessment.bucket));
    w.key("confidence"), w.f64(c.assessment.confidence);
    w.key("path"), w.string(c.path);
    w.key("reclaim_weight"), w.f64(c.assessment.reclaimable_bytes);
    w.key("score"), w.f64(c.assessment.score);
    w.end_object();
  }
  w.end_array();
  w.key("min_allocated"), w.u64(min_allocated);
  w.key("min_score"), w.f64(min_score);
  w.key("schema_version"), w.string("kvr/stale-report/v1");
  w.key("stale_buckets");
  w.begin_object();
  for (const auto& [name, count] : buckets) w.key(name), w.u64(count);
  w.end_object();
  w.key("total_files"), w.u64(nodes->size());
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);

  if (output) {
    if (auto written = write_plain(*output, *text); !written) return written;
    std::fputs(fmt::format("stale-report written: {}\n", *output).c_str(), stderr);
  } else {
    std::fputs((*text + "\n").c_str(), stdout);
  }
  std::fputs(fmt::format("stale-report: {} candidates (min_score={}, min_allocated={})\n", candidates.size(), min_score,
                         min_allocated)
                 .c_str(),
             stderr);
  return {};
}

CommandResult handle_locality_census(const Args& args) {
  auto db = flag_value(args, "--db");
  if (args.size() < 2 || !db) {
    return std::unexpected(std::string("usage: vantrel-dorrik locality-census --db <GRAPH_DB> [--output JSON]"));
  }
  auto store = open_existing(*db);
  if (!store) return std::unexpected(store.error());
  auto nodes = store->list_file_nodes();
  if (!nodes) return std::unexpected(nodes.error().message());
  scan::cloud_sparse::LocalityCensus census = scan::cloud_sparse::locality_census(*nodes);
  std::string text = scan::cloud_sparse::to_pretty_json(census);
  if (auto output = flag_value(args, "--output")) {
    if (auto written = write_plain(*output, text, false); !written) return written;
  } else {
    std::fputs((text + "\n").c_str(), stdout);
  }
  std::fputs(fmt::format("locality-census: stubs={}, sparse={}, freeable_claim={}\n", census.cloud_stub_count,
                         census.sparse_count, census.freeable_claim_bytes)
                 .c_str(),
             stderr);
  return {};
}

}  // namespace cli
