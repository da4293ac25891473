/*
 * Turns the scan's totals into a short list of findings, each with a confidence band, a tag and
 * ready-made text. Each possible finding has its own block, which adds an entry only when its
 * count is above zero, so the order of the blocks is the order of the ranking and sizes play no
 * part in it. Some counts come from sections already placed in the report, others straight from
 * the pipeline result. Ranks are given at the end, once the list is complete.
 */
#include "report/findings.h"

#include <fmt/format.h>

#include "report/display.h"
#include "kit/byte_size.h"

namespace report {

// Zero takes the plural too. The view points at a literal, so callers may keep it.
std::string_view group_word(std::uint64_t n) { return n == 1 ? "group" : "groups"; }

namespace {

using Band = ReportConfidenceBand;
using Kind = ReportFindingKind;
using Tag = ReportFindingTag;

// Rank stays 0 here until build_findings numbers the list. Without value_bytes the finding carries
// no byte amount, which differs from an amount of 0.
ReportFinding finding(Kind kind, Band band, Tag tag, std::string headline, std::string detail,
                      std::optional<std::uint64_t> value_bytes = std::nullopt) {
  // Filled by position, so the values must follow the member order of ReportFinding, where the tag
  // comes after the two texts.
  return ReportFinding{0, kind, band, std::move(headline), std::move(detail), tag, value_bytes};
}

}  // namespace

std::vector<ReportFinding> build_findings(const DorrikReportV1& report, const scan::pipeline::PipelineResult& result) {
  std::vector<ReportFinding> out;
  const ReportExactDuplicates& exact = report.duplicates.exact_confirmed;
  // The group count decides, not the bytes: groups that would free 0 bytes are still reported.
  if (exact.groups > 0) {
    out.push_back(finding(Kind::ExactDuplicate, Band::Confirmed, Tag::Recoverable,
                          fmt::format("{} recoverable from {} confirmed duplicate {}",
                                      kit::format_bytes(exact.recoverable_bytes), exact.groups, group_word(exact.groups)),
                          fmt::format("{} files across {} {} share identical content verified by full blake3 hash. "
                                      "Canonical copies remain preserved.",
                                      exact.files, exact.groups, group_word(exact.groups)),
                          exact.recoverable_bytes));
  }
  if (result.migration_artifacts > 0) {
    out.push_back(finding(Kind::MigrationArtifact, Band::HighConfidence, Tag::Review,
                          fmt::format("{} migration artifacts detected", result.migration_artifacts),
                          "Path signals matched migration patterns. These detections are deterministic and should be "
                          "reviewed before any action."));
  }
  if (result.backup_artifacts > 0) {
    out.push_back(finding(Kind::BackupArtifact, Band::HighConfidence, Tag::Review,
                          fmt::format("{} backup artifacts detected", result.backup_artifacts),
                          "Backup-like directory or file patterns were detected from engine/store truth."));
  }
  const ReportCandidateDuplicates& perceptual = report.duplicates.perceptual;
  if (perceptual.groups > 0) {
    out.push_back(finding(Kind::PerceptualDuplicate, Band::ReviewRequired, Tag::Review,
                          fmt::format("{} perceptual duplicate clusters detected", perceptual.groups),
                          fmt::format("{} files are visually similar and require review before any action.",
                                      perceptual.files),
                          perceptual.potential_bytes));
  }
  // The optional is tested before it is read, so a result without confirmed candidates adds
  // nothing.
  if (const auto& c = result.confirmed_candidates; c && c->confirmed_groups > 0) {
    out.push_back(finding(
        Kind::HashMatchedCandidate, Band::Confirmed, Tag::Recoverable,
        fmt::format("{} exact duplicate {} confirmed via targeted hashing", c->confirmed_groups,
                    group_word(c->confirmed_groups)),
        fmt::format("{} exact duplicate {} ({} files) were verified by BLAKE3 after hashing the top {} candidate {}. "
                    "Recoverable: {}.",
                    c->confirmed_groups, group_word(c->confirmed_groups), c->confirmed_files,
                    c->hashed_candidate_groups, group_word(c->hashed_candidate_groups),
                    kit::format_bytes(c->confirmed_bytes)),
        c->confirmed_bytes));
  }
  // Shares its kind with the confirmed finding above and both may be present, so kind alone does
  // not identify a finding; band and tag tell them apart. The note comes from candidate_note: with
  // 3 groups remaining, 1 confirmed and 10 hashed it ends "3 candidate groups remain unverified."
  const ReportCandidates& candidates = report.candidate_duplicates;
  if (candidates.groups > 0) {
    out.push_back(finding(Kind::HashMatchedCandidate, Band::NeedsConfirmation, Tag::Review,
                          fmt::format("{} candidate duplicate {} ({} files, unverified)", candidates.groups,
                                      group_word(candidates.groups), candidates.files),
                          candidates.note, candidates.potential_bytes));
  }
  // The total counts every protected file, including those without a known reason, so it can
  // exceed the number of sacred paths listed.
  if (report.sacred_summary.total > 0) {
    out.push_back(finding(Kind::Sacred, Band::Confirmed, Tag::Protected,
                          fmt::format("{} sacred paths protected", report.sacred_summary.total),
                          "Protected material was identified from sacred path policy or propagated sacred provenance "
                          "and is locked from action surfaces."));
  }
  if (!report.projects.empty()) {
    out.push_back(finding(Kind::Project, Band::HighConfidence, Tag::Classified,
                          fmt::format("{} project directories classified", report.projects.size()),
                          "Detected from structural signals recorded as EvidenceAtoms and persisted on directory "
                          "nodes."));
  }
  if (result.temporal_clusters > 0) {
    out.push_back(finding(Kind::TemporalCluster, Band::HighConfidence, Tag::Review,
                          fmt::format("{} temporal clusters detected", result.temporal_clusters),
                          "Files modified close together were grouped into temporal clusters using deterministic "
                          "time windows."));
  }
  // Numbered last so that skipped kinds leave no gaps: if only exact duplicates, sacred paths and
  // temporal clusters are found, they rank 1, 2 and 3.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].rank = i + 1;
  return out;
}

}  // namespace report
