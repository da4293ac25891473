#include "flow/inventory.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/text.h"
#include "kit/time.h"
#include "scan/stalescore.h"

namespace flow {
namespace {

std::string bucket_key(stalescore::StaleBucket bucket) { return kit::ascii_lower(stalescore::bucket_name(bucket)); }

// Writes the whole text through the durable writer; the error names the
// path when `named`.
std::expected<void, std::string> write_report(const std::string& path, const std::string& text, bool named) {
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

std::expected<StaleReportOutcome, std::string> stale_report(const StaleReportRequest& request) {
  auto store = graph::open_existing_graph_store(request.db_path);
  if (!store) return std::unexpected(store.error());
  auto nodes = store->list_file_nodes();
  if (!nodes) return std::unexpected(fmt::format("list file nodes: {}", nodes.error().message()));

  const kit::Timestamp now = kit::now_utc();
  std::map<std::string, std::uint64_t> buckets;
  std::vector<Candidate> candidates;
  for (const graph::FileNode& node : *nodes) {
    auto a = stalescore::assess_stale(node, now);
    buckets[bucket_key(a.bucket)] += 1;
    if (a.score >= request.min_score && a.bucket != stalescore::StaleBucket::Protected &&
        node.allocated_size >= request.min_allocated) {
      candidates.push_back({std::move(a), node.allocated_size, kit::utf8_lossy(node.path.native())});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    double x = a.assessment.reclaimable_bytes, y = b.assessment.reclaimable_bytes;
    if (std::isnan(x)) return false;
    return std::isnan(y) || x > y;
  });
  if (candidates.size() > request.limit) candidates.resize(request.limit);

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
  w.key("min_allocated"), w.u64(request.min_allocated);
  w.key("min_score"), w.f64(request.min_score);
  w.key("schema_version"), w.string("kvr/stale-report/v1");
  w.key("stale_buckets");
  w.begin_object();
  for (const auto& [name, count] : buckets) w.key(name), w.u64(count);
  w.end_object();
  w.key("total_files"), w.u64(nodes->size());
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);

  if (request.output_path) {
    if (auto written = write_report(*request.output_path, *text, true); !written) {
      return std::unexpected(written.error());
    }
  }
  return StaleReportOutcome{std::move(*text), candidates.size()};
}

std::expected<LocalityCensusOutcome, std::string> locality_census(const LocalityCensusRequest& request) {
  auto store = graph::open_existing_graph_store(request.db_path);
  if (!store) return std::unexpected(store.error());
  auto nodes = store->list_file_nodes();
  if (!nodes) return std::unexpected(nodes.error().message());
  LocalityCensusOutcome outcome;
  outcome.census = scan::cloud_sparse::locality_census(*nodes);
  outcome.text = scan::cloud_sparse::to_pretty_json(outcome.census);
  if (request.output_path) {
    if (auto written = write_report(*request.output_path, outcome.text, false); !written) {
      return std::unexpected(written.error());
    }
  }
  return outcome;
}

}  // namespace flow
