// A fixture scan shared by the summary, statistics and generation tests: a
// pipeline result with every counter set, and the graph it left behind (a
// tree under /vol/root with exact, perceptual, temporal and audio clusters,
// projects, protected files and audio tracks).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/records.h"
#include "report/generate.h"
#include "scan/pipeline/pipeline.h"

namespace report_test {

inline constexpr const char* kRoot = "/vol/root";

inline kit::Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) { return kit::Timestamp{seconds, nanos}; }

// 2026-03-01T09:14:00Z
inline constexpr std::int64_t kStart = 1772356440;

inline scan::pipeline::PipelineResult fixture_result() {
  scan::pipeline::PipelineResult r;
  scan::pipeline::ScanStats& s = r.stats;
  s.root = kRoot;
  s.scan_mode = "full";
  s.stage_profile = "full";
  s.is_partial = true;
  s.file_count = 12;
  s.dir_count = 9;
  s.total_size_bytes = 5'368'709'120;  // 5 GiB
  s.total_allocated_bytes = 1'610'612'736;
  s.sparse_bytes = 3'758'096'384;
  s.sparse_file_count = 1;
  s.sacred_count = 3;
  s.error_count = 2;
  s.links_skipped = 1;  // of the errors, a link not followed
  s.dirs_not_entered = 4;
  s.started_at = at(kStart);
  s.completed_at = at(kStart + 59, 900'000'000);
  scan::duplicate::ConfirmedCandidateResult confirmed;
  confirmed.hashed_candidate_groups = 3;
  confirmed.confirmed_groups = 1;
  confirmed.confirmed_files = 2;
  confirmed.confirmed_bytes = 2048;
  r.confirmed_candidates = confirmed;
  r.exact_groups = 1;
  r.exact_total_files = 2;
  r.space_recoverable_bytes = 1000;
  r.exact_sacred_clusters = 1;
  r.perceptual_groups = 1;
  r.perceptual_total_files = 2;
  r.perceptual_space_recoverable_bytes = 400;
  r.perceptual_sacred_clusters = 0;
  r.candidate_group_count = 3;
  r.candidate_total_files = 7;
  r.candidate_potential_bytes = 9'000'000;
  r.temporal_clusters = 1;
  r.project_dirs = 2;
  r.migration_artifacts = 0;
  r.backup_artifacts = 1;
  r.audio = {4, 1, 2, 1, 1, 2, 1, 0, 1, 1};
  r.total_edges = 18'446'744'073'709'551'615ULL;  // written exactly
  r.total_clusters = 5;
  r.verified = true;
  return r;
}

inline graph::NodeAssessment assessed(graph::DecisionSource source,
                                      graph::Classification c = graph::Classification::Unknown, double confidence = 0.5) {
  graph::NodeAssessment a;
  a.classification = c;
  a.classification_confidence = confidence;
  a.source = source;
  return a;
}

inline graph::FileNode file(std::string id, std::string rel, std::uint64_t size) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::string(kRoot) + "/" + rel;
  n.relative_path = std::move(rel);
  n.size = size;
  n.allocated_size = size;
  return n;
}

inline graph::AudioMetadata audio(graph::AudioSource source, std::optional<float> bpm,
                                  std::optional<std::uint32_t> cues = std::nullopt) {
  graph::AudioMetadata a;
  a.source = source;
  a.bpm = bpm;
  a.hot_cue_count = cues;
  return a;
}

inline graph::ClusterNode cluster(std::string id, graph::ClusterType type, std::vector<std::string> members,
                                  std::optional<std::string> canonical = std::nullopt, std::string rationale = "") {
  graph::ClusterNode c;
  c.id = std::move(id);
  c.cluster_type = type;
  c.members = std::move(members);
  c.canonical = std::move(canonical);
  c.rationale = std::move(rationale);
  c.confidence = 1.0;
  c.assessment = assessed(graph::DecisionSource::DeterministicGraph);
  return c;
}

inline report::GraphContents fixture_graph() {
  using graph::AudioSource;
  using graph::ClusterType;
  using graph::DecisionSource;
  using graph::SacredReason;
  report::GraphContents g;
  // Listed out of order on purpose: generation sorts.
  g.files.push_back(file("f-b", "backup/a.jpg", 1000));
  g.files.push_back(file("f-a", "photos/a.jpg", 1000));
  g.files.push_back(file("f-c", "photos/p1.png", 500));
  g.files.push_back(file("f-d", "photos/p2.png", 400));
  for (graph::FileNode* look_alike : {&g.files[g.files.size() - 2], &g.files.back()}) {
    look_alike->perceptual_hash = "00000000000000ff";
  }
  g.files[0].assessment = assessed(DecisionSource::DeterministicRule, graph::Classification::BackupSnapshot, 0.9);

  graph::FileNode db = file("f-db", "Library/db.sqlite", 4096);
  db.is_sacred = true;
  db.sacred_provenance = graph::SacredProvenance{
      {SacredReason::MixedClusterEscalation, SacredReason::InheritedFromAncestor}, std::nullopt, "/vol/root/Library"};
  g.files.push_back(db);
  graph::FileNode key = file("f-key", "keys/id_rsa", 2600);
  key.is_sacred = true;
  key.sacred_provenance = graph::SacredProvenance{{SacredReason::DirectPatternMatch}, "id_rsa", std::nullopt};
  g.files.push_back(key);
  graph::FileNode secret = file("f-secret", "secret.txt", 10);  // protected, but no provenance recorded
  secret.is_sacred = true;
  g.files.push_back(secret);

  graph::FileNode m1 = file("m-1", "music/a.mp3", 5'000'000);
  m1.audio_metadata = audio(AudioSource::Id3, 128.0F, 3);
  m1.audio_metadata->initial_key = "8A";
  m1.audio_metadata->duration_ms = 215'000;
  graph::FileNode m2 = file("m-2", "music/b.mp3", 6'000'000);
  m2.audio_metadata = audio(AudioSource::Rekordbox, 126.5F, 5);
  m2.audio_metadata->beat_grid_present = true;
  m2.audio_metadata->truth_conflict = std::vector{graph::AudioTruthConflict::Bpm};
  graph::FileNode m3 = file("m-3", "music/c.mp3", 4'000'000);
  m3.audio_metadata = audio(AudioSource::None, std::nullopt);
  graph::FileNode m4 = file("m-4", "music/d.mp3", 3'000'000);
  m4.audio_metadata = audio(AudioSource::Id3, -12.0F);  // an odd tag: counts as no tempo
  g.files.insert(g.files.end(), {m4, m3, m2, m1});

  graph::DirectoryNode app;
  app.id = "d-app";
  app.path = "/vol/root/code/app";
  app.file_count = 40;
  app.total_size = 123'456;
  app.dominant_type = "rs";
  app.structure_signals = {"Cargo.toml", "src/"};
  app.assessment = assessed(DecisionSource::DeterministicRule, graph::Classification::ActiveProject, 0.875);
  graph::DirectoryNode web = app;
  web.id = "d-web";
  web.path = "/vol/root/code/web";
  web.dominant_type = "jsx";
  web.structure_signals = {"package.json"};
  web.assessment->classification_confidence = 0.7;
  graph::DirectoryNode old = app;
  old.id = "d-old";
  old.path = "/vol/root/old";
  old.assessment->classification = graph::Classification::ArchiveProject;
  g.dirs = {web, old, app};

  g.clusters.push_back(cluster("c-temporal", ClusterType::TemporalGroup, {"f-a", "f-c"}, std::nullopt,
                               "2 files modified within 5 minutes"));
  g.clusters.push_back(cluster("c-exact", ClusterType::ExactDuplicate, {"f-b", "f-a"}, "f-a"));
  g.clusters.push_back(cluster("c-perceptual", ClusterType::PerceptualDuplicate, {"f-c", "f-d"}));
  g.clusters.push_back(cluster("c-bpm", ClusterType::AudioByBpm, {"m-1", "m-2"}, std::nullopt, "BPM bucket [125, 129]"));
  g.clusters.push_back(cluster("c-key", ClusterType::AudioByKey, {"m-1", "m-9"}, std::nullopt, "8A"));
  return g;
}

// A graph where order matters everywhere: fourteen qualifying clusters
// whose sizes tie at the tenth place (equal folders too, so the file paths
// decide), a keeper outside its members, a cluster without stored members;
// thirteen protected files among 4,500 plain ones, listed in no path order
// by id; audio tracks whose text order and component order differ ("a-b"
// against "a/b"), two tracks of one path (ids against the order they are
// listed in), and more unresolved tracks than are listed.
inline report::GraphContents ranking_graph() {
  using graph::ClusterType;
  report::GraphContents g;
  auto add = [&g](std::string id, std::string rel, std::uint64_t size) -> graph::FileNode& {
    g.files.push_back(file(std::move(id), std::move(rel), size));
    return g.files.back();
  };
  // Clusters r00..r13 of two or three files; sizes 900 down, with four of
  // 500 bytes around the tenth place: two in folder t/same (their file
  // paths differ), one in t/a, one in t/b.
  const std::uint64_t sizes[] = {900, 880, 860, 840, 820, 800, 780, 500, 500, 500, 500, 300, 200, 100};
  const char* folders[] = {"big/0", "big/1", "big/2", "big/3", "big/4", "big/5", "big/6",
                           "t/same", "t/b",  "t/same", "t/a",   "s/1",   "s/2",   "s/3"};
  for (int c = 0; c < 14; ++c) {
    const std::string n = (c < 10 ? "0" : "") + std::to_string(c);
    const std::string folder = folders[c];
    std::vector<std::string> members;
    const int copies = c % 3 == 0 ? 3 : 2;
    for (int k = 0; k < copies; ++k) {
      const std::string id = "z" + std::to_string(97 - 7 * c) + "-" + std::to_string(k);
      const std::string where = k == 2 ? "copies/" + n : folder;
      add(id, where + "/" + n + "-" + std::to_string(k) + ".dat", sizes[c] / static_cast<std::uint64_t>(copies));
      members.push_back(id);
    }
    const ClusterType type = c % 4 == 1 ? ClusterType::PerceptualDuplicate
                             : c % 4 == 2 ? ClusterType::TemporalGroup
                                          : ClusterType::ExactDuplicate;
    if (type == ClusterType::PerceptualDuplicate) {
      for (graph::FileNode& f : g.files) {
        if (std::find(members.begin(), members.end(), f.id) != members.end()) f.perceptual_hash = "00000000000000ff";
      }
    }
    std::optional<std::string> keeper;
    if (c == 4) keeper = members.back();
    g.clusters.push_back(cluster("r" + n, type, members, keeper,
                                 type == ClusterType::TemporalGroup ? std::to_string(copies) + " files together" : ""));
  }
  g.files[4].is_sacred = true;  // a copy in r01
  g.clusters.push_back(cluster("r14", ClusterType::ExactDuplicate, {"gone-1", "gone-2"}));
  g.clusters.push_back(cluster("r15", ClusterType::BackupFamily, {g.files[0].id, g.files[1].id}));

  // Plain files, thirteen of them protected, ids running against their paths.
  for (int i = 0; i < 4500; ++i) {
    graph::FileNode& f = add(fmt::format("p{}", 9999 - i), fmt::format("plain/{}/{}", i % 37, i), 1);
    if (i % 347 == 5) {
      f.is_sacred = true;
      f.sacred_provenance = graph::SacredProvenance{
          {i % 2 ? graph::SacredReason::InheritedFromAncestor : graph::SacredReason::DirectPatternMatch},
          i % 2 ? std::nullopt : std::optional<std::string>("plain"),
          i % 2 ? std::optional<std::string>(std::string(kRoot) + "/plain") : std::nullopt};
    }
  }
  // Protected files whose text order and component order differ.
  for (const char* rel : {"a-b/x", "a/b/x", "a/b-c", "a.b/x"}) {
    graph::FileNode& f = add(std::string("q-") + rel, rel, 2);
    f.is_sacred = true;
    f.sacred_provenance = graph::SacredProvenance{{graph::SacredReason::ClassificationImpliesSacred}, {}, {}};
  }

  // Audio: tracks in "a-b" and "a/b", two of one path, and 120 unresolved
  // tracks, ids against paths.
  int track = 0;
  for (const char* rel : {"music/a-b.mp3", "music/a/b.mp3", "music/same.mp3", "music/same.mp3", "music/a.mp3"}) {
    graph::FileNode& f = add("t" + std::to_string(50 - track), rel, 10);
    f.audio_metadata = audio(track % 2 ? graph::AudioSource::Id3 : graph::AudioSource::None,
                             track % 2 ? std::optional<float>(120.0F + static_cast<float>(track)) : std::nullopt,
                             static_cast<std::uint32_t>(track));
    ++track;
  }
  for (int i = 0; i < 120; ++i) {
    graph::FileNode& f = add(fmt::format("u{}", 500 - i), fmt::format("loose/{}/{}.mp3", i % 11, i), 3);
    f.audio_metadata = audio(graph::AudioSource::None, std::nullopt);
  }
  g.clusters.push_back(cluster("r16", ClusterType::AudioByBpm, {"t49", "t47", "u500"}, std::nullopt,
                               "BPM bucket [120, 124]"));
  return g;
}

// Where two texts first differ, as "line N: <a> | <b>" (empty when equal):
// a short message where the whole texts would be long.
inline std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream x(a);
  std::istringstream y(b);
  std::string la;
  std::string lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(x, la));
    const bool more_b = static_cast<bool>(std::getline(y, lb));
    if (!more_a && !more_b) return {};
    if (more_a != more_b || la != lb) {
      return "line " + std::to_string(line) + ": " + (more_a ? la : "<end>") + " | " + (more_b ? lb : "<end>");
    }
  }
}

inline std::string golden_path(const std::string& name) {
  return std::string(VD_SOURCE_DIR) + "/tests/report/golden/" + name;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes what a golden comparison produced beside the build, for a diff,
// when asked: run the tests with VD_WRITE_ACTUAL=1.
inline void save_actual(const std::string& name, const std::string& text) {
  const char* asked = std::getenv("VD_WRITE_ACTUAL");
  if (asked == nullptr || std::string_view(asked) != "1") return;
  std::ofstream(std::string(VD_BINARY_DIR) + "/" + name, std::ios::binary) << text;
}

}  // namespace report_test
