// The whole loop through once: a dry run into a run directory under HOME,
// then a run with --execute and the acknowledgement the dry run printed,
// then rollback from that run's journal, which must give back the tree
// exactly (every file with its size and content digest).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/blake3.h"
#include "program.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

// Takes one small tree through a dry run, a refused run, an executed run and a rollback, all with
// the built program. Each run puts its records in a new folder under HOME, outside the tree, so
// listing() sees changes to the user's files alone. new_run_dir() finds the folder of the latest
// run by remembering those it has already seen, so it has to be called once after each run. The
// dry run's plan supplies the acknowledgement, and the executed run's journal is what rollback
// reads.
class OnceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    root_ = dir_ / "tree";
    for (const char* name : {"a.jpg", "b.png", "notes.txt", "report.pdf", "song.mp3", "main.py", "sub/deep.txt",
                             ".ssh/id_ed25519"}) {
      fs::create_directories((root_ / name).parent_path());
      // Each file starts with its own name, so no two share a digest and swapped contents would
      // show in the listing.
      std::ofstream(root_ / name) << name << std::string(300, 'x');
    }
  }

  ProgramRun run(std::vector<std::string> args) {
    return run_program(dir_, std::move(args), {"HOME=" + (dir_ / "home").string(), "USER=tester"});
  }

  // Relative path -> "size digest" of every file below the tree.
  std::map<std::string, std::string> listing() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Folders are left out: the comparison is about files, so an empty folder does not make two
      // listings differ.
      if (!entry.is_regular_file()) continue;
      files[fs::relative(entry.path(), root_).string()] =
          std::to_string(entry.file_size()) + " " + kit::blake3_file_hex(entry.path().string()).value_or("?");
    }
    return files;
  }

  // The run directory made since the last call; empty unless exactly one.
  fs::path new_run_dir() {
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(dir_ / "home/.governance/receipts/vantrel-dorrik-execute")) {
      // New entries are marked as seen even when there are several and the result is empty, so a
      // second call does not return them later.
      if (seen_.insert(entry.path()).second) made.push_back(entry.path());
    }
    return made.size() == 1 ? made.front() : fs::path();
  }

  const vd_test::TempDir tmp_{"once-loop"};
  const fs::path dir_ = fs::canonical(tmp_.path());
  fs::path root_;
  std::set<fs::path> seen_;
};

// Gives the rest of the line after the first marker, or an empty string without one. When no
// newline follows, find returns npos, the length becomes very large and substr cuts it at the end
// of the text.
std::string after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(OnceLoop, DryRunThenExecuteWithItsAcknowledgementThenRollback) {
  const auto before = listing();
  const ProgramRun dry = run({"once", root_.string()});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const fs::path first = new_run_dir();
  ASSERT_FALSE(first.empty());
  for (const char* name : {"graph.vorn", "summary.md", "stats.json", "report.json", "report.html",
                           "structure_plan.json", "run_meta.json"}) {
    EXPECT_TRUE(fs::exists(first / name)) << name;
  }
  // No journal is written in a dry run, although run_meta.json already names the path where it
  // would be.
  EXPECT_FALSE(fs::exists(first / "journal.json"));
  const auto meta = nlohmann::ordered_json::parse(read_whole_file(first / "run_meta.json"));
  EXPECT_EQ(meta["status"], "simulated");
  EXPECT_EQ(meta["mode"], "quick");
  EXPECT_EQ(meta["journal"], (first / "journal.json").string());
  EXPECT_EQ(meta["target_root"], root_.string());
  // The folder name is the time stamp, a dash and a tail; its first 16 characters must be the
  // stamp in the record.
  EXPECT_EQ(meta["ts"], first.filename().string().substr(0, 16));

  const auto plan = nlohmann::json::parse(read_whole_file(first / "structure_plan.json"));
  const std::string checksum = plan["checksum"];
  // Rebuilt from the checksum in the saved plan, so the phrase printed by the dry run is shown to
  // belong to that very plan.
  const std::string ack =
      "I understand this applies a structure plan by moving files [plan:" + checksum.substr(0, 16) + "]";
  EXPECT_NE(dry.err.find("(dry) execute skipped \u2014 to apply: --execute --approval-ack \"" + ack + "\"\n"),
            std::string::npos);
  EXPECT_TRUE(dry.err.ends_with("run_meta.json:    " + (first / "run_meta.json").string() + "\n\ndone.\n"));
  EXPECT_EQ(after(dry.err, "run_dir: "), first.string());
  EXPECT_EQ(listing(), before);

  // A wrong acknowledgement executes nothing and leaves no run_meta.json.
  const ProgramRun wrong = run({"once", root_.string(), "--execute", "--approval-ack", ack + " "});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.ends_with("once failed: --approval-ack must equal \"" + ack +
                                  "\" for this plan (plan-bound)\n"));
  // The refused run still has a folder, since the phrase can be checked only against a plan that
  // has been made. This call also marks that folder as seen, without which the next one would find
  // two new folders and return an empty path.
  const fs::path second = new_run_dir();
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(fs::exists(second / "run_meta.json"));
  EXPECT_EQ(listing(), before);

  ASSERT_EQ(run({"generate-signing-key"}).status, 0);
  // This run makes its own plan, yet takes the phrase from the first one. That works because the
  // tree is unchanged and the checksum does not depend on the run folder or the time.
  const ProgramRun executed = run({"once", root_.string(), "--execute", "--approval-ack", ack});
  ASSERT_EQ(executed.status, 0) << executed.err;
  const fs::path third = new_run_dir();
  ASSERT_FALSE(third.empty());
  const std::string journal = (third / "journal.json").string();
  EXPECT_NE(executed.err.find("\njournal: " + journal + "\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(third / "run_meta.json"))["status"], "executed");
  const auto moved = listing();
  // The listing must differ while its size stays the same: files have moved, and none was lost,
  // merged or added.
  EXPECT_NE(moved, before);
  EXPECT_EQ(moved.size(), before.size());
  EXPECT_TRUE(moved.contains(".ssh/id_ed25519"));  // protected files stay

  const ProgramRun rolled = run({"rollback", journal});
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  // Compares path, size and digest of each file with the state before the first run.
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace cli::testing
