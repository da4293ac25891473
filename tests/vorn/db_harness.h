#pragma once
// Opening databases over the in-memory crash-simulating storage, and small
// helpers to write and read text entries, for the transaction tests.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorn/crash_backend.h"
#include "vorn/db.h"

namespace vorn::testing {

inline Builder small_builder(bool v3 = false) {
  Builder b = Database::builder();
  b.read_cache_bytes = 1 << 22;
  b.write_cache_bytes = 1 << 22;
  b.use_file_format_v3 = v3;
  return b;
}

inline std::expected<Database, DatabaseError> open_disk(const std::shared_ptr<test::CrashDisk>& disk,
                                                        const Builder& builder = small_builder()) {
  return Database::open_storage(test::crash_backend(disk), true, builder);
}

inline std::string text_of(const tree_store::AccessGuard& g) { return std::string(as_text(g.value())); }

// Inserts the entries into the table in one committed write transaction.
inline void put(const Database& db, const std::string& table, const std::map<std::string, std::string>& entries,
                CommitDurability durability = CommitDurability::FullSync) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx) << tx.error().text();
  tx->set_durability(durability);
  {
    auto t = tx->open_table(table);
    ASSERT_TRUE(t) << t.error().text();
    for (const auto& [k, v] : entries) ASSERT_TRUE(t->insert(k, as_bytes(v)));
  }
  auto done = tx->commit();
  ASSERT_TRUE(done) << done.error().text();
}

// Every entry of a table as a read transaction sees it.
inline std::map<std::string, std::string> read_all(const ReadOnlyTable& table) {
  std::map<std::string, std::string> out;
  auto range = table.range();
  EXPECT_TRUE(range);
  if (!range) return out;
  while (auto e = range->next()) {
    EXPECT_TRUE(*e);
    if (!*e) break;
    out[text_of((*e)->first)] = text_of((*e)->second);
  }
  return out;
}

inline std::map<std::string, std::string> read_all(const Database& db, const std::string& table) {
  auto rx = db.begin_read();
  EXPECT_TRUE(rx);
  auto t = rx->open_table(table);
  EXPECT_TRUE(t) << t.error().text();
  if (!t) return {};
  return read_all(*t);
}

}  // namespace vorn::testing
