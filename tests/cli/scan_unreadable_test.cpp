// A scan as an ordinary user of a tree with a locked folder, an unreadable
// file and links: each one that cannot be read is named on standard error
// and counted as the walk meets it (ahead of the walk's completion line),
// and the links are counted apart as skipped by design.
#include "program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs the program as `uid` (when not already that user), output caught in
// files under `io`; status 127 when the user could not be taken on.
cli::testing::ProgramRun run_as(uid_t uid, const fs::path& io, std::vector<std::string> args) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  cli::testing::SpawnPlace place;
  if (::getuid() != uid) place.user = uid;
  return cli::testing::run_binary(io, std::move(args), {"HOME=/nonexistent", "NO_COLOR=1"}, place);
}

TEST(ScanUnreadable, LockedFolderAndFileAreNamedAndLinksCountedApart) {
  const uid_t user = ::getuid() == 0 ? kNobody : ::getuid();
  const vd_test::TempDir tmp("vd-scan-unreadable");
  const fs::path& base = tmp.path();
  const fs::path tree = base / "tree", out = base / "out";
  fs::create_directories(tree / "locked");
  fs::create_directories(out);
  std::ofstream(tree / "a.txt") << "alpha\n";
  std::ofstream(tree / "locked" / "inside.txt") << "hidden\n";
  std::ofstream(tree / "secret.txt") << "secret\n";
  fs::create_symlink("a.txt", tree / "link");
  fs::create_symlink("nowhere", tree / "broken");
  ::chmod(base.c_str(), 0755);
  ::chmod(tree.c_str(), 0755);
  ::chmod(out.c_str(), 0777);
  ::chmod((tree / "a.txt").c_str(), 0644);
  ::chmod((tree / "locked").c_str(), 0000);
  ::chmod((tree / "secret.txt").c_str(), 0000);

  const auto r = run_as(user, out, {"scan", tree.string(), "--mode", "full", "--db", (out / "g.vorn").string(),
                                    "--output", (out / "summary.md").string()});
  const std::string summary = cli::testing::read_whole_file(out / "summary.md");
  ::chmod((tree / "locked").c_str(), 0755);
  if (r.status == 127) GTEST_SKIP() << "cannot run the program as an ordinary user here";

  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t walk_done = r.err.find("[walk] complete:");
  ASSERT_NE(walk_done, std::string::npos) << r.err;
  for (const char* name : {"locked", "secret.txt"}) {
    const std::size_t named = r.err.find("cannot read: " + (tree / name).string() + " (Permission denied)\n");
    EXPECT_NE(named, std::string::npos) << name << "\n" << r.err;
    EXPECT_LT(named, walk_done) << name << " is named after the walk\n" << r.err;
  }
  EXPECT_EQ(r.err.find("cannot read: " + (tree / "link").string()), std::string::npos);
  EXPECT_NE(summary.find("- Scan errors: 4 (2 could not be read, 2 links not followed by design)\n"),
            std::string::npos)
      << summary;
  // The locked folder leaves the coverage partial, and the summary says so.
  EXPECT_NE(summary.find("Directories NOT entered (depth cap or unreadable): 1 "), std::string::npos) << summary;
  EXPECT_NE(r.err.find("(1 NOT entered \u2014 1 unreadable; coverage is partial)"), std::string::npos) << r.err;
}

}  // namespace
