#pragma once
// Small databases for the file fuzz target and the seed corpus, made the
// same way every time: a format-2 file (tables with history, entries in
// the legacy freed tree, a version-2 persistent savepoint) and a format-3
// file (the same tables, a version-3 savepoint of an older snapshot and a
// multimap table). Each comes with the file ranges worth damaging: the
// super-header, the region headers and tracker page, and every page of
// every tree.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/crash_backend.h"
#include "vorn/db.h"
#include "vorn/raw_commit.h"

namespace vorn::fuzz {

struct SampleDatabase {
  std::vector<uint8_t> image;
  std::vector<std::pair<uint64_t, uint64_t>> spots;  // (offset, length)
};

inline Builder sample_builder(bool v3) {
  Builder b = Database::builder();
  b.read_cache_bytes = 1 << 20;
  b.write_cache_bytes = 1 << 20;
  b.region_size = uint64_t(1) << 18;
  b.use_file_format_v3 = v3;
  return b;
}

namespace detail {

inline void put(const Database& db, const std::string& table, int count, const std::string& tag,
                CommitDurability durability = CommitDurability::FullSync) {
  auto tx = db.begin_write().value();
  tx.set_durability(durability);
  {
    auto t = tx.open_table(table).value();
    for (int i = 0; i < count; ++i) {
      std::string value = tag + std::string(size_t(i % 90), 'v');
      (void)t.insert("key" + std::to_string(i), as_bytes(value)).value();
    }
  }
  tx.commit().value();
}

inline void fill(const Database& db, bool v3) {
  put(db, "a", 150, "first");
  TransactionId snapshot = db.mem()->get_last_committed_transaction_id().value();
  auto root = db.mem()->get_data_root();
  for (int round = 0; round < 3; ++round) put(db, "b", 120, "round" + std::to_string(round));
  put(db, "b", 10, "nosync", CommitDurability::NoSync);
  put(db, "c", 3, "small");
  testing::RawCommit raw(db);
  if (v3) {
    (void)raw.put_savepoint(1, testing::savepoint_record_v3(1, snapshot, root)).value();
    std::map<ByteVec, testing::Collection> entries;
    for (uint8_t k = 0; k < 2; ++k) {
      testing::Collection c;
      for (uint32_t v = 0; v < 700; ++v) c.values.push_back(ByteVec{uint8_t(v), uint8_t(v >> 8), k, 0});
      entries[ByteVec{'m', k}] = c;
    }
    entries[ByteVec{'i'}] = testing::Collection{false, {ByteVec{1, 2, 3, 4}}};
    (void)raw.put_multimap("m", std::nullopt, 4, entries).value();
  } else {
    (void)raw.put_savepoint(3, testing::savepoint_record_v2(3, snapshot, 2, 5)).value();
  }
  (void)raw.put_savepoint_counter(4).value();
  raw.commit().value();
}

inline void add_tree_pages(const Database& db, std::optional<tree_store::BtreeHeader> directory_root,
                           std::vector<tree_store::PageNumber>& pages) {
  auto store = reader_page_store(db.mem());
  if (!directory_root) return;
  auto all = tree_store::AllPageNumbersBtreeIter::make(directory_root->root, std::nullopt, std::nullopt, store).value();
  while (auto page = all.next()) pages.push_back(page->value());
  auto directory =
      tree_store::Btree::make(directory_root, store, tree_store::TreeTypes::of(kStrType, tree_store::kTableDefinitionType))
          .value();
  auto entries = directory.range(tree_store::KeyRange::all()).value();
  while (auto entry = entries.next()) {
    auto definition = tree_store::InternalTableDefinition::from_bytes((*entry)->value).value();
    (void)definition.visit_all_pages(store, [&](const std::vector<tree_store::PageNumber>& path) -> Result<void> {
      pages.push_back(path.back());
      return {};
    });
  }
}

inline std::vector<std::pair<uint64_t, uint64_t>> spots_of(const Database& db) {
  auto header = db.mem()->header_copy();
  uint64_t page_size = header.page_size;
  uint64_t region_header_bytes = uint64_t(header.region_header_pages) * page_size;
  uint64_t region_bytes = region_header_bytes + uint64_t(header.region_max_data_pages) * page_size;
  std::vector<std::pair<uint64_t, uint64_t>> spots{{0, tree_store::page_store::DB_HEADER_SIZE}};
  std::vector<tree_store::PageNumber> pages{header.region_tracker};
  add_tree_pages(db, db.mem()->get_data_root(), pages);
  add_tree_pages(db, db.mem()->get_system_root(), pages);
  if (auto freed = db.mem()->get_freed_root()) {
    auto store = reader_page_store(db.mem());
    auto all = tree_store::AllPageNumbersBtreeIter::make(freed->root, 16, std::nullopt, store).value();
    while (auto page = all.next()) pages.push_back(page->value());
  }
  for (auto page : pages) spots.push_back(page.address_range(page_size, region_bytes, region_header_bytes));
  uint32_t regions = header.full_regions + (header.trailing_partial_region_pages ? 1 : 0);
  for (uint32_t r = 0; r < regions; ++r) spots.emplace_back(page_size + r * region_bytes, region_header_bytes);
  return spots;
}

}  // namespace detail

inline SampleDatabase make_sample_database(bool v3) {
  auto disk = std::make_shared<test::CrashDisk>();
  {
    auto db = Database::open_storage(test::crash_backend(disk), true, sample_builder(v3)).value();
    detail::fill(db, v3);
  }
  SampleDatabase out;
  out.image = disk->bytes;
  // The ranges of the closed file, read through a second open that changes
  // nothing (its saved allocator state is current).
  auto copy = test::CrashDisk::from_image(out.image);
  auto db = Database::open_storage(test::crash_backend(copy), false, sample_builder(v3)).value();
  out.spots = detail::spots_of(db);
  return out;
}

}  // namespace vorn::fuzz
