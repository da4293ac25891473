// Report generation: one finished scan (its pipeline result and the graph
// the scan left in the store) becomes the volume report and its JSON text.
//
// The core works on the graph contents as values (every file node, directory
// node and cluster, each list in any order: generation sorts them itself);
// the store variants read the directory nodes and clusters from the graph
// store, then its file nodes chunk by chunk through its bounded listing, or
// take the file nodes from a scan that still holds the records it made the
// very nodes it wrote of (gather_graph_from_records), which spares reading
// them all back and making them again.
// No file node is held: of each, generation keeps only what a section
// lists (a track, one of the first protected or unresolved paths, the path,
// size and protection of a top-cluster candidate's member) and counts the
// rest, so a tree of a million files costs its report's own size.
//
// Thread rules: runs on the caller's thread, handing independent lookups
// and long sorts to the oneTBB pool and waiting for them; shares nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "report/report_error.h"
#include "report/report_records.h"
#include "scan/walk/file_record.h"
#include "scan/pipeline/pipeline.h"

namespace report {

struct GraphContents {
  std::vector<graph::FileNode> files;
  std::vector<graph::DirectoryNode> dirs;
  std::vector<graph::ClusterNode> clusters;
};

// The graph's part of one report, gathered before the report is made: the
// directory nodes and clusters, and of the file nodes only what the report
// keeps of them (see FileDigest in generate.cpp). Move-only.
class GatheredGraph {
 public:
  struct Parts;
  explicit GatheredGraph(std::unique_ptr<Parts> parts);
  GatheredGraph(GatheredGraph&&) noexcept;
  GatheredGraph& operator=(GatheredGraph&&) noexcept;
  ~GatheredGraph();

  Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// The graph gathered from the store: directory nodes, clusters, then the
// file nodes through its bounded listing (the first failure is
// ReportError::Store with the store's text). `cancel`, when set, is asked
// before each chunk of file nodes; true ends it with the store's Cancelled
// error.
std::expected<GatheredGraph, ReportError> gather_graph(const graph::GraphStore& store,
                                                       const graph::CancelCheck& cancel = {});

// What a report keeps of a scan's file records while the scan still holds
// them (counted in their order, as gather_graph_from_records counts them),
// to be gathered with the graph's clusters once the scan has let go of
// them: per record its id, size, protection and path, end to end, and
// nothing of the clusters, so that what the scan holds at its end is joined
// by little more than the paths. Move-only.
class CapturedRecords {
 public:
  struct Parts;
  explicit CapturedRecords(std::unique_ptr<Parts> parts);
  CapturedRecords(CapturedRecords&&) noexcept;
  CapturedRecords& operator=(CapturedRecords&&) noexcept;
  ~CapturedRecords();

 private:
  friend std::expected<GatheredGraph, ReportError> gather_graph_from_captured(const graph::GraphStore&,
                                                                              CapturedRecords&&,
                                                                              const graph::CancelCheck&);
  std::unique_ptr<Parts> parts_;
};

// `cancel` is asked before each chunk of records.
std::expected<CapturedRecords, ReportError> capture_records(std::span<const scan::walk::FileRecord> records,
                                                            const graph::CancelCheck& cancel = {});

// The graph gathered from the store's directory nodes and clusters with the
// file nodes taken from the captured records, which it uses up; when the
// store does not hold as many file nodes as records were captured, they are
// passed over and the store's listing is read instead.
std::expected<GatheredGraph, ReportError> gather_graph_from_captured(const graph::GraphStore& store,
                                                                     CapturedRecords&& captured,
                                                                     const graph::CancelCheck& cancel = {});

// The same with the file nodes taken from `records`, those the very nodes
// the store holds were made of (as a scan shows them once its last write is
// done: scan::walk::make_file_node), rather than read back; `cancel` is asked
// before each chunk of them. When the store does not hold as many file
// nodes as records were given, the records are passed over and the store's
// listing is read instead.
std::expected<GatheredGraph, ReportError> gather_graph_from_records(const graph::GraphStore& store,
                                                                    std::span<const scan::walk::FileRecord> records,
                                                                    const graph::CancelCheck& cancel = {});
// The same over the very nodes the store holds.
std::expected<GatheredGraph, ReportError> gather_graph_from_nodes(const graph::GraphStore& store,
                                                                  std::span<const graph::FileNode> nodes,
                                                                  const graph::CancelCheck& cancel = {});

// The report of a gathered graph, which it uses up (the caller gives back
// what is left of it: its clusters and directory nodes).
std::expected<DorrikReportV1, ReportError> generate_report_from_gathered(const scan::pipeline::PipelineResult& result,
                                                                         GatheredGraph&& gathered,
                                                                         const std::filesystem::path& root,
                                                                         std::optional<std::uint64_t> elapsed_ms);

// The report of one scan. `root` is canonicalised when possible (else used
// as given); `elapsed_ms`, when given, sets the completion time (start plus
// elapsed) and the duration. A report that breaks the contract is
// ReportError::Contract.
std::expected<DorrikReportV1, ReportError> generate_report_from_graph(const scan::pipeline::PipelineResult& result,
                                                                      GraphContents contents, std::string_view root,
                                                                      std::optional<std::uint64_t> elapsed_ms);

// The same written as report JSON text; a writer failure is
// ReportError::Serialization.
std::expected<std::string, ReportError> generate_report_json_from_graph(const scan::pipeline::PipelineResult& result,
                                                                        GraphContents contents, std::string_view root,
                                                                        std::optional<std::uint64_t> elapsed_ms);

// The report of one scan with the graph read from the store (directory
// nodes, clusters, then the file nodes; the first failure is
// ReportError::Store with the store's text). `cancel`, when set, is asked
// before each chunk of file nodes; true ends generation with the store's
// Cancelled error.
std::expected<DorrikReportV1, ReportError> generate_report_with_elapsed(const scan::pipeline::PipelineResult& result,
                                                                        const graph::GraphStore& store,
                                                                        const std::filesystem::path& root,
                                                                        std::optional<std::uint64_t> elapsed_ms,
                                                                        const graph::CancelCheck& cancel = {});
std::expected<std::string, ReportError> generate_report_json_with_elapsed(const scan::pipeline::PipelineResult& result,
                                                                          const graph::GraphStore& store,
                                                                          const std::filesystem::path& root,
                                                                          std::optional<std::uint64_t> elapsed_ms,
                                                                          const graph::CancelCheck& cancel = {});

// Whole-number percentages of the four decision counts (rule, graph, model,
// unresolved) that add up to 100 by the largest remainder; all 0 when every
// count is 0.
void set_decision_percentages(ReportDecisionSources& sources);

// The note of the size candidates: `remaining` unverified groups, and of
// the targeted confirmation `confirmed` groups out of `hashed` (both 0 when
// it did not run).
std::string candidate_note(std::uint64_t remaining, std::uint64_t confirmed, std::uint64_t hashed);

}  // namespace report
