// The figures the program shows, run as the built program over scanned
// trees: what a duplicate group, its plan and the purge say is freed is
// what moving and deleting the copies frees; every regular file is in the
// inventory; the links not followed are counted apart from the scan
// errors; and the plans the program makes are plans its simulation takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/pack_fixture.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class Figures : public cli::testing::PackCommandTest {
 protected:
  Figures() : PackCommandTest("vd-figures") {}

  // The program with `input` on its standard input.
  ProgramRun run_with_input(std::vector<std::string> args, const std::string& input) {
    const fs::path in = base_ / "program.in";
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    return cli::testing::run_binary(base_, std::move(args),
                                    {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()},
                                    {.input = in});
  }

  // The whole number after `"key": ` in a JSON text; -1 when it is missing.
  static long long number_after(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\": ?([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
};

// The group is orig.bin, its hard link hardlink1.bin and copy.bin: the
// keeper is copy.bin, and the member offered stands for orig.bin, which
// keeps its bytes. Scan, plan and purge all say nothing is freed.
TEST_F(Figures, AHardLinkedCopyFreesNothingInTheScanThePlanAndThePurge) {
  std::string bytes(200'000, 'b');
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('a' + i % 23);
  write("h/orig.bin", bytes);
  fs::create_hard_link(tree_ / "h/orig.bin", tree_ / "h/hardlink1.bin");
  write("h/copy.bin", bytes);
  const std::string stats = (base_ / "stats.json").string();
  ProgramRun scanned = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode",
                            "full", "--stats", stats});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(number_after(read_whole_file(stats), "space_recoverable_bytes"), 0) << read_whole_file(stats);

  ProgramRun review = run_with_input({"review", "--db", db_}, "d\n");
  ASSERT_EQ(review.status, 0) << review.err;
  ASSERT_NE(review.out.find("hardlink1.bin"), std::string::npos) << review.out;
  const std::string q = (base_ / "q").string();
  fs::create_directories(q);
  ProgramRun planned = run({"plan", "--db", db_, "--quarantine", q, "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string plan_text = read_whole_file(plan_);
  EXPECT_NE(plan_text.find("hardlink1.bin"), std::string::npos);
  EXPECT_EQ(number_after(plan_text, "total_space_recoverable"), 0) << plan_text;

  ProgramRun executed = run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana",
                             "--approval-ack", ack_in(planned.err)});
  ASSERT_EQ(executed.status, 0) << executed.err;
  const std::string sentence = ack_in(run({"purge", "--journal", journal_, "--approved-by", "ana"}).err);
  ProgramRun purged = run({"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence,
                           "--ttl-override"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  EXPECT_TRUE(purged.out.starts_with("purged:  1 file(s)\nfreed:   0 bytes\n")) << purged.out;
  EXPECT_EQ(read_whole_file(tree_ / "h/orig.bin"), bytes);
  EXPECT_EQ(read_whole_file(tree_ / "h/copy.bin"), bytes);
}

// A plain file named *.alias (the X11 fonts.alias) is a regular file: it is
// inventoried and found as a duplicate of its copy. A symbolic link is not
// followed, and it is counted apart from the scan errors in every output.
TEST_F(Figures, APlainAliasNamedFileIsInventoriedAndLinksAreCountedApart) {
  const std::string aliases = "! X11 font aliases\nfixed -misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-1\n";
  write("x11/fonts.alias", aliases);
  write("saved/fonts.alias", aliases);
  write("notes/readme.txt", "notes");
  fs::create_directory_symlink(tree_ / "notes", tree_ / "notes-link");
  const fs::path o = base_ / "o";
  ProgramRun scanned = run({"scan", tree_.string(), "--db", db_, "--output", (o / "s.md").string(), "--mode", "full",
                            "--stats", (o / "stats.json").string(), "--report-json", (o / "report.json").string(),
                            "--report-html", (o / "report.html").string()});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  const std::string stats = read_whole_file(o / "stats.json");
  const std::string report = read_whole_file(o / "report.json");
  const std::string html = read_whole_file(o / "report.html");
  EXPECT_EQ(number_after(stats, "file_count"), 3) << stats;
  EXPECT_EQ(number_after(stats, "space_recoverable_bytes"), static_cast<long long>(aliases.size())) << stats;
  for (const std::string* text : {&stats, &report}) {
    EXPECT_EQ(number_after(*text, "error_count"), 1) << *text;
    EXPECT_EQ(number_after(*text, "links_not_followed_count"), 1) << *text;
  }
  // The card shows them apart (the report's chromium test renders it).
  EXPECT_NE(html.find("scan.links_not_followed_count"), std::string::npos);
  const std::string summary = read_whole_file(o / "s.md");
  EXPECT_NE(summary.find("1 link not followed by design"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("alias skipped"), std::string::npos) << summary;
}

// Loose files whose names differ only in case get targets that differ in
// more than case, so the plan's own simulation takes it.
TEST_F(Figures, CaseTwinsGetAPlanTheSimulationAccepts) {
  write("Photo.JPG", "jpeg one");
  write("photo.jpg", "jpeg two");
  write("PHOTO.jpg", "jpeg three");
  scan();
  ProgramRun planned =
      run({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--include-review", "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string plan_text = read_whole_file(plan_);
  ASSERT_NE(plan_text.find("PHOTO.jpg"), std::string::npos) << plan_text;
  ProgramRun simulated = run({"simulate", "--plan", plan_});
  EXPECT_EQ(simulated.status, 0) << simulated.out << simulated.err;
}

}  // namespace
