// The file-type census: a deterministic inventory of a scanned tree computed
// from its file nodes (totals, categories, extensions, largest and newest
// files, staleness spread, sparse and hard-link space, caveats). It never
// reads file contents; it queries each file's metadata once for the
// hard-link figures.
//
// Thread rules: plain functions on the caller's thread; nothing is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graph/records.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/time.h"

namespace census {

struct FileStat {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::string classification;
};

struct TimeGroup {
  std::string label;
  std::uint64_t count = 0;
};

struct CensusBucket {
  std::string label;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  double percent_total = 0.0;
};

struct ExtensionStat {
  std::string ext;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

struct CensusReport {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
  std::uint64_t sparse_file_count = 0;
  std::uint64_t dir_count = 0;
  std::vector<CensusBucket> buckets;
  std::vector<ExtensionStat> top_extensions;
  std::vector<FileStat> largest_files;
  std::vector<FileStat> largest_by_allocated;
  std::vector<TimeGroup> newest_groups;
  std::vector<TimeGroup> oldest_groups;
  std::uint64_t active_count = 0;
  std::uint64_t stale_count = 0;
  std::uint64_t sacred_count = 0;
  std::uint64_t review_required_count = 0;
  std::uint64_t unknown_count = 0;
  std::uint64_t recoverable_bytes_estimate = 0;
  std::uint64_t freeable_bytes_claim = 0;
  std::uint64_t hardlink_shared_bytes = 0;
  std::uint64_t hardlink_file_count = 0;
  // Staleness bucket label ("hot", "warm", ...) to node count.
  std::map<std::string, std::uint64_t> stale_buckets;
  std::vector<FileStat> highest_stale_reclaim;
  std::vector<std::string> caveats;
};

// The census built up from nodes handed in any number of pieces: it keeps
// counters, the extension and directory sets and the few candidates of each
// ranked list, never the nodes. Ties in the ranked lists fall in the order
// the nodes were added, or in path order first (then that order) when asked,
// which gives what the nodes sorted by path would give. Each piece's per-node work
// runs on the oneTBB pool; the metadata queries are made folder by folder,
// a batch of files at a time (scan::cloud_sparse::ClaimedBytes), keeping
// only a batch's paths. add and finish are called from one thread.
class CensusBuilder {
 public:
  enum class Ties { InOrder, ByPath };
  CensusBuilder(kit::Timestamp now, Ties ties);
  CensusBuilder(CensusBuilder&&) noexcept;
  CensusBuilder& operator=(CensusBuilder&&) noexcept;
  ~CensusBuilder();

  void add(std::span<const graph::FileNode> nodes);
  CensusReport finish() &&;

 private:
  struct NodeFacts;
  struct State;
  kit::Timestamp now_;
  CensusReport report_;
  std::unique_ptr<State> state_;
};

// The census of `nodes`, ties in their given order, at the current UTC time.
CensusReport generate_census(std::span<const graph::FileNode> nodes);
// The same with the clock given (both time-dependent steps use `now`).
CensusReport generate_census_at(std::span<const graph::FileNode> nodes, kit::Timestamp now);

// The census category of one node: the protected flag, nine cache/build
// path patterns, four system file names, then the lower-cased extension.
std::string census_category(const graph::FileNode& node);

// Gives the report the recoverable figure a full scan's duplicate groups
// count (what moving their copies away and purging them frees), in place
// of the estimate of 0 and its caveat.
void set_recoverable_estimate(CensusReport& report, std::uint64_t recoverable_bytes);

// Writes the report as one JSON object, keys in declaration order.
void write_census(kit::json::Writer& out, const CensusReport& report);
// Compact JSON (the form digests are taken over) and pretty JSON.
std::string to_compact_json(const CensusReport& report);
std::string to_pretty_json(const CensusReport& report);
// The report as a generic value (keys in ascending order).
kit::json::Tree to_value(const CensusReport& report);

}  // namespace census
