// The scan workflow's pieces: the volume id, presets, the bounded and
// migration summaries, and the staged outputs' promotion.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/byte_size.h"
#include "review/review_session.h"
#include "flow/scan.h"
#include "flow/stage_summary.h"
#include "flow/staged_outputs.h"
#include "graph/scan_promotion.h"
#include "kit/own_files.h"
#include "graph/open_graph_store.h"
#include "graph/store_lock.h"
#include "scan/line_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "vorn/tree_store/page_store/header.h"

namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ScanHelpers, VolumeIdPresetAndElapsed) {
  EXPECT_EQ(flow::path_scoped_volume_id("/Volumes/Media/My Photos_2024"), "root-volumes-media-myphotos-2024");
  EXPECT_EQ(flow::path_scoped_volume_id("/"), "root-");
  EXPECT_EQ(flow::parse_preset(" Migration ").value(), flow::Preset::Migration);
  EXPECT_EQ(flow::parse_preset("  ").error(), "--preset requires a non-empty name");
  EXPECT_EQ(flow::parse_preset("foo").error(), "unknown --preset: foo. Supported: migration");
  EXPECT_EQ(flow::format_elapsed(std::chrono::milliseconds(12350)), "12.35s");
  EXPECT_EQ(flow::format_elapsed(std::chrono::microseconds(850)), "850.00\u00b5s");
  EXPECT_EQ(kit::format_bytes(1023), "1023 B");
  EXPECT_EQ(kit::format_bytes(1024), "1.0 KB");
  EXPECT_EQ(kit::format_bytes(1572864), "1.5 MB");
  EXPECT_EQ(kit::format_bytes(1ull << 50), "1024.0 TB");
}

TEST(StageSummaries, BoundedAndMigrationDocuments) {
  scan::pipeline::PipelineResult r;
  r.stats.scan_mode = "full";
  r.stats.root = "/data";
  r.stats.file_count = 3;
  std::string scan = flow::generate_bounded_stage_summary(r, scan::pipeline::StageProfile::Scan);
  EXPECT_EQ(std::count(scan.begin(), scan.end(), '\n'), 15);  // 16 lines
  EXPECT_NE(scan.find("- Skipped: audio_metadata, exact_duplicates, perceptual_duplicates, temporal_clusters, "
                      "project_detection, migration_assessment, model_classification, candidate_confirmation"),
            std::string::npos);
  std::string project = flow::generate_bounded_stage_summary(r, scan::pipeline::StageProfile::Project);
  EXPECT_NE(project.find("## Project Assessment\n- Project directories: 0"), std::string::npos);
  EXPECT_NE(project.find("- Skipped: audio_metadata, exact_duplicates, perceptual_duplicates, temporal_clusters, "
                         "model_classification, candidate_confirmation"),
            std::string::npos);
  EXPECT_EQ(flow::render_migration_preset_summary("  body\n", {1, 2, 2048}),
            "# Vantrel Dorrik \u2014 Migration Cleanup Summary\n\n## Migration findings\n"
            "- 1 migration-class duplicate group (2 files)\n- Space recoverable from migration duplicates: 2.0 KB\n\nbody");
  EXPECT_NE(flow::render_migration_preset_summary("x", {}).find("- 0 migration-class duplicate groups (0 files)"),
            std::string::npos);
}

// An earlier database's and summary's first bytes, as the output guard
// knows them: a promotion replaces nothing else.
const std::string kDatabase = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9);
const std::string kSummary = "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n";

// The outputs' folders, opened as a scan opens them.
flow::OutputFolders held_folders(const flow::FinalOutputPaths& finals) {
  auto folders = flow::OutputFolders::open(finals);
  if (!folders) ADD_FAILURE() << folders.error();
  return std::move(*folders);
}

TEST(StagedOutputs, PromotionRestoresWhatItReplacedOnFailure) {
  const vd_test::TempDir tmp("vd-promote");
  const fs::path& dir = tmp.path();
  flow::FinalOutputPaths finals{dir / "summary.md", dir / "graph.vorn", std::nullopt, std::nullopt, std::nullopt};
  const flow::OutputFolders folders = held_folders(finals);
  std::ofstream(finals.database) << kDatabase + "old db";
  std::ofstream(finals.summary) << kSummary + "old summary";
  {
    flow::StagedScanOutputs staged(finals, folders);
    EXPECT_EQ(staged.summary.filename().string(), ".summary.md.cli-scan-" + std::to_string(::getpid()) + ".tmp");
    std::ofstream(staged.database) << "new db";
    // No staged summary: the promotion fails before anything is replaced.
    auto r = staged.promote(finals);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "staged artifact missing: " + staged.summary.string());
  }
  EXPECT_EQ(read_whole_file(finals.database), kDatabase + "old db");
  EXPECT_EQ(read_whole_file(finals.summary), kSummary + "old summary");
  std::size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);
}

TEST(StagedOutputs, AFolderAtAnOutputNameIsNeverSetAside) {
  const vd_test::TempDir tmp("vd-promote-dir");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "summary.md");
  std::ofstream(dir / "summary.md/keep.txt") << "a user's file";
  flow::FinalOutputPaths finals{dir / "summary.md", dir / "graph.vorn", std::nullopt, std::nullopt, std::nullopt};
  const flow::OutputFolders folders = held_folders(finals);
  {
    flow::StagedScanOutputs staged(finals, folders);
    std::ofstream(staged.database) << "new db";
    std::ofstream(staged.summary) << "new summary";
    auto r = staged.promote(finals);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refusing to write " + finals.summary.string() + ": it is a folder");
  }
  EXPECT_EQ(read_whole_file(dir / "summary.md/keep.txt"), "a user's file");
  EXPECT_FALSE(fs::exists(finals.database));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A replaced output keeps its name the whole time: a reader that looks at
// the database's name while the outputs are promoted, round after round,
// always finds a file there, and no backup is left.
TEST(StagedOutputs, AReplacedOutputIsNeverMissing) {
  const vd_test::TempDir tmp("vd-promote-present");
  const fs::path& dir = tmp.path();
  flow::FinalOutputPaths finals{dir / "summary.md", dir / "graph.vorn", std::nullopt, std::nullopt, std::nullopt};
  const flow::OutputFolders folders = held_folders(finals);
  std::ofstream(finals.database) << kDatabase + "first db";
  std::ofstream(finals.summary) << kSummary + "first summary";
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done.load()) {
      struct stat st {};
      if (::lstat(finals.database.c_str(), &st) != 0) ++missing;
    }
  });
  for (int round = 0; round < 20; ++round) {
    flow::StagedScanOutputs staged(finals, folders);
    std::ofstream(staged.database) << kDatabase << "db " << round;
    std::ofstream(staged.summary) << kSummary << "summary " << round;
    ASSERT_TRUE(staged.promote(finals));
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_whole_file(finals.database), kDatabase + "db 19");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// What the engine writes first when it makes a database, alone and flushed:
// the header without its magic (which goes in last), nothing committed.
std::string creation_header() {
  vorn::tree_store::page_store::DatabaseHeader header;
  header.two_phase_commit = true;
  header.page_size = 4096;
  const auto bytes = header.to_bytes(false);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a killed scan left beside the outputs goes at the next scan of the
// same outputs, and only that: a file of the program's own by its exact
// name and its content (a staged database holds a database's header, or
// what its creation cut short left: zeros or the creation header; a staged
// summary a summary...), whose process is gone (a staged database's lock
// tells, else the process id in the name; for a database cut short, both,
// and it must be this user's). A backup goes when the final name holds a
// file. A user's file named like a staged output, a live process's staged
// files, another output's and another naming's stay.
TEST(StagedOutputs, OnlyTheProgramsOwnFilesOfProcessesThatAreGoneAreRemoved) {
  const vd_test::TempDir tmp("vd-abandoned");
  const fs::path& dir = tmp.path();
  auto gone_pid = [] { return std::to_string(vd_test::ended_process_id()); };
  const std::string gone = gone_pid(), gone2 = gone_pid(), gone3 = gone_pid(), gone4 = gone_pid(),
                    gone5 = gone_pid();
  const std::string begun = creation_header() + std::string(1536 * 1024 - creation_header().size(), '\0');
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::string db = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9) + std::string(100, '\0');
  const std::string summary = "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n\n- Files: 3\n";
  const std::string stats = "{\"audio_metadata\": {}, \"backup_artifacts\": 0, \"candidate_duplicates\": {}}";
  auto make = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  make("graph.vorn", db);
  make("summary.md", summary);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path removed_ones[] = {
      make(".graph.vorn.cli-scan-" + gone + ".tmp", db),
      make(".graph.vorn.cli-scan-" + gone + ".tmp.dorrik.lock", ""),
      make(".graph.vorn.cli-scan-" + live + ".tmp", db),  // its lock is free: its process id was reused
      make(".graph.vorn.cli-scan-" + live + ".tmp.dorrik.lock", ""),
      make(".graph.vorn.cli-scan-" + gone2 + ".tmp", ""),  // made, and killed before its header
      make(".graph.vorn.cli-scan-" + gone3 + ".tmp", std::string(1536 * 1024, '\0')),  // grown, header not yet written
      make(".graph.vorn.cli-scan-" + gone4 + ".tmp", begun),  // laid out under its creation header
      make(".graph.vorn.cli-scan-" + gone4 + ".tmp.dorrik.lock", ""),
      make(".graph.vorn.cli-scan-" + live + "0.tmp.dorrik.lock", ""),  // a lock whose database went
      make(".summary.md.cli-scan-" + gone + ".tmp", summary),
      make(".summary.md.cli-scan-" + gone + ".tmp.dorrik.lock", ""),        // a lock beside it goes with it
      make("..summary.md.cli-scan-" + gone + ".tmp." + uuid + ".tmp", ""),  // the writer's file for it
      make(".graph.vorn.cli-scan-" + gone + ".bak", db),                    // backups of outputs still there
      make(".summary.md.cli-scan-" + gone2 + ".bak", summary),
      make("..graph.vorn.cli-scan-promotion." + uuid + ".tmp", "vantrel-dorrik scan promotion 1\nforward"),
  };
  const fs::path kept[] = {
      dir / "graph.vorn",
      dir / "summary.md",
      make(".graph.vorn.cli-scan-" + own + ".tmp", db),           // a live process's, without a lock
      make(".graph.vorn.cli-scan-" + gone + "1.tmp", "my notes"),  // a user's file under a staged name
      make(".summary.md.cli-scan-" + gone2 + ".tmp", "# my notes\n"),
      make(".summary.md.cli-scan-" + live + ".tmp", summary),  // a live process's, maybe a scan of another database
      make(".summary.md.cli-scan-" + own + ".tmp", summary),
      make(".graph.vorn.cli-scan-" + gone2 + ".bak", "a backup may be the only copy"),
      make(".stats.json.cli-scan-" + gone2 + ".bak", stats),  // the only copy: no stats.json
      make(".other.vorn.cli-scan-" + gone + ".tmp", db),     // not one of the outputs
      make(".graph.vorn.cli-scan-" + gone + "x.tmp", db),    // not a staged name
      make(".graph.vorn.cli-scan-" + gone + ".tmp.txt", std::string(100, '\0')),  // nor this
      make("..summary.md.cli-scan-" + gone + ".tmp.notes.tmp", ""),
      make(".summary.md.cli-scan-" + gone + "0.tmp.dorrik.lock", ""),  // no database's, and alone
      make(".stats.json.cli-scan-" + gone + ".tmp", stats),            // its lock is held
      make(".stats.json.cli-scan-" + gone + ".tmp.dorrik.lock", ""),
      make(".graph.vorn.cli-scan-" + live + "1.tmp", db),  // a staged database whose lock is held
      make(".graph.vorn.cli-scan-" + live + "1.tmp.dorrik.lock", ""),
      make(".graph.vorn.cli-scan-" + gone4 + ".bak", begun),  // a backup is a whole output or stays
      make(".graph.vorn.cli-scan-1.tmp", begun),  // begun by a live process
      make(".graph.vorn.cli-scan-" + gone5 + ".tmp", std::string(9, '\0') + "my notes"),  // zeros, then no header
      make("..summary.md.cli-scan-promotion." + uuid + ".tmp", "vantrel-dorrik scan promotion 1\n"),  // no database's
      make("..graph.vorn.cli-scan-promotion.1" + uuid.substr(1) + ".tmp", "my notes"),
  };
  std::vector<fs::path> kept_too;
  if (::geteuid() == 0) {
    // Another user's file under a staged name is never this scan's to remove.
    const std::string gone6 = gone_pid();
    const fs::path theirs = make(".graph.vorn.cli-scan-" + gone6 + ".tmp", begun);
    ASSERT_EQ(::chown(theirs.c_str(), 65532, 65532), 0);
    kept_too.push_back(theirs);
  }
  std::vector<graph::LockFile> holders;
  for (const std::string& name : {".stats.json.cli-scan-" + gone + ".tmp", ".graph.vorn.cli-scan-" + live + "1.tmp"}) {
    auto holder = graph::LockFile::open(dir / name);
    ASSERT_TRUE(holder);
    std::string error_text;
    ASSERT_EQ(holder->try_lock(error_text), graph::LockFile::Attempt::Locked);
    holders.push_back(std::move(*holder));
  }

  flow::FinalOutputPaths finals{dir / "summary.md", dir / "graph.vorn", dir / "stats.json", std::nullopt,
                                std::nullopt};
  const flow::OutputFolders folders = held_folders(finals);
  auto removed = flow::remove_abandoned_staging(finals, folders);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected(std::begin(removed_ones), std::end(removed_ones));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const fs::path& p : expected) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : kept_too) EXPECT_TRUE(fs::exists(p)) << p;
}

// The names of a scan's passing files: the watcher's one predicate of the
// program's own files passes over every one, and the sweep's parser takes
// only the exact shapes of an output's own.
TEST(StagedOutputs, TheScansPassingFilesAreKnownByName) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& name : std::vector<std::string>{".g.vorn.cli-scan-12.tmp", ".g.vorn.cli-scan-12.bak", ".g.vorn.cli-scan-12.tmp.dorrik.lock",
        "..s.md.cli-scan-12.tmp." + uuid + ".tmp", ".g.vorn.cli-scan.lock", ".g.vorn.cli-scan-promotion",
        "..g.vorn.cli-scan-promotion." + uuid + ".tmp", ".my.cli-scan-1.tmp.cli-scan-7.tmp"}) {
    EXPECT_TRUE(kit::is_own_transient_name(name)) << name;
  }
  EXPECT_EQ(graph::staged_path_for("/o/g.vorn", 12), fs::path("/o/.g.vorn.cli-scan-12.tmp"));
  EXPECT_TRUE(kit::is_own_transient_name(graph::backup_path_for(graph::staged_path_for("/o/s.md")).filename().native()));
  for (const std::string& name : std::vector<std::string>{".vdo-apart-0123456789abcdef.tmp", ".vdo-apart-12-0123456789abcdef.tmp",
                                                          ".vdo-00ff.tmp", "plan-" + std::string(64, 'a') + ".lock"}) {
    EXPECT_TRUE(kit::is_own_transient_name(name)) << name;
  }
  // Names that only resemble the program's own are the operator's.
  for (const std::string& name : std::vector<std::string>{"g.vorn", "g.vorn.cli-scan-1.tmp", "notes.cli-scan-1.bak",
        ".g.vorn.cli-scan-123.tmp.txt", ".g.vorn.cli-scan-12x.bak", ".cli-scan-12.tmp", ".g.cli-scan-promotion.old",
        "x.dorrik.lock", ".vdo-apart-x.tmp", ".vdo-apart-12-0123.tmp", ".vdo-apart-012-0123456789abcdef.tmp"}) {
    EXPECT_FALSE(kit::is_own_transient_name(name)) << name;
  }
  // A store lock is the program's own beside its database only.
  const vd_test::TempDir tmp("vd-own-names");
  std::ofstream(tmp.path() / "x") << "my notes";
  std::ofstream(tmp.path() / "g.vorn", std::ios::binary) << std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9);
  for (const char* lock : {"x.dorrik.lock", "y.dorrik.lock", "g.vorn.dorrik.lock"}) std::ofstream(tmp.path() / lock);
  EXPECT_FALSE(kit::is_own_file((tmp.path() / "x.dorrik.lock").string(), {}));
  EXPECT_FALSE(kit::is_own_file((tmp.path() / "y.dorrik.lock").string(), {}));
  EXPECT_TRUE(kit::is_own_file((tmp.path() / "g.vorn.dorrik.lock").string(), {}));
  for (const std::string& name : std::vector<std::string>{".g.vorn.cli-scan-.tmp", ".g.vorn.cli-scan-012.tmp", ".g.vorn.cli-scan-1x.tmp",
                                 "..g.vorn.cli-scan-1.tmp.notes.tmp", ".g.vorn.cli-scan-promotion.old", ".g.vornx.cli-scan-1.tmp"}) {
    EXPECT_FALSE(graph::scan_file_name_of("g.vorn", name)) << name;
  }
  EXPECT_TRUE(graph::scan_file_name_of("g.vorn", ".g.vorn.cli-scan-12.tmp"));
}

TEST(StagedOutputs, AnOutputNameHoldingALinkIsNeverReplaced) {
  const vd_test::TempDir tmp("vd-promote-link");
  const fs::path& dir = tmp.path();
  flow::FinalOutputPaths finals{dir / "summary.md", dir / "graph.vorn", std::nullopt, std::nullopt, std::nullopt};
  const flow::OutputFolders folders = held_folders(finals);
  std::ofstream(dir / "victim") << "not ours";
  fs::create_symlink(dir / "victim", finals.database);
  {
    flow::StagedScanOutputs staged(finals, folders);
    std::ofstream(staged.database) << "new db";
    ASSERT_FALSE(staged.promote(finals));  // no staged summary
  }
  EXPECT_TRUE(fs::is_symlink(finals.database));
  EXPECT_EQ(read_whole_file(dir / "victim"), "not ours");
  {
    flow::StagedScanOutputs staged(finals, folders);
    std::ofstream(staged.database) << "new db";
    std::ofstream(staged.summary) << "new summary";
    auto promoted = staged.promote(finals);
    ASSERT_FALSE(promoted);
    EXPECT_EQ(promoted.error(), "refusing to write " + finals.database.string() + ": it is a symbolic link to " +
                                    (dir / "victim").string() + "; name the file itself");
  }
  EXPECT_TRUE(fs::is_symlink(finals.database));
  EXPECT_EQ(read_whole_file(dir / "victim"), "not ours");
  EXPECT_FALSE(fs::exists(finals.summary));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

}  // namespace

namespace {

// A root that cannot be reached is refused before anything is made: the
// outputs' folders stay absent.
TEST(ScanRoot, MissingRootRefusedBeforeAnyOutput) {
  const vd_test::TempDir tmp("vd-scan-root");
  const fs::path& dir = tmp.path();
  EXPECT_TRUE(flow::check_scan_root(dir.string()));
  const std::string missing = (dir / "gone").string();
  ASSERT_FALSE(flow::check_scan_root(missing));
  EXPECT_EQ(flow::check_scan_root(missing).error(), "target root does not exist: " + missing);

  flow::ScanRequest request;
  request.target_root = missing;
  request.summary_path = (dir / "out" / "summary.json").string();
  request.db_path = (dir / "out" / "graph.vorn").string();
  const auto scanned = flow::run_scan(request);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, flow::ScanErrorKind::Failed);
  EXPECT_EQ(scanned.error().text, "target root does not exist: " + missing);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// An interrupt that arrives after the pipeline, while the summary is made,
// still cancels the scan: the outputs of the earlier scan stay as they were
// and nothing staged is left beside them.
TEST(ScanInterrupt, LateInterruptReplacesNothing) {
  const vd_test::TempDir tmp("vd-scan-late-int");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "tree");
  std::ofstream(dir / "tree" / "a.txt") << "alpha";
  flow::ScanRequest request;
  request.target_root = (dir / "tree").string();
  request.summary_path = (dir / "out" / "summary.md").string();
  request.db_path = (dir / "out" / "graph.vorn").string();
  request.fresh = true;
  ASSERT_TRUE(flow::run_scan(request));
  const std::string db_before = read_whole_file(request.db_path);
  const std::string summary_before = read_whole_file(request.summary_path);

  std::ofstream(dir / "tree" / "b.txt") << "beta";
  flow::ScanHooks hooks;
  hooks.summary_ready = [](const std::string&) { std::raise(SIGINT); };
  const auto scanned = flow::run_scan(request, hooks);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, flow::ScanErrorKind::Cancelled);
  EXPECT_EQ(read_whole_file(request.db_path), db_before);
  EXPECT_EQ(read_whole_file(request.summary_path), summary_before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"graph.vorn", "summary.md"}));

  // The handler is gone again: the default action is back.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace

namespace {

struct ScanFixture {
  const vd_test::TempDir tmp;
  const fs::path dir = tmp.path();
  flow::ScanRequest request;

  explicit ScanFixture(const std::string& name) : tmp("vd-scan-" + name) {
    for (int d = 0; d < 20; ++d) {
      fs::create_directories(dir / "tree" / ("d" + std::to_string(d)));
      for (int f = 0; f < 10; ++f) {
        std::ofstream(dir / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
            << "file " << d << "/" << f;
      }
    }
    request.target_root = (dir / "tree").string();
    request.summary_path = (dir / "out" / "summary.md").string();
    request.db_path = (dir / "out" / "graph.vorn").string();
    request.mode = scan::walk::ScanMode::Full;
    request.fresh = true;
  }

  std::vector<std::string> left_in_out() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
  }
};

std::size_t line_at(const std::string& text, std::string_view line) {
  const std::size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << line << " missing from:\n" << text;
  return at;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A scan walks while its database opens; the walk's lines still come after
// the stage lines printed once the database is open, even when the walk of
// a small tree is done long before.
TEST(ScanWalkAhead, WalkLinesFollowTheStageLinesBeforeThem) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh" : "not fresh");
    ScanFixture fx(fresh ? "walk-order-fresh" : "walk-order");
    fx.request.fresh = fresh;
    scan_test::LineCapture lines;
    flow::ScanHooks hooks;
    hooks.line = lines.sink();
    const auto scanned = flow::run_scan(fx.request, hooks);
    const std::string err = lines.text();
    ASSERT_TRUE(scanned) << scanned.error().text;
    EXPECT_EQ(scanned->file_count, 200u);
    const std::size_t cleared = line_at(err, "[pipeline] clear_store complete");
    const std::size_t walked = line_at(err, "[walk] complete: 221 entries, 21 dirs");
    if (!fresh) {
      EXPECT_LT(line_at(err, "[pipeline] load_checkpoint complete"), line_at(err, "[pipeline] clear_store started"));
    }
    EXPECT_LT(line_at(err, "[pipeline] clear_store started"), cleared);
    EXPECT_LT(cleared, walked);
    EXPECT_LT(walked, line_at(err, "[scan] processing 200 files (mode: full, checkpoint: no)"));
    EXPECT_EQ(count_of(err, "[walk] complete"), 1u);
    EXPECT_EQ(fx.left_in_out(), (std::vector<std::string>{"graph.vorn", "summary.md"}));
  }
}

// A staged database that holds a checkpoint when the scan opens it (a file
// an earlier process of the same number left is removed before, so here it
// appears just then): the walk started ahead without it is given up
// silently and the scan walks again with the checkpoint.
TEST(ScanWalkAhead, CheckpointFoundInALeftoverDatabaseWalksAgainWithIt) {
  ScanFixture fx("leftover");
  fx.request.fresh = false;
  const fs::path staged_db = flow::staged_path_for(fx.request.db_path);
  scan_test::LineCapture lines;
  flow::ScanHooks hooks;
  hooks.line = lines.sink();
  hooks.started = [&] {
    {
      auto store = graph::open_graph_store(staged_db);
      ASSERT_TRUE(store) << store.error();
      const std::string root = fs::canonical(fx.request.target_root).string();
      graph::CheckpointEntry entry;
      entry.relative_path = "d0/f0.txt";
      ASSERT_TRUE(store->save_scan_checkpoint(root, std::vector<graph::CheckpointEntry>{entry}));
    }
    fs::remove(graph::lock_file_path(staged_db));
  };
  const auto scanned = flow::run_scan(fx.request, hooks);
  const std::string err = lines.text();
  ASSERT_TRUE(scanned) << scanned.error().text;
  EXPECT_EQ(scanned->file_count, 200u);
  EXPECT_EQ(count_of(err, "[walk] complete"), 1u) << err;
  EXPECT_LT(line_at(err, "[pipeline] clear_store complete"), line_at(err, "[walk] complete: 221 entries, 21 dirs"));
  line_at(err, "[scan] processing 200 files (mode: full, checkpoint: yes)");
  EXPECT_EQ(fx.left_in_out(), (std::vector<std::string>{"graph.vorn", "summary.md"}));
}

// A scan that writes into the tree it scans leaves its own files out of the
// graph (the outputs of the scan before it, the database's locks, what is
// staged or backed up beside them, a live process's staged summary that
// the scan leaves in place), and the user's files beside them in.
TEST(ScanOwnFiles, OutputsInsideTheScannedTreeAreNotInTheGraph) {
  const vd_test::TempDir tmp("vd-scan-own");
  const fs::path in = fs::canonical(tmp.path()) / "in";
  fs::create_directories(in / "out");
  for (const char* name : {"a.txt", "out/notes.txt", "out/g.vorn.txt", "out/.g.vorn.cli-scan-1.bak",
                           "out/.g.vorn.cli-scan-1.tmp.txt"}) {
    std::ofstream(in / name) << name;
  }
  const fs::path live_staged = in / "out" / (".summary.md.cli-scan-" + std::to_string(::getppid()) + ".tmp");
  std::ofstream(live_staged) << "another scan's";
  flow::ScanRequest request;
  request.target_root = in.string();
  request.db_path = (in / "out" / "g.vorn").string();
  request.summary_path = (in / "out" / "summary.md").string();
  request.stats_path = (in / "stats.json").string();
  request.mode = scan::walk::ScanMode::Full;
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(flow::run_scan(request));
  EXPECT_TRUE(fs::exists(live_staged));
  auto store = graph::open_existing_graph_store(request.db_path);
  ASSERT_TRUE(store) << store.error();
  auto nodes = store->list_file_nodes();
  ASSERT_TRUE(nodes);
  std::set<std::string> paths;
  for (const auto& node : *nodes) paths.insert(node.path.lexically_relative(in).string());
  // A user's file that only resembles a staged name is in it.
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "out/notes.txt", "out/g.vorn.txt", "out/.g.vorn.cli-scan-1.tmp.txt"}));
}

// When the database cannot be made, the scan fails with the open's message,
// the walk started beside it is stopped without a line, and nothing staged
// (database, lock file, summary) is left behind.
TEST(ScanWalkAhead, FailedOpenStopsTheWalkAndLeavesNothing) {
  ScanFixture fx("failed-open");
  fs::create_directories(fx.dir / "out");
  const fs::path staged_db = flow::staged_path_for(fx.request.db_path);
  fs::create_directories(staged_db);  // an empty folder where the database would go
  bool ready = false;
  flow::ScanHooks hooks;
  hooks.pipeline_ready = [&](const scan::pipeline::PipelineOptions&) { ready = true; };
  scan_test::LineCapture lines;
  hooks.line = lines.sink();
  const auto scanned = flow::run_scan(fx.request, hooks);
  const std::string err = lines.text();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, flow::ScanErrorKind::Failed);
  EXPECT_EQ(scanned.error().text.rfind("failed to open graph db " + staged_db.string() + ": ", 0), 0u)
      << scanned.error().text;
  EXPECT_FALSE(ready);
  EXPECT_EQ(err.find("[walk]"), std::string::npos) << err;
  EXPECT_EQ(err.find("[pipeline]"), std::string::npos) << err;
  EXPECT_EQ(fx.left_in_out(), std::vector<std::string>{});
}

}  // namespace
