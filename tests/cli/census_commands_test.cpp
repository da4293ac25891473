// census and census-delta run as the built program over a scanned fixture
// tree.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "program.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch folder with a source tree, one database and the built program to run
// over them. The usual order is `make_tree`, `scan`, then `census`, because a census reads the
// database and not the tree.
class CensusCommand : public ::testing::Test {
 protected:
  // Only names the tree. The folder appears with the first `write`, so a test that writes no file
  // has to create it before it scans.
  void SetUp() override {
    root_ = dir_ / "tree";
  }

  void write(const std::string& rel, const std::string& content) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // A tree with every kind of census entry: code, documents, a protected
  // key, a build folder, a system file, no extension, a hard link and an
  // old file.
  void make_tree() {
    // The sizes are part of the golden packet, and the delta test adds up three of them, so a
    // change here must be carried into both.
    write("src/main.rs", std::string(3000, 'r'));
    write("docs/guide.md", std::string(700, 'm'));
    write("docs/REPORT.PDF", std::string(9000, 'd'));
    write("keys/server.pem", "-----BEGIN-----\n");
    write("proj/build/out.o", std::string(5000, 'o'));
    write("desktop.ini", "t");
    write("notes/LICENSE", std::string(400, 'l'));
    write("media/clip.mp4", std::string(20000, 'v'));
    // Two names for one file: its 20000 bytes exist once on disk but are reachable by two paths,
    // which gives the packet's hard link figures something to count.
    fs::create_hard_link(root_ / "media/clip.mp4", root_ / "media/clip-link.mp4");
    write("old/archive.zip", std::string(6000, 'z'));
    const fs::path old = root_ / "old/archive.zip";
    // A fixed moment years in the past, given as access time and then modification time, so the
    // file counts as old whenever the test runs.
    const timespec times[2] = {{1'400'000'000, 0}, {1'400'000'000, 0}};
    ::utimensat(AT_FDCWD, old.c_str(), times, 0);
  }

  // HOME points into the scratch folder, so what the program looks up under the home folder is
  // looked up there.
  ProgramRun run(std::vector<std::string> args) { return run_program(dir_, std::move(args), {"HOME=" + dir_.string()}); }

  // Writes to the same database on every call, so a second scan brings it up to date with the tree
  // as it is by then.
  ProgramRun scan() {
    return run({"scan", root_.string(), "--db", (dir_ / "g.vorn").string(), "--output", (dir_ / "s.md").string(),
                "--mode", "full"});
  }

  // Runs census and returns the path it wrote.
  fs::path census(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"census", root_.string(), "--db", (dir_ / "g.vorn").string(), "--output",
                                     (dir_ / out).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun r = run(args);
    // An ASSERT cannot be used in a function that returns a value, so a failed run is only
    // recorded here and the caller gets an empty path.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string marker = "Census written to: ";
    const auto at = r.err.find(marker);
    if (at == std::string::npos) return {};
    EXPECT_EQ(r.out, "");
    // Takes the rest of the marker's line. For "Census written to: /a/b.json\n" the marker is 19
    // long and the newline is at 28, so 28 - 0 - 19 = 9 characters remain: "/a/b.json".
    return r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
  }

  const vd_test::TempDir tmp_{"census-cmd"};
  // Links in the path are resolved first. On a system whose temporary folder is a link, expected
  // paths would otherwise differ from the resolved ones the program writes.
  const fs::path dir_ = fs::canonical(tmp_.path());
  fs::path root_;
};

// Replaces the run-dependent parts of a census packet with fixed words.
std::string masked(std::string text, const fs::path& root) {
  const std::string root_text = root.string();
  // Searching on from the same position is enough: "ROOT" has no slash and so cannot itself
  // contain the absolute path that is being replaced.
  for (auto at = text.find(root_text); at != std::string::npos; at = text.find(root_text, at)) {
    text.replace(at, root_text.size(), "ROOT");
  }
  std::string slug = root_text.substr(1);
  for (char& c : slug) c = c == '/' ? '-' : c;
  // The patterns also fix the shape, here 36 characters of lower-case hex and hyphens. A value of
  // another shape stays unmasked and fails the comparison.
  text = std::regex_replace(text, std::regex("\"run_id\": \"[0-9a-f-]{36}\""), "\"run_id\": \"RUN_ID\"");
  text = std::regex_replace(text, std::regex("\"created_at\": \"[^\"]+\""), "\"created_at\": \"TIME\"");
  text = std::regex_replace(text, std::regex("\"packet_hash\": \"[0-9a-f]{64}\""), "\"packet_hash\": \"HASH\"");
  text = std::regex_replace(text, std::regex("\"content_hash\": \"[0-9a-f]{64}\""), "\"content_hash\": \"HASH\"");
  // Allocated sizes depend on the file system's block size.
  text = std::regex_replace(text, std::regex("(allocated_bytes|freeable_bytes_claim|hardlink_shared_bytes)\": [0-9]+"),
                            "$1\": 0");
  text = std::regex_replace(text, std::regex("(freeable_bytes_claim|hardlink_shared_bytes)=[0-9]+"), "$1=N");
  // The store lists nodes in no fixed order, so files of equal size may
  // come in either order: compare the file lists by path.
  auto packet = nlohmann::ordered_json::parse(text);
  // The ordered JSON type keeps keys as the packet wrote them, so the golden text checks their
  // order too. Only the two file lists are sorted; no path occurs twice in the tree, so the result
  // is the same on every run.
  for (const char* list : {"largest_files", "largest_by_allocated"}) {
    auto& files = packet["census"][list];
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
  }
  // Indents by two and ends without a newline, so the golden file must have none either.
  return packet.dump(2);
}

TEST_F(CensusCommand, WritesThePacketIntoAFreshRunDirectory) {
  make_tree();
  const ProgramRun scanned = scan();
  // Stops the test here, as without a filled database every later check would only report the same
  // failure again.
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  const fs::path first = census("out", {"--scan-mode", "full"});
  ASSERT_FALSE(first.empty());
  // Drops the leading slash and turns the others into hyphens: "/tmp/x/tree" becomes "tmp-x-tree",
  // a single folder name.
  std::string slug = root_.string().substr(1);
  for (char& c : slug) c = c == '/' ? '-' : c;
  // The layout is <output>/census/<slug>/<run id>/file_type_census.json, so going up twice removes
  // the file name and the run id.
  EXPECT_EQ(first.parent_path().parent_path(), dir_ / "out" / "census" / slug);
  EXPECT_EQ(first.filename(), "file_type_census.json");
  const std::string text = read_whole_file(first);
  const auto packet = nlohmann::json::parse(text);
  // The folder carries the run id found inside the packet, which is why a later census does not
  // overwrite an earlier one.
  EXPECT_EQ(first.parent_path().filename(), packet["run_id"].get<std::string>());
  EXPECT_EQ(packet["is_partial"], false);
  const std::string actual = masked(text, root_);
  // With VD_UPDATE_GOLDEN set, the golden file is rewritten from this run. The stream is a
  // temporary that closes at the end of its statement, so the new text is on disk before the
  // comparison below.
  if (std::getenv("VD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(VD_SOURCE_DIR) + "/tests/cli/golden/census_packet.json") << actual;
  }
  EXPECT_EQ(actual, golden("census_packet.json"));

  // Without --scan-mode the packet calls itself partial, although the scan was a full one: the
  // flag follows the option and not the database.
  const fs::path second = census("out");
  EXPECT_NE(second, first);
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(second))["is_partial"], true);

  // A target that cannot be resolved is used as typed, for the packet and
  // the slug.
  const ProgramRun typed = run({"census", "photos/2024", "--db", (dir_ / "g.vorn").string(), "--output",
                                (dir_ / "typed").string(), "--scan-mode", "quick"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  // The output folder is new, so the first entry is the only run. "photos/2024" has no leading
  // slash to drop, and its slug is "photos-2024".
  const auto runs = fs::directory_iterator(dir_ / "typed" / "census" / "photos-2024");
  const fs::path typed_file = runs->path() / "file_type_census.json";
  const auto typed_packet = nlohmann::json::parse(read_whole_file(typed_file));
  EXPECT_EQ(typed_packet["target_root"], "photos/2024");
  EXPECT_EQ(typed_packet["is_partial"], true);
}

TEST_F(CensusCommand, ArgumentAndDatabaseErrors) {
  const std::string db = (dir_ / "missing.vorn").string();
  // The cases also fix the order of the checks: with --output absent and a database that does not
  // exist, the missing option is what gets reported.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"census"},
       "census failed: usage: vantrel-dorrik census <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> "
       "[--scan-mode <MODE>]\n"},
      {{"census", "--db"},  // an option word is never taken for TARGET_ROOT, nor is a value missing
       "census failed: --db needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik census <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> "
       "[--scan-mode <MODE>]\n"},
      {{"census", "x", "--db", db}, "census failed: --output <OUTPUT_DIR> is required\n"},
      {{"census", "x", "--db", db, "--output", "o"}, "census failed: graph db does not exist: " + db + "\n"},
      {{"census-delta", "--after", "b.json"},
       "census-delta failed: usage: vantrel-dorrik census-delta --before A.json --after B.json [--output D.json]\n"},
      {{"census-delta", "--before", "a.json"}, "census-delta failed: --after required\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.err, c.err);
  }
  // A census only reads its database, so a wrong path must not leave a new empty file behind.
  EXPECT_FALSE(fs::exists(db));
  std::ofstream(dir_ / "bad.json") << "{not json";
  // The --after file does not exist, yet the error is about the bad JSON: the first packet is read
  // and parsed before the second is opened.
  const ProgramRun bad = run({"census-delta", "--before", (dir_ / "bad.json").string(), "--after",
                              (dir_ / "absent.json").string()});
  EXPECT_EQ(bad.status, 1);
  // `rfind` with position 0 tests for a prefix. The parser's own wording after it is left open.
  EXPECT_EQ(bad.err.rfind("census-delta failed: parse before " + (dir_ / "bad.json").string() + ": ", 0), 0u)
      << bad.err;
  // A missing file is named, not only its error number.
  const ProgramRun missing = run({"census-delta", "--before", (dir_ / "absent.json").string(), "--after",
                                  (dir_ / "bad.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "census-delta failed: read before " + (dir_ / "absent.json").string() +
                             ": No such file or directory (os error 2)\n");
}

TEST_F(CensusCommand, EmptyDatabaseAsksForAScan) {
  // Needed because no `write` call has made the tree, and a scan refuses a root that does not
  // exist.
  fs::create_directories(root_);
  // Scanning an empty tree succeeds and leaves a database without files, a different case from a
  // database that is missing.
  ASSERT_EQ(scan().status, 0);
  const ProgramRun r = run({"census", root_.string(), "--db", (dir_ / "g.vorn").string(), "--output", "o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "census failed: No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db "
            "<db> --output <summary>\n");
}

TEST_F(CensusCommand, DeltaAfterRemovingThreeFiles) {
  make_tree();
  ASSERT_EQ(scan().status, 0);
  // Has to be taken before the files go and the tree is scanned again, since both scans write to
  // the same database.
  const fs::path before = census("one");
  fs::remove(root_ / "src/main.rs");
  fs::remove(root_ / "docs/REPORT.PDF");
  fs::remove(root_ / "old/archive.zip");
  ASSERT_EQ(scan().status, 0);
  const fs::path after = census("two");

  const auto before_doc = nlohmann::json::parse(read_whole_file(before));
  const auto after_doc = nlohmann::json::parse(read_whole_file(after));
  // Allocated sizes depend on the file system, so the expected difference is worked out from the
  // two packets instead of being fixed.
  const auto allocated = after_doc["census"]["total_allocated_bytes"].get<std::int64_t>() -
                         before_doc["census"]["total_allocated_bytes"].get<std::int64_t>();
  // Must be negative because `to_string` writes a minus sign but no plus, while the program prints
  // "+0" for zero.
  ASSERT_LT(allocated, 0);

  const ProgramRun printed = run({"census-delta", "--before", before.string(), "--after", after.string()});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "census-delta: files -3, allocated " + std::to_string(allocated) + "\n");
  const auto delta = nlohmann::json::parse(printed.out);
  EXPECT_EQ(delta["total_files_delta"], -3);
  // The removed files held 3000 + 9000 + 6000 = 18000 bytes. Byte totals do not depend on block
  // size, so this number can be fixed.
  EXPECT_EQ(delta["total_bytes_delta"], -18000);
  EXPECT_EQ(delta["before_label"], before.string());
  EXPECT_EQ(printed.out.back(), '\n');

  // The folder "deltas" does not exist yet; the command has to create it.
  const fs::path out = dir_ / "deltas" / "d.json";
  // Comparing a packet with itself makes each total difference zero, which shows the "+0" form and
  // the note for no change.
  const ProgramRun written = run({"census-delta", "--before", after.string(), "--after", after.string(), "--output",
                                  out.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "census-delta written: " + out.string() + "\ncensus-delta: files +0, allocated +0\n");
  const std::string text = read_whole_file(out);
  // The written file ends without a newline, whereas the same kind of document printed to standard
  // output ends with one.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(text)["notes"], nlohmann::json::array({"no material total deltas"}));
}

}  // namespace
}  // namespace cli::testing
