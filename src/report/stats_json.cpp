/*
 * Copies the counters of one pipeline result into a JSON tree and writes it as pretty text.
 * generate_stats_json has stats_tree build the root, which takes its scan, confirmed_candidates
 * and audio_metadata members from a helper each and fills the rest in place. The tree sorts its
 * keys, so the order of the assignments doesn't show in the text. Keys need not match field names:
 * exact_total_files is written as total_files under duplicates.
 */
#include "report/stats_json.h"

#include <algorithm>

#include "kit/json_tree.h"
#include "kit/json_write.h"

namespace report::summary {
namespace {

// kit::json::Tree keeps object members in ascending key order.
using Tree = kit::json::Tree;

// links_not_followed_count is capped at error_count so that it stays a part of it: 5 skipped links
// with 3 errors are written as 3, and a reader can subtract one from the other without going below
// zero.
Tree scan_object(const scan::pipeline::ScanStats& s) {
  Tree t = Tree::object();
  t["scan_mode"] = s.scan_mode;
  t["stage_profile"] = s.stage_profile;
  t["is_partial"] = s.is_partial;
  t["file_count"] = s.file_count;
  t["dir_count"] = s.dir_count;
  t["total_size_bytes"] = s.total_size_bytes;
  t["total_allocated_bytes"] = s.total_allocated_bytes;
  t["sparse_bytes"] = s.sparse_bytes;
  t["sparse_file_count"] = s.sparse_file_count;
  t["sacred_count"] = s.sacred_count;
  t["error_count"] = s.error_count;
  // Of error_count, the links not followed by design.
  t["links_not_followed_count"] = std::min(s.links_skipped, s.error_count);
  return t;
}

Tree confirmed_object(const scan::pipeline::PipelineResult& r) {
  // A default-constructed result stands in when the run has no confirmed candidates, so the object
  // and its keys are written either way. c refers to one of the two without a copy, so none has to
  // live as long as c is read.
  const scan::duplicate::ConfirmedCandidateResult none;
  const scan::duplicate::ConfirmedCandidateResult& c = r.confirmed_candidates ? *r.confirmed_candidates : none;
  Tree t = Tree::object();
  t["hashed_candidate_groups"] = c.hashed_candidate_groups;
  t["confirmed_groups"] = c.confirmed_groups;
  t["confirmed_files"] = c.confirmed_files;
  t["confirmed_bytes"] = c.confirmed_bytes;
  return t;
}

Tree audio_object(const scan::pipeline::AudioStageCounts& a) {
  Tree t = Tree::object();
  t["tracks_with_metadata"] = a.tracks_with_metadata;
  t["from_rekordbox"] = a.from_rekordbox;
  t["from_id3"] = a.from_id3;
  t["unresolved"] = a.unresolved;
  t["bpm_clusters"] = a.bpm_clusters;
  t["key_clusters"] = a.key_clusters;
  t["genre_clusters"] = a.genre_clusters;
  t["clustered_tracks"] = a.clustered_tracks;
  t["truth_conflicts"] = a.truth_conflicts;
  t["skipped_nonsense_bpm"] = a.skipped_nonsense_bpm;
  return t;
}

Tree stats_tree(const scan::pipeline::PipelineResult& r) {
  Tree root = Tree::object();
  root["scan"] = scan_object(r.stats);
  root["duplicates"] = Tree{{"exact_groups", r.exact_groups},
                            {"total_files", r.exact_total_files},
                            {"space_recoverable_bytes", r.space_recoverable_bytes},
                            {"sacred_clusters", r.exact_sacred_clusters},
                            {"verified", r.verified}};
  root["perceptual_duplicates"] = Tree{{"groups", r.perceptual_groups},
                                       {"total_files", r.perceptual_total_files},
                                       {"sacred_clusters", r.perceptual_sacred_clusters}};
  // The basis is derived from the group count: 0 groups writes "none", 1 or more "size_extension".
  root["candidate_duplicates"] = Tree{{"basis", r.candidate_group_count != 0 ? "size_extension" : "none"},
                                      {"groups", r.candidate_group_count},
                                      {"total_files", r.candidate_total_files},
                                      {"potential_bytes", r.candidate_potential_bytes}};
  root["confirmed_candidates"] = confirmed_object(r);
  root["temporal_clusters"] = r.temporal_clusters;
  root["project_dirs"] = r.project_dirs;
  root["migration_artifacts"] = r.migration_artifacts;
  root["backup_artifacts"] = r.backup_artifacts;
  root["audio_metadata"] = audio_object(r.audio);
  root["graph"] = Tree{{"total_edges", r.total_edges}, {"total_clusters", r.total_clusters}};
  return root;
}

}  // namespace

std::expected<std::string, report::ReportError> generate_stats_json(const scan::pipeline::PipelineResult& result) {
  kit::json::Writer writer(kit::json::Style::Pretty);
  writer.value(stats_tree(result));
  // A writer failure is picked up here, after the whole tree has been handed over, and no partial
  // text is returned.
  auto text = writer.take();
  if (!text) return std::unexpected(report::ReportError::serialization(text.error().message));
  return std::move(*text);
}

}  // namespace report::summary
