// caches-census, caches-plan and hardlink-plan run as the built program over a
// scanned fixture, and their plans go through execute and rollback, or purge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/pack_fixture.h"
#include "exec/purge.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

// Outside the build folder, and named by the test without a cache folder
// name after a "/": either would make every path a cache path.
class PackCommands : public cli::testing::PackCommandTest {
 protected:
  PackCommands() : PackCommandTest("vd-pack-commands") {}
};

// Each set of files tests one reason to link or not to link: three identical copies, a pair that
// differs in mode, a pair of which one changes after the scan, a file without a twin, and a pair
// of empty files. Only the first set may yield actions, and the later counts and inode checks rely
// on that.
TEST_F(PackCommands, HardlinkPlanLinksDuplicatesAndRollbackSeparatesThem) {
  const std::string dup(10000, 'd');
  write("a/one.bin", dup);
  write("b/two.bin", dup);
  write("c/three.bin", dup);
  write("m/mode1.bin", "mode group\n", 0644);
  write("m/mode2.bin", "mode group\n", 0600);
  // Both files hold the same bytes when the scan reads them, so the graph sees them as equal. Only
  // a look at the disk at planning time can tell them apart.
  write("x/changed1.txt", "before\n");
  write("x/changed2.txt", "before\n");
  write("unique.txt", "alone\n");
  write("p/__init__.py", "");  // empty files are never linked
  write("q/__init__.py", "");
  // Different ages give the two copies different modification times, so the checks after rollback
  // would catch a time swapped between them or taken over from a/one.bin.
  age("b/two.bin", 2000);
  age("c/three.bin", 1000);
  scan();
  write("x/changed2.txt", "after!\n");  // same size, new content, after the scan
  const auto status = [&](const char* rel) {
    // The struct keyword is needed because the function stat has the same name and would hide the
    // type. The braces zero the result, so a call that fails yields zeros rather than garbage, as
    // its return value is not looked at.
    struct ::stat st{};
    ::stat((tree_ / rel).c_str(), &st);
    return st;
  };
  const auto mtime = [&](const char* rel) { return status(rel).st_mtime; };
  // The times must be read before execute runs. Once linked, the names share one inode and so one
  // modification time, and the old values can no longer be read from the tree.
  const std::time_t two_time = mtime("b/two.bin");
  const std::time_t three_time = mtime("c/three.bin");

  const std::string plan_path = (base_ / "out" / "hl.json").string();
  ProgramRun plan = run({"hardlink-plan", "--db", db_, "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.empty());
  // An inode has a single set of permission bits, so linking the 0644 file to the 0600 one would
  // change the mode of one of them. The plan reports the group and leaves it out.
  EXPECT_NE(plan.err.find("members differ in mode"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find((tree_ / "x" / "changed2.txt").string() + " changed since the scan"), std::string::npos)
      << plan.err;
  // Three equal copies make two actions, since one stays as the canonical copy and the other two
  // become links to it. The escape is the almost-equal sign, and the byte figure after it is left
  // unchecked.
  EXPECT_NE(plan.err.find("hardlink-plan: 2 Hardlink actions, reclaim_bytes\u2248"), std::string::npos) << plan.err;
  // The acknowledgement ends in a checksum of the plan, so it is taken from the output and handed
  // unchanged to execute instead of being written out here.
  const std::string ack = ack_in(plan.err);
  ASSERT_TRUE(ack.starts_with("I understand this replaces duplicate files with hardlinks to the canonical copy [plan:"))
      << plan.err;

  // The same graph gives the same checksum.
  ProgramRun again = run({"hardlink-plan", "--db", db_, "--output", (base_ / "out" / "hl2.json").string()});
  // The second plan goes to another file, so equal acknowledgements also show that the checksum
  // does not depend on the output path.
  EXPECT_EQ(ack_in(again.err), ack);

  const std::string journal = (base_ / "out" / "journal.json").string();
  ProgramRun exec = run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "alice",
                         "--approval-ack", ack});
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  // Names on one file system are hardlinks to the same file exactly when their inode numbers
  // match. The unequal pairs below show that the groups the plan left out were not touched.
  EXPECT_EQ(inode(tree_ / "a/one.bin"), inode(tree_ / "b/two.bin"));
  EXPECT_EQ(inode(tree_ / "a/one.bin"), inode(tree_ / "c/three.bin"));
  EXPECT_NE(inode(tree_ / "m/mode1.bin"), inode(tree_ / "m/mode2.bin"));
  EXPECT_NE(inode(tree_ / "x/changed1.txt"), inode(tree_ / "x/changed2.txt"));
  EXPECT_NE(inode(tree_ / "p/__init__.py"), inode(tree_ / "q/__init__.py"));
  ::chmod((tree_ / "a/one.bin").c_str(), 0600);  // the one linked file, changed meanwhile

  // The chmod just before acted on the shared inode, so at this point all three names show mode
  // 0600. Rollback therefore cannot get the old bits of the duplicates by reading the linked file.
  ProgramRun back = run({"rollback", journal});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(inode(tree_ / "a/one.bin"), inode(tree_ / "b/two.bin"));
  EXPECT_NE(inode(tree_ / "b/two.bin"), inode(tree_ / "c/three.bin"));
  for (const char* p : {"a/one.bin", "b/two.bin", "c/three.bin"}) EXPECT_EQ(read_whole_file(tree_ / p), dup) << p;
  // Each duplicate has its own modification time and permission bits back.
  EXPECT_EQ(mtime("b/two.bin"), two_time);
  EXPECT_EQ(mtime("c/three.bin"), three_time);
  // b/two.bin returns to the 0644 it had before linking, while a/one.bin, the canonical copy,
  // keeps the 0600 set after execute. Rollback must not undo that later change.
  EXPECT_EQ(status("b/two.bin").st_mode & 07777, 0644u);
  EXPECT_EQ(status("a/one.bin").st_mode & 07777, 0600u);
}

// The tree separates the two conditions for a planned move, being in a cache folder and being
// stale. fresh.js meets only the first and src/main.c only the second, so neither may be moved.
TEST_F(PackCommands, QuarantinePlanOfStaleCachesRoundTrips) {
  write("proj/package.json", "{}\n");
  write("proj/node_modules/lib/index.js", std::string(5000, 'j'));
  write("proj/build/out.o", std::string(3000, 'o'));
  write("proj/node_modules/fresh.js", "new\n");
  write("proj/src/main.c", "int main;\n");
  age("proj/node_modules/lib/index.js", 800);
  age("proj/build/out.o", 800);
  age("proj/src/main.c", 800);
  scan();

  const std::string census_path = (base_ / "out" / "census.json").string();
  ProgramRun census = run({"caches-census", "--db", db_, "--output", census_path});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_NE(census.err.find("caches-census written: " + census_path + "\n"), std::string::npos);
  // The census counts index.js, out.o and fresh.js, since it takes cache files of any age. The
  // plan below drops fresh.js as too recent and so has two actions.
  EXPECT_NE(census.err.find("caches-census: 3 files, reclaim_alloc="), std::string::npos) << census.err;
  EXPECT_TRUE(read_whole_file(census_path).starts_with("{\n  \"total_files\": 3,"));

  const std::string q = (base_ / "q").string();
  const std::string plan_path = (base_ / "out" / "caches.json").string();
  ProgramRun plan = run({"caches-plan", "--db", db_, "--quarantine-root", q, "--output", plan_path, "--volume-root",
                         tree_.string()});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.err.find("caches-plan: 2 Quarantine actions, reclaim_bytes="), std::string::npos) << plan.err;
  // Its actions and the acknowledgement execute asks for.
  EXPECT_NE(plan.err.find("\n  Quarantine " + (tree_ / "proj/node_modules/lib/index.js").string() + " -> "),
            std::string::npos)
      << plan.err;
  EXPECT_EQ(ack_in(plan.err), ack_for(plan_path));

  // "inf" is text that number parsers commonly accept, so it has to be refused explicitly. This
  // run names the same output file as the good plan, which execute still reads below, so a refused
  // run must leave that file as it was.
  ProgramRun bad = run({"caches-plan", "--db", db_, "--quarantine-root", q, "--output", plan_path,
                        "--min-stale-score", "inf"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("finite"), std::string::npos) << bad.err;

  ProgramRun missing = run({"caches-plan", "--db", (base_ / "nope.vorn").string(), "--quarantine-root", q,
                            "--output", plan_path});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("graph db does not exist: " + (base_ / "nope.vorn").string()), std::string::npos);
  // A wrong path must not leave a new graph file behind, or the next run with the same mistake
  // would find a graph there.
  EXPECT_FALSE(fs::exists(base_ / "nope.vorn"));

  const std::string journal = (base_ / "out" / "journal.json").string();
  ProgramRun exec = run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "alice",
                         "--approval-ack", ack_in(plan.err)});
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_FALSE(fs::exists(tree_ / "proj/node_modules/lib/index.js"));
  // The quarantine keeps the full original path below q/caches. The strings are joined with +
  // because the / operator of fs::path drops its left side when the right side is absolute: "/t/q"
  // / "/t/tree" gives just "/t/tree".
  EXPECT_TRUE(fs::exists(fs::path(q + "/caches" + tree_.string()) / "proj/node_modules/lib/index.js"));
  EXPECT_TRUE(fs::exists(tree_ / "proj/node_modules/fresh.js"));
  EXPECT_TRUE(fs::exists(tree_ / "proj/src/main.c"));

  ProgramRun back = run({"rollback", journal});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(read_whole_file(tree_ / "proj/node_modules/lib/index.js"), std::string(5000, 'j'));
  EXPECT_EQ(read_whole_file(tree_ / "proj/build/out.o"), std::string(3000, 'o'));
}

// Folder names a person gives their own folders ("build", "target",
// "coverage") are caches only inside a software project, judged below the
// folder the scan started from; a named volume root confines the plan; the
// census counts what a Git tree protects apart from what it may reclaim.
TEST_F(PackCommands, CachesArePlannedOnlyInsideProjectsBelowTheScannedRoot) {
  // These folders bear cache-like names, but no project file lies beside or above them in the
  // tree. They are as old as the real caches, so age cannot be what spares them.
  const std::vector<std::string> documents = {"home/coverage/insurance/policy-2019.pdf",
                                              "home/target/marketing/Q3-plan.docx",
                                              "home/build/thesis/chapter1.tex"};
  // The last path has its build folder in code/lib/sub while CMakeLists.txt lies in code/lib, so a
  // project file further up must count too, not only one right beside the cache folder.
  const std::vector<std::string> caches = {"code/app/target/debug/app", "code/web/node_modules/x.js",
                                           "code/web/build/bundle.js", "code/lib/sub/build/main.o"};
  for (const std::string& rel : documents) write(rel, std::string(4000, 'd'), 0644, 2000);
  for (const std::string& rel : caches) write(rel, std::string(4000, 'c'), 0644, 2000);
  write("code/app/Cargo.toml", "[package]\n");
  write("code/web/package.json", "{}\n");
  write("code/lib/CMakeLists.txt", "project(x)\n");
  // This makes code/repo a Git tree, so the old file in its node_modules is a cache file that must
  // be counted as protected.
  write("code/repo/.git/HEAD", "ref: refs/heads/main\n");
  write("code/repo/node_modules/old.js", std::string(4000, 'g'), 0644, 2000);
  scan();

  ProgramRun census = run({"caches-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  // The five are the four paths in caches plus old.js from the Git tree, which the next two checks
  // split into 4 to reclaim and 1 protected.
  EXPECT_NE(census.err.find("caches-census: 5 files, reclaim_alloc="), std::string::npos) << census.err;
  EXPECT_NE(census.err.find("\"protected\": 1"), std::string::npos) << census.err;
  EXPECT_NE(census.err.find("\"reclaim\": 4"), std::string::npos) << census.err;
  for (const std::string& rel : documents) EXPECT_EQ(census.out.find(rel), std::string::npos) << rel;

  const std::string q = (base_ / "q").string();
  ProgramRun plan = run({"caches-plan", "--db", db_, "--quarantine-root", q, "--output", plan_});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.err.find("caches-plan: 4 Quarantine actions"), std::string::npos) << plan.err;
  const std::string text = read_whole_file(plan_);
  for (const std::string& rel : caches) EXPECT_NE(text.find((tree_ / rel).string()), std::string::npos) << rel;
  // The search uses the relative path, so a document would be found in the plan under whatever
  // prefix it was written.
  for (const std::string& rel : documents) EXPECT_EQ(text.find(rel), std::string::npos) << rel;

  // The volume root named confines the plan to what lies below it.
  const std::string web_plan = (base_ / "out" / "web-plan.json").string();
  ProgramRun confined = run({"caches-plan", "--db", db_, "--quarantine-root", q, "--output", web_plan,
                             "--volume-root", (tree_ / "code" / "web").string()});
  ASSERT_EQ(confined.status, 0) << confined.err;
  // Only x.js and bundle.js lie below code/web. Its package.json sits directly in the volume root,
  // so the root folder itself still counts as part of the project.
  EXPECT_NE(confined.err.find("caches-plan: 2 Quarantine actions"), std::string::npos) << confined.err;
  EXPECT_EQ(read_whole_file(web_plan).find("code/app/"), std::string::npos);

  // A scan started inside the "build" folder finds no cache folder below it.
  const std::string thesis_db = (base_ / "thesis.vorn").string();
  ProgramRun thesis = run({"scan", (tree_ / "home/build/thesis").string(), "--db", thesis_db, "--output",
                           (base_ / "thesis.md").string(), "--mode", "full"});
  ASSERT_EQ(thesis.status, 0) << thesis.err;
  ProgramRun none = run({"caches-plan", "--db", thesis_db, "--quarantine-root", q, "--output",
                         (base_ / "out" / "thesis-plan.json").string()});
  // A plan without actions is a failure, not an empty success, and no plan file is written for it.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no reclaim Quarantine actions"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(base_ / "out" / "thesis-plan.json"));
}

TEST_F(PackCommands, ArgumentFailures) {
  // Each entry pairs the arguments with the complete error text. The order of the checks is part
  // of it: with both options missing, caches-plan names --quarantine-root first, and a missing
  // option is reported rather than the state of the graph "x".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"caches-census"}, "caches-census failed: usage: vantrel-dorrik caches-census --db <GRAPH_DB> [--output <JSON>]\n"},
      {{"caches-census", "--db", "/nonexistent/g.vorn"}, "caches-census failed: graph db does not exist: /nonexistent/g.vorn\n"},
      {{"caches-plan", "--db", "x"}, "caches-plan failed: --quarantine-root <DIR> is required\n"},
      {{"caches-plan", "--db", "x", "--quarantine-root", "q"}, "caches-plan failed: --output <PLAN.json> is required\n"},
      {{"hardlink-plan", "--db", "x"}, "hardlink-plan failed: --output <PLAN.json> is required\n"},
      {{"hardlink-plan", "--db", "/nonexistent/g.vorn", "--output", "p"},
       "hardlink-plan failed: graph db does not exist: /nonexistent/g.vorn\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(PackCommands, QuarantinedCachesArePurged) {
  // The Makefile marks proj as a software project, without which its build folder would not count
  // as a cache.
  write("proj/Makefile", "all:\n");
  write("proj/node_modules/lib/index.js", std::string(5000, 'j'));
  write("proj/build/out.o", std::string(3000, 'o'));
  write("proj/src/main.c", "int main;\n");
  for (const char* p : {"proj/node_modules/lib/index.js", "proj/build/out.o", "proj/src/main.c"}) age(p, 800);
  scan();

  const std::string q = (base_ / "q").string();
  const std::string plan_path = (base_ / "out" / "caches.json").string();
  ProgramRun plan = run({"caches-plan", "--db", db_, "--quarantine-root", q, "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const std::string journal = (base_ / "out" / "journal.json").string();
  // The acknowledgement is spelled out here, which pins its wording as well. "checksum " is 9
  // characters long, so adding 9 to its position lands on the first of the 16 checksum characters.
  ProgramRun exec = run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "alice",
                         "--approval-ack", "I understand this moves files to quarantine [plan:" +
                                               plan.err.substr(plan.err.find("checksum ") + 9, 16) + "]"});
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  const fs::path placed = fs::path(q + "/caches" + tree_.string());
  // The file must be seen in quarantine first, or its absence after the purge would prove nothing.
  ASSERT_TRUE(fs::exists(placed / "proj/build/out.o"));

  // Purge works from the journal that execute wrote, and its acknowledgement is a fixed sentence
  // without a plan checksum.
  ProgramRun purge = run({"purge", "--journal", journal, "--approved-by", "alice", "--approval-ack",
                          std::string(exec::executor::kPurgeSentence), "--ttl-override"});
  ASSERT_EQ(purge.status, 0) << purge.err << purge.out;
  EXPECT_TRUE(purge.out.starts_with("purged:  2 file(s)\n")) << purge.out;
  EXPECT_FALSE(fs::exists(placed / "proj/build/out.o"));
  EXPECT_FALSE(fs::exists(placed / "proj/node_modules/lib/index.js"));
  // Purging deletes the quarantined copy and must not put the file back in its old place.
  EXPECT_FALSE(fs::exists(tree_ / "proj/build/out.o"));
  EXPECT_EQ(read_whole_file(tree_ / "proj/src/main.c"), "int main;\n");
}

}  // namespace
