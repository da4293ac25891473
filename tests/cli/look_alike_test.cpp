// A decision on look-alike pictures, run as the built program over a
// scanned tree: a picture and its resized copy go the whole road (review,
// plan, simulate, execute, then purge or rollback), and a plan over
// groups that share files never puts aside a file that another of its
// actions keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/pack_fixture.h"
#include "scan/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class LookAlike : public cli::testing::PackCommandTest {
 protected:
  LookAlike() : PackCommandTest("vd-look-alike") {}

  void SetUp() override {
    PackCommandTest::SetUp();
    big_ = image_test::bytes_of(image_test::encode_png(image_test::scene(96, 72)));
    small_ = image_test::bytes_of(image_test::encode_png(image_test::scene(48, 36)));
    write("pics/holiday.png", big_);
    write("pics/holiday-small.png", small_);
  }

  // The program with `input` on its standard input.
  ProgramRun run_with_input(std::vector<std::string> args, const std::string& input) {
    const fs::path in = base_ / "program.in";
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    cli::testing::SpawnPlace place;
    place.input = in;
    return cli::testing::run_binary(base_, std::move(args),
                                    {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()},
                                    place);
  }

  // Scans the tree, answers `d` to every group the review asks about and
  // makes the quarantine plan; the acknowledgement execute asks for.
  std::string decide_and_plan(int groups) {
    scan();
    std::string answers;
    for (int i = 0; i < groups; ++i) answers += "d\n";
    ProgramRun review = run_with_input({"review", "--db", db_}, answers);
    EXPECT_EQ(review.status, 0) << review.err;
    fs::create_directories(quarantine_);
    ProgramRun planned = run({"plan", "--db", db_, "--quarantine", quarantine_.string(), "--output", plan_});
    EXPECT_EQ(planned.status, 0) << planned.err;
    planned_err_ = planned.err;
    return ack_in(planned.err);
  }

  // Simulates and executes the plan; both must go through.
  void simulate_and_execute(const std::string& ack) {
    ProgramRun simulated = run({"simulate", "--plan", plan_});
    EXPECT_EQ(simulated.status, 0) << simulated.out << simulated.err;
    ProgramRun executed =
        run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana", "--approval-ack", ack});
    ASSERT_EQ(executed.status, 0) << executed.err;
  }

  // Each action's source and kept copy.
  std::map<std::string, std::string> kept_copies() const {
    std::map<std::string, std::string> out;
    const auto plan = nlohmann::json::parse(read_whole_file(plan_));
    for (const auto& action : plan.at("actions")) {
      std::string kept;
      for (const auto& p : action.at("preconditions")) {
        if (p.get<std::string>().starts_with("kept_copy:")) kept = p.get<std::string>().substr(10);
      }
      out[action.at("source_path").get<std::string>()] = kept;
    }
    return out;
  }

  fs::path quarantine_ = base_ / "q";
  std::string big_, small_, planned_err_;
};

TEST_F(LookAlike, AResizedCopyIsQuarantinedAndPurgeFreesIt) {
  const std::string ack = decide_and_plan(1);
  const auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u) << read_whole_file(plan_);
  EXPECT_EQ(kept.begin()->first, (tree_ / "pics/holiday-small.png").string());
  EXPECT_EQ(kept.begin()->second, (tree_ / "pics/holiday.png").string());
  simulate_and_execute(ack);
  const fs::path held = quarantine_ / (tree_ / "pics/holiday-small.png").relative_path();
  EXPECT_EQ(read_whole_file(held), small_);

  const std::string sentence = ack_in(run({"purge", "--journal", journal_, "--approved-by", "ana"}).err);
  ProgramRun purged = run({"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence,
                           "--ttl-override"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  EXPECT_TRUE(purged.out.starts_with("purged:  1 file(s)\n")) << purged.out;
  EXPECT_FALSE(fs::exists(held));
  EXPECT_FALSE(fs::exists(tree_ / "pics/holiday-small.png"));
  EXPECT_EQ(read_whole_file(tree_ / "pics/holiday.png"), big_);
}

TEST_F(LookAlike, AQuarantinedResizedCopyIsBroughtBackByRollback) {
  const std::string ack = decide_and_plan(1);
  ASSERT_EQ(kept_copies().size(), 1u) << read_whole_file(plan_);
  simulate_and_execute(ack);
  ASSERT_FALSE(fs::exists(tree_ / "pics/holiday-small.png"));
  ProgramRun back = run({"rollback", journal_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(read_whole_file(tree_ / "pics/holiday-small.png"), small_);
  EXPECT_EQ(read_whole_file(tree_ / "pics/holiday.png"), big_);
}

// The resized copy has an exact copy: it is the kept copy of that exact
// group and a member of the look-alike group. With both decided, no file
// the plan puts aside is another action's kept copy, and the plan goes
// through.
TEST_F(LookAlike, NoActionKeepsAFileThePlanPutsAside) {
  write("pics/copy/holiday-small.png", small_);
  const std::string ack = decide_and_plan(2);
  const auto kept = kept_copies();
  ASSERT_FALSE(kept.empty()) << read_whole_file(plan_);
  for (const auto& [source, keeper] : kept) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(keeper.empty());
    EXPECT_FALSE(kept.contains(keeper)) << read_whole_file(plan_);
  }
  EXPECT_FALSE(kept.contains((tree_ / "pics/holiday.png").string()));
  simulate_and_execute(ack);
  for (const auto& [source, keeper] : kept) EXPECT_TRUE(fs::exists(keeper)) << keeper;
  EXPECT_EQ(read_whole_file(tree_ / "pics/holiday.png"), big_);
}

// A keep answer is never overridden: a picture in lib/ and its copy in dl/
// answered k as exact copies stay where they are when their look-alike
// group with a larger version is answered d, and the plan names each.
TEST_F(LookAlike, AFileAnsweredKeepStaysWhenAnotherGroupIsAnsweredDelete) {
  write("pics/lib/holiday-small.png", small_);
  write("pics/dl/holiday-small.png", small_);
  fs::remove(tree_ / "pics/holiday-small.png");
  scan();
  ProgramRun review = run_with_input({"review", "--db", db_}, "k\nd\n");
  ASSERT_EQ(review.status, 0) << review.err;
  fs::create_directories(quarantine_);
  ProgramRun planned = run({"plan", "--db", db_, "--quarantine", quarantine_.string(), "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_TRUE(kept_copies().empty()) << read_whole_file(plan_);
  for (const char* copy : {"pics/lib/holiday-small.png", "pics/dl/holiday-small.png"}) {
    EXPECT_NE(planned.err.find("kept: " + (tree_ / copy).string() + " stays in place (review cluster:perceptual_duplicate:"),
              std::string::npos)
        << planned.err;
  }
  EXPECT_NE(planned.err.find("answered keep in review cluster:exact_duplicate:"), std::string::npos) << planned.err;
}

}  // namespace
