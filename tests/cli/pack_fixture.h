// The fixture of the pack commands' tests, which run the built program over
// a tree scanned by the real scan: a scratch folder per test under the
// system's temporary folder (outside the checkout, so that no folder on the
// way matches a pack's path words), a fresh receipt signing key, the tree,
// the database and the plan and journal paths; writing and ageing files,
// running the program, scanning, reading the acknowledgement execute asks
// for, and a snapshot of a tree.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/program.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "kit/time.h"
#include "support/temp_dir.h"

namespace cli::testing {

// Every folder, file and link below `root`: kind, permission bits and the
// bytes of each file or the target of each link. Equal snapshots are the
// same tree.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().string().substr(root.string().size());
    struct ::stat st{};
    ::lstat(entry.path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = fmt::format("dir {:o}", st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + std::filesystem::read_symlink(entry.path()).string();
    } else {
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, read_whole_file(entry.path()));
    }
  }
  return out;
}

class PackCommandTest : public ::testing::Test {
 protected:
  // `scratch` begins the name of the test's folder, below the temporary
  // folder.
  explicit PackCommandTest(std::string_view scratch) : tmp_(scratch), base_(tmp_.path()) {}

  void SetUp() override {
    std::filesystem::create_directories(base_ / "key");
    key_ = (base_ / "key" / "signing_key.json").string();
    auto made = exec::receipts::generate_key_file(key_, exec::receipts::receipt_time_text(kit::now_utc()));
    ASSERT_TRUE(made.has_value());
    tree_ = base_ / "tree";
    home_ = base_ / "home";
    db_ = (base_ / "g.vorn").string();
    plan_ = (base_ / "out" / "plan.json").string();
    journal_ = (base_ / "out" / "journal.json").string();
  }

  // Writes a file below the tree with the given permission bits, modified
  // `age_days` days ago, making its folders.
  void write(const std::filesystem::path& rel, const std::string& content, unsigned mode = 0644, int age_days = 0) {
    const std::filesystem::path path = tree_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    if (age_days != 0) age(rel, age_days);
  }
  // Sets the access and modification times of a path below the tree to
  // `days` days ago.
  void age(const std::filesystem::path& rel, int days) {
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    struct ::utimbuf times{when, when};
    ::utime((tree_ / rel).c_str(), &times);
  }

  // The program with a bare PATH, the test's signing key and HOME.
  ProgramRun run(std::vector<std::string> args) {
    return run_program(base_, std::move(args),
                       {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()});
  }
  void scan() {
    ProgramRun r = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The acknowledgement named in execute's refusal text; "" when none is.
  static std::string ack_in(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("--approval-ack \"([^\"]+)\""))) return "";
    return m[1];
  }
  // The acknowledgement execute asks for the plan, when run without one.
  std::string ack_for(const std::string& plan_path) {
    return ack_in(run({"execute", "--plan", plan_path, "--journal", (base_ / "unused.json").string(), "--approved-by",
                       "ana"})
                      .err);
  }

  static ino_t inode(const std::filesystem::path& p) {
    struct ::stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  const vd_test::TempDir tmp_;
  const std::filesystem::path base_;
  std::filesystem::path tree_, home_;
  std::string db_, key_, plan_, journal_;
};

}  // namespace cli::testing
