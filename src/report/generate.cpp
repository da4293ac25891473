#include "report/generate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "kit/background_release.h"
#include "kit/byte_size.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/text_arena.h"
#include "kit/worker_pool.h"
#include "report/audio_rollup.h"
#include "report/display.h"
#include "report/findings.h"
#include "report/node_order.h"
#include "report/report_json.h"
#include "report/top_clusters.h"

namespace report {
namespace {

constexpr std::size_t kMaxSacredPathsListed = 10;
constexpr std::string_view kSampledHashNote =
    "No sampled-hash candidate groups are persisted in this phase. Exact duplicate claims require full-hash "
    "confirmation.";
constexpr std::string_view kPerceptualNote =
    "Review required. Visual similarity does not authorize action without human confirmation.";
constexpr std::string_view kGroupedBySizeNote =
    "Candidates grouped by file size and extension. Run with --mode full to confirm with BLAKE3 hashing.";

std::string canonical_root(std::string_view root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(root), ec);
  if (ec) return std::string(root);
  return canonical.native();
}

// Directory nodes sorted by path (component by component), then by id.
void sort_dirs(std::vector<graph::DirectoryNode>& dirs) {
  auto before = [](const graph::DirectoryNode& a, const graph::DirectoryNode& b) {
    const auto c = kit::compare_paths(a.path.native(), b.path.native());
    if (c != 0) return c < 0;
    return a.id < b.id;
  };
  if (!std::is_sorted(dirs.begin(), dirs.end(), before)) std::stable_sort(dirs.begin(), dirs.end(), before);
}

kit::Timestamp completion_time(const scan::pipeline::ScanStats& stats, std::optional<std::uint64_t> elapsed_ms) {
  if (!elapsed_ms) return stats.completed_at;
  const auto seconds = static_cast<std::int64_t>(*elapsed_ms / 1000);
  const auto nanos = static_cast<std::int64_t>(*elapsed_ms % 1000) * 1'000'000;
  return kit::checked_add(stats.started_at, seconds, nanos).value_or(stats.completed_at);
}

std::uint64_t whole_millis_between(kit::Timestamp start, kit::Timestamp end) {
  const __int128 nanos = static_cast<__int128>(end.seconds - start.seconds) * 1'000'000'000 +
                         (static_cast<__int128>(end.nanos) - start.nanos);
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos / 1'000'000);
}

ReportScan scan_section(const scan::pipeline::ScanStats& stats, const std::string& root, kit::Timestamp completed,
                        std::optional<std::uint64_t> elapsed_ms) {
  ReportScan s;
  s.target_root = kit::utf8_lossy(root);
  s.scan_mode = stats.scan_mode;
  s.stage_profile = stats.stage_profile;
  s.is_partial = stats.is_partial;
  s.started_at = stats.started_at;
  s.completed_at = completed;
  s.duration_ms = elapsed_ms ? *elapsed_ms : whole_millis_between(stats.started_at, stats.completed_at);
  s.file_count = stats.file_count;
  s.dir_count = stats.dir_count;
  s.total_size_bytes = stats.total_size_bytes;
  s.total_allocated_bytes = stats.total_allocated_bytes;
  s.sparse_bytes = stats.sparse_bytes;
  s.sparse_file_count = stats.sparse_file_count;
  s.error_count = stats.error_count;
  s.links_not_followed_count = std::min(stats.links_skipped, stats.error_count);
  s.dirs_not_entered = stats.dirs_not_entered;
  return s;
}

ReportProjectType project_type(const std::optional<std::string>& dominant) {
  if (!dominant) return ReportProjectType::Unknown;
  if (*dominant == "rs") return ReportProjectType::Rust;
  if (*dominant == "js" || *dominant == "ts" || *dominant == "tsx") return ReportProjectType::Node;
  if (*dominant == "py") return ReportProjectType::Python;
  return ReportProjectType::Unknown;
}

std::vector<ReportProject> projects_section(const std::vector<graph::DirectoryNode>& dirs, const std::string& root) {
  std::vector<ReportProject> out;
  for (const graph::DirectoryNode& dir : dirs) {
    if (!dir.assessment || dir.assessment->classification != graph::Classification::ActiveProject) continue;
    auto name = kit::path_file_name(dir.path.native());
    out.push_back(ReportProject{name && !name->empty() ? kit::utf8_lossy(*name) : std::string("root"),
                                project_type(dir.dominant_type), display_relative_path(dir.path.native(), root),
                                dir.structure_signals, dir.assessment->classification_confidence, dir.file_count,
                                dir.total_size});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ReportProject& a, const ReportProject& b) { return a.path < b.path; });
  return out;
}

std::optional<ReportSacredReason> sacred_reason(const std::vector<graph::SacredReason>& reasons) {
  using G = graph::SacredReason;
  using R = ReportSacredReason;
  constexpr std::array<std::pair<G, R>, 5> kPreference = {{
      {G::DirectPatternMatch, R::DirectPatternMatch},
      {G::InheritedFromAncestor, R::InheritedFromAncestor},
      {G::ClassificationImpliesSacred, R::ClassificationImplied},
      {G::MixedClusterEscalation, R::MixedClusterEscalation},
      {G::UserOverrideProtected, R::UserOverride},
  }};
  for (const auto& [stored, shown] : kPreference) {
    if (std::find(reasons.begin(), reasons.end(), stored) != reasons.end()) return shown;
  }
  return std::nullopt;
}

void count_reason(ReportSacredReasonBreakdown& b, ReportSacredReason reason) {
  switch (reason) {
    case ReportSacredReason::DirectPatternMatch: ++b.direct_pattern_match; break;
    case ReportSacredReason::InheritedFromAncestor: ++b.inherited_from_ancestor; break;
    case ReportSacredReason::ClassificationImplied: ++b.classification_implied; break;
    case ReportSacredReason::MixedClusterEscalation: ++b.mixed_cluster_escalation; break;
    case ReportSacredReason::UserOverride: break;
  }
}

// `Optional` is std::optional or kit::Boxed of an assessment.
template <typename Optional>
void count_decision(ReportDecisionSources& d, const Optional& assessment) {
  if (!assessment) {
    ++d.unresolved_count;
    return;
  }
  switch (assessment->source) {
    case graph::DecisionSource::DeterministicGraph: ++d.deterministic_graph_count; break;
    case graph::DecisionSource::Model: ++d.model_count; break;
    case graph::DecisionSource::DeterministicRule:
    case graph::DecisionSource::HumanOverride: ++d.deterministic_rule_count; break;
  }
}

struct SacredCandidate {
  NodeOrderKey key;
  ReportSacredReason reason = ReportSacredReason::DirectPatternMatch;
  std::optional<std::string> source_pattern;
  std::optional<std::string> inherited_from;
};

// What the report reads of one file node, taken from the node or from the
// record it is made from (scan::walk::make_file_node), whose members read the
// same.
struct FileFacts {
  std::string_view id;
  std::string_view path;
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;
  bool is_sacred = false;
  std::uint64_t look = 0;  // as ClusterMember::look
  const graph::NodeAssessment* assessment = nullptr;
  const graph::AudioMetadata* audio = nullptr;
  // Asked only of a protected file.
  std::function<std::optional<graph::SacredProvenance>()> provenance;
};

template <typename T>
const T* pointer_to(const kit::Boxed<T>& boxed) {
  return boxed ? &*boxed : nullptr;
}

FileFacts facts_of(const graph::FileNode& node) {
  return FileFacts{node.id,
                   node.path.native(),
                   node.size,
                   node.allocated_size,
                   node.is_sacred,
                   look_of(node.perceptual_hash),
                   pointer_to(node.assessment),
                   pointer_to(node.audio_metadata),
                   [&node]() -> std::optional<graph::SacredProvenance> {
                     if (!node.sacred_provenance) return std::nullopt;
                     return *node.sacred_provenance;
                   }};
}

FileFacts facts_of(const scan::walk::FileRecord& record) {
  return FileFacts{record.id,
                   record.path.native(),
                   record.size,
                   record.allocated_size,
                   record.is_sacred,
                   record.perceptual_hash ? look_of(*record.perceptual_hash) : 0,
                   record.assessment,
                   record.audio_metadata,
                   [&record] { return scan::walk::sacred_provenance_of(record); }};
}

// What the report counts of the file nodes, taken node by node in their
// order (a listing's chunks as they come) so that no node is held: the
// decision counts, the protected-file counts and the first ten protected
// paths, and the audio roll-up.
class FileCounts {
 public:
  void count(const FileFacts& node) {
    const std::uint64_t arrival = arrivals_++;
    count_decision(decisions_, node.assessment);
    if (node.is_sacred) add_sacred(node, arrival);
    if (node.audio) audio_.add(node.path, node.id, *node.audio);
  }

  ReportDecisionSources& decisions() { return decisions_; }
  AudioRollup& audio() { return audio_; }

  void fill_sacred(const std::string& root, DorrikReportV1& report) && {
    report.sacred_summary = sacred_summary_;
    for (SacredCandidate& c : std::move(sacred_).take()) {
      ReportSacredPath entry{display_relative_path(c.key.path, root), c.reason, std::move(c.source_pattern),
                             std::nullopt};
      if (c.inherited_from) entry.inherited_from = display_relative_path(*c.inherited_from, root);
      report.sacred_paths.push_back(std::move(entry));
    }
  }

 private:
  void add_sacred(const FileFacts& node, std::uint64_t arrival) {
    ++sacred_summary_.total;
    std::optional<graph::SacredProvenance> provenance = node.provenance();
    if (!provenance) return;
    auto reason = sacred_reason(provenance->reasons);
    if (!reason) return;
    count_reason(sacred_summary_.by_reason, *reason);
    NodeOrderKey key(node.path, node.id, arrival);
    if (!sacred_.could_keep(key)) return;
    sacred_.offer(SacredCandidate{std::move(key), *reason, std::move(provenance->source_pattern),
                                  std::move(provenance->inherited_from)});
  }

  std::uint64_t arrivals_ = 0;
  ReportDecisionSources decisions_;
  ReportSacredSummary sacred_summary_;
  FirstInNodeOrder<SacredCandidate> sacred_{kMaxSacredPathsListed};
  AudioRollup audio_;
};

// What the report needs of the file nodes: their counts (FileCounts) and,
// of the members and keepers of the clusters that can have a top-cluster
// entry, their path, size and protection.
class FileDigest {
 public:
  // `clusters` (in id order) must outlive the digest: it views their ids.
  explicit FileDigest(const graph::ClusterListing& clusters) : top_(clusters) {}
  // No candidates until they are given (set_candidates).
  FileDigest() = default;
  void set_candidates(TopClusterCandidates top) { top_ = std::move(top); }

  void add(const graph::FileNode& node) { add(facts_of(node), top_.slot_of(node.id)); }

  // The same with the node's top-cluster slot already looked up (slot_of).
  void add(const FileFacts& node, std::optional<std::size_t> slot) {
    counts_.count(node);
    if (slot) {
      top_.fill(*slot, ClusterMember{paths_.keep(node.path), node.size, node.is_sacred, node.look,
                                     kit::bytes_freed_by_removal(node.size, node.allocated, 1)});
    }
  }

  // The counts made before the clusters were read, in place of any made here.
  void take_counts(FileCounts&& counts) { counts_ = std::move(counts); }
  // Paths kept elsewhere, which the filled slots may view: kept as long as
  // the digest.
  void keep_paths(std::shared_ptr<const void> paths) { kept_ = std::move(paths); }

  // Distinct slots may be filled from several threads at once, while
  // nothing else is done.
  void fill_slot(std::size_t slot, ClusterMember member) { top_.fill(slot, member); }

  // A node's top-cluster slot; any thread may ask while none adds.
  std::optional<std::size_t> slot_of(std::string_view id) const { return top_.slot_of(id); }

  ReportDecisionSources& decisions() { return counts_.decisions(); }
  std::vector<ReportTopCluster> top_clusters(std::string_view root) const { return top_.select(root); }
  AudioRollup& audio() { return counts_.audio(); }

  void fill_sacred(const std::string& root, DorrikReportV1& report) && {
    std::move(counts_).fill_sacred(root, report);
  }

 private:
  FileCounts counts_;
  TopClusterCandidates top_;
  kit::TextArena paths_;  // the paths the candidates' facts view
  std::shared_ptr<const void> kept_;
};

ReportDecisionSources decision_sources(ReportDecisionSources files, std::span<const graph::DirectoryNode> dirs,
                                       std::span<const graph::ClusterNode> clusters) {
  ReportDecisionSources d = files;
  for (const auto& n : dirs) count_decision(d, n.assessment);
  for (const auto& n : clusters) count_decision(d, n.assessment);
  set_decision_percentages(d);
  return d;
}

ReportCandidates candidates_section(const scan::pipeline::PipelineResult& r) {
  const std::uint64_t confirmed = r.confirmed_candidates ? r.confirmed_candidates->confirmed_groups : 0;
  const std::uint64_t hashed = r.confirmed_candidates ? r.confirmed_candidates->hashed_candidate_groups : 0;
  return ReportCandidates{r.candidate_group_count > 0 ? "size_extension" : "none", r.candidate_group_count,
                          r.candidate_total_files, r.candidate_potential_bytes,
                          candidate_note(r.candidate_group_count, confirmed, hashed)};
}

std::expected<std::string, ReportError> report_json_text(const std::expected<DorrikReportV1, ReportError>& report) {
  if (!report) return std::unexpected(report.error());
  auto text = write_report_json(*report);
  if (!text) return std::unexpected(ReportError::serialization(text.error().message));
  return std::move(*text);
}

}  // namespace

void set_decision_percentages(ReportDecisionSources& d) {
  const std::array<std::uint64_t, 4> counts = {d.deterministic_rule_count, d.deterministic_graph_count, d.model_count,
                                               d.unresolved_count};
  std::array<std::uint32_t*, 4> pcts = {&d.deterministic_rule_pct, &d.deterministic_graph_pct, &d.model_pct,
                                        &d.unresolved_pct};
  double total = 0.0;
  for (std::uint64_t c : counts) total += static_cast<double>(c);
  std::array<double, 4> remainders{};
  std::uint32_t whole_sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double q = total == 0.0 ? 0.0 : static_cast<double>(counts[i]) * 100.0 / total;
    *pcts[i] = static_cast<std::uint32_t>(q);
    remainders[i] = q - static_cast<double>(*pcts[i]);
    whole_sum += *pcts[i];
  }
  if (total == 0.0 || whole_sum >= 100) return;
  std::array<std::size_t, 4> order = {0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  const std::uint32_t missing = std::min<std::uint32_t>(100 - whole_sum, 4);
  for (std::uint32_t k = 0; k < missing; ++k) ++*pcts[order[k]];
}

std::string candidate_note(std::uint64_t remaining, std::uint64_t confirmed, std::uint64_t hashed) {
  const std::string_view remaining_verb = remaining == 1 ? "remains" : "remain";
  const std::string_view hashed_verb = hashed == 1 ? "was" : "were";
  if (remaining > 0) {
    if (confirmed > 0)
      return fmt::format("{} exact duplicate {} confirmed via BLAKE3 from the top {} candidate {}. {} candidate {} {} "
                         "unverified.",
                         confirmed, group_word(confirmed), hashed, group_word(hashed), remaining,
                         group_word(remaining), remaining_verb);
    if (hashed > 0)
      return fmt::format("Top {} candidate {} {} hash-checked and none were confirmed. {} candidate {} {} unverified.",
                         hashed, group_word(hashed), hashed_verb, remaining, group_word(remaining), remaining_verb);
    return std::string(kGroupedBySizeNote);
  }
  if (confirmed > 0)
    return fmt::format("All candidate groups were hash-checked. {} exact duplicate {} confirmed via BLAKE3.", confirmed,
                       group_word(confirmed));
  if (hashed > 0)
    return fmt::format("Top {} candidate {} {} hash-checked and none were confirmed as exact duplicates.", hashed,
                       group_word(hashed), hashed_verb);
  return "No candidate duplicates detected at this scan depth.";
}

namespace {

// The graph the report reads, but for its file nodes, which are fed to a
// digest by the caller in between.
struct OrderedGraph {
  std::vector<graph::DirectoryNode> dirs;
  graph::ClusterListing clusters;

  OrderedGraph(std::vector<graph::DirectoryNode> d, graph::ClusterListing c) : dirs(std::move(d)), clusters(std::move(c)) {
    sort_dirs(dirs);
    // The store lists them in id order already: that is only checked.
    clusters.sort_by_id();
  }
};

std::expected<DorrikReportV1, ReportError> finish_report(const scan::pipeline::PipelineResult& result,
                                                         const OrderedGraph& graph, FileDigest digest,
                                                         const std::string& root,
                                                         std::optional<std::uint64_t> elapsed_ms) {
  const kit::Timestamp completed = completion_time(result.stats, elapsed_ms);
  DorrikReportV1 report;
  report.duplicates.exact_confirmed = {result.exact_groups, result.exact_total_files, result.space_recoverable_bytes};
  report.duplicates.hash_matched_candidates = {0, 0, 0, std::string(kSampledHashNote)};
  report.duplicates.perceptual = {result.perceptual_groups, result.perceptual_total_files,
                                  result.perceptual_space_recoverable_bytes, std::string(kPerceptualNote)};
  report.projects = projects_section(graph.dirs, root);
  report.decision_sources = decision_sources(digest.decisions(), graph.dirs, graph.clusters.clusters());
  report.duplicates.top_clusters = digest.top_clusters(root);

  ReportTruthFlags& flags = report.truth_flags;
  flags.used_model = report.decision_sources.model_count > 0;
  flags.sampled_hash_group_count = report.duplicates.hash_matched_candidates.groups;
  flags.contains_sampled_hash_groups = flags.sampled_hash_group_count > 0;
  flags.contains_review_only_findings = report.duplicates.hash_matched_candidates.groups > 0 ||
                                        report.duplicates.perceptual.groups > 0 || result.candidate_group_count > 0 ||
                                        result.exact_sacred_clusters > 0 || result.perceptual_sacred_clusters > 0;
  flags.perceptual_review_groups = result.perceptual_groups;

  report.audio_metadata = std::move(digest.audio()).finish(graph.clusters);
  std::move(digest).fill_sacred(root, report);
  report.meta = {"dorrik-report-schema-v1.json", "1", "dorrik-report-final-v1", completed};
  report.scan = scan_section(result.stats, root, completed, elapsed_ms);
  report.candidate_duplicates = candidates_section(result);
  report.findings = build_findings(report, result);
  if (auto checked = report.validate_contract(); !checked) return std::unexpected(checked.error());
  return report;
}

}  // namespace

std::expected<DorrikReportV1, ReportError> generate_report_from_graph(const scan::pipeline::PipelineResult& result,
                                                                      GraphContents contents, std::string_view root_arg,
                                                                      std::optional<std::uint64_t> elapsed_ms) {
  const std::string root = canonical_root(root_arg);
  const OrderedGraph graph(std::move(contents.dirs), graph::ClusterListing(std::move(contents.clusters)));
  FileDigest digest(graph.clusters);
  for (const graph::FileNode& node : contents.files) digest.add(node);
  contents.files = {};
  return finish_report(result, graph, std::move(digest), root, elapsed_ms);
}

std::expected<std::string, ReportError> generate_report_json_from_graph(const scan::pipeline::PipelineResult& result,
                                                                        GraphContents contents, std::string_view root,
                                                                        std::optional<std::uint64_t> elapsed_ms) {
  return report_json_text(generate_report_from_graph(result, std::move(contents), root, elapsed_ms));
}

std::expected<DorrikReportV1, ReportError> generate_report_with_elapsed(const scan::pipeline::PipelineResult& result,
                                                                        const graph::GraphStore& store,
                                                                        const std::filesystem::path& root_path,
                                                                        std::optional<std::uint64_t> elapsed_ms,
                                                                        const graph::CancelCheck& cancel) {
  auto gathered = gather_graph(store, cancel);
  if (!gathered) return std::unexpected(gathered.error());
  return generate_report_from_gathered(result, std::move(*gathered), root_path, elapsed_ms);
}

std::expected<std::string, ReportError> generate_report_json_with_elapsed(const scan::pipeline::PipelineResult& result,
                                                                          const graph::GraphStore& store,
                                                                          const std::filesystem::path& root,
                                                                          std::optional<std::uint64_t> elapsed_ms,
                                                                          const graph::CancelCheck& cancel) {
  return report_json_text(generate_report_with_elapsed(result, store, root, elapsed_ms, cancel));
}

struct GatheredGraph::Parts {
  OrderedGraph graph;
  FileDigest digest;
  // What was let go of while it was gathered, given back on a thread of its own.
  std::shared_ptr<void> released;

  // The digest's candidates are made of the clusters' ids unless the caller
  // is to give them (`with_candidates` false).
  Parts(std::vector<graph::DirectoryNode> dirs, graph::ClusterListing clusters, bool with_candidates)
      : graph(std::move(dirs), std::move(clusters)) {
    if (with_candidates) digest.set_candidates(TopClusterCandidates(graph.clusters));
  }
};

GatheredGraph::GatheredGraph(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
GatheredGraph::GatheredGraph(GatheredGraph&&) noexcept = default;
GatheredGraph& GatheredGraph::operator=(GatheredGraph&&) noexcept = default;
GatheredGraph::~GatheredGraph() = default;

namespace {

// The directory nodes and clusters, with an empty digest of the file nodes.
// The directory nodes are read and sorted on a thread of their own while
// the clusters are read and their members looked up here.
std::expected<std::unique_ptr<GatheredGraph::Parts>, ReportError> gather_lists(const graph::GraphStore& store,
                                                                               bool with_candidates = true) {
  auto list_dirs = [&store] {
    auto dirs = store.list_dir_nodes();
    if (dirs) sort_dirs(*dirs);
    return dirs;
  };
  std::future<graph::StoreResult<std::vector<graph::DirectoryNode>>> dirs_beside;
  try {
    dirs_beside = std::async(std::launch::async, list_dirs);
  } catch (const std::exception&) {  // no thread, or no memory to start one
    dirs_beside = std::async(std::launch::deferred, list_dirs);
  }
  auto clusters = store.list_cluster_views();
  std::unique_ptr<GatheredGraph::Parts> parts;
  if (clusters) {
    parts = std::make_unique<GatheredGraph::Parts>(std::vector<graph::DirectoryNode>{}, std::move(*clusters),
                                                   with_candidates);
  }
  auto dirs = dirs_beside.get();
  if (!dirs) return std::unexpected(ReportError::store(dirs.error().message()));
  if (!clusters) return std::unexpected(ReportError::store(clusters.error().message()));
  parts->graph.dirs = std::move(*dirs);
  return parts;
}

// Nodes taken between two asks of the cancel check.
constexpr std::size_t kNodesBetweenChecks = 16384;

}  // namespace

std::expected<GatheredGraph, ReportError> gather_graph(const graph::GraphStore& store,
                                                       const graph::CancelCheck& cancel) {
  auto parts = gather_lists(store);
  if (!parts) return std::unexpected(parts.error());
  FileDigest& digest = (*parts)->digest;
  auto visited = store.visit_file_nodes(
      [&digest](std::span<graph::FileNode> chunk) {
        for (const graph::FileNode& node : chunk) digest.add(node);
      },
      cancel);
  if (!visited) return std::unexpected(ReportError::store(visited.error().message()));
  return GatheredGraph(std::move(*parts));
}

namespace {

// A node id as the captured records key it: the sixteen bytes of a UUID
// written the way the scan writes one (lowercase, hyphenated), else the
// place of its text among the ids kept as texts. The two never match.
struct PackedId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool text = false;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The UUID's bytes when `id` is written as the scan writes one.
std::optional<PackedId> pack_uuid(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::array<std::uint64_t, 2> words{};
  std::size_t nibbles = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(id[i]);
    if (v < 0) return std::nullopt;
    std::uint64_t& word = words[nibbles / 16];
    word = (word << 4) | static_cast<std::uint64_t>(v);
    ++nibbles;
  }
  return PackedId{words[0], words[1], false};
}

}  // namespace

// What the report keeps of a scan's file records: their counts, and of every
// record its id, size, protection and path, the paths end to end in one
// piece of memory (a record's path runs to where the next one's begins).
struct CapturedRecords::Parts {
  FileCounts counts;
  std::vector<PackedId> ids;
  std::vector<std::string_view> text_ids;  // ids not packed as UUIDs, in `id_texts`
  kit::TextArena id_texts;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> freed;  // kit::bytes_freed_by_removal of each
  std::vector<std::uint8_t> sacred;
  // The records that have a perceptual hash (not 0): index and hash, by
  // index. Only images have one, so few records take room here.
  std::vector<std::pair<std::size_t, std::uint64_t>> looks;
  std::vector<std::size_t> path_ends;

  std::uint64_t look(std::size_t i) const {
    auto it = std::lower_bound(looks.begin(), looks.end(), std::pair{i, std::uint64_t{0}});
    return it != looks.end() && it->first == i ? it->second : 0;
  }
  std::shared_ptr<char[]> paths;

  std::string_view path(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : path_ends[i - 1];
    return {paths.get() + begin, path_ends[i] - begin};
  }
};

namespace {

// An id with its place: a record's index or a member reference's.
struct PlacedId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint32_t at = 0;
};

bool id_before(const PlacedId& a, const PlacedId& b) {
  return std::tie(a.high, a.low, a.at) < std::tie(b.high, b.low, b.at);
}

// Lists this long are made and sorted on the worker pool.
constexpr std::size_t kJoinParallelFrom = std::size_t{1} << 15;

void sort_placed(std::vector<PlacedId>& list) {
  if (list.size() >= kJoinParallelFrom) {
    kit::parallel_sort(list.begin(), list.end(), id_before);
  } else {
    std::sort(list.begin(), list.end(), id_before);
  }
}

// Sets slots[k] to the index of the captured record whose id is ids[k] (the
// first such record), leaving it as it is when none is: the UUIDs of both
// sides sorted and joined in one pass, the rare ids kept as texts found in
// a map of their own.
void join_ids(const CapturedRecords::Parts& p, std::span<const std::string_view> ids, std::span<std::uint32_t> slots) {
  const std::size_t n = p.ids.size();
  auto each = [](std::size_t count, const auto& body) {
    if (count < kJoinParallelFrom) return body(std::size_t{0}, count);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  };
  std::vector<PlacedId> wanted(ids.size());
  std::vector<std::uint8_t> as_text(ids.size(), 0);
  each(ids.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (const std::optional<PackedId> packed = pack_uuid(ids[k])) {
        wanted[k] = PlacedId{packed->high, packed->low, static_cast<std::uint32_t>(k)};
      } else {
        wanted[k] = PlacedId{~std::uint64_t{0}, ~std::uint64_t{0}, static_cast<std::uint32_t>(k)};
        as_text[k] = 1;
      }
    }
  });
  std::vector<PlacedId> held(n);
  each(n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // A record whose id is kept as a text takes no place among the UUIDs.
      const PackedId& id = p.ids[i];
      held[i] = id.text ? PlacedId{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint32_t{0}}
                        : PlacedId{id.high, id.low, static_cast<std::uint32_t>(i)};
    }
  });
  sort_placed(wanted);
  sort_placed(held);
  std::size_t h = 0;
  for (const PlacedId& w : wanted) {
    if (as_text[w.at] != 0) continue;
    while (h < held.size() && std::tie(held[h].high, held[h].low) < std::tie(w.high, w.low)) ++h;
    if (h < held.size() && held[h].high == w.high && held[h].low == w.low && held[h].at != ~std::uint32_t{0}) {
      slots[w.at] = held[h].at;
    }
  }
  held = {};
  wanted = {};
  if (p.text_ids.empty()) return;
  std::unordered_map<std::string_view, std::uint32_t> texts;
  for (std::size_t i = 0; i < n; ++i) {
    if (p.ids[i].text) texts.emplace(p.text_ids[p.ids[i].high], static_cast<std::uint32_t>(i));
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (as_text[k] == 0) continue;
    if (auto it = texts.find(ids[k]); it != texts.end()) slots[k] = it->second;
  }
}

}  // namespace

CapturedRecords::CapturedRecords(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
CapturedRecords::CapturedRecords(CapturedRecords&&) noexcept = default;
CapturedRecords& CapturedRecords::operator=(CapturedRecords&&) noexcept = default;
CapturedRecords::~CapturedRecords() = default;

std::expected<CapturedRecords, ReportError> capture_records(std::span<const scan::walk::FileRecord> records,
                                                            const graph::CancelCheck& cancel) {
  auto parts = std::make_unique<CapturedRecords::Parts>();
  CapturedRecords::Parts& p = *parts;
  const std::size_t n = records.size();
  p.ids.resize(n);
  p.sizes.resize(n);
  p.freed.resize(n);
  p.sacred.resize(n);
  p.path_ends.resize(n);
  // Each record's id, size and protection on the worker pool, its counts
  // in the records' order here; then the paths, copied on the pool into one
  // piece of memory.
  std::size_t path_bytes = 0;
  for (std::size_t first = 0; first < n; first += kNodesBetweenChecks) {
    if (cancel && cancel()) return std::unexpected(ReportError::store(graph::StoreError::cancelled().message()));
    const std::size_t last = std::min(n, first + kNodesBetweenChecks);
    kit::parallel_for(tbb::blocked_range<std::size_t>(first, last, 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          const scan::walk::FileRecord& record = records[i];
                          const std::optional<PackedId> packed = pack_uuid(record.id);
                          p.ids[i] = packed ? *packed : PackedId{0, 0, true};
                          p.sizes[i] = record.size;
                          p.freed[i] = kit::bytes_freed_by_removal(record.size, record.allocated_size, 1);
                          p.sacred[i] = record.is_sacred ? 1 : 0;
                        }
                      });
    for (std::size_t i = first; i < last; ++i) {
      const scan::walk::FileRecord& record = records[i];
      const FileFacts facts = facts_of(record);
      p.counts.count(facts);
      if (facts.look != 0) p.looks.emplace_back(i, facts.look);
      if (p.ids[i].text) {
        p.ids[i].high = p.text_ids.size();
        p.text_ids.push_back(p.id_texts.keep(record.id));
      }
      path_bytes += record.path.native().size();
      p.path_ends[i] = path_bytes;
    }
  }
  p.paths = std::shared_ptr<char[]>(new char[std::max<std::size_t>(path_bytes, 1)]);
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::string_view path = records[i].path.native();
      if (!path.empty()) std::memcpy(p.paths.get() + (i == 0 ? 0 : p.path_ends[i - 1]), path.data(), path.size());
    }
  });
  return CapturedRecords(std::move(parts));
}

std::expected<GatheredGraph, ReportError> gather_graph_from_captured(const graph::GraphStore& store,
                                                                     CapturedRecords&& captured,
                                                                     const graph::CancelCheck& cancel) {
  // The records stand for the store's nodes only when it holds as many
  // (two records of one id would be one node there).
  auto stored = store.file_node_count();
  if (!stored) return std::unexpected(ReportError::store(stored.error().message()));
  std::unique_ptr<CapturedRecords::Parts> taken = std::move(captured.parts_);
  if (!taken || *stored != taken->ids.size()) return gather_graph(store, cancel);
  if (cancel && cancel()) return std::unexpected(ReportError::store(graph::StoreError::cancelled().message()));
  auto parts = gather_lists(store, false);
  if (!parts) return std::unexpected(parts.error());
  CapturedRecords::Parts& p = *taken;
  FileDigest& digest = (*parts)->digest;
  digest.take_counts(std::move(p.counts));

  // A member's record is its slot, found by joining the members' ids and
  // the records', each sorted on the worker pool: no table is made, and
  // both lists are read in turn. Every slot is filled with views of the
  // captured paths.
  const std::size_t n = p.ids.size();
  digest.set_candidates(TopClusterCandidates(
      (*parts)->graph.clusters, n,
      [&p](std::span<const std::string_view> ids, std::span<std::uint32_t> slots) { join_ids(p, ids, slots); }));
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      digest.fill_slot(i, ClusterMember{p.path(i), p.sizes[i], p.sacred[i] != 0, p.look(i), p.freed[i]});
    }
  });
  // Only the paths are needed from here on.
  digest.keep_paths(std::shared_ptr<const void>(p.paths, p.paths.get()));
  (*parts)->released = kit::release_in_background(std::move(taken));
  return GatheredGraph(std::move(*parts));
}

std::expected<GatheredGraph, ReportError> gather_graph_from_records(const graph::GraphStore& store,
                                                                    std::span<const scan::walk::FileRecord> records,
                                                                    const graph::CancelCheck& cancel) {
  auto captured = capture_records(records, cancel);
  if (!captured) return std::unexpected(captured.error());
  return gather_graph_from_captured(store, std::move(*captured), cancel);
}

std::expected<GatheredGraph, ReportError> gather_graph_from_nodes(const graph::GraphStore& store,
                                                                  std::span<const graph::FileNode> nodes,
                                                                  const graph::CancelCheck& cancel) {
  const scan::walk::FileRecords records = scan::walk::FileRecords::viewing(nodes);
  return gather_graph_from_records(store, records.records, cancel);
}

std::expected<DorrikReportV1, ReportError> generate_report_from_gathered(const scan::pipeline::PipelineResult& result,
                                                                         GatheredGraph&& gathered,
                                                                         const std::filesystem::path& root_path,
                                                                         std::optional<std::uint64_t> elapsed_ms) {
  const std::string root = canonical_root(root_path.native());
  GatheredGraph::Parts& parts = gathered.parts();
  return finish_report(result, parts.graph, std::move(parts.digest), root, elapsed_ms);
}

}  // namespace report
