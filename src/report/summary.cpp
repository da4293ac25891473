/*
 * Renders one pipeline result and the graph store's counts as a Markdown summary. generate_summary
 * reads the counts and hands them to render_summary, which collects the text line by line in one
 * vector that the section helpers append to in reading order, then joins it. A section ends with
 * an empty line, so the next heading stands apart whether or not the optional sections between
 * were written. left_out_lines words the files the scan left out and returns them without list
 * marks, which scan_lines adds.
 */
#include "report/summary.h"
#include "kit/byte_size.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "kit/path_text.h"
#include "kit/text.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace report::summary {
namespace {

// Byte counts as the summary shows them: no unit above GB.
std::string gigabytes(std::uint64_t bytes) { return kit::format_bytes(bytes, kit::ByteUnits::UpToGigabytes); }

// Holds its own "- " because scan_lines appends it unformatted as a list item.
constexpr std::string_view kPartialNote =
    "- Note: This is partial evidence. Run with --mode full and --pipeline-stage full for complete analysis "
    "including duplicate verification and perceptual matching.";

// Only 1 takes the singular; 0 gives "groups".
std::string_view groups(std::uint64_t n) { return n == 1 ? "group" : "groups"; }
std::string_view remain(std::uint64_t n) { return n == 1 ? "remains" : "remain"; }

// A missing result counts as 0. A return above 0 therefore also proves that confirmed_candidates
// is set, which duplicate_lines relies on when it reads confirmed_files.
std::uint64_t confirmed_groups(const scan::pipeline::PipelineResult& r) {
  return r.confirmed_candidates ? r.confirmed_candidates->confirmed_groups : 0;
}

// The order of the tests is the order of the numbered list in the summary. A count of 0 adds no
// entry, and the closing fallback keeps the list from being empty, so the heading above it has at
// least one item below.
std::vector<std::string> top_findings(const scan::pipeline::PipelineResult& r) {
  std::vector<std::string> out;
  if (r.exact_groups > 0)
    out.push_back(fmt::format("{} recoverable from {} exact duplicate groups", gigabytes(r.space_recoverable_bytes),
                              r.exact_groups));
  if (r.perceptual_groups > 0)
    out.push_back(fmt::format("{} perceptual duplicate groups need human review", r.perceptual_groups));
  if (const std::uint64_t confirmed = confirmed_groups(r); confirmed > 0)
    out.push_back(fmt::format("{} candidate {} confirmed via targeted BLAKE3", confirmed, groups(confirmed)));
  if (r.candidate_group_count > 0)
    out.push_back(fmt::format("{} candidate duplicate {} {} unverified", r.candidate_group_count,
                              groups(r.candidate_group_count), remain(r.candidate_group_count)));
  if (r.project_dirs > 0) out.push_back(fmt::format("{} project directories detected", r.project_dirs));
  if (r.migration_artifacts > 0) out.push_back(fmt::format("{} migration artifacts detected", r.migration_artifacts));
  if (r.stats.sacred_count > 0)
    out.push_back(fmt::format("{} sacred/protected paths inventoried", r.stats.sacred_count));
  if (out.empty()) out.emplace_back("No major findings yet.");
  return out;
}

void scan_lines(std::vector<std::string>& lines, const scan::pipeline::ScanStats& s) {
  lines.emplace_back("## Scan");
  lines.push_back(fmt::format("- Mode: {}", s.scan_mode));
  lines.push_back(fmt::format("- Stage profile: {}", s.stage_profile));
  if (s.is_partial) lines.emplace_back(kPartialNote);
  lines.push_back(fmt::format("- Files: {}", s.file_count));
  lines.push_back(fmt::format("- Directories: {}", s.dir_count));
  lines.push_back(fmt::format("- Total size: {}", gigabytes(s.total_size_bytes)));
  lines.push_back(fmt::format("- Allocated on disk: {}", gigabytes(s.total_allocated_bytes)));
  if (s.sparse_file_count > 0) lines.push_back(fmt::format("- Sparse/logically inflated files: {}", s.sparse_file_count));
  lines.push_back(fmt::format("- Sacred/protected: {}", s.sacred_count));
  if (s.dirs_not_entered > 0)
    lines.push_back(fmt::format("- ⚠ Directories NOT entered (depth cap or unreadable): {} — coverage is partial; run "
                                "`--mode metadata` or `--mode full` for the complete tree",
                                s.dirs_not_entered));
  // These lines are written even when error_count is 0, since they come from the held tallies and
  // not from the errors.
  for (const std::string& line : left_out_lines(s)) lines.push_back("- " + line);
  // The cap keeps the unsigned subtraction from wrapping: 7 errors with 5 skipped links leave 2
  // unreadable, and 7 errors with 9 skipped links leave 0 rather than a huge number.
  if (s.error_count > 0) {
    // Links are skipped by design: they are counted apart from what could
    // not be read, which the scan named on standard error.
    const std::uint64_t unreadable = s.error_count - std::min(s.links_skipped, s.error_count);
    lines.push_back(fmt::format("- Scan errors: {} ({} could not be read, {} {} not followed by design)",
                                s.error_count, unreadable, s.links_skipped,
                                s.links_skipped == 1 ? "link" : "links"));
  }
  lines.emplace_back();
}

void duplicate_lines(std::vector<std::string>& lines, const scan::pipeline::PipelineResult& r) {
  lines.emplace_back("## Duplicates");
  // Three outcomes are kept apart: groups were found, the run verified and found none, or the run
  // did not verify. Without the test of verified, a quick scan with 0 groups would claim that
  // there are no duplicates.
  if (r.exact_groups > 0) {
    lines.push_back(fmt::format("- {} exact duplicate {} found ({} files)", r.exact_groups, groups(r.exact_groups),
                                r.exact_total_files));
    lines.push_back(fmt::format("- Space recoverable: {}", gigabytes(r.space_recoverable_bytes)));
    if (r.exact_sacred_clusters > 0)
      lines.push_back(fmt::format("- {} {} sacred files (review required)", r.exact_sacred_clusters,
                                  r.exact_sacred_clusters == 1 ? "group contains" : "groups contain"));
  } else if (r.verified) {
    lines.emplace_back("- No exact duplicates found.");
  } else {
    lines.emplace_back("- Not verified in quick scan — run full scan to confirm duplicate status.");
  }
  if (r.perceptual_groups > 0)
    lines.push_back(fmt::format("- {} perceptual duplicate {} found ({} files, review only)", r.perceptual_groups,
                                groups(r.perceptual_groups), r.perceptual_total_files));
  // Confirmed and unverified candidates come from separate counters, so both lines may appear in
  // one summary.
  if (const std::uint64_t confirmed = confirmed_groups(r); confirmed > 0)
    lines.push_back(fmt::format("- {} candidate {} confirmed as exact duplicates via targeted BLAKE3 ({} files)",
                                confirmed, groups(confirmed), r.confirmed_candidates->confirmed_files));
  if (r.candidate_group_count > 0) {
    lines.push_back(fmt::format("- {} candidate duplicate {} ({} files, unverified — run --mode full to confirm)",
                                r.candidate_group_count, groups(r.candidate_group_count), r.candidate_total_files));
    lines.push_back(fmt::format("- Potential space savings: {} (estimated, based on size+extension match)",
                                gigabytes(r.candidate_potential_bytes)));
  }
  lines.emplace_back();
}

// A section with nothing to count is left out together with its heading and its closing empty
// line.
void derived_lines(std::vector<std::string>& lines, const scan::pipeline::PipelineResult& r) {
  if (r.temporal_clusters > 0) {
    lines.emplace_back("## Temporal Clusters");
    lines.push_back(fmt::format("- {} temporal clusters detected (files modified close together)", r.temporal_clusters));
    lines.emplace_back();
  }
  if (r.project_dirs > 0) {
    lines.emplace_back("## Projects");
    lines.push_back(fmt::format("- {} project directories detected", r.project_dirs));
    lines.emplace_back();
  }
  // The two kinds share a heading, so either one is enough to open the section: 0 migration and 3
  // backup artifacts give the heading and the backup line alone.
  if (r.migration_artifacts > 0 || r.backup_artifacts > 0) {
    lines.emplace_back("## Migration & Backup Artifacts");
    if (r.migration_artifacts > 0) lines.push_back(fmt::format("- {} migration artifacts detected", r.migration_artifacts));
    if (r.backup_artifacts > 0) lines.push_back(fmt::format("- {} backup artifacts detected", r.backup_artifacts));
    lines.emplace_back();
  }
}

}  // namespace

namespace {

// A path as the left-out lines show it: below the scanned root, or whole.
std::string shown_below(const std::string& path, const std::string& root) {
  // An empty remainder means the path is the root itself, which would show as nothing, so the
  // whole path is used. The prefix is taken off before the conversion for display, so the match
  // works on the path as it was recorded.
  const auto below = kit::path_strip_prefix(path, root);
  return kit::utf8_lossy(below && !below->empty() ? *below : path);
}

// The line of files of a passing shape left out.
std::string passing_line(const kit::HeldFiles::Tally& t, const std::string& root) {
  std::string paths;
  for (const std::string& path : t.paths) {
    if (!paths.empty()) paths += ", ";
    paths += shown_below(path, root);
  }
  // The tally may list fewer paths than it counts: 12 files with 5 paths end in " and 7 more". The
  // comparison also guards the unsigned subtraction.
  if (t.files > t.paths.size()) paths += fmt::format(" and {} more", t.files - t.paths.size());
  const bool one = t.files == 1;
  const std::string counted =
      fmt::format("left out: {} file{}, {}", t.files, one ? "" : "s", kit::format_bytes(t.bytes));
  const std::string journal = kit::utf8_lossy(t.journal);
  // Each case puts the count first and fits its pronouns and verbs to one file or several. The
  // placeholders are filled by position, so a word added to a text needs its argument at the same
  // place in the list. left_out_lines sends no kNone tally here, so the default text serves the
  // remaining kinds.
  switch (t.passing) {
    case kit::Passing::kSetAside:
      // The journal is passed twice, once to name the run and once inside the rollback command, so
      // that the command can be copied as shown.
      return fmt::format("{}: {}, set aside by the run of journal {} as it moved {} to another file system; "
                         "`vantrel-dorrik rollback {}` puts {} back",
                         counted, paths, journal, one ? "it" : "them", journal, one ? "it" : "them");
    case kit::Passing::kRunsOwn:
      return fmt::format("{} under temporary names of {} (its copies on their way, or set aside as they go): {}",
                         counted, kit::utf8_lossy(t.held_by), paths);
    // This text names no journal, unlike the set-aside case, and speaks of the rollback of that
    // run in general terms.
    case kit::Passing::kBesideFreeName:
      return fmt::format("{} beside {}, which {} free or a second name of the very file (what a run cut short left "
                         "as it moved {}: set aside as {} left for another file system, or a rollback's copy on its "
                         "way home); the rollback of that run takes {}, and no plan, route or watch moves {} "
                         "meanwhile: {}",
                         counted, one ? "its old name" : "their old names", one ? "is" : "are", one ? "it" : "them",
                         one ? "it" : "they", one ? "it" : "them", one ? "it" : "them", paths);
    case kit::Passing::kByName:
      return fmt::format("{} under names the program gives its own passing files (a scan's staged outputs, a "
                         "plan's lock, a mark's change): {}",
                         counted, paths);
    // The minutes are worked out from kFreshPassingSeconds, so the sentence follows a change of
    // that constant.
    default:
      return fmt::format("{} with the names of the program's temporary files, written to in the last {} minutes "
                         "(a command of the program may be writing {}; a scan after that counts {} as any file): {}",
                         counted, kit::kFreshPassingSeconds / 60, one ? "it" : "them", one ? "it" : "them", paths);
  }
}

}  // namespace

// A tally becomes exactly one line, in the order of stats.held. The kind is tested first, then the
// doubt, and what is left is a plain hold. The order matters: a tally with a doubt must not reach
// the last text, which would say that files were left out for its mark.
std::vector<std::string> left_out_lines(const scan::pipeline::ScanStats& stats) {
  std::vector<std::string> lines;
  for (const kit::HeldFiles::Tally& t : stats.held) {
    if (t.passing != kit::Passing::kNone) {
      lines.push_back(passing_line(t, stats.root));
      continue;
    }
    // A folder under the root is shown relative to it: with root /vol, /vol/a shows as a. The root
    // itself, and a folder outside it, keep the whole path.
    const auto below = kit::path_strip_prefix(t.folder, stats.root);
    const std::string folder = below && !below->empty() ? *below : t.folder;
    if (!t.doubt.empty()) {
      // For the root, below is set but empty and folder has fallen back to the whole path. Joining
      // with an empty string instead names the mark relative to the root, as for the folders under
      // it.
      const std::string mark = kit::path_join(below && below->empty() ? std::string() : folder, kit::kHoldMarkName);
      lines.push_back(fmt::format("a mark {} that {}; nothing is left out for it", kit::utf8_lossy(mark),
                                  kit::utf8_lossy(t.doubt)));
      continue;
    }
    lines.push_back(fmt::format("left out: {} file{}, {} in {}, held for {}{}", t.files, t.files == 1 ? "" : "s",
                                kit::format_bytes(t.bytes), kit::utf8_lossy(folder), kit::utf8_lossy(t.held_by),
                                t.whole ? " (every folder of that name is left out whole)" : ""));
  }
  return lines;
}

// Works only on its arguments and cannot report a failure; the store is read before it is called.
std::string render_summary(const scan::pipeline::PipelineResult& r, const graph::StoreStats& counts, bool model_used) {
  std::vector<std::string> lines = {"# Vantrel Dorrik — Volume Summary", "", "## Top Findings"};
  const std::vector<std::string> findings = top_findings(r);
  // Numbering starts at 1 while the index starts at 0.
  for (std::size_t i = 0; i < findings.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, findings[i]));
  lines.emplace_back();
  scan_lines(lines, r.stats);
  duplicate_lines(lines, r);
  derived_lines(lines, r);
  // These counts come from the store, not from the pipeline result that feeds the sections above.
  lines.emplace_back("## Graph");
  lines.push_back(fmt::format("- File nodes: {}", counts.file_nodes));
  lines.push_back(fmt::format("- Directory nodes: {}", counts.dir_nodes));
  lines.push_back(fmt::format("- Clusters: {}", counts.clusters));
  lines.push_back(fmt::format("- Edges: {}", counts.edges));
  lines.emplace_back();
  lines.emplace_back("## Method");
  lines.emplace_back("- All classifications are deterministic (rule-based and graph-based)");
  lines.emplace_back(model_used ? "- AI model classification was used to resolve uncertain nodes (see report for breakdown)"
                                : "- No AI model calls were used in this scan");
  lines.emplace_back();
  std::string text;
  // The break goes before every line but the first, so none follows the last. As the last line is
  // the empty one added after the method section, the text still ends in a single line break:
  // {"a", ""} gives "a\n".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::expected<std::string, report::ReportError> generate_summary(const scan::pipeline::PipelineResult& result,
                                                                 const graph::GraphStore& store, bool model_used) {
  // A store that cannot give its counts ends the call with a store error before anything is
  // rendered, so no summary appears without its graph section.
  auto counts = store.stats();
  if (!counts) return std::unexpected(report::ReportError::store(counts.error().message()));
  return render_summary(result, *counts, model_used);
}

}  // namespace report::summary
