/*
 * Builds two JSON reports from the file nodes of an existing graph database. The stale report
 * scores the nodes chunk by chunk while the store is being read and holds on to the best
 * candidates; the locality census only gathers nodes during the visit and finishes after the store
 * is closed. Both return their text and also write it when an output path is given, in which case
 * a failed write fails the whole call.
 */
#include "flow/inventory.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "flow/output_paths.h"
#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "kit/worker_pool.h"
#include "scan/detect/stalescore.h"

namespace flow {
namespace {

std::string bucket_key(scan::stalescore::StaleBucket bucket) {
  return kit::ascii_lower(scan::stalescore::bucket_name(bucket));
}

// Writes the whole text through the durable writer; the error names the
// path when `named`.
std::expected<void, std::string> write_report(const std::string& path, const std::string& text, bool named,
                                              kit::OutputKind kind) {
  VD_TRY(ensure_parent(path));
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  // The options keep only the address of the claim, so it must live until the write is over.
  const kit::OutputClaim claim{kind, {}};
  options.claim = &claim;
  auto held = hold_output(path, options);
  auto written = held ? kit::atomic_write(held->name, text, held->options)
                      : std::expected<void, kit::AtomicWriteError>(std::unexpect, held.error());
  if (!written) {
    // A refusal is passed on as it stands, without the path prefix, whatever `named` says.
    if (!written.error().refusal.empty()) return std::unexpected(written.error().refusal);
    return std::unexpected(named ? fmt::format("write {}: {}", path, written.error().system_message)
                                 : written.error().system_message);
  }
  return {};
}

struct Candidate {
  scan::stalescore::StaleAssessment assessment;
  std::uint64_t allocated = 0;
  std::string path;
};

// The `limit` candidates that reclaim most, in that order (ties in their
// order, a weight that is not a number last).
void keep_best(std::vector<Candidate>& candidates, std::size_t limit) {
  // The sort must be stable for ties to keep their order. Weights 5, NaN, 9, 5 become 9, 5, 5, NaN
  // with the two fives in their old order. A bare x > y would make NaN equal to both 5 and 9,
  // which is not a valid ordering for the sort.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    double x = a.assessment.reclaimable_bytes, y = b.assessment.reclaimable_bytes;
    if (std::isnan(x)) return false;
    return std::isnan(y) || x > y;
  });
  if (candidates.size() > limit) candidates.resize(limit);
}

// Above this many asked for, the candidates are only cut at the end.
constexpr std::size_t kCutLimit = std::size_t{1} << 20;

}  // namespace

std::expected<StaleReportOutcome, std::string> stale_report(const StaleReportRequest& request) {
  VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
  // Taken once, so that all files are aged against the same instant.
  const kit::Timestamp now = kit::now_utc();
  // The map gives the bucket names in ascending order; a bucket without files has no entry.
  std::map<std::string, std::uint64_t> buckets;
  std::vector<Candidate> candidates;
  std::uint64_t total_files = 0;
  std::vector<std::optional<scan::stalescore::StaleAssessment>> assessed;
  auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    total_files += chunk.size();
    // Sized before the parallel loop, so each worker writes only its own slots and needs no lock.
    assessed.resize(chunk.size());
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.size(), 64),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          assessed[i] = scan::stalescore::assess_stale_figures(chunk[i], now);
                      });
    // Back on one thread and in chunk order, which fixes the order of ties and lets the map and
    // list go unlocked.
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const graph::FileNode& node = chunk[i];
      auto& a = *assessed[i];
      // Counted before the filter, so protected and low-scoring files are in the bucket figures
      // too.
      buckets[bucket_key(a.bucket)] += 1;
      if (a.score >= request.min_score && a.bucket != scan::stalescore::StaleBucket::Protected &&
          node.allocated_size >= request.min_allocated) {
        a.evidence.clear();  // only the figures are reported
        candidates.push_back({std::move(a), node.allocated_size, kit::utf8_lossy(node.path.native())});
      }
    }
    // Cut back now and then: a candidate that falls out here would fall out
    // at the end too, and ties keep their order.
    if (request.limit <= kCutLimit && candidates.size() >= 4 * request.limit + 4096) {
      // With a limit of 100 the cut comes at 4 * 100 + 4096 = 4496 candidates and leaves 100, so
      // sorting stays rare. Testing kCutLimit first keeps a huge limit out of the multiplication.
      keep_best(candidates, request.limit);
    }
  });
  if (!visited) return std::unexpected(fmt::format("list file nodes: {}", visited.error().message()));
  keep_best(candidates, request.limit);

  kit::json::Writer w(kit::json::Style::Pretty);
  // Keys are written in ascending order in both the outer object and the candidates; a new key
  // belongs at its sorted place.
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
  w.key("min_allocated"), w.u64(request.min_allocated);
  w.key("min_score"), w.f64(request.min_score);
  w.key("schema_version"), w.string("kvr/stale-report/v1");
  w.key("stale_buckets");
  w.begin_object();
  for (const auto& [name, count] : buckets) w.key(name), w.u64(count);
  w.end_object();
  w.key("total_files"), w.u64(total_files);
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);

  if (request.output_path) {
    VD_TRY(write_report(*request.output_path, *text, true, kit::OutputKind::StaleReport));
  }
  // The count is taken after the last cut, so it is at most the limit and not the number of files
  // that matched.
  return StaleReportOutcome{std::move(*text), candidates.size()};
}

std::expected<LocalityCensusOutcome, std::string> locality_census(const LocalityCensusRequest& request) {
  LocalityCensusOutcome outcome;
  // The files are examined once the listing is read (and the database let
  // go), folder by folder.
  scan::cloud_sparse::LocalityCensusBuilder census;
  {
    VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
    auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) { census.add(chunk); });
    if (!visited) return std::unexpected(visited.error().message());
  }
  outcome.census = std::move(census).finish();
  outcome.text = scan::cloud_sparse::to_pretty_json(outcome.census);
  if (request.output_path) {
    VD_TRY(write_report(*request.output_path, outcome.text, false, kit::OutputKind::LocalityCensus));
  }
  return outcome;
}

}  // namespace flow
