// What the program says when it refuses or has nothing to do, run as the
// built program over a scanned tree: each message names the path, the
// option or the reason that sends the user the right way, and names the
// command once.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Checks the exact wording and exit status of the program's refusals. Each test plants files under
// tree_, most scan them into db_, and then a command is run whose error text is compared whole or
// by its fixed parts. Where a refusal must come before any output, the test also checks that the
// plan or journal was not created. In these tests an ordinary failure exits with 1, while simulate
// and execute exit with 3 for a plan they refuse. This helper counts occurrences that do not
// overlap, for the tests where a phrase must appear a set number of times.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" is found twice in "aaaa", at 0 and 2. The
  // part must not be empty: the step would be zero and the loop would not end.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class GuidingMessages : public cli::testing::PackCommandTest {
 protected:
  GuidingMessages() : PackCommandTest("vd-guiding") {}

  // Two photos and a note.
  void photos() {
    write("pics/a.jpg", "jpeg-a");
    write("pics/b.jpg", "jpeg-b");
    write("notes/readme.txt", "not a photo");
  }
};

TEST_F(GuidingMessages, AFileAsDestinationRootIsNotAFolder) {
  photos();
  scan();
  // The path exists but is a regular file, so the refusal is about its kind and not about a
  // missing path.
  const std::string file = (tree_ / "notes" / "readme.txt").string();
  for (const std::string command : {"photos-plan", "inbox-plan", "dj-plan", "migration-plan", "models-plan"}) {
    std::vector<std::string> line = {command, "--db", db_, "--destination-root", file, "--output", plan_};
    // Of these commands only inbox-plan is given the roots to take files from; the rest of the
    // line is the same for all.
    if (command == "inbox-plan") line.insert(line.end(), {"--roots", tree_.string()});
    const ProgramRun r = run(line);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, command + " failed: --destination-root " + file + " is not a folder\n");
    // The root is refused before a plan is written, so no earlier command in the loop can leave a
    // file behind for the next.
    EXPECT_FALSE(fs::exists(plan_)) << command;
  }
}

TEST_F(GuidingMessages, EveryFailureNamesItsCommandOnce) {
  photos();
  scan();
  fs::create_directories(base_ / "out");
  std::ofstream(journal_) << "not a journal\n";
  // Purge without an acknowledgement prints the sentence it wants, and it is taken from there so
  // that the later purges get past that question and fail on the journal itself.
  const std::string sentence = ack_in(run({"purge", "--journal", journal_, "--approved-by", "ana"}).err);
  // With an empty sentence the two purge lines below would test the missing acknowledgement
  // instead.
  ASSERT_FALSE(sentence.empty());
  const std::string models = (base_ / "models").string();
  fs::create_directories(models);
  // Each line fails for its own reason, among them a limit of 0 actions, a models folder with
  // nothing in it and a file that is no journal.
  const std::vector<std::vector<std::string>> lines = {
      {"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_, "--roots", tree_.string(),
       "--max-actions", "0"},
      {"caches-plan", "--db", db_, "--quarantine-root", (base_ / "q").string(), "--output", plan_},
      {"models-plan", "--db", db_, "--destination-root", models, "--output", plan_, "--roots", models},
      {"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence},
      {"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence, "--ttl-override"},
  };
  for (const auto& line : lines) {
    const ProgramRun r = run(line);
    const std::string prefix = line[0] + " failed: ";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    // Starting with the prefix is not enough: a message wrapped twice, such as "purge failed:
    // purge failed: ...", starts correctly too but counts 2.
    EXPECT_EQ(count_of(r.err, prefix), 1u) << r.err;
  }
}

TEST_F(GuidingMessages, SuggestedStructureShowsTheGraphsDuplicateBytes) {
  // Three files share these bytes and a fourth differs, so one copy stays and two are recoverable.
  const std::string copy(1000, 'x');
  write("a/one.bin", copy);
  write("b/one.bin", copy);
  write("c/one.bin", copy);
  write("d/other.bin", "unique");
  scan();
  const fs::path out = base_ / "suggest-out";
  const ProgramRun r = run({"suggest", tree_.string(), "--db", db_, "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string document, census_values;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().filename() == "SUGGESTED_STRUCTURE.md") document = read_whole_file(entry.path());
    // The JSON files are joined into one text, so the checks below hold for the estimate wherever
    // it is written.
    if (entry.path().extension() == ".json") census_values += read_whole_file(entry.path());
  }
  // Two of the three copies could go: they free the blocks they hold, and
  // after a full scan the census's estimate is that figure too.
  struct stat one {};
  ASSERT_EQ(::lstat((tree_ / "b/one.bin").c_str(), &one), 0);
  // st_blocks counts units of 512 bytes, so this is space on disk and not length: with 8 blocks
  // for each copy the figure is 2 * 8 * 512 = 8192, not 2000.
  const long long freed = 2LL * one.st_blocks * 512;
  // A file system may report no blocks for a tiny file; the figure would then be 0 and the
  // comparison would prove nothing.
  ASSERT_GT(freed, 0);
  EXPECT_NE(document.find("\nRecoverable (duplicates): " + std::to_string(freed) + " bytes\n"), std::string::npos)
      << document;
  // Needed for the next check, which would also pass as 0 equal to 0 if the key were absent.
  EXPECT_NE(census_values.find("\"recoverable_bytes_estimate\""), std::string::npos);
  // Equal counts mean that each estimate written carries this figure.
  EXPECT_EQ(count_of(census_values, "\"recoverable_bytes_estimate\": " + std::to_string(freed)),
            count_of(census_values, "\"recoverable_bytes_estimate\""))
      << census_values;
}

TEST_F(GuidingMessages, SimulateRefusesAPlanChangedAfterSealing) {
  photos();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_}).status, 0);
  // The targets moved elsewhere by hand, their undo with them.
  std::string text = read_whole_file(plan_);
  // Without a match the loop below would change nothing, and the plan would still fit its
  // checksum.
  ASSERT_NE(text.find("/photos/images/"), std::string::npos);
  // The new text has the same 15 characters in length and does not contain the old, so the loop
  // ends once the last match is replaced.
  for (std::size_t at; (at = text.find("/photos/images/")) != std::string::npos;) text.replace(at, 15, "/photos/imagez/");
  std::ofstream(plan_, std::ios::binary | std::ios::trunc) << text;

  const ProgramRun r = run({"simulate", "--plan", plan_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "simulate failed: plan refused: " + plan_ +
                       " no longer matches its checksum (it was changed after it was sealed; make the plan again)\n");
  // The refusal comes before any part of the simulation is printed.
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(GuidingMessages, NothingToMoveSaysWhy) {
  // A Git working tree: every file in it is protected.
  write("repo/.git/HEAD", "ref: refs/heads/main\n");
  // With the HEAD file these make four files, the 4 in the structure plan's message; the two
  // photos are the 2 in the photos plan's.
  write("repo/src/main.c", "int main(void) { return 0; }\n");
  write("repo/shots/a.jpg", "jpeg-a");
  write("repo/shots/b.jpg", "jpeg-b");
  scan();
  const ProgramRun structure =
      run({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_});
  // An empty structure plan is a success and is still written, which gives the execute runs below
  // a plan to refuse.
  ASSERT_EQ(structure.status, 0) << structure.err;
  // A pattern is used because the checksum is not known beforehand; only its form, 16 hexadecimal
  // digits, is fixed.
  EXPECT_TRUE(std::regex_match(structure.err,
                               std::regex("Structure plan: 0 Move actions, checksum [0-9a-f]{16}, dest=" +
                                          tree_.string() +
                                          "; nothing to move: every one of the 4 scanned file\\(s\\) is protected "
                                          "\\(a Git working tree, an application bundle or another protected path\\) "
                                          "and protected files never move\n")))
      << structure.err;

  // Executing the empty plan says it is empty, with or without an
  // acknowledgement, and is refused as a plan is.
  for (const bool with_ack : {false, true}) {
    std::vector<std::string> line = {"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana"};
    if (with_ack) line.insert(line.end(), {"--approval-ack", "anything"});
    const ProgramRun r = run(line);
    EXPECT_EQ(r.status, 3) << r.err;
    // With an acknowledgement the refusal comes from the approval step and carries its wording;
    // the cause given is the same.
    EXPECT_EQ(r.err, with_ack ? "execute failed: approval failed: approval invalid: the plan has no actions: there is "
                                "nothing to execute\n"
                              : "execute failed: the plan has no actions: there is nothing to execute\n");
    EXPECT_FALSE(fs::exists(journal_));
  }

  const std::string photos_plan = (base_ / "photos.json").string();
  const ProgramRun guarded =
      run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", photos_plan});
  // Unlike structure-plan, photos-plan treats having nothing to move as a failure.
  EXPECT_EQ(guarded.status, 1);
  EXPECT_EQ(guarded.err,
            "photos-plan failed: plan validation failed: photos-plan: no Move actions: the inventory is empty: 2 "
            "protected file(s) left out (a Git working tree, a device export or another protected path)\n");

  // Photos already in the pack's folder stay where they are.
  fs::remove_all(tree_);
  write("photos/images/active/a.jpg", "jpeg-a");
  write("photos/images/active/b.jpg", "jpeg-b");
  // A new database, set before the scan, so the inventory holds only the two placed photos and
  // none of the repository's files.
  db_ = (base_ / "g2.vorn").string();
  scan();
  const ProgramRun placed =
      run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", photos_plan});
  EXPECT_EQ(placed.status, 1);
  EXPECT_EQ(placed.err,
            "photos-plan failed: plan validation failed: photos-plan: no Move actions: 2 item(s) in the inventory, 2 "
            "already in place\n");
  // Neither photos-plan run wrote its output; both were given this path.
  EXPECT_FALSE(fs::exists(photos_plan));
}

TEST_F(GuidingMessages, RouteExecuteNamesTheDestinationRootOfItsDryRun) {
  write("inbox/song.mp3", "ID3 tune");
  write("inbox/report.pdf", "%PDF-1.4");
  const std::string sorted = (base_ / "sorted").string();
  fs::create_directories(sorted);
  const std::string route_plan = (base_ / "route.json").string();
  // The dry run is given a root other than the default, and the execute below leaves the option
  // out, so the plan's destinations fall outside the root it assumes.
  const ProgramRun dry =
      run({"route", (tree_ / "inbox").string(), "--destination-root", sorted, "--plan-out", route_plan});
  ASSERT_EQ(dry.status, 0) << dry.err;

  const ProgramRun r = run({"route", (tree_ / "inbox").string(), "--execute", "--plan", route_plan, "--journal",
                            journal_, "--approved-by", "ana"});
  EXPECT_EQ(r.status, 1);
  // Only the start and the end of the message are fixed; between them stands the planned path
  // under the sorted folder, which the test does not pin down.
  EXPECT_TRUE(r.err.starts_with("route failed: route plan failed: destination " + sorted + "/")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" is not inside the default destination root " + (tree_ / "inbox").string() +
                              "/Vantrel Routed: the plan was made with another --destination-root; pass the same "
                              "--destination-root <DIR> with --execute\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(journal_));

  // Both streams are joined, since the usage text must appear whether asked for or shown for a
  // missing argument, on whichever stream.
  for (const std::vector<std::string>& line : {std::vector<std::string>{"route"},
                                               std::vector<std::string>{"route", "--help"}}) {
    const ProgramRun usage = run(line);
    EXPECT_NE((usage.out + usage.err).find("--execute --plan <PLAN_FILE> [--destination-root <DIR>] --journal"),
              std::string::npos)
        << usage.out << usage.err;
  }
}

TEST_F(GuidingMessages, ANameThatIsNotUtf8IsNamedEscaped) {
  write("fine.txt", "fine");
  // The byte FF never occurs in valid UTF-8, and the line break would split the message in two if
  // it were printed raw.
  write("bad\xff\n.txt", "bytes");
  ProgramRun r = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  // One unreadable name is reported but does not fail the scan.
  ASSERT_EQ(r.status, 0) << r.err;
  // The name is expected in visible form: a backslash, x and two capital hexadecimal digits for
  // the byte, and a backslash and n for the line break.
  EXPECT_NE(r.err.find("cannot read: " + tree_.string() + "/bad\\xFF\\n.txt (name is not valid UTF-8)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(GuidingMessages, StructurePlanRefusesADestinationRootBesideTheScannedFiles) {
  write("a.txt", "alpha");
  scan();
  const std::string dest = (base_ / "dest").string();
  // The folder is created so that the refusal is about where it lies and not about its absence.
  fs::create_directories(dest);
  const ProgramRun r = run({"structure-plan", "--db", db_, "--destination-root", dest, "--output", plan_});
  EXPECT_EQ(r.status, 1);
  // With a single scanned file, the one the message names as lying outside is certain.
  EXPECT_EQ(r.err, "structure-plan failed: --destination-root " + dest + " does not hold the scanned files (" +
                       (tree_ / "a.txt").string() +
                       " lies outside it): the destination root must hold the scanned files (give the scanned "
                       "folder or a folder above it)\n");
  EXPECT_FALSE(fs::exists(plan_));
}

}  // namespace
