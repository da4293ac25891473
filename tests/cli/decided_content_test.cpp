// A decision applies only to the file as it was reviewed, whatever the
// finding's kind: the built program scans a tree, the review answers d, and
// the file is edited after the review. The quarantine plan holds it to the
// content the scan stored: simulate reports it, execute leaves it where it
// is, and once it is back as reviewed and put aside, purge keeps a copy
// edited in quarantine; each names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/pack_fixture.h"
#include "exec/purge.h"
#include "scan/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class DecidedContent : public cli::testing::PackCommandTest {
 protected:
  DecidedContent() : PackCommandTest("vd-decided") {}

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

  ProgramRun plan(const std::string& output) {
    return run({"plan", "--db", db_, "--quarantine", quarantine_.string(), "--output", output});
  }

  ProgramRun execute(const std::string& journal) {
    return run({"execute", "--plan", plan_, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                ack_for(plan_)});
  }

  // The sources of the plan's actions.
  static std::vector<std::string> sources(const std::string& plan_path) {
    std::vector<std::string> out;
    const auto plan = nlohmann::json::parse(read_whole_file(plan_path));
    for (const auto& action : plan.at("actions")) {
      out.push_back(action.at("source_path").get<std::string>());
    }
    return out;
  }

  fs::path quarantine_ = base_ / "q";
};

TEST_F(DecidedContent, AFileEditedAfterItsReviewIsLeftWhateverItsFindingsKind) {
  const std::string pictures_big = image_test::bytes_of(image_test::encode_png(image_test::scene(96, 72)));
  const std::string pictures_small = image_test::bytes_of(image_test::encode_png(image_test::scene(48, 36)));
  struct Case {
    const char* kind;
    std::function<void()> write_tree;
  };
  const std::vector<Case> cases = {
      {"exact duplicate",
       [&] {
         write("docs/report.txt", "the report\n");
         write("docs/copy/report.txt", "the report\n");
       }},
      {"look-alike",
       [&] {
         write("pics/holiday.png", pictures_big);
         write("pics/holiday-small.png", pictures_small);
       }},
      {"backup artifact", [&] { write("old-backups/u.txt", "a backed-up note\n"); }},
      {"migration artifact", [&] { write("Old Migration/u.txt", "a migrated note\n"); }},
  };
  const std::string later = "a line written after the review\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(tree_);
    fs::remove_all(base_ / "out");
    fs::remove_all(quarantine_);
    fs::remove(db_);
    c.write_tree();
    scan();
    ProgramRun review = run_with_input({"review", "--db", db_}, "d\n");
    ASSERT_EQ(review.status, 0) << review.err;
    fs::create_directories(quarantine_);
    const std::string probe = (base_ / "out/probe.json").string();
    ASSERT_EQ(plan(probe).status, 0);
    const auto decided = sources(probe);
    ASSERT_EQ(decided.size(), 1u) << read_whole_file(probe);
    const std::string file = decided.front();
    const std::string reviewed = read_whole_file(file);
    const fs::path held = quarantine_ / fs::path(file).relative_path();

    // Edited between the review and the plan.
    std::ofstream(file, std::ios::binary | std::ios::app) << later;
    ProgramRun planned = plan(plan_);
    ASSERT_EQ(planned.status, 0) << planned.err;
    ProgramRun simulated = run({"simulate", "--plan", plan_});
    EXPECT_EQ(simulated.status, 3) << simulated.err;
    EXPECT_NE(simulated.err.find(file + " no longer holds the content it was reviewed as"), std::string::npos)
        << simulated.err;
    ProgramRun executed = execute(journal_);
    EXPECT_EQ(executed.status, 4) << executed.err;
    EXPECT_NE(executed.err.find(file + " no longer holds the content it was reviewed as"), std::string::npos)
        << executed.err;
    EXPECT_EQ(read_whole_file(file), reviewed + later);
    EXPECT_FALSE(fs::exists(held));

    // Back as reviewed, it is put aside; edited in quarantine, purge keeps it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << reviewed;
    EXPECT_EQ(run({"simulate", "--plan", plan_}).status, 0);
    const std::string journal = journal_ + ".2";
    ASSERT_EQ(execute(journal).status, 0);
    ASSERT_EQ(read_whole_file(held), reviewed);
    std::ofstream(held, std::ios::binary | std::ios::app) << later;
    ProgramRun purged = run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                             std::string(exec::executor::kPurgeSentence), "--ttl-override"});
    EXPECT_EQ(purged.status, 4) << purged.out << purged.err;
    EXPECT_NE(purged.err.find("kept: "), std::string::npos) << purged.err;
    EXPECT_NE(purged.err.find(held.string() + " no longer holds the quarantined content"), std::string::npos)
        << purged.err;
    EXPECT_EQ(read_whole_file(held), reviewed + later);
  }
}

}  // namespace
