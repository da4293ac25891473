// Every path that copies a user's file to another file system keeps the
// file whole: a sparse file's copy takes the blocks the file took (within a
// block per edge between data and hole), and the names of one file stay
// one file, there and back again. The paths: a quarantine and rollback's
// copy home, a move and its rollback, an offload's copy and what its
// rollback copies back. And the quarantine plan's figure for a sparse file
// is what the quarantine grows by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/rollback.h"
#include "flow/offload/offload_fixture.h"
#include "graph/store.h"
#include "kit/blake3.h"
#include "kit/time.h"
#include "kit/unique_fd.h"
#include "plan/quarantine_plan.h"
#include "support/temp_dir.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

constexpr std::uint64_t kMiB = 1 << 20;

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::uint64_t blocks_of(const std::string& path) { return static_cast<std::uint64_t>(status_of(path).st_blocks) * 512; }

// A disk image: 16 MiB long, three runs of data, ending in a hole.
const std::vector<std::pair<std::uint64_t, std::string>> kImageData = {
    {0, std::string(70000, 'h')}, {5 * kMiB + 3, std::string(100000, 'm')}, {9 * kMiB, "tail"}};
// One block per edge between data and hole, and one of rounding.
constexpr std::uint64_t kImageSlack = (2 * 3 + 1) * 4096;

void write_image(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kit::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  for (const auto& [at, bytes] : kImageData) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(16 * kMiB)), 0);
}

// What a file of the disk held before it was moved.
struct Held {
  std::string content;
  std::uint64_t blocks = 0;
};

// One shape of file: its names below a folder, how they are made, and what
// a copy of them must keep.
struct Shape {
  const char* name;
  std::vector<std::string> names;
  std::function<void(const std::vector<std::string>& paths)> make;
  // Checks the places the names are in now against what they held.
  std::function<void(const std::vector<std::string>& paths, const Held& held, const std::string& where)> check;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"a sparse file",
       {"img/disk.img"},
       [](const std::vector<std::string>& paths) { write_image(paths[0]); },
       [](const std::vector<std::string>& paths, const Held& held, const std::string& where) {
         EXPECT_EQ(std::filesystem::file_size(paths[0]), 16 * kMiB) << where;
         EXPECT_TRUE(read_file(paths[0]) == held.content) << where;
         const std::uint64_t blocks = blocks_of(paths[0]);
         EXPECT_LE(blocks, held.blocks + kImageSlack) << where;
         EXPECT_GE(blocks + kImageSlack, held.blocks) << where;
       }},
      {"three names of one file",
       {"inbox/doc.pdf", "inbox/doc-link.pdf", "inbox/sub/other.pdf"},
       [](const std::vector<std::string>& paths) {
         write_file(paths[0], std::string(20000, 'p'));
         for (std::size_t k = 1; k < paths.size(); ++k) {
           std::filesystem::create_directories(std::filesystem::path(paths[k]).parent_path());
           std::filesystem::create_hard_link(paths[0], paths[k]);
         }
       },
       [](const std::vector<std::string>& paths, const Held& held, const std::string& where) {
         const struct stat first = status_of(paths[0]);
         EXPECT_EQ(first.st_nlink, paths.size()) << where;
         for (const std::string& path : paths) {
           const struct stat st = status_of(path);
           EXPECT_EQ(std::pair(st.st_dev, st.st_ino), std::pair(first.st_dev, first.st_ino)) << where << ": " << path;
         }
         EXPECT_EQ(read_file(paths[0]), held.content) << where;
       }},
  };
  return all;
}

// Quarantines or moves the paths onto the far side and back through the
// execution engine; `far` gives each source's place there.
struct EngineRun {
  std::string journal;
  std::vector<std::string> moved(const std::vector<std::string>& sources, ActionType type,
                                 const std::function<std::string(const std::string&)>& far) {
    std::vector<plan::PlannedAction> actions;
    std::vector<std::string> places;
    for (const std::string& source : sources) {
      places.push_back(far(source));
      actions.push_back(action(type, source, places.back()));
    }
    exec_test::RecordingSink sink;
    auto result = ex::execute_approved_plan(exec_test::approve(sealed_plan(actions)), journal, {}, sink, std::nullopt);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return places;
  }
  void back(std::size_t count) const {
    exec_test::RecordingSink sink;
    auto rolled = ex::rollback_journal(journal, sink);
    ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
    EXPECT_EQ(rolled->restored, count);
  }
};

bool another_file_system(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(CopiesKeepTheFile, EveryCopyPathKeepsHolesAndNamesOfOneFile) {
  // Each path moves the names (made below `here`, on the disk) to the far
  // side (a tmpfs), returns where they went, then brings them back.
  struct Path {
    const char* name;
    std::function<std::vector<std::string>(const std::vector<std::string>& sources, const std::string& here,
                                           const std::string& far)>
        there;
    std::function<void(const std::string& here, std::size_t count)> back;
  };
  const std::vector<Path> paths = {
      {"quarantine, and rollback's copy home",
       [](const std::vector<std::string>& sources, const std::string& here, const std::string& far) {
         EngineRun run{here + "/j.json"};
         return run.moved(sources, ActionType::Quarantine, [&](const std::string& s) { return far + "/q" + s; });
       },
       [](const std::string& here, std::size_t count) { EngineRun{here + "/j.json"}.back(count); }},
      {"a move across file systems, and its rollback",
       [](const std::vector<std::string>& sources, const std::string& here, const std::string& far) {
         EngineRun run{here + "/j.json"};
         return run.moved(sources, ActionType::Move,
                          [&](const std::string& s) { return far + "/moved" + s.substr(here.size()); });
       },
       [](const std::string& here, std::size_t count) { EngineRun{here + "/j.json"}.back(count); }},
  };
  std::size_t n = 0;
  for (const Path& path : paths) {
    for (const Shape& shape : shapes()) {
      const std::string where = std::string(path.name) + " of " + shape.name;
      SCOPED_TRACE(where);
      const vd_test::TempDir disk("vd-whole");
      const vd_test::TempDir shm("vd-whole", "/dev/shm");
      if (!shm.ok() || !another_file_system(disk.path(), shm.path())) GTEST_SKIP() << "no tmpfs beside the disk";
      const std::string here = disk / ("case" + std::to_string(++n));
      std::vector<std::string> sources;
      for (const std::string& name : shape.names) sources.push_back(here + "/tree/" + name);
      shape.make(sources);
      const Held held{read_file(sources[0]), blocks_of(sources[0])};
      const std::vector<std::string> far = path.there(sources, here, shm.path().string());
      for (const std::string& source : sources) EXPECT_FALSE(exists(source)) << source;
      shape.check(far, held, "after the copy");
      path.back(here, sources.size());
      shape.check(sources, held, "after the rollback");
    }
  }
}

TEST(CopiesKeepTheFile, AnOffloadAndItsRollbackKeepHolesAndNamesOfOneFile) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const vd_test::TempDir disk("vd-whole");
    const vd_test::TempDir shm("vd-whole", "/dev/shm");
    if (!shm.ok() || !another_file_system(disk.path(), shm.path())) GTEST_SKIP() << "no tmpfs beside the disk";
    offload_test::Tiers t(shm.path().string(), disk.path().string());
    std::vector<std::string> sources;
    std::vector<std::string> copies;
    std::string list;
    for (const std::string& name : shape.names) {
      sources.push_back(t.src(name));
      copies.push_back(t.dst(name));
      list += sources.back() + ",";
    }
    shape.make(sources);
    const Held held{read_file(sources[0]), blocks_of(sources[0])};
    flow::OffloadPlanRequest request;
    request.output = t.plan_path();
    request.dest_root = std::filesystem::path(t.dst("x")).parent_path().string();
    request.relative_to = std::filesystem::path(t.src("x")).parent_path().string();
    request.sources = list;
    auto planned = flow::run_offload_plan(request);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    // The plan counts a file once, however many of its names it holds.
    EXPECT_EQ(planned->total_bytes, planned->files.front().size_bytes);
    auto copied = t.copy();
    ASSERT_TRUE(copied.has_value()) << copied.error();
    shape.check(copies, held, "after offload-copy");
    auto verified = t.verify();
    ASSERT_TRUE(verified.has_value()) << verified.error();
    // An eviction cut short: the sources are gone, their copies verified.
    std::vector<std::size_t> all(sources.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    t.evict_cut_short(all);
    auto rolled = flow::run_offload_rollback(t.journal());
    ASSERT_TRUE(rolled.has_value()) << rolled.error();
    EXPECT_EQ(rolled->result.rolled_back_count, sources.size());
    shape.check(sources, held, "after offload-rollback");
  }
}

// What the offload journal says of names of one file links nothing by
// itself: a record claimed as another name of a file of the same content
// (the journal's seal aside) comes back as a file of its own, since its copy
// on the tier is another file; a journal of an earlier build, which records
// no names, brings each name back as a file of its own, nothing lost.
TEST(CopiesKeepTheFile, AnOffloadRollbackTakesNoJournalsWordForNamesOfOneFile) {
  namespace off = exec::offload;
  struct Case {
    const char* name;
    std::function<void(std::vector<off::OffloadJournalEntry>&)> forge;
    bool names_stay_one_file;
  };
  const std::vector<Case> cases = {
      {"another file claimed as a name",
       [](std::vector<off::OffloadJournalEntry>& records) { records[2].linked_to = records[0].entry_id; }, true},
      {"a journal of an earlier build",
       [](std::vector<off::OffloadJournalEntry>& records) {
         for (auto& r : records) r.linked_to.reset();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offload_test::Tiers t;
    const std::vector<std::string> sources = {t.src("in/a.pdf"), t.src("in/sub/b.pdf"), t.src("in/x.pdf")};
    write_file(sources[0], "same bytes");
    std::filesystem::create_directories(std::filesystem::path(sources[1]).parent_path());
    std::filesystem::create_hard_link(sources[0], sources[1]);
    write_file(sources[2], "same bytes");
    flow::OffloadPlanRequest request;
    request.output = t.plan_path();
    request.dest_root = std::filesystem::path(t.dst("x")).parent_path().string();
    request.relative_to = std::filesystem::path(t.src("x")).parent_path().string();
    request.sources = sources[0] + "," + sources[1] + "," + sources[2];
    auto planned = flow::run_offload_plan(request);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    auto copied = t.copy();
    ASSERT_TRUE(copied.has_value()) << copied.error();
    auto records = t.records();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(records[1].linked_to, records[0].entry_id);
    ASSERT_FALSE(records[2].linked_to.has_value());
    c.forge(records);
    // An eviction cut short removed the sources (below).
    for (auto& r : records) r.evict_started_at = kit::now_utc();
    ASSERT_TRUE(off::write_journal(t.journal(), records).has_value());
    // The seal refuses the edited journal; the rollback below it must hold
    // on its own.
    auto sealed = flow::run_offload_rollback(t.journal());
    ASSERT_FALSE(sealed.has_value());
    EXPECT_NE(sealed.error().find("changed outside the program"), std::string::npos) << sealed.error();
    for (const std::string& source : sources) std::filesystem::remove(source);
    auto rolled = off::rollback_offload(t.journal());
    ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
    EXPECT_EQ(rolled->rolled_back_count, 3u);
    for (const std::string& source : sources) EXPECT_EQ(read_file(source), "same bytes") << source;
    EXPECT_EQ(status_of(sources[2]).st_nlink, 1u);
    EXPECT_EQ(exec_test::inode(sources[0]) == exec_test::inode(sources[1]), c.names_stay_one_file);
  }
}

// The quarantine plan's figure for a sparse file is what putting it aside
// takes on the quarantine's file system.
TEST(CopiesKeepTheFile, TheQuarantinePlansFigureIsWhatTheQuarantineGrowsBy) {
  const vd_test::TempDir disk("vd-whole");
  const vd_test::TempDir shm("vd-whole", "/dev/shm");
  if (!shm.ok() || !another_file_system(disk.path(), shm.path())) GTEST_SKIP() << "no tmpfs beside the disk";
  const std::string image = disk / "data/disk.img";
  write_image(image);
  const struct stat st = status_of(image);
  auto opened = graph::GraphStore::open_with_waiter(disk / "g.vorn", std::chrono::seconds(0), {});
  ASSERT_TRUE(opened) << opened.error().message();
  graph::FileNode node;
  node.id = "n1";
  node.path = image;
  node.size = static_cast<std::uint64_t>(st.st_size);
  node.allocated_size = static_cast<std::uint64_t>(st.st_blocks) * 512;
  node.volume_id = "vol-1";
  // The content the plan holds the file to, as a full scan stores it.
  node.blake3_hash = *kit::blake3_file_hex(image);
  const std::vector<graph::FileNode> nodes = {node};
  ASSERT_TRUE(opened->put_file_nodes_batch(nodes));
  graph::UserDecision decision;
  decision.id = "decision:r1";
  decision.review_id = "r1";
  decision.subject_id = "s";
  decision.decision = graph::Decision::Delete;
  decision.paths_affected = {image};
  decision.decided_at = *kit::from_unix(1'700'000'000);
  ASSERT_TRUE(opened->put_user_decision(decision));
  const std::string quarantine = shm / "q";
  auto plan = plan::planner::generate_plan(*opened, quarantine, [] {
    return std::expected<std::vector<std::string>, plan::PlanError>(std::vector<std::string>{});
  });
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);

  exec_test::RecordingSink sink;
  auto ran = ex::execute_approved_plan(exec_test::approve(*plan), disk / "j.json", {}, sink, std::nullopt);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  std::uint64_t grown = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(quarantine)) {
    if (e.is_regular_file()) grown += blocks_of(e.path().string());
  }
  EXPECT_NEAR(static_cast<double>(plan->summary.total_space_recoverable), static_cast<double>(grown),
              static_cast<double>(kImageSlack));
  EXPECT_LT(grown, 16 * kMiB / 8);
}

}  // namespace
