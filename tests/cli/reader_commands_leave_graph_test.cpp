// Commands that only read the graph leave the database file as they found
// it: same bytes, same modification time. A review session, which records
// decisions, still opens it for writing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command line program against a small scanned tree and checks what each run does to the
// graph file. The fixture builds the tree and has a scan write the graph before each test body
// starts. The tests then compare snapshots of that file taken around later runs, so a snapshot
// must be taken before the command it is meant to judge. One test walks through many commands on
// an intact graph; the other damages the file first and follows a single command through repair
// and a repeat run.
struct FileState {
  std::string bytes;
  timespec mtime{};
};

// gtest's ASSERT macros need a void function, so a failed stat is recorded with EXPECT and the
// zeroed time is still returned.
FileState state_of(const fs::path& path) {
  struct ::stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {read_whole_file(path), st.st_mtim};
}

class ReaderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "tree";
    // The graph sits beside the tree, not inside it, so the scan of root_ does not meet its own
    // database.
    db_ = dir_ / "graph.vorn";
    write("docs/a.txt", "alpha");
    write("docs/b.txt", "alpha");
    write("photos/img.jpg", std::string(4000, 'j'));
    write("models/m.safetensors", std::string(5000, 's'));
    write("proj/node_modules/x.js", "x");
    write("Downloads/setup.dmg", std::string(3000, 'd'));
    ProgramRun scan = run({"scan", root_.string(), "--output", (dir_ / "summary.md").string(), "--db", db_.string(),
                           "--mode", "full"});
    // A fatal failure here makes gtest skip the test body, so no test runs against a graph that
    // was not built.
    ASSERT_EQ(scan.status, 0) << scan.err;
  }

  // An ofstream does not create directories, hence the parent first. The temporary stream closes
  // at the end of the statement, so the content is flushed before the scan starts.
  void write(const std::string& rel, const std::string& content) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  ProgramRun run(std::vector<std::string> args) { return run_program(dir_, std::move(args), {"HOME=" + dir_.string()}); }

  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // declaration order.
  const vd_test::TempDir tmp_{"reader-cmds"};
  // Resolves symbolic links, so paths passed to the program are already in their real form.
  const fs::path dir_ = fs::canonical(tmp_.path());
  fs::path root_, db_;
};

TEST_F(ReaderCommands, LeaveTheGraphFileUntouched) {
  const std::string db = db_.string(), out = (dir_ / "out").string(), dest = (dir_ / "dest").string();
  const std::vector<std::vector<std::string>> commands = {
      {"census", root_.string(), "--db", db, "--output", out + "/census"},
      {"suggest", root_.string(), "--db", db, "--output", out + "/suggest"},
      {"structure-plan", "--db", db, "--destination-root", root_.string(), "--output", out + "/structure.json"},
      {"plan", "--db", db, "--quarantine", dest, "--output", out + "/quarantine.json"},
      {"stale-report", "--db", db, "--output", out + "/stale.json"},
      {"locality-census", "--db", db, "--output", out + "/locality.json"},
      {"photos-census", "--db", db, "--output", out + "/photos.json"},
      {"photos-plan", "--db", db, "--destination-root", dest, "--output", out + "/photos-plan.json"},
      {"hardlink-plan", "--db", db, "--output", out + "/hardlink.json"},
      {"models-census", "--db", db, "--output", out + "/models.json"},
      {"models-plan", "--db", db, "--destination-root", dest, "--output", out + "/models-plan.json"},
      {"caches-census", "--db", db, "--output", out + "/caches.json"},
      {"caches-plan", "--db", db, "--quarantine-root", dest, "--output", out + "/caches-plan.json"},
      {"inbox-census", "--db", db, "--output", out + "/inbox.json"},
      {"inbox-plan", "--db", db, "--destination-root", dest, "--output", out + "/inbox-plan.json"},
      {"migration-census", "--db", db, "--output", out + "/migration.json"},
      {"migration-plan", "--db", db, "--destination-root", dest, "--output", out + "/migration-plan.json"},
      {"dj-census", "--db", db, "--output", out + "/dj.json"},
      {"dj-plan", "--db", db, "--destination-root", dest, "--output", out + "/dj-plan.json"},
  };
  fs::create_directories(out);
  // One baseline serves the whole loop. After a command changes the file, the later ones fail too,
  // so the first name reported is the one to look at.
  const FileState before = state_of(db_);
  for (const auto& command : commands) {
    // A write, even of the same bytes, would move the time forward.
    ::usleep(20'000);
    ProgramRun ran = run(command);
    // A plan with nothing to do in this small tree is refused after the
    // graph was read; any other failure is one.
    EXPECT_TRUE(ran.status == 0 || ran.err.find("plan validation failed") != std::string::npos)
        << command[0] << ": " << ran.err;
    const FileState after = state_of(db_);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
    EXPECT_TRUE(after.bytes == before.bytes) << command[0] << " changed the graph's bytes";
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << command[0];
    // A 20 ms shift is 20,000,000 ns and often stays within the same second, so the seconds alone
    // could miss it.
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << command[0];
  }
}

TEST_F(ReaderCommands, AGraphLeftByAnUncleanEndIsRepairedThenLeftAlone) {
  const std::string db = db_.string();
  // With no --output given, the report is compared through the captured output; this run supplies
  // the reference.
  ProgramRun clean = run({"photos-census", "--db", db});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // A writer cut off while growing the file leaves bytes its header does not
  // name: the file must be repaired, which only an open for writing does.
  std::ofstream(db_, std::ios::binary | std::ios::app) << std::string(100, '\0');
  const auto grown = fs::file_size(db_);
  ProgramRun repaired = run({"photos-census", "--db", db});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out, clean.out);
  // If the file was N bytes, grown is N + 100; an unrepaired file would still have that size.
  EXPECT_NE(fs::file_size(db_), grown);
  // Taken after the repair, which itself changed the file, so the next run is measured against the
  // repaired state.
  const FileState before = state_of(db_);
  ::usleep(20'000);
  ProgramRun again = run({"photos-census", "--db", db});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, clean.out);
  EXPECT_TRUE(state_of(db_).bytes == before.bytes);
}

}  // namespace
}  // namespace cli::testing
