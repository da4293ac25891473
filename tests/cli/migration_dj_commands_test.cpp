// migration-census, migration-plan, dj-census and dj-plan run as the built
// program over trees scanned by the real scan; their plans go through
// simulate, execute and rollback, and are attacked between plan and act.
#include <gtest/gtest.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/pack_fixture.h"
#include "exec/approval.h"
#include "kit/blake3.h"
#include "plan/plan_json.h"
#include "scan/anlz_builder.h"
#include "scan/audio_fixtures.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;
using cli::testing::tree_snapshot;

// Each test lays out a tree, scans it into db_ and drives the program through run(). All runs of a
// test share one journal path, so a test that executes a plan again clears the journal first where
// an earlier run may have left one.
class MigrationDjCommands : public cli::testing::PackCommandTest {
 protected:
  // No folder name on the way may hold a word of the migration tests
  // ("migration", "backup", "bak", "archive", ...): every path below would match.
  MigrationDjCommands() : PackCommandTest("vd-mdj") {}

  // Writes the plan again with `change` applied, sealed over its new actions
  // when asked (the forger then knows the new acknowledgement too).
  std::string forge(const std::string& plan_path, const std::function<void(plan::ActionPlan&)>& change, bool reseal) {
    // The changed plan goes to a new file beside the original, which stays intact for later runs
    // with its own acknowledgement.
    auto p = plan::load_plan_file(plan_path);
    EXPECT_TRUE(p.has_value());
    change(*p);
    // The checksum covers only the canonical text of the actions. Without this step the old
    // checksum stays in the plan and no longer fits a changed action.
    if (reseal) p->checksum = kit::blake3_hex(*plan::canonical_actions_text(p->actions));
    const std::string forged = plan_path + ".forged.json";
    std::ofstream(forged, std::ios::binary) << *plan::plan_to_json(*p);
    return forged;
  }
  // Removes the journal of an earlier run and the files beside it.
  void clear_journal() {
    const fs::path folder = fs::path(journal_).parent_path();
    // directory_iterator throws on a missing folder, which is the normal state when no run has got
    // as far as a journal.
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("journal")) fs::remove(entry.path());
    }
  }
  // The acknowledgement is a parameter and not worked out here, so a test can hand over the
  // sentence of a forged plan.
  ProgramRun execute(const std::string& plan, const std::string& ack) {
    return run({"execute", "--plan", plan, "--journal", journal_, "--approved-by", "alice", "--approval-ack", ack});
  }

  // A tree with the leftovers the scan marks and files it leaves alone.
  void lay_out_migration_tree() {
    // Four of these seven files are to move: report.txt and photo.raw to archive, settings.ini to
    // backups and notes.txt to review. plan.md carries no mark, and the two keys stay where they
    // are. The censuses and plans in the tests below rest on these numbers.
    write("old-mac/Documents/report.txt", std::string(3000, 'r'));
    write("old-mac/Documents/notes.txt", "notes\n");
    write("imported/photo.raw", std::string(2000, 'p'));  // classified, no path word of the pack
    write("disk.bak/settings.ini", "k=v\n");              // a backup snapshot by classification
    write("work/plan.md", "# plan\n");
    write("work/.ssh/id_ed25519", "secret\n");
    write("old-mac/.ssh/id_ed25519", "sacred\n");  // protected: never planned
    // Age picks the shelf: report.txt and notes.txt share a folder, but only the aged one is
    // expected in archive.
    age("old-mac/Documents/report.txt", 900);
    age("imported/photo.raw", 900);
  }

  // A DJ folder: a device export with analysis files and a library
  // database beside loose, tagged audio.
  void lay_out_dj_tree() {
    const std::vector<std::string> comments = {"TITLE=First", "BPM=126", "INITIALKEY=8A", "GENRE=Techno"};
    write("usb/PIONEER/USBANLZ/P001/ANLZ0000.DAT",
          anlz_test::Builder().beat_grid({{12800, 100}, {12800, 2400}}).path(u"/Contents/a.flac").bytes());
    write("usb/PIONEER/USBANLZ/P001/ANLZ0000.EXT", anlz_test::Builder().beat_grid({{12800, 100}}).bytes());
    write("usb/PIONEER/rekordbox/export.pdb", std::string(512, '\0'));
    // Playable audio, yet part of the device export, so it counts as protected and not among the
    // three audio files.
    write("usb/PIONEER/Contents/device.mp3", audio_test::mp3_frames(20));
    write("loose/set1/a.flac", audio_test::flac(&comments));
    write("loose/set2/a.flac", audio_test::flac(nullptr));  // same name, another folder
    write("loose/b.mp3", audio_test::id3v2({{"TIT2", "Second"}, {"TBPM", "128"}}) + audio_test::mp3_frames(30));
    write("loose/cover.jpg", "not audio");
    write("loose/set1/a.ANLZ", anlz_test::Builder().beat_grid({{12600, 100}}).bytes());  // analysis beside a track
    // One a.flac is expected in active and the other in archive, so the equal names get different
    // targets.
    age("loose/set2/a.flac", 900);
  }
};

TEST_F(MigrationDjCommands, LeftoversRoundTripByteForByte) {
  lay_out_migration_tree();
  scan();
  // This baseline serves twice: planning must leave the tree equal to it, and rollback must bring
  // the tree back to it after the moves.
  const auto original = tree_snapshot(tree_);

  const std::string census_path = (base_ / "out" / "census" / "migration.json").string();
  ProgramRun census = run({"migration-census", "--db", db_, "--output", census_path});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.empty());
  // The allocated size depends on the file system's block size, so it is matched as digits only.
  // The path goes into the pattern unescaped, which works as long as it holds no special character
  // other than dots.
  EXPECT_TRUE(std::regex_match(census.err, std::regex("migration-census written: " + census_path +
                                                      "\nmigration-census: 4 files, [0-9]+ allocated, shelves="
                                                      "\\{\"archive\": 2, \"backups\": 1, \"review\": 1\\}\n")))
      << census.err;
  // The start is compared as text and not as parsed JSON, so key order and the two-space indent
  // count too.
  EXPECT_TRUE(read_whole_file(census_path).starts_with("{\n  \"total_files\": 4,\n"));

  ProgramRun printed = run({"migration-census", "--db", db_});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // Without --output the same document goes to stdout with one newline added, which the file
  // lacks.
  EXPECT_EQ(printed.out, read_whole_file(census_path) + "\n");

  const std::string plan_path = (base_ / "out" / "migration.json").string();
  ProgramRun plan = run({"migration-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.empty());
  // A Move line cannot run past its newline, so {4} really counts four actions.
  EXPECT_TRUE(std::regex_match(plan.err, std::regex("migration-plan: 4 Move actions, checksum [0-9a-f]{16}\n"
                                                         "(  Move [^\n]+ -> [^\n]+\n){4}"
                                                         "To execute this plan: --approval-ack \"[^\"]+\"\n")))
      << plan.err;
  const std::string ack = ack_for(plan_path);
  ASSERT_TRUE(ack.starts_with("I understand this applies a structure plan by moving files [plan:")) << plan.err;
  // The sentence derived from the plan file must equal the one printed for the user, or pasting
  // the printed one would not approve this plan.
  EXPECT_EQ(ack_in(plan.err), ack);
  EXPECT_EQ(tree_snapshot(tree_), original);  // planning moves nothing

  ProgramRun simulated = run({"simulate", "--plan", plan_path});
  ASSERT_EQ(simulated.status, 0) << simulated.err << simulated.out;

  ProgramRun executed = execute(plan_path, ack);
  ASSERT_EQ(executed.status, 0) << executed.err << executed.out;
  // Targets keep the file name and drop the source folders: old-mac/Documents/report.txt becomes
  // migration/archive/report.txt.
  EXPECT_EQ(read_whole_file(tree_ / "migration/archive/report.txt"), std::string(3000, 'r'));
  EXPECT_EQ(read_whole_file(tree_ / "migration/review/notes.txt"), "notes\n");
  EXPECT_TRUE(fs::exists(tree_ / "migration/backups/settings.ini"));
  EXPECT_TRUE(fs::exists(tree_ / "migration/archive/photo.raw"));
  EXPECT_TRUE(fs::exists(tree_ / "old-mac/.ssh/id_ed25519"));
  EXPECT_TRUE(fs::exists(tree_ / "work/plan.md"));

  // Rollback is given the journal alone, without the plan, so the journal must hold what is needed
  // to undo the four moves.
  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_snapshot(tree_), original);
}

TEST_F(MigrationDjCommands, DjPackRoundTripsAndLeavesTheDeviceExportAlone) {
  lay_out_dj_tree();
  scan();
  const auto original = tree_snapshot(tree_);
  // The export gets its own snapshot because the whole tree differs after execution; this one can
  // be compared while the loose tracks are still moved.
  const auto device = tree_snapshot(tree_ / "usb");

  ProgramRun census = run({"dj-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.starts_with("{\n  \"total_audio_files\": 3,\n")) << census.out;
  // The five are the four files under usb/ and the analysis file loose/set1/a.ANLZ. The three
  // audio files are the loose tracks.
  EXPECT_TRUE(census.err.starts_with("dj-census: audio=3, pioneer_protected=5, meta=")) << census.err;
  const fs::path census_file = base_ / "out" / "new" / "dj.json";
  ProgramRun written = run({"dj-census", "--db", db_, "--output", census_file.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(written.out.empty());
  EXPECT_EQ(read_whole_file(census_file) + "\n", census.out);
  EXPECT_TRUE(written.err.starts_with("dj-census: audio=3,")) << written.err;  // no "written" line

  const std::string plan_path = (base_ / "out" / "dj.json").string();
  ProgramRun plan = run({"dj-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(std::regex_match(plan.err, std::regex("dj-plan: 3 Move actions, pioneer_protected=5, checksum [0-9a-f]{16}\n"
                                                         "(  Move [^\n]+ -> [^\n]+\n){3}"
                                                         "To execute this plan: --approval-ack \"[^\"]+\"\n")))
      << plan.err;
  const std::string ack = ack_for(plan_path);
  ASSERT_FALSE(ack.empty()) << plan.err;
  EXPECT_EQ(ack_in(plan.err), ack);

  ASSERT_EQ(run({"simulate", "--plan", plan_path}).status, 0);
  ProgramRun executed = execute(plan_path, ack);
  ASSERT_EQ(executed.status, 0) << executed.err << executed.out;
  EXPECT_TRUE(fs::exists(tree_ / "dj/library/active/b.mp3"));
  EXPECT_TRUE(fs::exists(tree_ / "dj/library/active/a.flac"));
  EXPECT_TRUE(fs::exists(tree_ / "dj/library/archive/a.flac"));
  // Checked before the rollback, since afterwards a moved and returned export would look the same.
  EXPECT_EQ(tree_snapshot(tree_ / "usb"), device);
  EXPECT_TRUE(fs::exists(tree_ / "loose/set1/a.ANLZ"));

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_snapshot(tree_), original);

  // A second plan with files already in place moves only the loose ones.
  write("dj/library/active/kept.mp3", audio_test::mp3_frames(5));
  // The plan reads the database and not the tree, so kept.mp3 is unknown to it until this scan.
  scan();
  // After the rollback three loose tracks could move again; the limit cuts that to one. The limit
  // is written with a plus sign, which the parser has to accept.
  ProgramRun again = run({"dj-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_path,
                          "--max-actions", "+1"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("dj-plan: 1 Move actions"), std::string::npos) << again.err;
}

// One plan and one acknowledgement serve all the attacks. Each attack therefore puts the tree back
// and compares it with the snapshot before the next begins; otherwise a later refusal could come
// from leftovers of an earlier one.
TEST_F(MigrationDjCommands, LeftoversPlanAttackedBetweenPlanAndAct) {
  lay_out_migration_tree();
  scan();
  const fs::path outside = base_ / "outside";
  // The outside folder repeats the names of two planned sources, so a run that followed the link
  // would find files to move, and the snapshot would show it.
  fs::create_directories(outside / "Documents");
  std::ofstream(outside / "Documents" / "report.txt") << "outside report";
  std::ofstream(outside / "Documents" / "notes.txt") << "outside notes";
  const auto outside_before = tree_snapshot(outside);

  const std::string plan_path = (base_ / "out" / "migration.json").string();
  ProgramRun plan = run({"migration-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const std::string ack = ack_for(plan_path);

  // A forged target outside the destination root: refused unsealed for its
  // checksum, and resealed for leaving the plan's root.
  const auto astray = [&](plan::ActionPlan& p) { p.actions.front().target_path = outside / "stolen.txt"; };
  // The two rounds reach different checks. The unsealed plan stops at its checksum; the resealed
  // one has a fitting checksum, so only the root check is left to refuse it.
  for (bool reseal : {false, true}) {
    const std::string forged = forge(plan_path, astray, reseal);
    auto p = plan::load_plan_file(forged);
    // The forged plan is given its own correct acknowledgement, so the refusal cannot be blamed on
    // a wrong sentence.
    const std::string forged_ack = *exec::executor::required_acknowledgement_for_plan(*p);
    ProgramRun refused = execute(forged, forged_ack);
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_NE(refused.err.find(reseal ? "is not lexically under destination root" : "checksum mismatch"),
              std::string::npos)
        << refused.err;
    // Refusal must come before the journal is created, as a journal would suggest that a run had
    // started.
    EXPECT_FALSE(fs::exists(journal_));
  }

  // A source that vanished: simulation blocks the run before anything moves.
  const auto before = tree_snapshot(tree_);
  // Renaming the file away and back keeps its content and times, so the tree can equal the
  // snapshot again.
  fs::rename(tree_ / "old-mac/Documents/notes.txt", base_ / "notes.txt");
  ProgramRun vanished = execute(plan_path, ack);
  EXPECT_NE(vanished.status, 0);
  fs::rename(base_ / "notes.txt", tree_ / "old-mac/Documents/notes.txt");
  EXPECT_EQ(tree_snapshot(tree_), before);

  // A folder of sources replaced by a link to another folder: nothing there
  // moves and nothing outside changes.
  fs::rename(tree_ / "old-mac/Documents", base_ / "Documents.real");
  fs::create_directory_symlink(outside / "Documents", tree_ / "old-mac/Documents");
  clear_journal();
  ProgramRun linked = execute(plan_path, ack);
  EXPECT_NE(linked.status, 0) << linked.err;
  EXPECT_EQ(tree_snapshot(outside), outside_before);
  // Sources outside the linked folder, such as photo.raw, may have moved before the run failed. If
  // there is a journal, those moves are undone before the tree is compared.
  if (fs::exists(journal_)) {
    ASSERT_EQ(run({"rollback", journal_}).status, 0);
  }
  // This removes the link and not the folder it points to. It has to go first, because a folder
  // cannot be renamed onto a link.
  fs::remove(tree_ / "old-mac/Documents");
  fs::rename(base_ / "Documents.real", tree_ / "old-mac/Documents");
  EXPECT_EQ(tree_snapshot(tree_), before);

  // The destination shelf replaced by a link out of the tree.
  clear_journal();
  // Each target of the plan starts with migration/, so this one link would lead all four moves
  // outside.
  fs::create_directory_symlink(outside, tree_ / "migration");
  ProgramRun shelf = execute(plan_path, ack);
  EXPECT_NE(shelf.status, 0) << shelf.err;
  EXPECT_EQ(tree_snapshot(outside), outside_before);
  if (fs::exists(journal_)) {
    ASSERT_EQ(run({"rollback", journal_}).status, 0);
  }
  fs::remove(tree_ / "migration");
  EXPECT_EQ(tree_snapshot(tree_), before);

  // A source whose content changed after the plan moves as it is now, and
  // comes back so.
  clear_journal();
  write("old-mac/Documents/report.txt", "rewritten after the plan");
  // The earlier snapshot holds the old 3000 bytes, so the rewritten file needs a new baseline for
  // the rollback check.
  const auto changed = tree_snapshot(tree_);
  ProgramRun executed = execute(plan_path, ack);
  ASSERT_EQ(executed.status, 0) << executed.err;
  EXPECT_EQ(read_whole_file(tree_ / "migration/archive/report.txt"), "rewritten after the plan");
  ASSERT_EQ(run({"rollback", journal_}).status, 0);
  EXPECT_EQ(tree_snapshot(tree_), changed);
  EXPECT_EQ(tree_snapshot(outside), outside_before);
}

TEST_F(MigrationDjCommands, ArgumentFailuresAndHelp) {
  const std::string none = (base_ / "none.vorn").string();
  // The cases also fix the order of the checks. "dj-plan --db x" complains about the missing
  // destination root and not about x, so required options are checked before the database. Without
  // --db, migration-plan prints its usage even though the destination root is missing too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"dj-census"}, "dj-census failed: usage: vantrel-dorrik dj-census --db <GRAPH_DB> [--output JSON]\n"},
      {{"migration-census", "--db"},
       "migration-census failed: --db needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik migration-census --db <GRAPH_DB> [--output JSON]\n"},
      {{"dj-census", "--db", none}, "dj-census failed: graph db does not exist: " + none + "\n"},
      {{"dj-plan", "--db", "x"}, "dj-plan failed: --destination-root required\n"},
      {{"migration-plan", "--db", "x", "--destination-root", "d"}, "migration-plan failed: --output required\n"},
      {{"migration-plan", "--output", "p"},
       "migration-plan failed: usage: vantrel-dorrik migration-plan --db <GRAPH_DB> --destination-root <DIR> "
       "--output <PLAN.json> [--max-actions N] [--volume-root DIR]\n"},
      {{"dj-plan", "--db", none, "--destination-root", "d", "--output", "p"},
       "dj-plan failed: graph db does not exist: " + none + "\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out.empty());
  }
  // Naming a missing database must not create it, or the next call would find an empty one and
  // report differently.
  EXPECT_FALSE(fs::exists(none));

  // Help works without the required options, goes to stdout and returns 0, while a usage failure
  // goes to stderr and returns 1.
  ProgramRun help = run({"dj-plan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantrel-dorrik dj-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
            "[--max-actions N]\n")) << help.out;
}

TEST_F(MigrationDjCommands, EmptyPlanWritesNothingAndVolumeRootCoversOutsideSources) {
  // The scan does find this file, but nothing marks it as a leftover, so the plan has no actions
  // and the command fails.
  write("notes/a.txt", "plain\n");
  scan();
  const std::string plan_path = (base_ / "new" / "plan.json").string();
  ProgramRun empty = run({"migration-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_path});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "migration-plan failed: plan validation failed: migration-plan: no Move actions: the inventory is empty\n");
  // The output folder is missing too, so the plan is validated before anything is created for it.
  EXPECT_FALSE(fs::exists(base_ / "new"));

  // Sources outside the destination root: the plan's root is the folder
  // holding both, so execution accepts it and stays confined to it.
  write("old-mac/a.txt", "a\n");
  scan();
  // The tree and this folder both lie directly in base_, so base_ is the nearest folder that holds
  // source and target.
  const fs::path dest = base_ / "sorted";
  ProgramRun plan = run({"migration-plan", "--db", db_, "--destination-root", dest.string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto p = plan::load_plan_file(plan_path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->volume_root, fs::canonical(base_));
  // The journal then serves the rollback, which has to carry the file from sorted/ back into the
  // tree.
  ASSERT_EQ(execute(plan_path, ack_for(plan_path)).status, 0);
  EXPECT_EQ(read_whole_file(dest / "migration/review/a.txt"), "a\n");
  ASSERT_EQ(run({"rollback", journal_}).status, 0);
  EXPECT_EQ(read_whole_file(tree_ / "old-mac/a.txt"), "a\n");

  // A volume root given on the command line is taken: execution refuses
  // what lies outside it.
  clear_journal();
  fs::create_directories(dest);  // a volume root must be a folder
  // This overwrites the plan at the same path, so the acknowledgement below is worked out again
  // from the new file.
  ProgramRun narrow = run({"migration-plan", "--db", db_, "--destination-root", dest.string(), "--output", plan_path,
                           "--volume-root", dest.string()});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  // Planning accepts the narrow root; the refusal comes only at execution, because the source in
  // the tree is not under sorted/.
  EXPECT_NE(execute(plan_path, ack_for(plan_path)).status, 0);
  EXPECT_EQ(read_whole_file(tree_ / "old-mac/a.txt"), "a\n");
}

}  // namespace
