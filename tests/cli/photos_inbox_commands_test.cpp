// photos-census, inbox-census, photos-plan and inbox-plan run as the built
// program over a scanned fixture; their plans go through simulate, execute
// and rollback, which must give the tree back byte for byte, folders
// included, also when the tree or the plan is tampered with in between.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "cli/program.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "kit/time.h"
#include "plan/plan_json.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

// Every entry below a folder: "d" for a folder, "l:{target}" for a link,
// "f:{content}" for a file.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      state[rel] = "l:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      state[rel] = "d";
    } else {
      state[rel] = "f:" + read_whole_file(entry.path());
    }
  }
  return state;
}

class PhotosInboxCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vd-photos-inbox-" + std::to_string(::getpid())) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_ / "key");
    key_ = (base_ / "key" / "signing_key.json").string();
    auto made = exec::receipts::generate_key_file(key_, exec::receipts::receipt_time_text(kit::now_utc()));
    ASSERT_TRUE(made.has_value());
    tree_ = base_ / "tree";
    db_ = (base_ / "g.vorn").string();
    plan_ = (base_ / "out" / "plan.json").string();
    journal_ = (base_ / "out" / "journal.json").string();
  }
  void TearDown() override {
    fs::remove_all(base_);
    std::error_code ignored;
    fs::remove(base_.parent_path(), ignored);
  }

  void write(const fs::path& rel, const std::string& content) {
    const fs::path path = tree_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  ProgramRun run(std::vector<std::string> args) {
    return cli::testing::run_program(base_, std::move(args), {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_,
                                                              "HOME=" + (base_ / "home").string()});
  }
  void scan() {
    ProgramRun r = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void photo_tree() {
    write("pics/a.jpg", "jpeg-a");
    write("pics/sub/a.jpg", "jpeg-a-second");  // same name, same folder in the plan
    write("pics/raw/IMG_1.CR2", "raw bytes");
    write("clip.mov", "movie");
    write("notes/readme.txt", "not a photo");
  }
  // The acknowledgement execute names when it is missing.
  std::string ack() {
    ProgramRun r = run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana"});
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("--approval-ack \"([^\"]+)\""))) return "";
    return m[1];
  }
  ProgramRun execute(const std::string& acknowledgement) {
    return run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana", "--approval-ack",
                acknowledgement});
  }

  fs::path base_, tree_;
  std::string db_, key_, plan_, journal_;
};

TEST_F(PhotosInboxCommands, PhotosPlanRoundTripsByteForByte) {
  photo_tree();
  scan();
  const auto before = tree_state(tree_);

  ProgramRun census = run({"photos-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.starts_with("{\n  \"total_files\": 4,\n  \"total_allocated_bytes\": ")) << census.out;
  EXPECT_TRUE(census.out.ends_with("}\n"));
  EXPECT_EQ(census.err, "photos-census: 4 files, skipped_library=0, by_kind={\"images\": 2, \"raw\": 1, \"video\": 1}\n");

  ProgramRun plan = run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.empty());
  EXPECT_TRUE(std::regex_match(plan.err, std::regex("photos-plan: 4 Move actions, checksum [0-9a-f]{16}\n"))) << plan.err;
  auto written = plan::load_plan_file(plan_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->volume_root, fs::canonical(tree_));
  EXPECT_EQ(tree_state(tree_), before);  // planning moves nothing

  ProgramRun sim = run({"simulate", "--plan", plan_});
  ASSERT_EQ(sim.status, 0) << sim.err << sim.out;
  const std::string acknowledgement = ack();
  ASSERT_TRUE(acknowledgement.starts_with("I understand this applies a structure plan")) << acknowledgement;
  ProgramRun exec = execute(acknowledgement);
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(read_whole_file(tree_ / "photos/raw/active/IMG_1.CR2"), "raw bytes");
  EXPECT_FALSE(fs::exists(tree_ / "pics/a.jpg"));

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_state(tree_), before);
}

TEST_F(PhotosInboxCommands, InboxPlanWithRootsRoundTripsByteForByte) {
  write("Downloads/report.pdf", "pdf");
  write("Downloads/deep/archive.zip", "zip");
  write("drop/photo.png", "png");  // no inbox marker: taken only through --roots
  write("keep/code.py", "print(1)\n");
  scan();
  const auto before = tree_state(tree_);
  const std::string roots = " " + (tree_ / "drop").string() + " ,, ";

  const std::string census_path = (base_ / "out" / "c" / "inbox.json").string();
  ProgramRun census = run({"inbox-census", "--db", db_, "--output", census_path, "--roots", roots});
  ASSERT_EQ(census.status, 0) << census.err;
  EXPECT_TRUE(census.out.empty());
  EXPECT_TRUE(census.err.starts_with("inbox-census written: " + census_path + "\ninbox-census: 3 files, "))
      << census.err;
  EXPECT_TRUE(read_whole_file(census_path).starts_with("{\n  \"roots\": [\n    \"" + fs::canonical(tree_).string() +
                                                       "/drop\"\n  ],\n  \"total_files\": 3,"));

  ProgramRun plan = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                         "--roots", roots});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.err.ends_with(", dest=" + tree_.string() + "\n")) << plan.err;
  ASSERT_EQ(run({"simulate", "--plan", plan_}).status, 0);
  ProgramRun exec = execute(ack());
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(read_whole_file(tree_ / "inbox/images/recent/photo.png"), "png");
  EXPECT_EQ(read_whole_file(tree_ / "keep/code.py"), "print(1)\n");

  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_state(tree_), before);
}

TEST_F(PhotosInboxCommands, VanishedOrChangedSourceBetweenPlanAndExecute) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_}).status, 0);
  const std::string acknowledgement = ack();

  // A vanished source refuses the whole plan before anything moves.
  const std::string movie = read_whole_file(tree_ / "clip.mov");
  fs::remove(tree_ / "clip.mov");
  const auto without = tree_state(tree_);
  ProgramRun refused = execute(acknowledgement);
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find("SourceMissing"), std::string::npos) << refused.err;
  EXPECT_EQ(tree_state(tree_), without);
  EXPECT_FALSE(fs::exists(journal_));

  // A source whose bytes changed is still the file the plan named: it
  // moves, and the rollback brings back the changed bytes.
  write("clip.mov", movie);
  write("pics/a.jpg", "changed after the plan");
  const auto changed = tree_state(tree_);
  ProgramRun exec = execute(acknowledgement);
  ASSERT_EQ(exec.status, 0) << exec.err;
  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(tree_state(tree_), changed);
}

TEST_F(PhotosInboxCommands, LinkWhereADestinationFolderWasMovesNothingOutside) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_}).status, 0);
  const std::string acknowledgement = ack();
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, tree_ / "photos");
  const auto before = tree_state(tree_);
  ProgramRun exec = execute(acknowledgement);
  EXPECT_EQ(exec.status, 3) << exec.err;
  EXPECT_NE(exec.err.find("a symbolic link is on the way"), std::string::npos) << exec.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_state(tree_), before);
}

TEST_F(PhotosInboxCommands, ForgedTargetOutsideTheRootIsRefused) {
  photo_tree();
  scan();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", (tree_ / "sorted").string(), "--output", plan_})
                .status,
            0);
  const std::string acknowledgement = ack();
  const fs::path outside = base_ / "outside";
  const auto before = tree_state(tree_);

  // Edited in place: the checksum no longer binds the actions.
  auto forged = plan::load_plan_file(plan_);
  ASSERT_TRUE(forged.has_value());
  forged->actions[0].target_path = outside / "stolen.jpg";
  forged->actions[0].inverse->source = outside / "stolen.jpg";
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  EXPECT_EQ(execute(acknowledgement).status, 3);

  // Resealed by the forger: the confinement root still refuses it.
  ASSERT_TRUE(forged->seal_checksum().has_value());
  std::ofstream(plan_, std::ios::trunc) << *plan::plan_to_json(*forged);
  ProgramRun exec = execute(ack());
  EXPECT_EQ(exec.status, 3) << exec.err;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(tree_state(tree_), before);
}

TEST_F(PhotosInboxCommands, HelpAndArgumentFailures) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"photos-census"}, "photos-census failed: usage: vantrel-dorrik photos-census --db <GRAPH_DB> [--output JSON]\n"},
      {{"inbox-census", "--db"},
       "inbox-census failed: usage: vantrel-dorrik inbox-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]\n"},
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
  ProgramRun help = run({"photos-plan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantrel-dorrik photos-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
            "[--max-actions N]\n")) << help.out;
}

TEST_F(PhotosInboxCommands, EmptyPlanWritesNothingAndCapZeroIsACap) {
  write("notes/readme.txt", "no photos here");
  scan();
  const std::string nested = (base_ / "new" / "dir" / "plan.json").string();
  ProgramRun none = run({"photos-plan", "--db", db_, "--destination-root", tree_.string(), "--output", nested});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "photos-plan failed: photos-plan: plan validation failed: photos-plan: no Move actions\n");
  EXPECT_FALSE(fs::exists(base_ / "new"));

  photo_tree();
  db_ = (base_ / "g2.vorn").string();
  scan();
  ProgramRun capped = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                           "--roots", tree_.string(), "--max-actions", "0"});
  EXPECT_EQ(capped.status, 1);
  EXPECT_EQ(capped.err,
            "inbox-plan failed: inbox-plan failed: plan validation failed: inbox-plan: no Move actions (empty "
            "inventory or already structured)\n");
  ProgramRun letters = run({"inbox-plan", "--db", db_, "--destination-root", tree_.string(), "--output", plan_,
                            "--roots", tree_.string(), "--max-actions", "+2"});
  ASSERT_EQ(letters.status, 0) << letters.err;
  EXPECT_TRUE(letters.err.starts_with("inbox-plan: 2 Move actions")) << letters.err;
}

}  // namespace
