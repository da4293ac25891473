// Multimap tables: the stored Subtree collection, listing a leaf's
// subtrees, and the walks that must reach every subtree: finishing
// checksums (written subtrees first, committed ones untouched), verifying
// them, and visiting every page, which repair relies on to keep subtree
// pages from being reused.
#include <gtest/gtest.h>

#include "vorn/db_checker.h"
#include "vorn/db_harness.h"
#include "vorn/memory_page_store.h"
#include "vorn/multimap_table.h"
#include "vorn/raw_commit.h"

namespace vorn {
namespace {

using test::CrashDisk;
using testing::Collection;
using testing::open_disk;
using testing::put;
using testing::RawCommit;
using testing::small_builder;
using tree_store::BtreeHeader;
using tree_store::BtreeMut;
using tree_store::PageNumber;
using tree_store::TreeTypes;

constexpr size_t HEADER_FLAGS = 9;
constexpr uint8_t RECOVERY_FLAG = 2;
constexpr uint8_t TWO_PHASE_FLAG = 4;

ByteVec u32_bytes(uint32_t v) {
  ByteVec out(4);
  tree_store::page_store::store_u32_le(out.data(), v);
  return out;
}

ByteVec inline_collection(Bytes values) {
  ByteVec out{INLINE_COLLECTION};
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

TEST(Multimap, SubtreeDataLayout) {
  BtreeHeader header{{2, 0x10203, 4}, (tree_store::Checksum(0xAABB) << 64) | 0xCCDD, 77};
  ByteVec data = DynamicCollection::make_subtree_data(header);
  ASSERT_EQ(data.size(), 33u);
  EXPECT_EQ(data[0], 3);
  EXPECT_EQ(tree_store::page_store::load_u64_le(&data[1]), header.root.to_u64());
  EXPECT_EQ(tree_store::page_store::load_u128_le(&data[9]), header.checksum);
  EXPECT_EQ(tree_store::page_store::load_u64_le(&data[25]), 77u);
}

// One leaf page of an outer tree (8-byte keys, collection values).
ByteVec leaf_of(const std::vector<ByteVec>& values) {
  uint64_t value_bytes = 0;
  for (const auto& v : values) value_bytes += v.size();
  ByteVec page(tree_store::leaf_size(values.size(), 8 * values.size(), value_bytes, 8, std::nullopt), 0);
  tree_store::RawLeafBuilder builder(page, 8, std::nullopt, values.size(), 8 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ByteVec key(8, uint8_t(i));
    builder.append(key, values[i]);
  }
  builder.finish();
  return page;
}

TEST(Multimap, ParseSubtreeRoots) {
  BtreeHeader a{{0, 1, 0}, 5, 2}, b{{0, 9, 1}, 6, 3};
  PageNumber here{0, 3, 0};
  auto mixed = parse_subtree_roots(
      leaf_of({inline_collection(u32_bytes(4)), DynamicCollection::make_subtree_data(a), inline_collection({}),
               DynamicCollection::make_subtree_data(b)}),
      here, 8);
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(*mixed, (std::vector<BtreeHeader>{a, b}));
  auto all_inline = parse_subtree_roots(leaf_of({inline_collection(u32_bytes(1))}), here, 8);
  ASSERT_TRUE(all_inline);
  EXPECT_TRUE(all_inline->empty());
  ByteVec branch(64, 0);
  branch[0] = tree_store::BRANCH;
  EXPECT_TRUE(parse_subtree_roots(branch, here, 8).value().empty());

  ByteVec short_subtree = DynamicCollection::make_subtree_data(a);
  short_subtree.pop_back();
  struct Case {
    const char* what;
    ByteVec page;
  } damaged[] = {
      {"unknown kind", leaf_of({ByteVec{2, 0, 0}})},
      {"empty collection", leaf_of({ByteVec{}})},
      {"short subtree", leaf_of({short_subtree})},
      {"unknown page type", ByteVec(64, 7)},
      {"empty page", ByteVec{}},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_subtree_roots(c.page, here, 8);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, StorageError::Kind::Corrupted);
  }
}

struct MemoryTrees {
  std::shared_ptr<tree_store::testing::MemoryPageStore> store = std::make_shared<tree_store::testing::MemoryPageStore>();
  std::shared_ptr<tree_store::FreedPages> freed = std::make_shared<tree_store::FreedPages>();
  std::shared_ptr<tree_store::WriteFailure> failure = std::make_shared<tree_store::WriteFailure>();

  BtreeMut tree(TreeTypes types) { return BtreeMut(std::nullopt, store, freed, failure, types); }
  BtreeHeader subtree(uint32_t first, uint32_t count) {
    BtreeMut sub = tree(TreeTypes{compare_bytes, 4, 0});
    for (uint32_t v = first; v < first + count; ++v) EXPECT_TRUE(sub.insert(u32_bytes(v), {}));
    return *sub.get_root();
  }
};

TEST(Multimap, WalksReachEverySubtree) {
  MemoryTrees t;
  // A subtree committed earlier, whose stored checksum is deliberately not
  // its own: finishing must leave committed subtrees and their bytes alone.
  BtreeMut committed = t.tree(TreeTypes{compare_bytes, 4, 0});
  for (uint32_t v = 0; v < 400; ++v) ASSERT_TRUE(committed.insert(u32_bytes(v), {}));
  BtreeHeader old = committed.finalize_dirty_checksums().value().value();
  t.store->commit();
  BtreeHeader stale = old;
  stale.checksum = 12345;

  BtreeMut outer = t.tree(TreeTypes{compare_bytes, 8, std::nullopt});
  std::vector<BtreeHeader> fresh;
  for (uint32_t k = 0; k < 300; ++k) {
    ByteVec key(8, 0);
    tree_store::page_store::store_u64_le(key.data(), uint64_t(k) << 32);
    ByteVec value;
    if (k == 0) {
      value = DynamicCollection::make_subtree_data(stale);
    } else if (k % 50 == 1) {
      fresh.push_back(t.subtree(k * 1000, 300));  // written now, checksums unfinished
      value = DynamicCollection::make_subtree_data(fresh.back());
    } else {
      value = inline_collection(u32_bytes(k));
    }
    ASSERT_TRUE(outer.insert(key, value));
  }
  auto finished = finalize_tree_and_subtree_checksums(outer.get_root(), 8, 4, t.store);
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_TRUE(*finished);

  // Read back the collections the finished outer tree holds.
  std::vector<BtreeHeader> stored;
  tree_store::UntypedBtree outer_pages{*finished, 8, std::nullopt, t.store};
  ASSERT_TRUE(outer_pages.visit_all_pages([&](const std::vector<PageNumber>& path) -> Result<void> {
    auto page = t.store->get_page(path.back()).value();
    auto roots = parse_subtree_roots(page.bytes, page.number, 8);
    if (!roots) return std::unexpected(roots.error());
    stored.insert(stored.end(), roots->begin(), roots->end());
    return {};
  }));
  ASSERT_EQ(stored.size(), 1 + fresh.size());
  EXPECT_EQ(stored[0], stale);  // untouched
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(stored[i + 1].root, fresh[i].root);
    tree_store::RawBtree sub{stored[i + 1], 4, 0, t.store};
    EXPECT_TRUE(sub.verify_checksum().value()) << "subtree " << i;
  }
  tree_store::RawBtree outer_raw{*finished, 8, std::nullopt, t.store};
  EXPECT_TRUE(outer_raw.verify_checksum().value());
  // The outer tree verifies, the stale subtree header does not.
  EXPECT_FALSE(verify_tree_and_subtree_checksums(*finished, 8, 4, t.store).value());

  // Every page of the outer tree and of every subtree, each once.
  std::set<PageNumber> visited;
  size_t visits = 0;
  UntypedMultiBtree multi{*finished, 8, 4, t.store};
  ASSERT_TRUE(multi.visit_all_pages([&](const std::vector<PageNumber>& path) -> Result<void> {
    visited.insert(path.back());
    ++visits;
    return {};
  }));
  EXPECT_EQ(visits, visited.size());
  EXPECT_EQ(visited, t.store->allocated());

  // No root: nothing to do anywhere.
  EXPECT_TRUE(verify_tree_and_subtree_checksums(std::nullopt, 8, 4, t.store).value());
  EXPECT_EQ(finalize_tree_and_subtree_checksums(std::nullopt, 8, 4, t.store).value(), std::nullopt);
  UntypedMultiBtree empty{std::nullopt, 8, 4, t.store};
  EXPECT_TRUE(empty.visit_all_pages([](const std::vector<PageNumber>&) -> Result<void> {
    ADD_FAILURE() << "visited a page of an empty table";
    return {};
  }));
}

// A database with a multimap table "m" (variable-width keys, 4-byte
// values) written in one raw commit: three keys with subtrees of several
// pages and one inline key.
std::shared_ptr<CrashDisk> file_with_multimap(bool v3) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk, small_builder(v3));
  EXPECT_TRUE(db) << db.error().text();
  put(*db, "plain", {{"x", "1"}});
  std::map<ByteVec, Collection> entries;
  for (uint8_t k = 0; k < 3; ++k) {
    Collection c;
    for (uint32_t v = 0; v < 1500; ++v) c.values.push_back(u32_bytes(v * 3 + k));
    entries[ByteVec{'k', k}] = c;
  }
  entries[ByteVec{'i'}] = Collection{false, {u32_bytes(1), u32_bytes(2)}};
  RawCommit raw(*db);
  EXPECT_TRUE(raw.put_multimap("m", std::nullopt, 4, entries));
  EXPECT_TRUE(raw.commit());
  return disk;
}

TEST(Multimap, FilesWithMultimapsVerifyAndSurviveRepair) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    auto disk = file_with_multimap(v3);
    // A dirty file whose last commit is not two-phase is repaired, which
    // must mark the subtree pages: otherwise the writes below reuse them
    // and verification fails.
    std::vector<uint8_t> dirty = disk->bytes;
    dirty[HEADER_FLAGS] = uint8_t((dirty[HEADER_FLAGS] | RECOVERY_FLAG) & ~TWO_PHASE_FLAG);
    for (auto image : {disk->bytes, dirty}) {
      auto db = open_disk(CrashDisk::from_image(image), small_builder(v3));
      ASSERT_TRUE(db) << db.error().text();
      EXPECT_TRUE(verify_primary_checksums(db->mem()).value());
      for (int round = 0; round < 4; ++round) {
        std::map<std::string, std::string> entries;
        for (int i = 0; i < 400; ++i) entries["k" + std::to_string(i)] = std::string(300, char('a' + round));
        put(*db, "plain", entries);
      }
      EXPECT_TRUE(verify_primary_checksums(db->mem()).value());
      auto check = testing::check_database(*db);
      EXPECT_TRUE(check.ok()) << check.text();
      auto tx = db->begin_write().value();
      auto opened = tx.open_table("m");
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "m is a multimap table");
    }
  }
}

TEST(Multimap, DamagedSubtreePageFailsVerification) {
  auto disk = file_with_multimap(true);
  auto db = open_disk(disk, small_builder(true));
  ASSERT_TRUE(db);
  // Find a subtree leaf through the page visit and flip one of its bytes.
  auto store = reader_page_store(db->mem());
  auto directory = tree_store::TableTree::make(db->mem()->get_data_root(), store).value();
  auto definition = directory.get_table_untyped("m", tree_store::TableType::Multimap).value().value();
  std::vector<PageNumber> pages;
  ASSERT_TRUE(definition.visit_all_pages(store, [&](const std::vector<PageNumber>& path) -> Result<void> {
    pages.push_back(path.back());
    return {};
  }));
  PageNumber last = pages.back();  // a leaf of the last subtree
  auto header = db->mem()->header_copy();
  uint64_t region_bytes = uint64_t(header.region_header_pages + header.region_max_data_pages) * header.page_size;
  auto [offset, length] =
      last.address_range(header.page_size, region_bytes, uint64_t(header.region_header_pages) * header.page_size);
  std::vector<uint8_t> image = disk->bytes;
  image[offset + 4] ^= 0xFF;  // its first key: a leaf that ends a run may hold a single pair
  db = std::unexpected(DatabaseError::repair_aborted());
  auto damaged = open_disk(CrashDisk::from_image(image), small_builder(true));
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_FALSE(verify_primary_checksums(damaged->mem()).value());
}

}  // namespace
}  // namespace vorn
