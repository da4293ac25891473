/*
 * Scans a small tree into a graph database through run_program, then reads that database back with
 * stale-report and locality-census. Both reports count the two files, but only the plain one may
 * become a stale candidate. The scan has to come first, and the same commands are then pointed at
 * a missing database to check that they fail and create nothing.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::run_program;

TEST(InventoryCommands, StaleReportAndLocalityCensusReadAScannedDatabase) {
  const vd_test::TempDir tmp("vd-inventory");
  const fs::path& base = tmp.path();
  fs::create_directories(base / "tree/.ssh");
  std::ofstream(base / "tree/old.bin") << std::string(5000, 'x');
  std::ofstream(base / "tree/.ssh/id_rsa") << "key";
  // A leak report from AddressSanitizer would change the exit status and stderr, which are
  // compared below.
  std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH")), "ASAN_OPTIONS=detect_leaks=0"};
  std::string db = (base / "o/g.vorn").string();
  ASSERT_EQ(run_program(base, {"scan", (base / "tree").string(), "--db", db, "--output", (base / "o/s.md").string()}, env)
                .status,
            0);

  auto stale = run_program(base, {"stale-report", "--db", db}, env);
  ASSERT_EQ(stale.status, 0) << stale.err;
  auto doc = nlohmann::json::parse(stale.out);
  EXPECT_EQ(doc["schema_version"], "kvr/stale-report/v1");
  EXPECT_EQ(doc["min_score"], 0.45);
  EXPECT_EQ(doc["total_files"], 2);
  EXPECT_EQ(doc["stale_buckets"]["protected"], 1);
  EXPECT_TRUE(doc["candidates"].empty());  // fresh files score 0
  EXPECT_EQ(stale.err, "stale-report: 0 candidates (min_score=0.45, min_allocated=0)\n");

  // A minimum of 0 admits old.bin, whose score of 0 fell under the 0.45 used before. Nothing here
  // creates r/, so the command has to.
  auto all = run_program(base, {"stale-report", "--db", db, "--min-score", "0", "--output", (base / "r/s.json").string()}, env);
  ASSERT_EQ(all.status, 0) << all.err;
  auto written = nlohmann::json::parse(cli::testing::read_whole_file(base / "r/s.json"));
  ASSERT_EQ(written["candidates"].size(), 1u);  // the sacred key is never a candidate
  // Reported paths are resolved, so a temporary folder reached through a link needs canonical() to
  // compare equal.
  EXPECT_EQ(written["candidates"][0]["path"], (fs::canonical(base / "tree") / "old.bin").string());
  EXPECT_EQ(all.err.substr(0, 22), "stale-report written: ");

  auto locality = run_program(base, {"locality-census", "--db", db}, env);
  ASSERT_EQ(locality.status, 0) << locality.err;
  EXPECT_EQ(nlohmann::json::parse(locality.out)["total_files"], 2);

  for (const char* command : {"stale-report", "locality-census"}) {
    auto missing = run_program(base, {command, "--db", (base / "none.vorn").string()}, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, std::string(command) + " failed: graph db does not exist: " + (base / "none.vorn").string() + "\n");
    EXPECT_FALSE(fs::exists(base / "none.vorn"));
  }
}

}  // namespace
