// Output paths of every command: an output never replaces a folder, the
// command's database or inputs, or a file that is not an earlier output of
// the same kind; a --db that is not a database is refused before anything
// is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/output_guard.h"
#include "program.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

namespace fs = std::filesystem;

namespace {

using cli::testing::read_whole_file;
using cli::testing::run_program;
using cli::testing::run_binary_on_cpu;

std::string fmt_args(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

class OutputPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "root/pics");
    put(base_ / "root/pics/in1.jpg", "\xFF\xD8\xFF\xE0 photo one");
    put(base_ / "root/pics/in2.jpg", "\xFF\xD8\xFF\xE0 photo two");
    put(base_ / "root/docs/a.txt", "some text");
    put(base_ / "notes.txt", "my notes");
    env_ = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + base_.string(), "ASAN_OPTIONS=detect_leaks=0"};
  }

  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  cli::testing::ProgramRun run(std::vector<std::string> args) { return run_program(base_, std::move(args), env_); }

  std::string p(const std::string& rel) const { return (base_ / rel).string(); }

  // A scanned database of the tree at g.vorn.
  void scan_database() {
    auto scanned = run({"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md")});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
  }

  // Every file under the base folder with its bytes, and every symbolic
  // link with its target (the program's own captured output left out).
  std::vector<std::string> tree_state() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.path().filename() == "program.out" || e.path().filename() == "program.err") continue;
      std::string what = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                         : e.is_regular_file() ? read_whole_file(e.path())
                         : e.is_directory()    ? "<dir>"
                                               : "<special>";
      files.push_back(e.path().string() + "=" + what);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Every option that names a file a command writes, with the kind of file
  // it writes there; "@" stands for the output path. The inputs need not
  // exist: the outputs are checked first.
  struct OutputCase {
    std::vector<std::string> args;
    std::string kind;
  };
  std::vector<OutputCase> output_cases() const {
    const std::string db = p("g.vorn"), dest = p("dest"), plan = p("plan.json");
    return {
        {{"scan", p("root"), "--db", "@", "--output", p("s.md")}, "database"},
        {{"scan", p("root"), "--db", p("g2.vorn"), "--output", "@"}, "summary"},
        {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--stats", "@"}, "statistics file"},
        {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--report-json", "@"}, "JSON report"},
        {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--report-html", "@"}, "HTML report"},
        {{"plan", "--db", db, "--quarantine", p("q"), "--output", "@"}, "action plan"},
        {{"structure-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"plan-filter", "--plan", plan, "--output", "@"}, "action plan"},
        {{"offload-plan", "--dest-root", dest, "--output", "@", "--sources", p("media/talk.mp4")}, "offload plan"},
        {{"photos-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"inbox-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"migration-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"models-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"dj-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
        {{"hardlink-plan", "--db", db, "--output", "@"}, "action plan"},
        {{"caches-plan", "--db", db, "--quarantine-root", p("q"), "--output", "@"}, "action plan"},
        {{"route", p("root"), "--plan-out", "@"}, "route plan"},
        {{"photos-census", "--db", db, "--output", "@"}, "photos census"},
        {{"inbox-census", "--db", db, "--output", "@"}, "inbox census"},
        {{"migration-census", "--db", db, "--output", "@"}, "migration census"},
        {{"models-census", "--db", db, "--output", "@"}, "models census"},
        {{"dj-census", "--db", db, "--output", "@"}, "DJ census"},
        {{"caches-census", "--db", db, "--output", "@"}, "caches census"},
        {{"locality-census", "--db", db, "--output", "@"}, "locality census"},
        {{"census-delta", "--before", p("a.json"), "--after", p("b.json"), "--output", "@"}, "census comparison"},
        {{"stale-report", "--db", db, "--output", "@"}, "stale-file report"},
        {{"federation-wrap", "--body", p("body.json"), "--output", "@"}, "envelope"},
        {{"compile-handoff", "--run-dir", p("run"), "--output", "@"}, "envelope"},
        {{"verify-receipts", "--receipt-file", p("r.jsonl"), "--pubkey", std::string(64, 'a'), "--out", "@"},
         "receipt report"},
        {{"style-draft", "--prompt", "by year", "--out", "@"}, "structure template"},
        {{"style-export", "--out", "@"}, "structure template"},
        {{"transcript-run", "--file", p("media/talk.mp4"), "--out", "@"}, "transcript"},
        {{"execute", "--plan", plan, "--journal", "@", "--approved-by", "me", "--approval-ack", "x"}, "run journal"},
        {{"offload-copy", "--plan", plan, "--journal", "@", "--approved-by", "me", "--approval-ack", "x"},
         "offload journal"},
        {{"route", p("root"), "--execute", "--plan", plan, "--journal", "@", "--approved-by", "me",
          "--approval-ack", "x"},
         "run journal"},
    };
  }

  // The kind a refusal words as `word`.
  static kit::OutputKind kind_named(const std::string& word) {
    const auto at = std::find_if(std::begin(kit::kOutputKinds), std::end(kit::kOutputKinds),
                                 [&](kit::OutputKind o) { return kit::output_kind_word(o) == word; });
    EXPECT_NE(at, std::end(kit::kOutputKinds)) << word;
    return at == std::end(kit::kOutputKinds) ? kit::OutputKind::ActionPlan : *at;
  }

  // One file of every kind the program writes under kinds/, each made by
  // its command (the two journals, the receipt report and the transcript,
  // which need a signing key or a transcriber, as their first bytes are
  // written); each name with its kind, as the refusals word it.
  std::vector<std::pair<std::string, std::string>> make_one_of_each_kind() {
    const auto k = [this](const std::string& name) { return p("kinds/" + name); };
    put(base_ / "media/talk.mp4", "mp4");
    fs::create_directories(base_ / "kinds");
    fs::create_directories(base_ / "run");  // --run-dir must name a folder
    put(base_ / "totals.json",
        R"({"total_files": 3, "total_bytes": 30, "total_allocated_bytes": 4096, "sparse_bytes": 0})");
    const std::vector<std::vector<std::string>> makers = {
        {"scan", p("root"), "--db", k("g.vorn"), "--output", k("summary.md"), "--stats", k("stats.json"),
         "--report-json", k("report.json"), "--report-html", k("report.html")},
        {"photos-plan", "--db", k("g.vorn"), "--destination-root", p("dest"), "--output", k("action-plan.json")},
        {"route", p("root"), "--plan-out", k("route-plan.json")},
        {"offload-plan", "--dest-root", p("dest"), "--output", k("offload-plan.json"), "--sources",
         p("media/talk.mp4")},
        {"census", p("root"), "--db", k("g.vorn"), "--output", p("census-run")},
        {"photos-census", "--db", k("g.vorn"), "--output", k("photos.json")},
        {"inbox-census", "--db", k("g.vorn"), "--output", k("inbox.json")},
        {"migration-census", "--db", k("g.vorn"), "--output", k("migration.json")},
        {"models-census", "--db", k("g.vorn"), "--output", k("models.json")},
        {"dj-census", "--db", k("g.vorn"), "--output", k("dj.json")},
        {"caches-census", "--db", k("g.vorn"), "--output", k("caches.json")},
        {"locality-census", "--db", k("g.vorn"), "--output", k("locality.json")},
        {"census-delta", "--before", p("totals.json"), "--after", p("totals.json"), "--output", k("delta.json")},
        {"stale-report", "--db", k("g.vorn"), "--output", k("stale.json")},
        {"federation-wrap", "--body", k("stats.json"), "--output", k("envelope.json")},
        {"style-export", "--out", k("style.toml")},
    };
    for (const auto& args : makers) {
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << fmt_args(args) << "\n" << r.err;
    }
    // The census packet, moved out of its run folder.
    for (const auto& e : fs::recursive_directory_iterator(base_ / "census-run")) {
      if (e.path().filename() == "file_type_census.json") fs::rename(e.path(), k("census-packet.json"));
    }
    fs::remove_all(base_ / "census-run");
    put(k("run-journal.json"),
        "[\n  {\n    \"op_id\": \"0\",\n    \"plan_id\": \"p\",\n    \"action\": \"Move\",\n    \"source\": \"/a\"\n  }\n]\n");
    put(k("offload-journal.json"),
        "[\n  {\n    \"entry_id\": \"0\",\n    \"plan_id\": \"p\",\n    \"source_path\": \"/a\"\n  }\n]\n");
    put(k("receipts.json"), "{\n  \"schema_version\": \"vd-receipts/1\",\n  \"verified_at\": \"2026-01-01T00:00:00Z\"\n}\n");
    put(k("talk.transcript.json"), "{\"version\": 1, \"source_path\": \"/m/talk.mp4\", \"tier\": \"local\"}\n");
    // The kind of each file, as the refusals word it.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"g.vorn", "database"},
        {"summary.md", "summary"},
        {"stats.json", "statistics file"},
        {"report.json", "JSON report"},
        {"report.html", "HTML report"},
        {"action-plan.json", "action plan"},
        {"route-plan.json", "route plan"},
        {"offload-plan.json", "offload plan"},
        {"run-journal.json", "run journal"},
        {"offload-journal.json", "offload journal"},
        {"census-packet.json", "census packet"},
        {"photos.json", "photos census"},
        {"inbox.json", "inbox census"},
        {"migration.json", "migration census"},
        {"models.json", "models census"},
        {"dj.json", "DJ census"},
        {"caches.json", "caches census"},
        {"locality.json", "locality census"},
        {"delta.json", "census comparison"},
        {"stale.json", "stale-file report"},
        {"envelope.json", "envelope"},
        {"style.toml", "structure template"},
        {"receipts.json", "receipt report"},
        {"talk.transcript.json", "transcript"},
    };
    EXPECT_EQ(files.size(), std::size(kit::kOutputKinds));
    // Each file is an earlier output of its own kind.
    for (const auto& [name, kind] : files) {
      EXPECT_TRUE(kit::check_output(k(name), kit::OutputClaim{kind_named(kind), {}})) << name;
    }
    return files;
  }

  const vd_test::TempDir tmp_{"vd-outputs"};
  const fs::path base_ = tmp_.path();
  std::vector<std::string> env_;
};

// What the command says when the file at an output path is another kind.
std::string not_earlier(const std::string& path, const std::string& kind) {
  return "refusing to replace " + path + ": it is not an earlier " + kind + "; remove it or choose another path";
}

TEST_F(OutputPathsTest, RefusedOutputsNameThePathAndLeaveEverythingAsItWas) {
  scan_database();
  put(base_ / "out/keep.txt", "a user's file in a folder");
  put(base_ / "route-plan.json", "");
  ASSERT_EQ(run({"route", p("root"), "--plan-out", p("route-plan.json")}).status, 0);
  fs::create_symlink(base_ / "root/pics/in1.jpg", base_ / "link-to-photo.json");

  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "failed: "
  };
  const std::vector<Case> cases = {
      {{"scan", p("root"), "--db", p("out/graph.vorn"), "--output", p("out")},
       "refusing to write " + p("out") + ": it is a folder"},
      {{"scan", p("root"), "--db", p("notes.txt"), "--output", p("fresh.md")}, not_earlier(p("notes.txt"), "database")},
      {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--stats", p("route-plan.json")},
       not_earlier(p("route-plan.json"), "statistics file")},
      {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--report-html", p("s.md")},
       "refusing to write " + p("s.md") + ": it is also given as --report-html"},
      {{"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("g.vorn")},
       "refusing to write " + p("g.vorn") + ": it is also given as --db"},
      {{"photos-census", "--db", p("g.vorn"), "--output", p("g.vorn")},
       "refusing to write " + p("g.vorn") + ": it is also given as --db"},
      {{"photos-census", "--db", p("g.vorn"), "--output", p("./g.vorn")},
       "refusing to write " + p("./g.vorn") + ": it is the same file as " + p("g.vorn")},
      {{"route", p("root"), "--plan-out", p("root/pics/in1.jpg")}, not_earlier(p("root/pics/in1.jpg"), "route plan")},
      {{"route", p("root"), "--plan-out", p("link-to-photo.json")},
       "refusing to write " + p("link-to-photo.json") + ": it is a symbolic link to " + p("root/pics/in1.jpg") +
           "; name the file itself"},
      {{"inbox-census", "--db", p("g.vorn"), "--output", p("root/pics/in2.jpg")},
       not_earlier(p("root/pics/in2.jpg"), "inbox census")},
      {{"hardlink-plan", "--db", p("g.vorn"), "--output", p("summary.md")},
       not_earlier(p("summary.md"), "action plan")},
      {{"stale-report", "--db", p("g.vorn"), "--output", p("route-plan.json")},
       not_earlier(p("route-plan.json"), "stale-file report")},
      {{"plan", "--db", p("g.vorn"), "--quarantine", p("q"), "--output", p("out")},
       "refusing to write " + p("out") + ": it is a folder"},
  };
  const auto before = tree_state();
  for (const auto& c : cases) {
    const std::string shown = fmt_args(c.args);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("failed: " + c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(tree_state(), before) << shown;
  }
}

// Every option that names a file a command writes, over files of the
// user's own that resemble outputs: each is refused before the command does
// anything, and nothing anywhere changes.
TEST_F(OutputPathsTest, NoOutputOptionReplacesAUsersFile) {
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"package.json",
       "{\n  \"name\": \"my-app\",\n  \"version\": \"1.0.0\",\n  \"scripts\": {\"build\": \"make\"}\n}\n"},
      {"README.md", "# My project\n\nNotes I wrote by hand.\n"},
      {"counts.json", "{\"total_files\": 12, \"items\": [], \"note\": \"my own count\"}\n"},
      {"index.html", "<!doctype html>\n<html><head><title>My site</title></head><body>hello</body></html>\n"},
  };
  put(base_ / "media/talk.mp4", "mp4");
  const std::vector<OutputCase> cases = output_cases();
  for (const auto& [name, bytes] : foreign) put(base_ / "mine" / name, bytes);
  fs::create_directories(base_ / "run");  // --run-dir must name a folder
  const auto before = tree_state();
  for (const auto& c : cases) {
    for (const auto& [name, bytes] : foreign) {
      const std::string path = p("mine/" + name);
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("@"), path);
      const std::string shown = fmt_args(args);
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
      EXPECT_NE(r.err.find("failed: " + not_earlier(path, c.kind) + "\n"), std::string::npos) << shown << "\n" << r.err;
      EXPECT_EQ(tree_state(), before) << shown;
    }
  }
}

TEST_F(OutputPathsTest, EarlierOutputsOfTheSameKindAreReplaced) {
  scan_database();
  // A second run over its own outputs, for every kind a command can make
  // here, and an empty file, which holds nothing to lose.
  put(base_ / "empty.json", "");
  // census-delta compares the totals of two file-type censuses.
  put(base_ / "totals.json",
      R"({"total_files": 3, "total_bytes": 30, "total_allocated_bytes": 4096, "sparse_bytes": 0})");
  const std::vector<std::vector<std::string>> runs = {
      {"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md"), "--stats", p("stats.json"), "--report-json",
       p("report.json"), "--report-html", p("report.html")},
      {"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md"), "--stats", p("stats.json"), "--report-json",
       p("report.json"), "--report-html", p("report.html")},
      {"route", p("root"), "--plan-out", p("rp.json")},
      {"route", p("root"), "--plan-out", p("rp.json")},
      {"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("pp.json")},
      {"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("pp.json")},
      {"plan-filter", "--plan", p("pp.json"), "--output", p("child.json"), "--max-actions", "1"},
      {"plan-filter", "--plan", p("pp.json"), "--output", p("child.json"), "--max-actions", "1"},
      {"offload-plan", "--dest-root", p("dest"), "--output", p("op.json"), "--sources", p("root/docs/a.txt")},
      {"offload-plan", "--dest-root", p("dest"), "--output", p("op.json"), "--sources", p("root/docs/a.txt")},
      {"photos-census", "--db", p("g.vorn"), "--output", p("photos.json")},
      {"photos-census", "--db", p("g.vorn"), "--output", p("photos.json")},
      {"caches-census", "--db", p("g.vorn"), "--output", p("caches.json")},
      {"caches-census", "--db", p("g.vorn"), "--output", p("caches.json")},
      {"locality-census", "--db", p("g.vorn"), "--output", p("locality.json")},
      {"locality-census", "--db", p("g.vorn"), "--output", p("locality.json")},
      {"inbox-census", "--db", p("g.vorn"), "--output", p("inbox.json")},
      {"inbox-census", "--db", p("g.vorn"), "--output", p("inbox.json")},
      {"caches-census", "--db", p("g.vorn"), "--output", p("empty.json")},
      {"census-delta", "--before", p("totals.json"), "--after", p("totals.json"), "--output", p("delta.json")},
      {"census-delta", "--before", p("totals.json"), "--after", p("totals.json"), "--output", p("delta.json")},
      {"stale-report", "--db", p("g.vorn"), "--output", p("stale.json")},
      {"stale-report", "--db", p("g.vorn"), "--output", p("stale.json")},
      {"federation-wrap", "--body", p("stats.json"), "--output", p("env.json")},
      {"federation-wrap", "--body", p("stats.json"), "--output", p("env.json")},
      {"style-export", "--out", p("style.toml")},
      {"style-export", "--out", p("style.toml"), "--style", "flat-type"},
      {"style-draft", "--prompt", "by year", "--out", p("style.toml"), "--endpoint", "http://127.0.0.1:9",
       "--timeout-secs", "1"},
  };
  for (const auto& args : runs) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << fmt_args(args) << "\n" << r.err;
  }
  EXPECT_FALSE(read_whole_file(base_ / "empty.json").empty());
  EXPECT_NE(read_whole_file(base_ / "style.toml").find("media-archive"), std::string::npos);
}

// An output that replaces an earlier one keeps what its owner gave it: a
// plan set to 0600 with an extended attribute and an access list (and, as
// root, given to another owner) comes back so from the planner's second
// run, and so do the scan's outputs put in place from their staging, a
// census and a template. Its times are its new content's.
TEST_F(OutputPathsTest, AReplacedOutputKeepsWhatItsOwnerGaveIt) {
  if (!vd_test::keeps_user_xattrs(base_)) GTEST_SKIP() << "this file system keeps no user extended attributes";
  const bool root = ::geteuid() == 0;
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
      {{"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md"), "--report-html", p("report.html")},
       {"g.vorn", "summary.md", "report.html"}},
      {{"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("pp.json")}, {"pp.json"}},
      {{"offload-plan", "--dest-root", p("dest"), "--output", p("op.json"), "--sources", p("root/docs/a.txt")},
       {"op.json"}},
      {{"photos-census", "--db", p("g.vorn"), "--output", p("photos.json")}, {"photos.json"}},
      {{"style-export", "--out", p("style.toml")}, {"style.toml"}},
  };
  for (const auto& [args, outputs] : runs) {
    SCOPED_TRACE(fmt_args(args));
    auto first = run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    bool acl = false;
    for (const std::string& name : outputs) {
      const std::string path = p(name);
      if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
      ASSERT_TRUE(vd_test::set_xattr(path, "user.note", "mine"));
      acl = vd_test::set_user_read_acl(path, 65534);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      const std::array<struct timespec, 2> old = {timespec{1'000'000'000, 0}, timespec{1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old.data(), 0), 0);
    }
    auto second = run(args);
    ASSERT_EQ(second.status, 0) << second.err;
    for (const std::string& name : outputs) {
      SCOPED_TRACE(name);
      const std::string path = p(name);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_GT(st.st_mtim.tv_sec, 1'000'000'000);
      EXPECT_EQ(vd_test::get_xattr(path, "user.note"), "mine");
      if (acl) {
        EXPECT_TRUE(vd_test::get_xattr(path, "system.posix_acl_access").has_value());
      }
      if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
      }
    }
  }
}

// One file of every kind the program writes: every
// output option over a file of any other kind is refused before the command
// does anything, and nothing anywhere changes. A census is not a census of
// another pack nor the census packet, and an action plan, a route plan and
// an offload plan are three kinds.
TEST_F(OutputPathsTest, NoOutputOptionReplacesAFileOfAnotherKind) {
  const auto files = make_one_of_each_kind();
  const auto k = [this](const std::string& name) { return p("kinds/" + name); };
  const auto before = tree_state();
  for (const OutputCase& c : output_cases()) {
    for (const auto& [name, kind] : files) {
      if (kind == c.kind) continue;
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("@"), k(name));
      const std::string shown = fmt_args(args);
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
      EXPECT_NE(r.err.find("failed: " + not_earlier(k(name), c.kind) + "\n"), std::string::npos)
          << shown << "\n" << r.err;
    }
    EXPECT_EQ(tree_state(), before) << fmt_args(c.args);
  }
}

// An output path that is a symbolic link, for every output option: a link
// to an empty file, to an earlier output of the same kind, or to nothing is
// refused with its name, as is a link to /dev/null or a pipe and "-" for an
// output that is a file by nature (a database, a journal, the scan's
// outputs). The link is still the same link afterwards and nothing changed.
TEST_F(OutputPathsTest, OutputLinksAreRefusedNamingThePathAndStayLinks) {
  const auto files = make_one_of_each_kind();
  put(base_ / "targets/empty.txt", "");
  fs::create_directories(base_ / "links");
  ASSERT_EQ(::mkfifo((base_ / "targets/pipe").c_str(), 0600), 0);
  // A reader, so that a wrong write into the pipe fails the test rather
  // than waits for one.
  const int reader = ::open((base_ / "targets/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto before = tree_state();
  int made = 0;
  for (const OutputCase& c : output_cases()) {
    const auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.second == c.kind; });
    ASSERT_NE(same, files.end()) << c.kind;
    struct Target {
      std::string leads_to;  // empty: "-", standard output itself
      std::string reason;
    };
    std::vector<Target> targets = {
        {p("targets/empty.txt"), "it is a symbolic link to " + p("targets/empty.txt") + "; name the file itself"},
        {p("kinds/" + same->first), "it is a symbolic link to " + p("kinds/" + same->first) + "; name the file itself"},
        {p("targets/missing.json"), "it is a symbolic link that leads nowhere"},
    };
    if (!kit::streamable_output(kind_named(c.kind))) {
      const std::string not_file = ", which is not a regular file";
      targets.push_back({"/dev/null", "it is a symbolic link to /dev/null" + not_file});
      targets.push_back({p("targets/pipe"), "it is a symbolic link to " + p("targets/pipe") + not_file});
      targets.push_back({"", "a " + c.kind + " is written to a file only; name a file"});
    }
    for (const Target& t : targets) {
      std::string path = "-";
      if (!t.leads_to.empty()) {
        path = p("links/out-" + std::to_string(made++));
        fs::create_symlink(t.leads_to, path);
      }
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("@"), path);
      const std::string shown = fmt_args(args);
      const auto state = tree_state();
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
      EXPECT_NE(r.err.find("failed: refusing to write " + path + ": " + t.reason + "\n"), std::string::npos)
          << shown << "\n" << r.err;
      EXPECT_EQ(tree_state(), state) << shown;
    }
  }
  // An option naming a folder is never printed either.
  const std::vector<std::vector<std::string>> folders = {
      {"census", p("root"), "--db", p("g.vorn"), "--output", "-"},
      {"suggest", p("root"), "--db", p("g.vorn"), "--output", "-"},
      {"offload-rsync", "--local", p("root/docs/a.txt"), "--remote-rel", "a.txt", "--receipt", "-"},
  };
  for (const auto& args : folders) {
    const auto state = tree_state();
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << fmt_args(args) << "\n" << r.err;
    EXPECT_NE(r.err.find("failed: refusing to write -: " + args[args.size() - 2] +
                         " names a folder, which is never printed; name a folder\n"),
              std::string::npos)
        << fmt_args(args) << "\n" << r.err;
    EXPECT_EQ(tree_state(), state) << fmt_args(args);
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the pipe";
  ::close(reader);
  for (const auto& e : fs::directory_iterator(base_ / "links")) EXPECT_TRUE(e.is_symlink()) << e.path();
  fs::remove_all(base_ / "links");
  fs::create_directories(base_ / "links");
  EXPECT_EQ(tree_state(), before);
}

// Every output that can be streamed is printed for "-" and "/dev/stdout"
// (standard output here is a file, which stays the file it was), and is
// written in place through a link to /dev/null or to a pipe: the link stays
// and nothing else changes. Run on one processor, so a writer that waits
// for what never comes fails the test instead of holding it up.
TEST_F(OutputPathsTest, StreamedOutputsArePrintedOrWrittenThroughTheirLinks) {
  const auto cpu = cli::testing::one_allowed_cpu();
  ASSERT_TRUE(cpu);
  scan_database();
  put(base_ / "media/talk.mp4", "mp4");
  put(base_ / "totals.json",
      R"({"total_files": 3, "total_bytes": 30, "total_allocated_bytes": 4096, "sparse_bytes": 0})");
  ASSERT_EQ(run({"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("pp.json")}).status,
            0);
  fs::create_directories(base_ / "links");
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", base_ / "links/null");
  fs::create_symlink(p("pipe"), base_ / "links/pipe");
  const std::string db = p("g.vorn"), dest = p("dest");
  const std::vector<OutputCase> runs = {
      {{"plan", "--db", db, "--quarantine", p("q"), "--output", "@"}, "action plan"},
      {{"structure-plan", "--db", db, "--destination-root", p("root"), "--output", "@"}, "action plan"},
      {{"photos-plan", "--db", db, "--destination-root", dest, "--output", "@"}, "action plan"},
      {{"plan-filter", "--plan", p("pp.json"), "--output", "@", "--max-actions", "1"}, "action plan"},
      {{"offload-plan", "--dest-root", dest, "--output", "@", "--sources", p("root/docs/a.txt")}, "offload plan"},
      {{"route", p("root"), "--plan-out", "@"}, "route plan"},
      {{"photos-census", "--db", db, "--output", "@"}, "photos census"},
      {{"locality-census", "--db", db, "--output", "@"}, "locality census"},
      {{"caches-census", "--db", db, "--output", "@"}, "caches census"},
      {{"census-delta", "--before", p("totals.json"), "--after", p("totals.json"), "--output", "@"},
       "census comparison"},
      {{"stale-report", "--db", db, "--output", "@"}, "stale-file report"},
      {{"federation-wrap", "--body", p("totals.json"), "--output", "@"}, "envelope"},
      {{"style-export", "--out", "@"}, "structure template"},
  };
  const std::vector<std::string> paths = {"-", "/dev/stdout", p("links/null"), p("links/pipe")};
  const auto before = tree_state();
  for (const OutputCase& c : runs) {
    for (const std::string& path : paths) {
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("@"), path);
      args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
      const std::string shown = fmt_args(args);
      const bool pipe = path == p("links/pipe");
      const int reader = pipe ? ::open(p("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      const auto pinned = run_binary_on_cpu(base_, *cpu, std::chrono::seconds(60), args, env_);
      EXPECT_FALSE(pinned.timed_out) << shown;
      EXPECT_EQ(pinned.run.status, 0) << shown << "\n" << pinned.run.err;
      std::string streamed;
      if (pipe) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
          streamed.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(reader);
      } else if (path == "-" || path == "/dev/stdout") {
        streamed = pinned.run.out;
      }
      if (path != p("links/null")) {
        EXPECT_TRUE(kit::looks_like_output(kind_named(c.kind), streamed)) << shown << "\n" << streamed;
      }
      EXPECT_EQ(tree_state(), before) << shown;
    }
  }
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

// An output path through a symbolic link to nothing (a folder moved away,
// or a disk's folder below its mount point, which is a bare folder while the
// disk is not mounted), for every option that names a file or a folder the
// program writes into and for the key's path: refused, naming the link and
// where it leads, as `mkdir -p` refuses to make folders through it; nothing
// is made where the link leads, nor anywhere else.
TEST_F(OutputPathsTest, AnOutputPathThroughALinkToNothingIsRefusedNamingTheLink) {
  scan_database();
  put(base_ / "media/talk.mp4", "mp4");
  fs::create_directories(base_ / "run");  // --run-dir must name a folder
  fs::create_directories(base_ / "mnt/disk");  // a mount point, the disk not mounted
  const fs::path real = fs::canonical(base_);
  struct Link {
    std::string name;
    fs::path leads_to;
    std::string said;  // what the refusal says after "{link} leads to "
  };
  const std::vector<Link> links = {
      {"unplugged", real / "mnt/disk/Photos", (real / "mnt/disk/Photos").string() + ", which does not exist: "},
      {"moved", real / "gone/Archive",
       (real / "gone/Archive").string() + ", which does not exist (nothing is there from " + (real / "gone").string() +
           " on): "},
  };
  for (const Link& l : links) fs::create_directory_symlink(l.leads_to, base_ / l.name);

  struct Row {
    std::vector<std::string> args;  // "@" stands for the path
    std::string leaf;               // what the path names below the link's folder
    bool key = false;               // the path is VD_SIGNING_KEY_FILE's
  };
  std::vector<Row> rows;
  for (const OutputCase& c : output_cases()) rows.push_back({c.args, "x/out"});
  const std::string db = p("g.vorn"), out = p("out.json"), plan = p("plan.json");
  const std::vector<Row> folders = {
      {{"plan", "--db", db, "--quarantine", "@", "--output", out}, "x"},
      {{"caches-plan", "--db", db, "--quarantine-root", "@", "--output", out}, "x"},
      {{"structure-plan", "--db", db, "--destination-root", "@", "--output", out}, "x"},
      {{"photos-plan", "--db", db, "--destination-root", "@", "--output", out}, "x"},
      {{"route", p("root"), "--destination-root", "@", "--plan-out", out}, "x"},
      {{"once", p("root"), "--destination-root", "@"}, "x"},
      {{"offload-plan", "--dest-root", "@", "--sources", p("media/talk.mp4"), "--output", out}, "x"},
      {{"suggest", p("root"), "--db", db, "--output", "@"}, "x"},
      {{"census", p("root"), "--db", db, "--output", "@"}, "x"},
      {{"offload-rsync", "--local", p("root/docs/a.txt"), "--remote-rel", "a.txt", "--receipt", "@"}, "x"},
      {{"generate-signing-key"}, "x/signing_key.json", true},
  };
  rows.insert(rows.end(), folders.begin(), folders.end());
  const auto before = tree_state();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Link& l = links[i % links.size()];
    const std::string path = p(l.name + "/" + row.leaf);
    std::vector<std::string> args = row.args;
    std::replace(args.begin(), args.end(), std::string("@"), path);
    std::vector<std::string> env = env_;
    if (row.key) env.push_back("VD_SIGNING_KEY_FILE=" + path);
    const std::string shown = fmt_args(args) + (row.key ? "with VD_SIGNING_KEY_FILE=" + path : "");
    auto r = run_program(base_, args, env);
    EXPECT_NE(r.status, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.signal, 0) << shown;
    // Named as given (the output guard's "refusing to write {path}: it
    // cannot be resolved: ...", or the resolver's "{path} cannot be
    // resolved: ..." where a folder is opened), with the link and its place.
    EXPECT_NE(r.err.find(path), std::string::npos) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(" cannot be resolved: " + p(l.name) + " leads to " + l.said +
                         "a symbolic link to nothing is not followed, and nothing is made where it leads"),
              std::string::npos)
        << shown << "\n" << r.err;
    EXPECT_EQ(tree_state(), before) << shown;
  }
  EXPECT_FALSE(fs::exists(base_ / "mnt/disk/Photos"));
  EXPECT_FALSE(fs::exists(base_ / "gone"));
}

}  // namespace
