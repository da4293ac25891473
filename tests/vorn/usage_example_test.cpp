// How to use the engine: create a database file, write tables in a write
// transaction, commit at both durability levels, read them back in read
// transactions, and reopen the file.
//
// Rules worth knowing:
//   - One write transaction at a time; begin_write waits for the live one.
//     Beginning a second one on the thread that holds the first fails with
//     "Transaction still in use" instead of waiting for itself.
//   - Release every Table (end its scope) before commit(): the release
//     hands the table's new root to the transaction.
//   - A write transaction dropped without commit() is aborted: nothing of
//     it persists.
//   - Keys are text, values byte strings; guard.value() is the stored
//     bytes; vorn::as_text(guard.value()) views a key as text.
//   - Every error has a text: error.text().
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vorn/db.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

vorn::Bytes bytes(std::string_view text) { return vorn::as_bytes(text); }
std::string text(const vorn::AccessGuard& guard) { return std::string(vorn::as_text(guard.value())); }

TEST(UsageExample, CreateWriteReadCommitReopen) {
  vd_test::TempDir dir("vorn-usage");
  ASSERT_TRUE(dir.ok());
  const fs::path path = dir.path() / "usage.vorn";
  {
    // Creates the file when absent (or opens it) and locks it.
    auto db = vorn::Database::create(path);
    ASSERT_TRUE(db) << db.error().text();

    // A chunk of bulk writes: barrier synchronisation is enough.
    {
      auto tx = db->begin_write();
      ASSERT_TRUE(tx) << tx.error().text();
      tx->set_durability(vorn::CommitDurability::BarrierSync);
      {
        auto nodes = tx->open_table("nodes");  // created when absent
        ASSERT_TRUE(nodes) << nodes.error().text();
        for (std::string key : {"b", "a", "c"}) {
          auto previous = nodes->insert(key, bytes("value of " + key));
          ASSERT_TRUE(previous) << previous.error().text();
          EXPECT_FALSE(*previous);  // a new key
        }
        auto previous = nodes->insert("a", bytes("new value of a"));
        ASSERT_TRUE(previous && *previous);
        EXPECT_EQ(text(**previous), "value of a");

        auto queue = tx->open_table("queue");
        ASSERT_TRUE(queue);
        ASSERT_TRUE(queue->insert("job-2", bytes("second")));
        ASSERT_TRUE(queue->insert("job-1", bytes("first")));
      }  // the tables are released here, before the commit
      auto committed = tx->commit();
      ASSERT_TRUE(committed) << committed.error().text();
    }

    // Work the queue and end with a fully synchronised commit (the default).
    {
      auto tx = db->begin_write();
      ASSERT_TRUE(tx);
      {
        auto queue = tx->open_table("queue");
        ASSERT_TRUE(queue);
        auto first = queue->pop_first();  // the smallest key, removed
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(text((*first)->first), "job-1");
        EXPECT_EQ(text((*first)->second), "first");
      }
      ASSERT_TRUE(tx->commit());
    }

    // A write transaction dropped without commit changes nothing.
    {
      auto tx = db->begin_write();
      ASSERT_TRUE(tx);
      auto nodes = tx->open_table("nodes");
      ASSERT_TRUE(nodes->insert("z", bytes("never committed")));
    }

    // Readers see the last commit, as a snapshot, for their whole life.
    auto rx = db->begin_read();
    ASSERT_TRUE(rx) << rx.error().text();
    auto nodes = rx->open_table("nodes");
    ASSERT_TRUE(nodes) << nodes.error().text();
    auto a = nodes->get("a");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(text(**a), "new value of a");
    auto z = nodes->get("z");
    ASSERT_TRUE(z);
    EXPECT_FALSE(*z);

    auto missing = rx->open_table("never-created");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Table 'never-created' does not exist");
  }  // dropping the handle saves the allocator state and unlocks the file

  auto db = vorn::Database::create(path);
  ASSERT_TRUE(db) << db.error().text();
  auto rx = db->begin_read();
  ASSERT_TRUE(rx);
  auto nodes = rx->open_table("nodes");
  ASSERT_TRUE(nodes);
  // A walk over every entry, in ascending key order.
  auto range = nodes->range();
  ASSERT_TRUE(range);
  std::vector<std::string> seen;
  while (auto entry = range->next()) {
    ASSERT_TRUE(*entry) << entry->error().text();
    seen.push_back(text((*entry)->first) + "=" + text((*entry)->second));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=new value of a", "b=value of b", "c=value of c"}));
  auto queue = rx->open_table("queue");
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->len().value(), 1u);
}

}  // namespace
