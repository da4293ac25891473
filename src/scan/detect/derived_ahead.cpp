#include "scan/detect/derived_ahead.h"

#include <exception>
#include <system_error>
#include <utility>

#include <algorithm>

#include "kit/worker_pool.h"
#include "scan/detect/temporal.h"
#include "scan/walk/scanner.h"
#include "scan/walk/worker_pool.h"

namespace scan::derived {
namespace {

template <typename T>
T take(std::future<T>& future) {
  if (!future.valid()) return T{};
  return future.get();
}

// Settles `done` with what `body` makes, or with what it throws.
template <typename T, typename Body>
void settle(std::promise<T>& done, Body&& body) {
  try {
    done.set_value(body());
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

EncodedGroups encode_groups(std::span<const graph::ClusterNode> clusters, std::span<const graph::Edge> edges) {
  return {graph::encode_batch(clusters, graph::BatchOrder::Key), graph::encode_batch(edges, graph::BatchOrder::Key)};
}

}  // namespace

DerivedAhead::~DerivedAhead() {
  halt_.store(true);
  finish();
}

bool DerivedAhead::stopped() const { return halt_.load() || (stop_ && stop_()); }

void DerivedAhead::start(std::span<const graph::FileNode> nodes, AheadPlan plan, std::function<bool()> stop) {
  viewed_ = walk::FileRecords::viewing(nodes);
  start(std::span<const walk::FileRecord>(viewed_.records), std::move(plan), std::move(stop));
}

void DerivedAhead::start(std::span<const walk::FileRecord> nodes, AheadPlan plan, std::function<bool()> stop) {
  stop_ = std::move(stop);
  nodes_ = nodes;
  if (plan.groups && !plan.exact_when_taken) {
    exact_ = exact_done_.get_future();
  }
  if (plan.groups && plan.exact_when_taken) {
    exact_groups_ = exact_groups_done_.get_future();
  }
  if (plan.groups) {
    perceptual_ = perceptual_done_.get_future();
    temporal_ = temporal_done_.get_future();
  }
  if (plan.projects) {
    projects_ = projects_done_.get_future();
    artifacts_ = artifacts_done_.get_future();
  }
  plan_ = std::move(plan);
  // The detections run side by side, from a thread of their own, on the
  // worker pool, in a region of the pool of their own (kit::on_worker_pool):
  // their thread, waiting for them, takes up nothing else. They share the
  // pool with the node writes at one priority (an arena of their own at a
  // lower one let the thread library start workers beyond the pool's); on
  // one processor their thread runs them one after the other.
  // Nothing thrown leaves the thread: a detection that could not be started
  // (the process out of memory) hands what was thrown to its taker, as one
  // that failed does.
  auto work = [this, nodes] {
    try {
      kit::on_worker_pool([&] { run(nodes, plan_); });
    } catch (...) {
      fail_unsettled(std::current_exception());
    }
  };
  try {
    thread_ = std::thread(work);
  } catch (const std::exception&) {  // no thread, or no memory to start one
    work();
  }
}

void DerivedAhead::fail_unsettled(std::exception_ptr thrown) noexcept {
  const auto fail = [&thrown](auto& done) {
    try {
      done.set_exception(thrown);
    } catch (const std::future_error&) {  // settled already
    }
  };
  fail(exact_done_);
  fail(exact_groups_done_);
  fail(perceptual_done_);
  fail(temporal_done_);
  fail(projects_done_);
  fail(artifacts_done_);
}

void DerivedAhead::run(std::span<const walk::FileRecord> nodes, const AheadPlan& plan) {
  const std::function<bool()> stopped = [this] { return this->stopped(); };
  // The detections read the nodes only and depend on nothing of each
  // other: they run side by side, each settling its own finding.
  kit::WorkerTaskGroup detections;
  if (plan.groups) {
    // The exact groups are the first finding a stage takes, right after the
    // node writes: they are found and encoded first.
    if (!plan.exact_when_taken) {
      detections.run([&] { settle(exact_done_, [&] { return find_exact(nodes); }); });
    } else {
      // Only the groups, compact: the clusters are made of them when
      // taken.
      detections.run([&] {
        settle(exact_groups_done_, [&] {
          if (stopped()) return duplicate::ExactGroups{};
          return duplicate::find_exact_groups(nodes, stopped);
        });
      });
    }
    detections.run([&] {
      settle(perceptual_done_, [&] {
        PerceptualFindings out;
        if (stopped()) return out;
        auto found = duplicate::detect_perceptual_duplicates(nodes, plan.perceptual_threshold, stopped,
                                                              plan.listed ? &*plan.listed : nullptr);
        if (stopped()) return out;
        out.stats = found.stats;
        out.groups = encode_groups(found.clusters, found.edges);
        return out;
      });
    });
    detections.run([&] {
      settle(temporal_done_, [&] {
        if (stopped()) return temporal::TemporalFinding{};
        auto found = temporal::find_temporal_clusters(nodes, temporal::kPipelineConfig, stopped);
        if (stopped()) return temporal::TemporalFinding{};
        return found;
      });
    });
  }
  if (plan.projects) {
    detections.run([&] {
      settle(projects_done_, [&] {
        ProjectFindings out;
        if (stopped()) return out;
        auto dirs = project::detect_projects(nodes, plan.root, plan.volume_id);
        out.dirs = graph::encode_batch(std::span<const graph::DirectoryNode>(dirs), graph::BatchOrder::Key);
        return out;
      });
    });
    detections.run([&] {
      settle(artifacts_done_, [&] {
        if (stopped()) return std::vector<project::MigrationArtifact>{};
        return project::detect_migration_artifacts(nodes);
      });
    });
  }
  detections.wait();
}

ExactFindings DerivedAhead::find_exact(std::span<const walk::FileRecord> nodes) {
  if (stopped()) return {};
  duplicate::ExactGroups groups;
  walk::worker_arena().execute([&] { groups = duplicate::find_exact_groups(nodes, [this] { return stopped(); }); });
  return make_exact(groups);
}

ExactFindings DerivedAhead::make_exact(const duplicate::ExactGroups& groups) {
  ExactFindings out;
  const std::function<bool()> stopped = [this] { return this->stopped(); };
  if (stopped()) return out;
  walk::worker_arena().execute([&] {
    // The clusters come encoded and the edges are encoded as they are
    // written: the groups are never held as records.
    auto found = duplicate::exact_duplicates_encoded_from(groups, stopped, plan_.exact_members,
                                                          plan_.listed ? &*plan_.listed : nullptr);
    if (stopped()) return;
    out.stats = found.stats;
    out.members = std::move(found.members);
    out.groups.clusters = std::move(found.clusters);
    out.groups.edges = std::move(found.edges);
  });
  return out;
}

ExactFindings DerivedAhead::exact() {
  if (plan_.groups && plan_.exact_when_taken) {
    if (exact_taken_.exchange(true)) return {};
    return make_exact(take(exact_groups_));
  }
  return take(exact_);
}
PerceptualFindings DerivedAhead::perceptual() { return take(perceptual_); }
EncodedGroups DerivedAhead::temporal() {
  temporal::TemporalFinding found = take(temporal_);
  if (found.clusters.empty()) return {{}, std::move(found.edges)};
  graph::EncodedBatch clusters = temporal::encode_clusters(found);
  return {std::move(clusters), std::move(found.edges)};
}
ProjectFindings DerivedAhead::projects() { return take(projects_); }
std::vector<project::MigrationArtifact> DerivedAhead::migration_artifacts() { return take(artifacts_); }

void DerivedAhead::finish() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace scan::derived
