// A read-only open reads the newest commit and leaves the file's bytes as
// they were: nothing at open, nothing at close, no write transaction. A
// file that must be repaired first is refused, untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/db.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReadOnlyOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.path() / "read_only.vorn";
    auto db = vorn::Database::create(path_);
    ASSERT_TRUE(db) << db.error().text();
    auto tx = db->begin_write();
    ASSERT_TRUE(tx) << tx.error().text();
    {
      auto nodes = tx->open_table("nodes");
      ASSERT_TRUE(nodes) << nodes.error().text();
      ASSERT_TRUE(nodes->insert("a", vorn::as_bytes(std::string_view("alpha"))));
    }
    ASSERT_TRUE(tx->commit());
  }
  static vorn::Builder read_only() {
    vorn::Builder builder = vorn::Database::builder();
    builder.read_only = true;
    return builder;
  }

  vd_test::TempDir dir_{"vorn-read-only"};
  fs::path path_;
};

TEST_F(ReadOnlyOpen, ReadsTheNewestCommitAndWritesNothing) {
  const std::string before = contents(path_);
  {
    auto db = vorn::Database::create_with(path_, read_only());
    ASSERT_TRUE(db) << db.error().text();
    auto rx = db->begin_read();
    ASSERT_TRUE(rx) << rx.error().text();
    auto nodes = rx->open_table("nodes");
    ASSERT_TRUE(nodes) << nodes.error().text();
    auto a = nodes->get("a");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(vorn::as_text((*a)->value()), "alpha");
    EXPECT_FALSE(db->begin_write());
  }
  EXPECT_TRUE(contents(path_) == before);
  // The file is still a sound database for a writer.
  auto db = vorn::Database::create(path_);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(db->begin_write());
}

TEST_F(ReadOnlyOpen, RefusesAFileThatNeedsRepairAndLeavesIt) {
  std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(100, '\0');
  const std::string before = contents(path_);
  auto db = vorn::Database::create_with(path_, read_only());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, vorn::DatabaseError::Kind::RepairNeededReadOnly);
  EXPECT_TRUE(contents(path_) == before);
}

TEST_F(ReadOnlyOpen, NeverCreatesAFile) {
  const fs::path absent = path_.string() + ".absent";
  auto db = vorn::Database::create_with(absent, read_only());
  EXPECT_FALSE(db);
  EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
