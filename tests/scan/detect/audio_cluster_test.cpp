/*
 * Runs the audio stage over small sets of file nodes and checks the metadata it puts on them and
 * the clusters, edges and counters it returns. Most tests go through StageRun, which answers tag
 * reads from a table, so no audio file need exist. They add nodes, call go(), then look at both
 * the output and the run's own nodes, which the stage updates in place. The last test writes a
 * device export and tagged files to disk and calls the stage with its real readers.
 */
#include "scan/detect/audio_cluster.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "scan/anlz_builder.h"
#include "scan/audio_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scan::pipeline::AudioStageCounts;
using scan::audio_cluster::AudioStageOutput;
using graph::AudioMetadata;
using graph::AudioSource;
using graph::ClusterNode;
using graph::ClusterType;

// A run over file nodes whose tag records come from a table by path.
struct StageRun {
  std::vector<graph::FileNode> nodes;
  // Keyed by the full path, so two nodes of one name would share the record added last.
  std::map<std::string, AudioMetadata> tags;
  scan::rekordbox::DeviceExport device_export;

  // Adds a node "/music/{name}" with id `id` and the given tag record.
  graph::FileNode& add(const std::string& id, const std::string& name, AudioMetadata tag = {}) {
    graph::FileNode node;
    node.id = id;
    node.path = "/music/" + name;
    tags[node.path.native()] = std::move(tag);
    // The reference points into the vector: use it before the next add(), which may move the
    // nodes.
    return nodes.emplace_back(std::move(node));
  }
  std::expected<AudioStageOutput, scan::pipeline::PipelineError> go(std::uint32_t width = 5) {
    // Width 5 makes buckets such as [125, 129]. A path missing from the table reads as an empty
    // record, like a file without tags.
    return scan::audio_cluster::extract_and_cluster_audio_with(nodes, device_export, width, [this](const fs::path& p) {
      auto it = tags.find(p.native());
      return it == tags.end() ? AudioMetadata{} : it->second;
    });
  }
};

AudioMetadata with_bpm(float bpm) {
  AudioMetadata m;
  // The source must be set: a record left at None counts as unresolved, not as from_id3.
  m.source = AudioSource::Id3;
  m.bpm = bpm;
  return m;
}
AudioMetadata with_key(const std::string& key) {
  AudioMetadata m;
  m.source = AudioSource::Id3;
  m.initial_key = key;
  return m;
}
AudioMetadata with_genre(const std::string& genre) {
  AudioMetadata m;
  m.source = AudioSource::Id3;
  m.genre = genre;
  return m;
}

// The counters in declaration order, for comparison.
std::vector<std::uint64_t> fields(const AudioStageCounts& c) {
  // One vector lets a single comparison cover the ten counters. A counter that is not listed here
  // goes unchecked.
  return {c.tracks_with_metadata, c.from_rekordbox, c.from_id3,     c.unresolved,      c.bpm_clusters,
          c.clustered_tracks,     c.key_clusters,   c.genre_clusters, c.truth_conflicts, c.skipped_nonsense_bpm};
}

std::vector<std::string> labels(const std::vector<ClusterNode>& clusters) {
  std::vector<std::string> out;
  for (const auto& c : clusters) out.push_back(c.rationale);
  return out;
}

TEST(AudioCluster, BucketWidthIsChecked) {
  StageRun run;
  run.add("a", "a.mp3", with_bpm(128));
  auto zero = run.go(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, scan::pipeline::PipelineError::Kind::InvalidConfig);
  EXPECT_EQ(zero.error().text(), "invalid config: audio_bpm_bucket_width must be > 0");
  // This is 2^31, one more than the largest width accepted.
  auto too_wide = run.go(2'147'483'648u);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().detail,
            "audio_bpm_bucket_width 2147483648 exceeds the largest signed 32-bit integer (2147483647)");
  EXPECT_FALSE(run.nodes[0].audio_metadata);  // nothing done before the check

  run.add("b", "b.mp3", with_bpm(9999.5f));
  // The largest accepted width puts 128 and 9999.5 into the same bucket, which starts at 0 and
  // ends at width - 1.
  auto widest = run.go(2'147'483'647u);
  ASSERT_TRUE(widest);
  EXPECT_EQ(labels(widest->clusters), std::vector<std::string>{"BPM bucket [0, 2147483646]"});
}

TEST(AudioCluster, BpmBucketsClustersAndEdges) {
  StageRun run;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Added out of order, to show that members come out sorted. 129.9 belongs to [125, 129]: 129.9 /
  // 5 is 25.98, rounded down 25, and 25 * 5 = 125. The bounds name whole numbers, and the bucket
  // reaches up to 130.
  run.add("id-c", "c.mp3", with_bpm(129.9f));
  run.add("id-a", "a.mp3", with_bpm(128.0f));
  run.add("id-b", "b.flac", with_bpm(125.0f));
  run.add("id-d", "d.mp3", with_bpm(130.0f));  // alone in [130, 134]
  // 9999.5 is still accepted, while 10000 in the list below is not: the upper limit itself is out.
  run.add("id-e", "e.m4a", with_bpm(9999.5f));
  run.add("id-f", "f.aac", with_bpm(9995.0f));
  for (float bad : {10000.0f, 0.0f, -120.0f, nan, std::numeric_limits<float>::infinity()}) {
    // The node count goes into the id and the name to keep them distinct; with a shared name, one
    // record would replace another in the table.
    run.add("bad-" + std::to_string(run.nodes.size()), "x" + std::to_string(run.nodes.size()) + ".mp3", with_bpm(bad));
  }
  auto out = run.go();
  ASSERT_TRUE(out);
  EXPECT_EQ(labels(out->clusters), (std::vector<std::string>{"BPM bucket [125, 129]", "BPM bucket [9995, 9999]"}));
  const ClusterNode& c = out->clusters[0];
  EXPECT_EQ(c.cluster_type, ClusterType::AudioByBpm);
  EXPECT_EQ(c.members, (std::vector<std::string>{"id-a", "id-b", "id-c"}));
  EXPECT_EQ(c.canonical, "id-a");
  EXPECT_EQ(c.confidence, 0.95);
  EXPECT_FALSE(c.contains_sacred);
  EXPECT_FALSE(c.assessment);
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_NE(c.id, out->clusters[1].id);

  // A cluster of n files gives n - 1 edges, each from the canonical file to another member: 2 for
  // the first cluster and 1 for the second.
  ASSERT_EQ(out->edges.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const graph::Edge& e = out->edges[i];
    EXPECT_EQ(e.source, "id-a");
    EXPECT_EQ(e.target, i == 0 ? "id-b" : "id-c");
    EXPECT_EQ(e.edge_type, graph::EdgeType::AudioBpmBucketOf);
    EXPECT_EQ(e.weight, 0.9);
    EXPECT_EQ(e.evidence, std::vector<std::string>{"bpm_bucket_125_129"});
  }
  EXPECT_EQ(out->edges[2].evidence, std::vector<std::string>{"bpm_bucket_9995_9999"});

  AudioStageCounts expected;
  // The five files with unusable tempos still have metadata, so 6 + 5 = 11. Only the 3 + 2 files
  // in clusters count as clustered; id-d, alone in its bucket, does not.
  expected.tracks_with_metadata = expected.from_id3 = 11;
  expected.bpm_clusters = 2;
  expected.clustered_tracks = 5;
  expected.skipped_nonsense_bpm = 5;
  EXPECT_EQ(fields(out->counts), fields(expected));
}

TEST(AudioCluster, CamelotKeysParse) {
  using scan::audio_cluster::CamelotKey;
  // A key is a number from 1 to 12 and the letter A or B, in either case. Outer blanks, leading
  // zeros, one sign before the number and a hyphen before the letter are let through, so "-8A"
  // reads as 8A, while a second sign makes the text no key.
  const std::pair<const char*, std::optional<CamelotKey>> cases[] = {
      {"8A", CamelotKey{8, 'A'}},  {" 08a\t", CamelotKey{8, 'A'}}, {"8-A", CamelotKey{8, 'A'}},
      {"+12b", CamelotKey{12, 'B'}}, {"0001B", CamelotKey{1, 'B'}}, {"13A", std::nullopt},
      {"0A", std::nullopt},         {"A", std::nullopt},             {"AM", std::nullopt},
      {"8C", std::nullopt},         {"", std::nullopt},              {"-8A", CamelotKey{8, 'A'}},
      {"256A", std::nullopt},       {"++8A", std::nullopt},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(scan::audio_cluster::parse_camelot_key(text), key) << text;
  EXPECT_EQ(scan::audio_cluster::display_text({12, 'B'}), "12B");
}

TEST(AudioCluster, HarmonicKeyGroups) {
  struct Case {
    std::vector<std::string> keys;  // one file each
    std::vector<std::string> labels;
  };
  // Keys link when they are equal, share a number, or share a letter with neighbouring numbers,
  // where 12 is next to 1. Links chain: 10A and 9B meet only through 9A, while 8A and 9B alone
  // stay apart. Labels list A keys before B keys, each by number. Text that is no such key groups
  // by its upper-case form, so "Am" and "am" join, and "13A" joins only its own kind.
  const Case cases[] = {
      {{" 8a ", "8A"}, {"initial_key harmonic=8A"}},
      {{"8A", "08A"}, {"initial_key harmonic=8A"}},
      {{"8-A", "8A"}, {"initial_key harmonic=8A"}},
      {{"8A", "8A", "9A", "3B"}, {"initial_key harmonic=8A+9A"}},
      {{"12A", "1A"}, {"initial_key harmonic=1A+12A"}},
      {{"8A", "9B"}, {}},
      {{"8B", "8A"}, {"initial_key harmonic=8A+8B"}},
      {{"10A", "9A", "9B", "4B", "5B"}, {"initial_key harmonic=9A+10A+9B", "initial_key harmonic=4B+5B"}},
      {{"Am", "am", "13A", "0A", "A"}, {"initial_key=AM"}},
      {{"13A", "13a"}, {"initial_key=13A"}},
  };
  for (const Case& c : cases) {
    StageRun run;
    for (const std::string& key : c.keys) run.add("n" + std::to_string(run.nodes.size()), "k" + std::to_string(run.nodes.size()) + ".mp3", with_key(key));
    auto out = run.go();
    ASSERT_TRUE(out);
    EXPECT_EQ(labels(out->clusters), c.labels) << c.keys[0];
    // A key that ends up alone, such as 3B, makes no cluster and is not counted.
    EXPECT_EQ(out->counts.key_clusters, c.labels.size());
    for (const auto& cluster : out->clusters) EXPECT_EQ(cluster.cluster_type, ClusterType::AudioByKey);
  }
  StageRun run;
  run.add("k1", "1.mp3", with_key("8A"));
  // Added after k1 but expected first among the members.
  run.add("k0", "0.mp3", with_key("8A"));
  run.add("k2", "2.mp3", with_key("9A"));
  run.add("k3", "3.mp3", with_key("3B"));
  auto out = run.go();
  ASSERT_EQ(out->clusters.size(), 1u);
  EXPECT_EQ(out->clusters[0].members, (std::vector<std::string>{"k0", "k1", "k2"}));
  // Key clusters are told by their members alone; no edges are made for them.
  EXPECT_TRUE(out->edges.empty());
}

TEST(AudioCluster, GenresSacredFlagsAndSkippedFiles) {
  StageRun run;
  run.add("g1", "1.mp3", with_genre("Deep House"));
  // Case and the trailing blank are dropped before genres are compared, so this joins g1. One
  // sacred member is enough to flag the whole cluster.
  run.add("g2", "2.mp3", with_genre("deep house ")).is_sacred = true;
  // A blank genre joins no cluster, but the record still counts under from_id3, which makes that 3
  // below.
  run.add("g3", "3.mp3", with_genre("  "));
  run.add("fork", "._song.mp3", with_genre("Deep House"));
  run.add("wav", "song.wav", with_genre("Deep House"));
  run.add("bare", "bare.mp3");
  auto out = run.go();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->clusters.size(), 1u);
  const ClusterNode& c = out->clusters[0];
  EXPECT_EQ(c.rationale, "genre=deep house");
  EXPECT_EQ(c.cluster_type, ClusterType::AudioByGenre);
  EXPECT_EQ(c.members, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(c.contains_sacred);

  // Nodes 3 and 4, the "._" file and the .wav, are passed over and stay without metadata. Node 5
  // is read and finds nothing, so it gets a record with source None and counts as unresolved.
  EXPECT_FALSE(run.nodes[3].audio_metadata);
  EXPECT_FALSE(run.nodes[4].audio_metadata);
  ASSERT_TRUE(run.nodes[5].audio_metadata);
  EXPECT_EQ(run.nodes[5].audio_metadata->source, AudioSource::None);
  ASSERT_EQ(out->updated_nodes.size(), 4u);
  // The updated nodes keep the input order with the skipped ones left out, so input position 5
  // becomes 3.
  EXPECT_EQ(out->updated_nodes[3], run.nodes[5]);
  EXPECT_EQ(out->counts.genre_clusters, 1u);
  EXPECT_EQ(out->counts.unresolved, 1u);
  EXPECT_EQ(out->counts.from_id3, 3u);
}

TEST(AudioCluster, DeviceExportRecordsMergeAndCount) {
  StageRun run;
  AudioMetadata tag = with_bpm(120.0f);
  tag.title = "Tagged";
  run.add("r1", "Contents/one.mp3", tag);
  run.add("r2", "Contents/two.mp3");
  AudioMetadata dj;
  dj.source = AudioSource::Rekordbox;
  dj.bpm = 124.0f;
  dj.beat_grid_present = true;
  run.device_export.insert("/music/Contents/one.mp3", dj);
  // The doubled slash must not keep this record from matching the node's path.
  run.device_export.insert("/music//Contents/two.mp3", dj);
  auto out = run.go();
  ASSERT_TRUE(out);
  const AudioMetadata& one = *run.nodes[0].audio_metadata;
  EXPECT_EQ(one.source, AudioSource::Rekordbox);
  // The export's record has no title, so the tag's stays; where both give a tempo, the export's
  // wins and the difference is noted.
  EXPECT_EQ(one.title, "Tagged");
  EXPECT_EQ(one.bpm, 124.0f);
  EXPECT_EQ(one.truth_conflict, std::vector{graph::AudioTruthConflict::Bpm});
  EXPECT_EQ(run.nodes[1].audio_metadata->source, AudioSource::Rekordbox);
  AudioStageCounts expected;
  // Each file counts once, by its final source, so from_id3 stays 0 although the first file has a
  // tag too.
  expected.tracks_with_metadata = expected.from_rekordbox = 2;
  expected.truth_conflicts = 1;
  // Both 120 and 124 fall in [120, 124], so this count would not show which tempo won; the check
  // of `one.bpm` does.
  expected.bpm_clusters = 1;
  expected.clustered_tracks = 2;
  EXPECT_EQ(fields(out->counts), fields(expected));
}

TEST(AudioCluster, RunWithoutAudioMakesNothing) {
  StageRun run;
  run.add("t", "notes.txt");
  auto out = run.go();
  ASSERT_TRUE(out);
  EXPECT_EQ(fields(out->counts), fields(AudioStageCounts{}));
  EXPECT_TRUE(out->updated_nodes.empty() && out->clusters.empty() && out->edges.empty());
  EXPECT_FALSE(run.nodes[0].audio_metadata);
}

// The whole stage over a real tree: a device export with its analysis file
// and a tagged FLAC file.
using AudioStage = vd_test::TempDirTest;

TEST_F(AudioStage, OverADeviceExport) {
  const fs::path root = root_;
  // Two beats at 128.00 BPM, the last at 2400 ms, and three cues, of which the 0 is a memory cue
  // and stays out of the hot-cue count. The path inside starts at the export's root, not at the
  // file system's.
  write("PIONEER/USBANLZ/P001/ANLZ0000.DAT",
        anlz_test::Builder().beat_grid({{12800, 100}, {12800, 2400}}).cue_list({1, 2, 0}).path(u"/Contents/Artist/a.flac").bytes());
  const std::vector<std::string> comments = {"TITLE=First", "BPM=126", "INITIALKEY=8A", "GENRE=Techno"};
  write("Contents/Artist/a.flac", audio_test::flac(&comments));
  const std::vector<std::string> other = {"BPM=129", "INITIALKEY=9A", "GENRE=techno"};
  write("Contents/b.flac", audio_test::flac(&other));

  std::vector<graph::FileNode> nodes(2);
  nodes[0].id = "node-a";
  nodes[0].path = root / "Contents/Artist/a.flac";
  nodes[1].id = "node-b";
  nodes[1].path = root / "Contents/b.flac";
  auto out = scan::audio_cluster::extract_and_cluster_audio(nodes, root, 5);
  ASSERT_TRUE(out);

  AudioMetadata a;
  a.source = AudioSource::Rekordbox;
  a.title = "First";
  a.genre = "Techno";
  a.bpm = 128.0f;
  a.initial_key = "8A";
  // The time of the last beat. The FLAC itself lasts 3 * 44100 samples, or 3000 ms, hence the
  // duration conflict; its tag's 126 against 128 gives the tempo conflict.
  a.duration_ms = 2400;
  a.sample_rate_hz = 44100;
  // Copied from the result, so the comparison below sets no value for the bitrate.
  a.bitrate_kbps = nodes[0].audio_metadata->bitrate_kbps;
  a.beat_grid_present = true;
  a.hot_cue_count = 2;
  a.truth_conflict = std::vector{graph::AudioTruthConflict::Bpm, graph::AudioTruthConflict::DurationMs};
  EXPECT_EQ(nodes[0].audio_metadata, a);
  // The export has no record for b.flac, so its Vorbis comment is the source, and that counts as
  // Id3 too.
  EXPECT_EQ(nodes[1].audio_metadata->source, AudioSource::Id3);
  EXPECT_EQ(labels(out->clusters), (std::vector<std::string>{"BPM bucket [125, 129]", "initial_key harmonic=8A+9A",
                                                             "genre=techno"}));
  EXPECT_EQ(out->counts.from_rekordbox, 1u);
  EXPECT_EQ(out->counts.from_id3, 1u);
  // Counts files, not differences: a.flac has two conflicts and adds one.
  EXPECT_EQ(out->counts.truth_conflicts, 1u);
  // Three clusters of two files each, but only the tempo cluster brings an edge.
  EXPECT_EQ(out->edges.size(), 1u);
}

}  // namespace
