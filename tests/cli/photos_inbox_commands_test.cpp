// photos-census, inbox-census, photos-plan and inbox-plan run as the built
// program over a scanned fixture; their plans go through simulate, execute
// and rollback, which must give the tree back byte for byte, folders
// included, also when the tree or the plan is tampered with in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/pack_fixture.h"
#include "plan/plan_json.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;
using cli::testing::tree_snapshot;

// Drives the photo and inbox commands through scan, plan, execute and rollback, comparing
// snapshots of the tree taken before and after. The fixture's members hold the database, plan and
// journal paths, so a test scans first, plans into plan_, and execute() and rollback then work on
// that plan and its journal_. Between these steps some tests remove or change a source, plant a
// link or edit the plan, and expect either a clean refusal or an exact way back.
class PhotosInboxCommands : public cli::testing::PackCommandTest {
 protected:
  PhotosInboxCommands() : PackCommandTest("vd-photos-inbox") {}

  // Five files, of which four count as photos: two images, one raw and one video. The totals in
  // the tests below rest on this.
  void photo_tree() {
    write("pics/a.jpg", "jpeg-a");
    write("pics/sub/a.jpg", "jpeg-a-second");  // same name, same folder in the plan
    write("pics/raw/IMG_1.CR2", "raw bytes");
    write("clip.mov", "movie");
    write("notes/readme.txt", "not a photo");
  }
  // Uses the same approver name as ack_for(), which fetches the text to pass here. journal_ is
  // written by a run that goes through and is what rollback reads.
  ProgramRun execute(const std::string& acknowledgement) {
    return run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana", "--approval-ack",
                acknowledgement});
  }
};

TEST_F(PhotosInboxCommands, PhotosPlanRoundTripsByteForByte) {
  photo_tree();
  scan();
  // Taken after the scan and before planning. It covers folders, permission bits and contents but
  // not times, so equality says nothing about those.
  const auto before = tree_snapshot(tree_);

  ProgramRun census = run({"photos-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.starts_with("{\n  \"total_files\": 4,\n  \"total_allocated_bytes\": ")) << census.out;
  EXPECT_TRUE(census.out.ends_with("}\n"));
  // The two files named a.jpg make up the images count; notes/readme.txt is in none of the kinds.
  EXPECT_EQ(census.err, "photos-census: 4 files, skipped_library=0, by_kind={\"images\": 2, \"raw\": 1, \"video\": 1}\n");

  ProgramRun plan = run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.empty());
  // The whole error text must match: a header, one line for each of the four moves, and the
  // acknowledgement. The plan itself goes to the file, so standard output stays empty.
  EXPECT_TRUE(std::regex_match(plan.err, std::regex("photos-plan: 4 Move actions, checksum [0-9a-f]{16}\n"
                                                         "(  Move [^\n]+ -> [^\n]+\n){4}"
                                                         "To execute this plan: --approval-ack \"[^\"]+\"\n")))
      << plan.err;
  auto written = plan::load_plan_file(plan_);
  ASSERT_TRUE(written.has_value()) << written.error();
  // The plan holds the root with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(written->volume_root, fs::canonical(tree_));
  EXPECT_EQ(tree_snapshot(tree_), before);  // planning moves nothing

  ProgramRun sim = run({"simulate", "--plan", plan_});
  ASSERT_EQ(sim.status, 0) << sim.err << sim.out;
  // Runs execute without an acknowledgement and reads it from the refusal. That run is given a
  // journal path of its own, so journal_ stays free for the real one.
  const std::string acknowledgement = ack_for(plan_);
  ASSERT_TRUE(acknowledgement.starts_with("I understand this applies a structure plan")) << acknowledgement;
  EXPECT_EQ(ack_in(plan.err), acknowledgement);
  ProgramRun exec = execute(acknowledgement);
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(read_whole_file(tree_ / "photos/raw/active/IMG_1.CR2"), "raw bytes");
  EXPECT_FALSE(fs::exists(tree_ / "pics/a.jpg"));

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  // Folders are part of the snapshot, so rollback must also take away those that execute made for
  // the targets.
  EXPECT_EQ(tree_snapshot(tree_), before);
}

TEST_F(PhotosInboxCommands, InboxPlanWithRootsRoundTripsByteForByte) {
  write("Downloads/report.pdf", "pdf");
  write("Downloads/deep/archive.zip", "zip");
  write("drop/photo.png", "png");  // no inbox marker: taken only through --roots
  write("keep/code.py", "print(1)\n");
  scan();
  const auto before = tree_snapshot(tree_);
  // Blanks around the path and empty items between commas must be dropped: this text yields the
  // single root checked in the census below.
  const std::string roots = " " + (tree_ / "drop").string() + " ,, ";

  const std::string census_path = (base_ / "out" / "c" / "inbox.json").string();
  ProgramRun census = run({"inbox-census", "--db", db_, "--output", census_path, "--roots", roots});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.empty());
  // With --output the JSON goes to the file and standard output stays empty. The three files are
  // the two under Downloads and the one from drop; keep/code.py is not counted.
  EXPECT_TRUE(census.err.starts_with("inbox-census written: " + census_path + "\ninbox-census: 3 files, "))
      << census.err;
  EXPECT_TRUE(read_whole_file(census_path).starts_with("{\n  \"roots\": [\n    \"" + fs::canonical(tree_).string() +
                                                       "/drop\"\n  ],\n  \"total_files\": 3,"));

  ProgramRun plan = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                         "--roots", roots});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The destination is shown as it was given, whereas the census above lists its root in canonical
  // form.
  EXPECT_NE(plan.err.find(", dest=" + tree_.string() + "\n"), std::string::npos) << plan.err;
  ASSERT_EQ(run({"simulate", "--plan", plan_}).status, 0);
  EXPECT_EQ(ack_in(plan.err), ack_for(plan_));
  ProgramRun exec = execute(ack_in(plan.err));
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(read_whole_file(tree_ / "inbox/images/recent/photo.png"), "png");
  EXPECT_EQ(read_whole_file(tree_ / "keep/code.py"), "print(1)\n");

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_snapshot(tree_), before);
}

TEST_F(PhotosInboxCommands, VanishedOrChangedSourceBetweenPlanAndExecute) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_}).status, 0);
  // Fetched while the tree is still whole. The plan file does not change afterwards, so the same
  // text serves both executes below.
  const std::string acknowledgement = ack_for(plan_);

  // A vanished source refuses the whole plan before anything moves.
  const std::string movie = read_whole_file(tree_ / "clip.mov");
  fs::remove(tree_ / "clip.mov");
  // Taken after the removal, so it can show that the other three planned files did not move
  // either.
  const auto without = tree_snapshot(tree_);
  ProgramRun refused = execute(acknowledgement);
  // Status 3 marks a plan that execute refuses, as against 1 for bad arguments.
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find("SourceMissing"), std::string::npos) << refused.err;
  EXPECT_EQ(tree_snapshot(tree_), without);
  // No journal is left by a refusal, so the second execute can use the same path.
  EXPECT_FALSE(fs::exists(journal_));

  // A source whose bytes changed is still the file the plan named: it
  // moves, and the rollback brings back the changed bytes.
  write("clip.mov", movie);
  // Grows from 6 to 22 bytes, so the size differs from the scanned one as well as the content.
  write("pics/a.jpg", "changed after the plan");
  const auto changed = tree_snapshot(tree_);
  ProgramRun exec = execute(acknowledgement);
  ASSERT_EQ(exec.status, 0) << exec.err;
  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_snapshot(tree_), changed);
}

TEST_F(PhotosInboxCommands, LinkWhereADestinationFolderWasMovesNothingOutside) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_}).status, 0);
  const std::string acknowledgement = ack_for(plan_);
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  // The plan's targets lie below photos, so following this link would carry the files out of the
  // tree. It is planted after planning, when the plan has already been made.
  fs::create_directory_symlink(outside, tree_ / "photos");
  const auto before = tree_snapshot(tree_);
  ProgramRun exec = execute(acknowledgement);
  EXPECT_EQ(exec.status, 3) << exec.err;
  EXPECT_NE(exec.err.find("a symbolic link is on the way"), std::string::npos) << exec.err;
  // Checked on its own because the snapshot records a link's target text and does not walk through
  // it.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_snapshot(tree_), before);
}

TEST_F(PhotosInboxCommands, ForgedTargetOutsideTheRootIsRefused) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", (tree_ / "sorted").string(), "--output", plan_})
                .status,
            0);
  const std::string acknowledgement = ack_for(plan_);
  // Never created by the test, so its mere existence at the end would mean that execute had made
  // something there.
  const fs::path outside = base_ / "outside";
  const auto before = tree_snapshot(tree_);

  // Edited in place: the checksum no longer binds the actions.
  auto forged = plan::load_plan_file(plan_);
  ASSERT_TRUE(forged.has_value());
  forged->actions[0].target_path = outside / "stolen.jpg";
  // The inverse must start where the forward move ends. Changing both keeps the action consistent
  // in itself, so a mismatch between them is not what gets refused.
  forged->actions[0].inverse->source = outside / "stolen.jpg";
  // The checksum field still has the value sealed over the old actions.
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  EXPECT_EQ(execute(acknowledgement).status, 3);

  // Resealed by the forger: the confinement root still refuses it.
  ASSERT_TRUE(forged->seal_checksum().has_value());
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  ProgramRun exec = execute(ack_for(plan_));
  EXPECT_EQ(exec.status, 3) << exec.err;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(tree_snapshot(tree_), before);
}

TEST_F(PhotosInboxCommands, HelpAndArgumentFailures) {
  // Each case pairs the arguments with the exact error text. They show the order of the checks:
  // --db, then --destination-root, then --output, and only then whether the database exists, so
  // the plain x is never looked up.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"photos-census"}, "photos-census failed: usage: vantrel-dorrik photos-census --db <GRAPH_DB> [--output JSON]\n"},
      {{"inbox-census", "--db"},
       "inbox-census failed: --db needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik inbox-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]\n"},
      {{"photos-plan", "--db", "x"}, "photos-plan failed: --destination-root required\n"},
      {{"photos-plan", "--db", "x", "--destination-root", "d"}, "photos-plan failed: --output required\n"},
      {{"inbox-plan", "--db", "x"}, "inbox-plan failed: --destination-root <DIR> is required\n"},
      {{"inbox-plan", "--db", "x", "--destination-root", "d"}, "inbox-plan failed: --output <PLAN.json> is required\n"},
      {{"photos-census", "--db", "/nonexistent/g.vorn"}, "photos-census failed: graph db does not exist: /nonexistent/g.vorn\n"},
      {{"inbox-plan", "--db", "/nonexistent/g.vorn", "--destination-root", "d", "--output", "p"},
       "inbox-plan failed: graph db does not exist: /nonexistent/g.vorn\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out.empty());
  }
  // Help needs none of the required options and goes to standard output with status 0, while the
  // failures above leave that stream empty.
  ProgramRun help = run({"photos-plan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantrel-dorrik photos-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
            "[--max-actions N]\n")) << help.out;
}

TEST_F(PhotosInboxCommands, EmptyPlanWritesNothingAndCapZeroIsACap) {
  write("notes/readme.txt", "no photos here");
  scan();
  // Neither new nor new/dir exists, so the check below shows that a plan without actions fails
  // before any folder is made for it.
  const std::string nested = (base_ / "new" / "dir" / "plan.json").string();
  ProgramRun none = run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", nested});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "photos-plan failed: plan validation failed: photos-plan: no Move actions: the inventory is empty\n");
  EXPECT_FALSE(fs::exists(base_ / "new"));

  photo_tree();
  // A second database file keeps the new scan apart from the first inventory, which had no photos.
  db_ = (base_ / "g2.vorn").string();
  scan();
  // With the tree itself as a root all five files become items, the readme included. Zero must
  // mean none of them, not no limit.
  ProgramRun capped = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                           "--roots", tree_.string(), "--max-actions", "0"});
  EXPECT_EQ(capped.status, 1);
  EXPECT_EQ(capped.err,
            "inbox-plan failed: plan validation failed: inbox-plan: no Move actions: --max-actions 0 allows none of "
            "the 5 item(s)\n");
  // A leading plus sign is accepted, so +2 caps the plan at two of the five items.
  ProgramRun letters = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                            "--roots", tree_.string(), "--max-actions", "+2"});
  ASSERT_EQ(letters.status, 0) << letters.err;
  EXPECT_TRUE(letters.err.starts_with("inbox-plan: 2 Move actions")) << letters.err;
}

}  // namespace
