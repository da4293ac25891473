// models-census, models-plan and hardlink-plan --models run as the built
// program over a scanned home folder with model files, and their plans go
// through execute and rollback.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli/pack_fixture.h"
#include "plan/plan_json.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;
using cli::testing::tree_snapshot;

// Builds a small tree of model files in a scanned home folder and drives the built program over
// it, checking exit status, exact messages and the state of the disk. A test first writes the
// files, then scans them into the graph at db_, and the census and both planners read that graph,
// so files have to be in place before the scan. A plan goes to plan_, its acknowledgement is taken
// from what the planner printed, and execute leaves a journal that rollback reads. Snapshots of
// the tree, inode numbers and file contents show whether anything moved.
class ModelsCommands : public cli::testing::PackCommandTest {
 protected:
  ModelsCommands() : PackCommandTest("vd-models-commands") {}
  // The home folder is the scanned tree.
  void SetUp() override {
    PackCommandTest::SetUp();
    tree_ = home_;
  }

  // A blob store, a cold model with a warm copy, a fresh model, a blob name
  // shared by two different files, a noise folder and a document.
  void lay_out_models() {
    // The census must sort the six model files into one cold, two dup, one keep and two warm. One
    // dup comes from the llama.gguf pair, which has equal bytes, and the other from the sha256-bbb
    // pair, which has equal names but different bytes. The scratch file and the readme must not be
    // listed at all, so changing a file here changes the counts in the tests below.
    write(".ollama/models/blobs/sha256-aaa", std::string(6000, 'a'), 0644, 100);
    write("Models/gguf/llama.gguf", std::string(9000, 'l'), 0644, 400);
    write("Models/gguf/copy/llama.gguf", std::string(9000, 'l'), 0644, 400);
    write("Models/mlx/fresh.safetensors", std::string(3000, 'f'));
    write("Models/sdxl/sha256-bbb", std::string(2000, 'x'), 0644, 100);
    write("Models/gguf/sha256-bbb", std::string(2000, 'y'), 0644, 100);
    write("Models/kvr_scratch/run.bin", std::string(1000, 'k'), 0644, 100);
    write("docs/readme.txt", "notes\n", 0644, 100);
  }

  // Plans with --include-dup into home/shelf; the acknowledgement is the
  // structure-apply phrase bound to the printed checksum.
  std::string models_plan() {
    // Leaves out --include-cold, so the cold model is not planned. A second call writes a new plan
    // over plan_, which also changes what a later execute reads.
    ProgramRun r = run({"models-plan", "--db", db_, "--destination-root", (home_ / "shelf").string(), "--output",
                        plan_, "--include-dup"});
    // An ASSERT cannot be used in a function that returns a string. After a failed run the test
    // goes on, and the acknowledgement is then empty unless the checksum was still printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return structure_ack(r.err);
  }
  static std::string structure_ack(const std::string& err) {
    std::smatch m;
    // The pattern wants exactly 16 lowercase hex digits between "checksum " and ", dest=". Without
    // a match the result is an empty string and not a phrase with a hole in it.
    if (!std::regex_search(err, m, std::regex("checksum ([0-9a-f]{16}), dest="))) return "";
    return "I understand this applies a structure plan by moving files [plan:" + m[1].str() + "]";
  }
  ProgramRun execute(const std::string& acknowledgement) {
    return run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana", "--approval-ack",
                acknowledgement});
  }
};

TEST_F(ModelsCommands, CensusOfTheDefaultRootsAndOfGivenRoots) {
  lay_out_models();
  scan();

  ProgramRun census = run({"models-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  // The comma after the first root shows that at least one more default root follows it.
  ASSERT_TRUE(census.out.starts_with("{\n  \"roots\": [\n    \"" + (home_ / ".ollama/models").string() + "\","))
      << census.out;
  EXPECT_TRUE(census.out.ends_with("}\n"));
  EXPECT_NE(census.out.find("\"tier\": \"dup\""), std::string::npos);
  // The path stops at the folder, so the check holds whichever file in Models/gguf was chosen as
  // the one to keep.
  EXPECT_NE(census.out.find("\"reason\": \"duplicate of " + home_.string() + "/Models/gguf/"), std::string::npos);
  EXPECT_EQ(census.out.find("readme.txt"), std::string::npos);
  EXPECT_EQ(census.out.find("kvr_scratch"), std::string::npos);
  // Eight files were laid out; the readme and the scratch file are not counted, which leaves 6,
  // and the tiers below add up to the same number: 1 + 2 + 1 + 2.
  EXPECT_TRUE(census.err.starts_with("models-census: 6 files, ")) << census.err;
  EXPECT_TRUE(census.err.ends_with("tiers={\"cold\": 1, \"dup\": 2, \"keep\": 1, \"warm\": 2}\n")) << census.err;

  // Given roots (blanks and empty pieces dropped), pins, noise left out, and
  // the "written" line before the summary.
  const std::string out = (base_ / "new" / "dir" / "census.json").string();
  // The root list splits into a blank, the Models path with spaces around it, and an empty piece,
  // of which one root remains. The repeated --pin must be accepted. The count drops from 6 to 5
  // because the blob under .ollama lies outside the given root.
  ProgramRun given = run({"models-census", "--db", db_, "--output", out, "--roots",
                          " , " + (home_ / "Models").string() + " ,", "--pin", "copy", "--pin", "copy"});
  ASSERT_EQ(given.status, 0) << given.err;
  // With --output the JSON goes to the file and nothing goes to stdout. The file ends at the
  // closing brace, while the printed form above has a newline after it.
  EXPECT_TRUE(given.out.empty());
  EXPECT_TRUE(given.err.starts_with("models-census written: " + out + "\nmodels-census: 5 files, ")) << given.err;
  const std::string written = read_whole_file(out);
  EXPECT_TRUE(written.starts_with("{\n  \"roots\": [\n    \"" + (home_ / "Models").string() + "\"\n  ],"));
  EXPECT_TRUE(written.ends_with("}"));
  EXPECT_EQ(written.find("kvr_scratch"), std::string::npos);

  // A list that names no folder is the empty list: a census of no roots.
  ProgramRun none = run({"models-census", "--db", db_, "--roots", " , "});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.out.starts_with("{\n  \"roots\": [],")) << none.out;
  EXPECT_TRUE(none.err.starts_with("models-census: 0 files, ")) << none.err;
}

TEST_F(ModelsCommands, HardlinkPlanByModelIdentityRoundTrips) {
  lay_out_models();
  scan();

  const std::string plan_path = (base_ / "out" / "hl.json").string();
  // Of the two pairs that share a name, the llama.gguf pair alone can be linked, hence one action.
  // Linking the sha256-bbb files would replace the bytes of one with those of the other.
  ProgramRun plan = run({"hardlink-plan", "--db", db_, "--output", plan_path, "--models"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The two sha256-bbb files share a name, not their bytes.
  EXPECT_NE(plan.err.find("hardlink-plan: left alone sha256-bbb"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("differs in content from the canonical copy"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("hardlink-plan: 1 Hardlink actions, reclaim_bytes\u2248"), std::string::npos) << plan.err;
  const std::string ack = ack_in(plan.err);
  ASSERT_FALSE(ack.empty()) << plan.err;

  const std::string journal = (base_ / "out" / "journal.json").string();
  ProgramRun exec = run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "alice",
                         "--approval-ack", ack});
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(exec.err, "Execution complete: 1 succeeded, 0 failed\n");
  // Equal inode numbers mean that both names now lead to one file; the sha256-bbb pair must still
  // be two files.
  EXPECT_EQ(inode(home_ / "Models/gguf/llama.gguf"), inode(home_ / "Models/gguf/copy/llama.gguf"));
  EXPECT_NE(inode(home_ / "Models/sdxl/sha256-bbb"), inode(home_ / "Models/gguf/sha256-bbb"));

  // The same plan again, into a new journal: the link is there already. It
  // is counted as such and journalled apart, so that rolling this run back
  // leaves the link the first run made.
  const std::string again = (base_ / "out" / "again.json").string();
  // The plan and acknowledgement are reused unchanged, so a repeated run has to count as a success
  // with status 0. The separate journal keeps the first run's record intact for the rollback at
  // the end.
  ProgramRun second = run({"execute", "--plan", plan_path, "--journal", again, "--approved-by", "alice",
                           "--approval-ack", ack});
  ASSERT_EQ(second.status, 0) << second.err << second.out;
  EXPECT_EQ(second.err, "Execution complete: 0 succeeded, 1 already done, 0 failed\n");
  // This journal is rolled back while the link still stands. If the second run had claimed the
  // link as its own work, the inodes would differ here.
  ProgramRun back_again = run({"rollback", again});
  ASSERT_EQ(back_again.status, 0) << back_again.err;
  EXPECT_EQ(back_again.err, "Rollback complete: 0 restored, 1 skipped, 0 hash-verified\n");
  EXPECT_EQ(inode(home_ / "Models/gguf/llama.gguf"), inode(home_ / "Models/gguf/copy/llama.gguf"));

  // The first journal records the link as made, so its rollback must split the two names into
  // separate files again, with all 9000 bytes in the copy.
  ProgramRun back = run({"rollback", journal});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(inode(home_ / "Models/gguf/llama.gguf"), inode(home_ / "Models/gguf/copy/llama.gguf"));
  EXPECT_EQ(read_whole_file(home_ / "Models/gguf/copy/llama.gguf"), std::string(9000, 'l'));
}

TEST_F(ModelsCommands, PlanWithDuplicatesRoundTripsByteForByte) {
  lay_out_models();
  scan();
  // Taken before planning, this snapshot serves twice: planning must leave it equal, and so must
  // execute followed by rollback.
  const auto before = tree_snapshot(home_);

  ProgramRun r = run({"models-plan", "--db", db_, "--destination-root", (home_ / "shelf").string(), "--output",
                      plan_, "--include-dup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  // regex_match has to cover the whole of stderr: the summary, exactly four Move lines and the
  // acknowledgement line, with nothing before, between or after them.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("models-plan: 4 Move actions, checksum [0-9a-f]{16}, dest=" +
                                                 (home_ / "shelf").string() + "\n(  Move [^\n]+ -> [^\n]+\n){4}"
                                                 "To execute this plan: --approval-ack \"[^\"]+\"\n")))
      << r.err;
  EXPECT_EQ(ack_in(r.err), ack_for(plan_));
  EXPECT_EQ(tree_snapshot(home_), before);  // planning moves nothing
  auto plan = plan::load_plan_file(plan_);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->volume_root, home_);  // the folder holding the shelf and every source
  EXPECT_EQ(plan->source_run_id, "models-pack");
  EXPECT_EQ(plan->risk_level, plan::RiskLevel::High);
  std::map<std::string, int> shelves;
  for (const auto& action : plan->actions) {
    // The tier is the name of the folder that directly holds the target:
    // shelf/models/warm/sha256-aaa counts under "warm". The two sha256-bbb files fall in different
    // tiers, so their equal names do not meet in one folder.
    ++shelves[std::filesystem::path(*action.target_path).parent_path().filename().string()];
    EXPECT_TRUE(action.action_id.starts_with("models-move:")) << action.action_id;
    EXPECT_TRUE(action.rationale.starts_with("Models pack ")) << action.rationale;
  }
  EXPECT_EQ(shelves, (std::map<std::string, int>{{"_dup", 2}, {"warm", 2}}));  // no cold without --include-cold

  // Builds the phrase from the checksum in the summary line, so the run below also shows that the
  // phrase and the printed checksum belong together.
  const std::string ack = structure_ack(r.err);
  ProgramRun sim = run({"simulate", "--plan", plan_});
  EXPECT_EQ(sim.status, 0) << sim.err;
  ProgramRun exec = execute(ack);
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(read_whole_file(home_ / "shelf/models/warm/sha256-aaa"), std::string(6000, 'a'));
  EXPECT_FALSE(fs::exists(home_ / ".ollama/models/blobs/sha256-aaa"));
  EXPECT_TRUE(fs::exists(home_ / "Models/mlx/fresh.safetensors"));  // keep stays

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_snapshot(home_), before);
}

TEST_F(ModelsCommands, PlanMeetsAChangedTreeAndAForgedPlan) {
  lay_out_models();
  scan();
  std::string ack = models_plan();

  // A vanished source stops the run before anything moves.
  fs::rename(home_ / ".ollama/models/blobs/sha256-aaa", base_ / "aside");
  // The baseline is taken with the blob already gone, so equality after the run means that the
  // other planned moves were not made either.
  auto state = tree_snapshot(home_);
  ProgramRun refused = execute(ack);
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(tree_snapshot(home_), state);
  // Put back so that the next refusal can come from the link alone.
  fs::rename(base_ / "aside", home_ / ".ollama/models/blobs/sha256-aaa");

  // A link where the shelf folder was: nothing moves, nothing lands outside.
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(home_ / "shelf");
  // Targets lie under shelf/models, so a move that followed this link would land in the outside
  // folder.
  fs::create_directory_symlink(outside, home_ / "shelf" / "models");
  state = tree_snapshot(home_);
  ProgramRun linked = execute(ack);
  EXPECT_EQ(linked.status, 3) << linked.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_snapshot(home_), state);
  // remove_all deletes the link itself and does not follow it, and it clears the shelf path for
  // the next plan.
  fs::remove_all(home_ / "shelf");

  // A forged target outside the tree: refused edited, and refused resealed.
  ack = models_plan();
  auto forged = plan::load_plan_file(plan_);
  ASSERT_TRUE(forged.has_value());
  // The target and the source of the inverse are changed together, so the action and its undo
  // still agree with each other.
  forged->actions[0].target_path = outside / "stolen";
  forged->actions[0].inverse->source = outside / "stolen";
  state = tree_snapshot(home_);
  // Written with the old checksum, which no longer fits the edited content. The temporary stream
  // closes at the end of the statement, so execute reads a complete file.
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  EXPECT_EQ(execute(ack).status, 3);
  // Resealing recomputes the checksum over the edited plan, and the phrase below uses its first 16
  // digits. Neither can now be the ground for refusal, which leaves the target outside the tree.
  ASSERT_TRUE(forged->seal_checksum().has_value());
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  ProgramRun resealed =
      execute("I understand this applies a structure plan by moving files [plan:" + forged->checksum.substr(0, 16) + "]");
  EXPECT_EQ(resealed.status, 3) << resealed.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_snapshot(home_), state);

  // A source whose bytes changed after the plan still moves as itself, and
  // the rollback gives back the changed bytes.
  ack = models_plan();
  write("Models/sdxl/sha256-bbb", "edited after the plan", 0644, 100);
  // Taken after the edit: rollback must return the 21 edited bytes and not the 2000 bytes that
  // were there when the plan was made.
  state = tree_snapshot(home_);
  ProgramRun exec = execute(ack);
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  ASSERT_EQ(run({"rollback", journal_}).status, 0);
  EXPECT_EQ(tree_snapshot(home_), state);
}

TEST_F(ModelsCommands, EmptyPlanWritesNothing) {
  write("Models/mlx/fresh.safetensors", "fresh");  // keep only
  scan();
  const std::string out = (base_ / "never" / "plan.json").string();
  // Both include options are given, so the plan is empty because of the file's tier and not
  // because a tier was left out.
  ProgramRun r = run({"models-plan", "--db", db_, "--destination-root", (home_ / "shelf").string(), "--output", out,
                      "--include-cold", "--include-dup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "models-plan failed: plan validation failed: models-plan: no WARM/COLD/DUP moves: 1 item(s) in the "
            "inventory, 1 kept (KEEP) or in a tier not asked for (--include-cold, --include-dup)\n");
  // The output's parent folder must not appear either, so the refusal has to come before any
  // folder is made.
  EXPECT_FALSE(fs::exists(base_ / "never"));
}

TEST_F(ModelsCommands, ArgumentFailures) {
  // The expected texts also fix the order of the checks: a missing --destination-root is reported
  // before a missing --output, and both before anything is said about the graph "x". The graph's
  // existence matters once the required options are all there.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"models-census", "--db"},
       "models-census failed: --db needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik models-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]\n"},
      {{"models-census", "--db", "/nonexistent/g.vorn"},
       "models-census failed: graph db does not exist: /nonexistent/g.vorn\n"},
      {{"models-plan"},
       "models-plan failed: usage: vantrel-dorrik models-plan --db <GRAPH_DB> --destination-root <DIR> --output "
       "<PLAN.json> [--include-cold] [--include-dup]\n"},
      {{"models-plan", "--db", "x"}, "models-plan failed: --destination-root <DIR> is required\n"},
      {{"models-plan", "--db", "x", "--destination-root", "d"}, "models-plan failed: --output <PLAN.json> is required\n"},
      {{"models-plan", "--db", "/nonexistent/g.vorn", "--destination-root", "/d", "--output", "/p.json"},
       "models-plan failed: graph db does not exist: /nonexistent/g.vorn\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out.empty());
  }
  // Help needs none of the required options, exits with 0 and prints to stdout, unlike the
  // failures above.
  ProgramRun help = run({"models-plan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantrel-dorrik models-plan --db")) << help.out;
}

}  // namespace
