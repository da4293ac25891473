/*
 * Exercises Database::create on real files in a temporary directory, where the same call makes a
 * new file or opens an existing one. A Database holds its file lock for as long as it lives, so
 * the tests end one handle's scope before opening the same path again. Refused opens are checked
 * by error text or kind. The file backend is also driven directly, without a database above it, to
 * pin down its length and short-read rules.
 */
#include "vorn/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class DatabaseFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  vd_test::TempDir tmp_{"vorn-db"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(DatabaseFile, CreatesLocksAndReopens) {
  fs::path path = dir_ / "graph.vorn";
  // The creation mask is process-wide and would hide permission bits. It is cleared so that the
  // requested mode 0666 shows, and put back before the first assertion can return early.
  mode_t old_mask = ::umask(0);
  {
    auto db = Database::create(path);
    ::umask(old_mask);
    ASSERT_TRUE(db) << db.error().text();
    // 388 pages of 4096 bytes: one file header page, 130 region header pages and 257 data pages.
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
  // Writing beyond the end of the empty file extends it, to 100 + 10000 = 10100 bytes.
  ASSERT_TRUE(b.write(100, data));
  EXPECT_EQ(*b.len(), 10100u);
  EXPECT_EQ(*b.read(100, 10000), data);
  EXPECT_TRUE(b.read(0, 0)->empty());
  // Bytes 10000 to 10199 cross the end at 10100. The read fails as a whole instead of returning
  // the 100 bytes that exist.
  auto past_end = b.read(10000, 200);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().description, "failed to fill whole buffer");
  ASSERT_TRUE(b.set_len(50));
  EXPECT_EQ(*b.len(), 50u);
  EXPECT_TRUE(b.sync_data(true));
  EXPECT_TRUE(b.sync_data(false));
  EXPECT_EQ(b.describe().rfind("FileBackend { file: ", 0), 0u);
}

// Commits that are not synchronised wake the backend's helper thread, which
// syncs the file while the writer goes on; the last commit is durable, the
// helper is joined when the database closes, and everything reads back.
TEST_F(DatabaseFile, UnsyncedCommitsSyncInTheBackgroundAndReadBack) {
  fs::path path = dir_ / "bulk.vorn";
  const std::string value(2000, 'v');
  constexpr int kCommits = 12, kPerCommit = 1000;  // about 2 MB per commit
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().text();
    for (int c = 0; c < kCommits; ++c) {
      auto tx = db->begin_write();
      ASSERT_TRUE(tx) << tx.error().text();
      tx->set_durability(c + 1 == kCommits ? CommitDurability::FullSync : CommitDurability::NoSync);
      {
        auto table = tx->open_table("bulk");
        ASSERT_TRUE(table) << table.error().text();
        for (int i = 0; i < kPerCommit; ++i) {
          char key[16];
          // Zero padding keeps the keys in insertion order when they are compared as text.
          std::snprintf(key, sizeof key, "%02d-%05d", c, i);
          ASSERT_TRUE(table->insert(key, as_bytes(value)));
        }
      }
      auto committed = tx->commit();
      ASSERT_TRUE(committed) << committed.error().text();
    }
  }
  auto db = Database::create(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_FALSE(db->mem()->needs_recovery());
  auto rx = db->begin_read();
  ASSERT_TRUE(rx);
  auto table = rx->open_table("bulk");
  ASSERT_TRUE(table) << table.error().text();
  // The first key of the first commit, one from the middle, and the last key of the last commit.
  for (const char* key : {"00-00000", "05-00500", "11-00999"}) {
    auto found = table->get(key);
    ASSERT_TRUE(found && *found) << key;
    EXPECT_EQ((*found)->value().size(), value.size());
  }
}

}  // namespace
}  // namespace vorn
