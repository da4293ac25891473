#include "vorn/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class DatabaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn_db_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DatabaseFile, CreatesLocksAndReopens) {
  fs::path path = dir_ / "graph.vorn";
  mode_t old_mask = ::umask(0);
  {
    auto db = Database::create(path);
    ::umask(old_mask);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(fs::file_size(path), 1589248u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto second = Database::create(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  }
  auto again = Database::create(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->mem()->needs_recovery());
}

TEST_F(DatabaseFile, ForeignFilesAreNeitherChangedNorOpened) {
  fs::path path = dir_ / "notes.txt";
  { std::ofstream(path) << "not a database, but someone's notes\n"; }
  auto size = fs::file_size(path);
  auto db = Database::create(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().storage.kind, StorageError::Kind::Io);
  EXPECT_EQ(fs::file_size(path), size);

  auto missing = Database::create(dir_ / "no" / "such" / "dir" / "db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(DatabaseFile, BackendReadsAndWritesWholeBuffers) {
  auto backend = open_database_file(dir_ / "raw");
  ASSERT_TRUE(backend);
  auto& b = **backend;
  std::vector<uint8_t> data(10000, 7);
  ASSERT_TRUE(b.write(100, data));
  EXPECT_EQ(*b.len(), 10100u);
  EXPECT_EQ(*b.read(100, 10000), data);
  EXPECT_TRUE(b.read(0, 0)->empty());
  auto past_end = b.read(10000, 200);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().description, "failed to fill whole buffer");
  ASSERT_TRUE(b.set_len(50));
  EXPECT_EQ(*b.len(), 50u);
  EXPECT_TRUE(b.sync_data(true));
  EXPECT_TRUE(b.sync_data(false));
  EXPECT_EQ(b.describe().rfind("FileBackend { file: ", 0), 0u);
}

}  // namespace
}  // namespace vorn
