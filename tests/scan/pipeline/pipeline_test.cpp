#include "scan/pipeline/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "graph/counting_storage.h"
#include "graph/open_graph_store.h"
#include "graph/store_fixture.h"
#include "scan/image_fixtures.h"
#include "scan/line_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    write("docs/a.txt", "same content");
    write("docs/b.txt", "same content");
    write("proj/.git/config", "[core]");
    write("proj/src/main.rs", "fn main() {}");
  }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << bytes;
  }

  scan::walk::ScanConfig config() {
    scan::walk::ScanConfig c;
    c.root = root_;
    c.volume_id = "vol";
    c.sacred.patterns = {"**/.git/**"};
    return c;
  }

  scan::pipeline::PipelineOutcome<scan::pipeline::PipelineResult> run(scan::pipeline::PipelineOptions options,
                                                          scan::walk::ScanControls controls = {}) {
    auto store = graph::open_graph_store(base_ / "graph.vorn");
    EXPECT_TRUE(store) << store.error();
    // Every line of the run comes through its sink, in order.
    scan_test::LineCapture lines;
    controls.lines = lines.sink();
    ::testing::internal::CaptureStderr();
    auto r = scan::pipeline::build_graph_with_controls(config(), *store, options, controls);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    err_ = lines.text();
    nodes_ = store->list_file_nodes().value();
    clusters_ = store->list_clusters().value();
    return r;
  }

  bool said(const std::string& text) const { return err_.find(text) != std::string::npos; }

  const vd_test::TempDir tmp_{"vd-pipe"};
  const fs::path base_ = tmp_.path();
  const fs::path root_ = base_ / "tree";
  std::string err_;
  std::vector<graph::FileNode> nodes_;
  std::vector<graph::ClusterNode> clusters_;
};

TEST_F(PipelineTest, FullRunStoresNodesClustersAndCheckpoint) {
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->stats.is_partial);
  EXPECT_TRUE(r->verified);
  EXPECT_FALSE(r->confirmed_candidates);
  EXPECT_EQ(r->exact_groups, 1u);
  EXPECT_EQ(r->stats.file_count, 4u);
  EXPECT_EQ(r->stats.stage_profile, "full");
  EXPECT_EQ(nodes_.size(), 4u);
  // The exact pair, and the four files written moments apart as one temporal group.
  EXPECT_EQ(clusters_.size(), 2u);
  EXPECT_EQ(r->temporal_clusters, 1u);
  EXPECT_EQ(r->total_clusters, 2u);
  for (const char* name : {"clear_store", "save_checkpoint", "persist_file_nodes", "audio_metadata", "exact_duplicates",
                           "perceptual_duplicates", "temporal_clusters", "project_detection", "migration_assessment",
                           "candidate_confirmation"}) {
    EXPECT_TRUE(said(fmt::format("[pipeline] {} started\n", name))) << name;
    // The time is m:ss, whatever the machine's speed.
    const std::regex complete(fmt::format(R"(\[pipeline\] {} complete \| \d+:\d\d\n)", name));
    EXPECT_TRUE(std::regex_search(err_, complete)) << name;
  }
  EXPECT_TRUE(said("[pipeline] load_checkpoint started\n"));
  EXPECT_LT(err_.find("clear_store started"), err_.find("[walk] complete"));
  EXPECT_LT(err_.find("[scan] checkpoint:"), err_.find("save_checkpoint started"));

  // A second run reuses the saved hashes.
  auto again = run({});
  ASSERT_TRUE(again);
  EXPECT_TRUE(said("[scan] checkpoint: 4 files skipped, 0 freshly scanned"));
}

// The scan protects what the planners protect, by their rules: a file below
// a Git working tree (a folder holding ".git", be it a folder or the file
// of a linked tree), an application bundle or a sacred folder inherits from
// the outermost one; loose files stay unprotected. Of an exact group, the
// copy inside a Git tree is the one kept, though a shorter path would win.
TEST_F(PipelineTest, FilesBelowProtectedFoldersAreProtectedFromTheScanOn) {
  write("proj/.git/objects/ab/cdef", "blob");
  write("linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
  write("linked/notes.txt", "notes");
  write("Tool.app/Contents/MacOS/tool", "binary");
  write("loose/m.rs", "fn main() {}");  // the content of proj/src/main.rs
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  const std::map<std::string, std::string> inherits = {
      {"proj/.git/config", "proj"},     {"proj/.git/objects/ab/cdef", "proj"},
      {"proj/src/main.rs", "proj"},     {"linked/.git", "linked"},
      {"linked/notes.txt", "linked"},   {"Tool.app/Contents/MacOS/tool", "Tool.app"},
      {"docs/a.txt", ""},               {"loose/m.rs", ""},
  };
  std::map<std::string, std::string> ids;
  for (const auto& n : nodes_) {
    ids[n.relative_path] = n.id;
    const auto want = inherits.find(n.relative_path);
    if (want == inherits.end()) continue;
    EXPECT_EQ(n.is_sacred, !want->second.empty()) << n.relative_path;
    if (want->second.empty()) continue;
    ASSERT_TRUE(n.sacred_provenance) << n.relative_path;
    EXPECT_EQ(n.sacred_provenance->inherited_from, (root_ / want->second).string()) << n.relative_path;
  }
  EXPECT_EQ(r->stats.sacred_count, 6u);
  bool found = false;
  for (const auto& c : clusters_) {
    if (c.cluster_type != graph::ClusterType::ExactDuplicate) continue;
    if (std::find(c.members.begin(), c.members.end(), ids.at("loose/m.rs")) == c.members.end()) continue;
    found = true;
    EXPECT_EQ(c.canonical, ids.at("proj/src/main.rs"));
    EXPECT_TRUE(c.contains_sacred);
  }
  EXPECT_TRUE(found);
}

// Look-alike groups hold real look-alikes, images compared as they look. A
// photo and a copy of it edited (brightened, a small mark drawn, saved
// again as JPEG) group; so does one arrow drawn by transparency at 16 and
// 48 pixels. Shapes drawn by transparency alone (a ring, a bar) are told
// apart, and so are two symbols that share only a coloured badge. Flat
// images (a black and a white square, a wholly transparent one) hash to 0,
// which tells nothing of their look: they join no group.
TEST_F(PipelineTest, PerceptualGroupsHoldLookAlikesNotFlatImages) {
  using image_test::bytes_of;
  using image_test::encode_icon;
  const scan::image::RgbImage photo = image_test::scene(320, 240);
  scan::image::RgbImage edited = photo;
  for (std::uint8_t& v : edited.pixels) v = static_cast<std::uint8_t>(std::min(255, v + 12));
  for (std::uint32_t y = 200; y < 206; ++y)
    for (std::uint32_t x = 280; x < 286; ++x) std::fill_n(&edited.pixels[(y * 320 + x) * 3], 3, 0);
  write("img/photo.png", bytes_of(image_test::encode_png(photo)));
  write("img/edits/photo-bright.jpg", bytes_of(image_test::encode_jpeg(edited, 85)));
  const auto flat = [](std::uint8_t v) {
    return image_test::make_image(48, 48, [v](auto, auto) { return std::tuple{v, v, v}; });
  };
  write("img/black.png", bytes_of(image_test::encode_png(flat(0))));
  write("img/white.png", bytes_of(image_test::encode_png(flat(255))));
  write("icons/clear.png", encode_icon(32, [](double, double) { return false; }));
  write("icons/ring.png", encode_icon(64, [](double u, double v) { return std::abs(std::hypot(u, v) - 0.57) < 0.18; }));
  write("icons/bar.png", encode_icon(64, [](double u, double v) { return std::abs(u) < 0.15 && std::abs(v) < 0.8; }));
  const auto lock = [](double u, double v) {
    const double shackle = std::hypot(u, v + 0.25);
    return (std::abs(u) < 0.6 && v > 0 && v < 0.8) || (v <= 0 && shackle > 0.3 && shackle < 0.5);
  };
  const auto mail = [](double u, double v) {
    const bool box = std::abs(u) < 0.85 && std::abs(v) < 0.55, inside = std::abs(u) < 0.72 && std::abs(v) < 0.42;
    const bool flap = std::abs(v + 0.55 - 0.6 * (0.85 - std::abs(u))) < 0.1;
    return box && (!inside || flap);
  };
  write("icons/lock-badge.png", encode_icon(48, lock, true));
  write("icons/mail-badge.png", encode_icon(48, mail, true));
  const auto arrow = [](double u, double v) {
    return (u > -0.8 && u < 0 && std::abs(v) < 0.2) || (u >= 0 && u < 0.8 && std::abs(v) < (0.8 - u) * 0.8);
  };
  write("icons/16/arrow.png", encode_icon(16, arrow));
  write("icons/48/arrow.png", encode_icon(48, arrow));

  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  std::map<std::string, const graph::FileNode*> by_path;
  for (const auto& n : nodes_) by_path[n.relative_path] = &n;
  for (const char* flat_image : {"img/black.png", "img/white.png", "icons/clear.png"}) {
    ASSERT_TRUE(by_path.contains(flat_image)) << flat_image;
    EXPECT_EQ(by_path[flat_image]->perceptual_hash, "0000000000000000") << flat_image;
  }
  for (const char* drawn : {"icons/ring.png", "icons/bar.png", "icons/lock-badge.png", "icons/16/arrow.png"}) {
    ASSERT_TRUE(by_path.contains(drawn)) << drawn;
    EXPECT_NE(by_path[drawn]->perceptual_hash, "0000000000000000") << drawn;
  }
  std::set<std::set<std::string>> groups;
  for (const auto& c : clusters_) {
    if (c.cluster_type == graph::ClusterType::PerceptualDuplicate) groups.emplace(c.members.begin(), c.members.end());
  }
  auto ids = [&](std::initializer_list<const char*> paths) {
    std::set<std::string> out;
    for (const char* p : paths) out.insert(by_path.at(p)->id);
    return out;
  };
  EXPECT_EQ(groups, (std::set<std::set<std::string>>{ids({"img/photo.png", "img/edits/photo-bright.jpg"}),
                                                     ids({"icons/16/arrow.png", "icons/48/arrow.png"})}));
  EXPECT_EQ(r->perceptual_groups, 2u);
}

TEST_F(PipelineTest, ScanProfileAndFreshRun) {
  scan::pipeline::PipelineOptions options;
  options.stage_profile = scan::pipeline::StageProfile::Scan;
  options.fresh = true;
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stats.is_partial);
  EXPECT_FALSE(r->verified);
  EXPECT_FALSE(said("load_checkpoint"));
  EXPECT_FALSE(said("exact_duplicates"));
  EXPECT_TRUE(clusters_.empty());
  EXPECT_EQ(nodes_.size(), 4u);
}

TEST_F(PipelineTest, ProjectProfileRunsOnlyTheProjectStages) {
  write("proj/Cargo.toml", "[package]");
  write("old-mac-transfer/notes.txt", "x");
  scan::pipeline::PipelineOptions options;
  options.stage_profile = scan::pipeline::StageProfile::Project;
  auto r = run(options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(said("[pipeline] project_detection started"));
  EXPECT_TRUE(said("[pipeline] migration_assessment started"));
  EXPECT_FALSE(said("exact_duplicates"));
  EXPECT_EQ(r->migration_artifacts + r->backup_artifacts, 1u);
  bool assessed = false;
  for (const auto& n : nodes_) assessed = assessed || (n.relative_path == "old-mac-transfer/notes.txt" && n.assessment);
  EXPECT_TRUE(assessed);
}

TEST_F(PipelineTest, MetadataModeConfirmsCandidatesByHashing) {
  scan::pipeline::PipelineOptions options;
  options.fresh = true;
  auto c = config();
  c.mode = scan::walk::ScanMode::Metadata;
  auto store = graph::open_graph_store(base_ / "graph.vorn");
  ASSERT_TRUE(store);
  auto r = scan::pipeline::build_graph_with_controls(c, *store, options, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->confirmed_candidates);
  EXPECT_EQ(r->confirmed_candidates->confirmed_groups, 1u);
  EXPECT_EQ(r->exact_groups, 1u);
  EXPECT_TRUE(r->verified);  // small volume, nothing left unhashed
  EXPECT_EQ(r->stats.scan_mode, "metadata_only");
}

// The stages after the file pass read what they confirm through the root
// the walk listed, never by path: a folder swapped, once the files are
// described, for a link to a look-alike whose file has the content of a
// real one is not passed through. Its file, which the walk saw with the
// real one's size (and, in a full scan, sampled hash), could not be read,
// and is confirmed as a duplicate of nothing; the real pair still is.
TEST_F(PipelineTest, NoDuplicateIsConfirmedThroughAFolderSwappedAfterTheWalk) {
  // Same size, same head and tail, different middle.
  const std::string real(4000, 'r');
  std::string other = real;
  other[2000] = 'o';
  write("keep/x.bin", real);
  write("sw/x.bin", other);
  const fs::path decoy = base_ / "decoy";
  fs::create_directories(decoy);
  std::ofstream(decoy / "x.bin", std::ios::binary) << real;

  for (const auto mode : {scan::walk::ScanMode::Full, scan::walk::ScanMode::Metadata}) {
    SCOPED_TRACE(mode == scan::walk::ScanMode::Full ? "full" : "metadata");
    if (fs::is_symlink(root_ / "sw")) {
      fs::remove(root_ / "sw");
      fs::rename(root_ / "sw.gone", root_ / "sw");
    }
    auto c = config();
    c.mode = mode;
    c.hash_sample_threshold_bytes = 1000;
    c.hash_sample_head_bytes = 100;
    c.hash_sample_tail_bytes = 100;
    auto store = graph::open_graph_store(base_ / (mode == scan::walk::ScanMode::Full ? "full.vorn" : "meta.vorn"));
    ASSERT_TRUE(store) << store.error();
    scan::walk::ScanControls controls;
    controls.progress = std::make_shared<std::function<void(scan::walk::ScanProgress)>>(
        [this, &decoy](scan::walk::ScanProgress p) {
          if (p.message != "scan metadata complete") return;
          fs::rename(root_ / "sw", root_ / "sw.gone");
          fs::create_directory_symlink(decoy, root_ / "sw");
        });
    scan::pipeline::PipelineOptions options;
    options.fresh = true;
    auto r = scan::pipeline::build_graph_with_controls(c, *store, options, controls);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(fs::is_symlink(root_ / "sw"));
    EXPECT_EQ(r->exact_groups, 1u);
    if (mode == scan::walk::ScanMode::Metadata) {
      ASSERT_TRUE(r->confirmed_candidates);
      EXPECT_EQ(r->confirmed_candidates->confirmed_groups, 1u);
    }
    std::set<std::string> x_bins;
    const auto nodes = store->list_file_nodes().value();
    const auto clusters = store->list_clusters().value();
    for (const auto& node : nodes) {
      if (node.path.filename() == "x.bin") x_bins.insert(std::string(node.id));
    }
    EXPECT_EQ(x_bins.size(), 2u);
    for (const auto& cluster : clusters) {
      if (cluster.cluster_type != graph::ClusterType::ExactDuplicate) continue;
      for (const auto& member : cluster.members) EXPECT_FALSE(x_bins.contains(std::string(member))) << member;
    }
  }
}

TEST_F(PipelineTest, CancelAfterTheScanStopsBeforeTheNextStage) {
  scan::walk::ScanControls controls;
  controls.cancel = scan::walk::make_cancel_flag();
  auto flag = controls.cancel;
  controls.progress =
      std::make_shared<std::function<void(scan::walk::ScanProgress)>>([flag](scan::walk::ScanProgress p) {
        if (p.message == "scan metadata complete") flag->store(true);
      });
  auto r = run({}, controls);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pipeline cancelled");
  EXPECT_FALSE(said("save_checkpoint started"));
  EXPECT_TRUE(nodes_.empty());
}

// A cancel that arrives once a stage has begun is heard inside it: the
// stage writes nothing more, says nothing of being complete, and no later
// stage starts. (The cancel is raised by the stage's started line.)
TEST_F(PipelineTest, CancelInsideAStageStopsItThere) {
  struct Case {
    const char* stage;
    bool checkpoint_saved;
    std::size_t file_nodes;
    std::size_t clusters;
  };
  const Case cases[] = {
      {"save_checkpoint", false, 0, 0},
      {"persist_file_nodes", true, 0, 0},
      {"exact_duplicates", true, 4, 0},
      {"temporal_clusters", true, 4, 1},  // the exact pair is written already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    auto store = graph::open_graph_store(base_ / (std::string(c.stage) + ".vorn"));
    ASSERT_TRUE(store) << store.error();
    scan::walk::ScanControls controls;
    controls.cancel = scan::walk::make_cancel_flag();
    scan_test::LineCapture lines;
    const std::string trigger = fmt::format("[pipeline] {} started", c.stage);
    controls.lines = [cancel = controls.cancel, trigger, capture = lines.sink()](std::string_view line) {
      capture(line);
      if (line == trigger) cancel->store(true);
    };
    scan::pipeline::PipelineOptions options;
    options.fresh = true;
    auto r = scan::pipeline::build_graph_with_controls(config(), *store, options, controls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, scan::pipeline::PipelineError::Kind::Cancelled);
    // The run's working data comes back with the failure, still being given
    // back beside the caller, which need not wait for it.
    EXPECT_TRUE(r.error().releasing);
    const std::string err = lines.text();
    EXPECT_NE(err.find(trigger), std::string::npos) << err;
    EXPECT_EQ(err.find(fmt::format("[pipeline] {} complete", c.stage)), std::string::npos) << err;
    EXPECT_EQ(err.find(" started\n", err.find(trigger) + trigger.size()), std::string::npos) << err;
    EXPECT_EQ(store->load_scan_checkpoint(fs::canonical(root_).string()).value().has_value(), c.checkpoint_saved);
    EXPECT_EQ(store->list_file_nodes().value().size(), c.file_nodes);
    EXPECT_EQ(store->list_clusters().value().size(), c.clusters);
  }
}

// A metadata scan's candidate confirmation hashes files: a cancel heard
// there leaves no confirmed group behind.
TEST_F(PipelineTest, CancelInsideCandidateConfirmationConfirmsNothing) {
  auto c = config();
  c.mode = scan::walk::ScanMode::Metadata;
  auto store = graph::open_graph_store(base_ / "graph.vorn");
  ASSERT_TRUE(store);
  scan::walk::ScanControls controls;
  controls.cancel = scan::walk::make_cancel_flag();
  controls.lines = [cancel = controls.cancel](std::string_view line) {
    if (line == "[pipeline] candidate_confirmation started") cancel->store(true);
  };
  scan::pipeline::PipelineOptions options;
  options.fresh = true;
  auto r = scan::pipeline::build_graph_with_controls(c, *store, options, controls);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, scan::pipeline::PipelineError::Kind::Cancelled);
  const auto clusters = store->list_clusters();
  ASSERT_TRUE(clusters);
  for (const auto& cluster : *clusters) {
    EXPECT_NE(cluster.cluster_type, graph::ClusterType::ExactDuplicate);
  }
}

// The stages' commits synchronise nothing: the run ends with one durable
// commit, after which a crash keeps everything it stored.
TEST_F(PipelineTest, ARunSynchronisesOnceAtItsEnd) {
  auto record = std::make_shared<graph_test::StorageRecord>();
  auto store = graph_test::counted_store(record);
  ASSERT_TRUE(store);
  const graph_test::SyncCounts before = record->syncs;
  ASSERT_TRUE(store->make_durable());
  const int one_commit = record->syncs.full - before.full;
  ASSERT_GT(one_commit, 0);

  const graph_test::SyncCounts start = record->syncs;
  auto r = scan::pipeline::build_graph_with_controls(config(), *store, {}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(record->syncs, (graph_test::SyncCounts{start.barrier, start.full + one_commit}));

  auto crashed = graph_test::store_after_crash(*record);
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->stats().value(), store->stats().value());
  EXPECT_EQ(crashed->stats()->file_nodes, 4u);
  for (const char* table : {"file_nodes", "clusters", "edges", "hash_index", "scan_checkpoint"}) {
    EXPECT_EQ(graph_test::dump(*crashed, table), graph_test::dump(*store, table)) << table;
  }
}

// A write that fails in any stage fails the run with the store's error,
// before its durable commit: nothing of the run reaches the disk.
TEST_F(PipelineTest, AWriteFailingInAnyStageFailsTheRun) {
  std::set<std::string> failed_in;
  for (int writes = 0;; ++writes) {
    ASSERT_LT(writes, 1000) << "the run never succeeded";
    auto record = std::make_shared<graph_test::StorageRecord>();
    auto store = graph_test::counted_store(record);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->make_durable());
    record->writes_left = writes;
    scan_test::LineCapture lines;
    scan::walk::ScanControls controls;
    controls.lines = lines.sink();
    auto r = scan::pipeline::build_graph_with_controls(config(), *store, {}, controls);
    const std::string err = lines.text();
    if (r) break;
    EXPECT_EQ(r.error().kind, scan::pipeline::PipelineError::Kind::Store) << r.error().text();
    const std::size_t last_started = err.rfind(" started\n");
    ASSERT_NE(last_started, std::string::npos);
    const std::size_t name = err.rfind("[pipeline] ", last_started) + 11;
    failed_in.insert(err.substr(name, last_started - name));
    record->writes_left.reset();
    auto crashed = graph_test::store_after_crash(*record);
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->stats().value(), (graph::StoreStats{0, 0, 0, 0})) << writes;
  }
  for (const char* stage : {"save_checkpoint", "persist_file_nodes", "exact_duplicates", "temporal_clusters"}) {
    EXPECT_TRUE(failed_in.contains(stage)) << stage;
  }
}

TEST(PipelineError, Texts) {
  EXPECT_EQ((scan::pipeline::PipelineError{scan::pipeline::PipelineError::Kind::Store, "vorn: x", {}}).text(),
            "store error: vorn: x");
  EXPECT_EQ((scan::pipeline::PipelineError{scan::pipeline::PipelineError::Kind::InvalidConfig, "w", {}}).text(),
            "invalid config: w");
  EXPECT_EQ(scan::pipeline::parse_profile("project"), scan::pipeline::StageProfile::Project);
  EXPECT_FALSE(scan::pipeline::parse_profile("Full"));
}

}  // namespace
