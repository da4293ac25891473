// Output paths of every command: an output never replaces a folder, the
// command's database or inputs, or a file that is not an earlier output of
// the same kind; a --db that is not a database is refused before anything
// is written.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/output_guard.h"
#include "program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using cli::testing::read_whole_file;
using cli::testing::run_program;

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

  // Every file under the base folder with its bytes (the program's own
  // captured output left out).
  std::vector<std::string> tree_state() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.path().filename() == "program.out" || e.path().filename() == "program.err") continue;
      files.push_back(e.path().string() + "=" + (e.is_regular_file() ? read_whole_file(e.path()) : "<dir>"));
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
       not_earlier(p("link-to-photo.json"), "route plan")},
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

// One file of every kind the program writes, each made by its command
// (the two journals, the receipt report and the transcript, which need a
// signing key or a transcriber, as their first bytes are written): every
// output option over a file of any other kind is refused before the command
// does anything, and nothing anywhere changes. A census is not a census of
// another pack nor the census packet, and an action plan, a route plan and
// an offload plan are three kinds.
TEST_F(OutputPathsTest, NoOutputOptionReplacesAFileOfAnotherKind) {
  put(base_ / "media/talk.mp4", "mp4");
  const auto k = [this](const std::string& name) { return p("kinds/" + name); };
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
    ASSERT_EQ(r.status, 0) << fmt_args(args) << "\n" << r.err;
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
  ASSERT_EQ(files.size(), std::size(kit::kOutputKinds));
  // Each file is an earlier output of its own kind.
  for (const auto& [name, kind] : files) {
    const auto at = std::find_if(std::begin(kit::kOutputKinds), std::end(kit::kOutputKinds),
                                 [&](kit::OutputKind o) { return kit::output_kind_word(o) == kind; });
    ASSERT_NE(at, std::end(kit::kOutputKinds)) << kind;
    EXPECT_TRUE(kit::check_output(k(name), kit::OutputClaim{*at, {}})) << name;
  }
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

}  // namespace
