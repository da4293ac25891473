/*
 * Builds the scan's two shorter Markdown texts as vectors of lines that one helper joins. The
 * bounded status is made from the pipeline result alone, without opening the graph store. The
 * migration section takes two steps: the tally reads the clusters and their file nodes from the
 * store, and the renderer puts the resulting numbers ahead of a summary that was already made. The
 * functions keep no state between calls, so the tally must be taken first and handed to the
 * renderer.
 */
#include "flow/stage_summary.h"

#include <fmt/format.h>

#include "kit/byte_size.h"
#include "kit/text.h"
#include "packs/migration_pack.h"
#include "report/summary.h"

namespace flow {
namespace {

// Compares against the room left above b, a subtraction that cannot wrap, where testing a + b
// could. With a = UINT64_MAX - 1 and b = 2 the room is UINT64_MAX - 2, so the result stays at
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line feed goes before each line but the first, so the text ends without one; an empty
    // entry becomes a blank line: {"a", "", "b"} gives "a\n\nb".
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string generate_bounded_stage_summary(const scan::pipeline::PipelineResult& result,
                                           scan::pipeline::StageProfile profile) {
  const scan::pipeline::ScanStats& s = result.stats;
  std::uint64_t checkpoint_skipped = 0;  // every scan builds a new database
  std::vector<std::string> lines = {
      "# Vantrel Dorrik - Bounded Status",
      "",
      "## Run",
      fmt::format("- Pipeline stage: {}", scan::pipeline::profile_name(profile)),
      fmt::format("- Scan mode: {}", s.scan_mode),
      fmt::format("- Target root: {}", s.root),
      "",
      "## Scan Persistence",
      fmt::format("- Files persisted: {}", s.file_count),
      fmt::format("- Directories seen: {}", s.dir_count),
      fmt::format("- Total size: {}", kit::format_bytes(s.total_size_bytes)),
      fmt::format("- Sacred/protected: {}", s.sacred_count),
      fmt::format("- Skipped via checkpoint: {} (incremental default; pass --fresh for full rescan)", checkpoint_skipped),
  };
  if (s.dirs_not_entered != 0) {
    lines.push_back(fmt::format(
        "- \u26a0 Directories NOT entered (depth cap or unreadable): {} \u2014 coverage is partial; run `--mode metadata` or "
        "`--mode full` for the complete tree",
        s.dirs_not_entered));
  }
  for (const std::string& line : report::summary::left_out_lines(s)) lines.push_back("- " + line);
  if (s.error_count != 0) lines.push_back(fmt::format("- Scan errors: {}", s.error_count));
  bool project = profile == scan::pipeline::StageProfile::Project;
  if (project) {
    lines.insert(lines.end(), {"", "## Project Assessment", fmt::format("- Project directories: {}", result.project_dirs),
                               fmt::format("- Migration artifacts: {}", result.migration_artifacts),
                               fmt::format("- Backup artifacts: {}", result.backup_artifacts)});
  }
  std::vector<std::string> phases = {"audio_metadata",       "exact_duplicates",  "perceptual_duplicates",
                                     "temporal_clusters",    "project_detection", "migration_assessment",
                                     "model_classification", "candidate_confirmation"};
  std::string skipped;
  for (const auto& p : phases) {
    // Under the Project profile these two phases have their own section above, so six names are
    // listed as skipped; any other profile lists all eight.
    if (project && (p == "project_detection" || p == "migration_assessment")) continue;
    skipped += skipped.empty() ? p : ", " + p;
  }
  lines.insert(lines.end(), {"", "## Deferred Derived Phases", "- Skipped: " + skipped});
  return join(lines);
}

MigrationTally tally_migration_duplicates(const graph::GraphStore& store) {
  MigrationTally tally;
  auto clusters = store.list_cluster_views();
  // A store that cannot list its clusters gives a tally of zeros, which the caller cannot tell
  // from a scan without migration duplicates.
  if (!clusters) return tally;
  for (std::size_t i = 0; i < clusters->size(); ++i) {
    const graph::ClusterNode& cluster = clusters->clusters()[i];
    using graph::ClusterType;
    // One sacred member rules out the whole cluster, not just that file.
    if (cluster.contains_sacred) continue;
    if (cluster.cluster_type != ClusterType::ExactDuplicate && cluster.cluster_type != ClusterType::PerceptualDuplicate &&
        cluster.cluster_type != ClusterType::MigrationFamily) {
      continue;
    }
    std::uint64_t files = 0, bytes = 0;
    bool migration = false;
    for (std::string_view id : clusters->members(i)) {
      auto node = store.get_file_node(id);
      // A member whose node cannot be fetched counts for nothing: a cluster of three with two such
      // members ends with files = 1 and is dropped below.
      if (!node) continue;
      ++files;
      bytes = saturating_add(bytes, node->allocated_size);
      using graph::Classification;
      bool classified = node->assessment && (node->assessment->classification == Classification::MigrationArtifact ||
                                             node->assessment->classification == Classification::BackupSnapshot ||
                                             node->assessment->classification == Classification::SnapshotMirror);
      // A single matching member, by classification or by path, marks the whole cluster; a node
      // without an assessment is judged by path alone.
      migration = migration || classified || packs::migration::is_migration_path(*node);
    }
    if (migration && files >= 2) {
      tally.groups += 1;
      tally.files += files;
      tally.bytes = saturating_add(tally.bytes, bytes);
    }
  }
  return tally;
}

// Trimming the summary keeps exactly one blank line before it and no line feed at the end. Only a
// tally of 1 reads "group"; 0 reads "groups".
std::string render_migration_preset_summary(std::string_view summary, const MigrationTally& tally) {
  std::vector<std::string> lines = {
      "# Vantrel Dorrik \u2014 Migration Cleanup Summary",
      "",
      "## Migration findings",
      fmt::format("- {} migration-class duplicate {} ({} files)", tally.groups, tally.groups == 1 ? "group" : "groups",
                  tally.files),
      fmt::format("- Space recoverable from migration duplicates: {}", kit::format_bytes(tally.bytes)),
      "",
      std::string(kit::trim_unicode_whitespace(summary)),
  };
  return join(lines);
}

}  // namespace flow
