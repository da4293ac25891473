// models-census, models-plan and hardlink-plan --models run as the built
// program over a scanned home folder with model files, and their plans go
// through execute and rollback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "cli/program.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "kit/time.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class ModelsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vd-models-commands-" + std::to_string(::getpid())) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_ / "key");
    key_ = (base_ / "key" / "signing_key.json").string();
    auto made = exec::receipts::generate_key_file(key_, exec::receipts::receipt_time_text(kit::now_utc()));
    ASSERT_TRUE(made.has_value());
    home_ = base_ / "home";
    db_ = (base_ / "g.vorn").string();
  }
  void TearDown() override {
    fs::remove_all(base_);
    std::error_code ignored;
    fs::remove(base_.parent_path(), ignored);  // only once empty
  }

  void write(const fs::path& rel, const std::string& content, int age_days = 0) {
    const fs::path path = home_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(age_days) * 86400;
    struct ::utimbuf times{when, when};
    ::utime(path.c_str(), &times);
  }

  // A blob store, a cold model with a warm copy, a fresh model, a blob name
  // shared by two different files, a noise folder and a document.
  void lay_out_models() {
    write(".ollama/models/blobs/sha256-aaa", std::string(6000, 'a'), 100);
    write("Models/gguf/llama.gguf", std::string(9000, 'l'), 400);
    write("Models/gguf/copy/llama.gguf", std::string(9000, 'l'), 400);
    write("Models/mlx/fresh.safetensors", std::string(3000, 'f'));
    write("Models/sdxl/sha256-bbb", std::string(2000, 'x'), 100);
    write("Models/gguf/sha256-bbb", std::string(2000, 'y'), 100);
    write("Models/kvr_scratch/run.bin", std::string(1000, 'k'), 100);
    write("docs/readme.txt", "notes\n", 100);
  }

  ProgramRun run(std::vector<std::string> args) {
    return cli::testing::run_program(base_, std::move(args),
                                     {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()});
  }
  void scan() {
    ProgramRun r = run({"scan", home_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string ack_of(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("--approval-ack \"([^\"]+)\""))) return "";
    return m[1];
  }
  static ino_t inode(const fs::path& p) {
    struct ::stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path base_, home_;
  std::string db_, key_;
};

TEST_F(ModelsCommands, CensusOfTheDefaultRootsAndOfGivenRoots) {
  lay_out_models();
  scan();

  ProgramRun census = run({"models-census", "--db", db_});
  ASSERT_EQ(census.status, 0) << census.err;
  ASSERT_TRUE(census.out.starts_with("{\n  \"roots\": [\n    \"" + (home_ / ".ollama/models").string() + "\","))
      << census.out;
  EXPECT_TRUE(census.out.ends_with("}\n"));
  EXPECT_NE(census.out.find("\"tier\": \"dup\""), std::string::npos);
  EXPECT_NE(census.out.find("\"reason\": \"duplicate of " + home_.string() + "/Models/gguf/"), std::string::npos);
  EXPECT_EQ(census.out.find("readme.txt"), std::string::npos);
  EXPECT_EQ(census.out.find("kvr_scratch"), std::string::npos);
  EXPECT_TRUE(census.err.starts_with("models-census: 6 files, ")) << census.err;
  EXPECT_TRUE(census.err.ends_with("tiers={\"cold\": 1, \"dup\": 2, \"keep\": 1, \"warm\": 2}\n")) << census.err;

  // Given roots (blanks and empty pieces dropped), pins, noise left out, and
  // the "written" line before the summary.
  const std::string out = (base_ / "new" / "dir" / "census.json").string();
  ProgramRun given = run({"models-census", "--db", db_, "--output", out, "--roots",
                          " , " + (home_ / "Models").string() + " ,", "--pin", "copy", "--pin", "copy"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_TRUE(given.out.empty());
  EXPECT_TRUE(given.err.starts_with("models-census written: " + out + "\nmodels-census: 5 files, ")) << given.err;
  const std::string written = read_whole_file(out);
  EXPECT_TRUE(written.starts_with("{\n  \"roots\": [\n    \"" + (home_ / "Models").string() + "\"\n  ],"));
  EXPECT_TRUE(written.ends_with("}"));
  EXPECT_EQ(written.find("kvr_scratch"), std::string::npos);
}

TEST_F(ModelsCommands, HardlinkPlanByModelIdentityRoundTrips) {
  lay_out_models();
  scan();

  const std::string plan_path = (base_ / "out" / "hl.json").string();
  ProgramRun plan = run({"hardlink-plan", "--db", db_, "--output", plan_path, "--models"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The two sha256-bbb files share a name, not their bytes.
  EXPECT_NE(plan.err.find("hardlink-plan: left alone sha256-bbb"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("differs in content from the canonical copy"), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("hardlink-plan: 1 Hardlink actions, reclaim_bytes\u2248"), std::string::npos) << plan.err;
  const std::string ack = ack_of(plan.err);
  ASSERT_FALSE(ack.empty()) << plan.err;

  const std::string journal = (base_ / "out" / "journal.json").string();
  ProgramRun exec = run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "alice",
                         "--approval-ack", ack});
  ASSERT_EQ(exec.status, 0) << exec.err << exec.out;
  EXPECT_EQ(inode(home_ / "Models/gguf/llama.gguf"), inode(home_ / "Models/gguf/copy/llama.gguf"));
  EXPECT_NE(inode(home_ / "Models/sdxl/sha256-bbb"), inode(home_ / "Models/gguf/sha256-bbb"));

  ProgramRun back = run({"rollback", journal});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(inode(home_ / "Models/gguf/llama.gguf"), inode(home_ / "Models/gguf/copy/llama.gguf"));
  EXPECT_EQ(read_whole_file(home_ / "Models/gguf/copy/llama.gguf"), std::string(9000, 'l'));
}

TEST_F(ModelsCommands, ArgumentFailures) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"models-census", "--db"},
       "models-census failed: usage: vantrel-dorrik models-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]\n"},
      {{"models-census", "--db", "/nonexistent/g.vorn"},
       "models-census failed: graph db does not exist: /nonexistent/g.vorn\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
