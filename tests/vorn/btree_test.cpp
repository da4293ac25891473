// Tree handles and walks: lookups, last entry, checksum finalisation and
// verification, range bounds, extraction and the all-pages walk.

#include "vorn/tree_store/btree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "vorn/btree_harness.h"

namespace vorn::tree_store::testing {
namespace {

Bytes b(const std::string& text) { return as_bytes(text); }

// Padding to four digits makes byte order agree with numeric order from 0 to 9999. A negative
// index still gives a usable bound: -1 becomes "key-001", and '-' sorts before '0', so it lies
// below every key that fill() writes.
std::string key_of(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "key%04d", i);
  return buf;
}

// A tree of `count` keys "key0000".. with small pages, so it has three levels.
void fill(TreeHarness& harness, int count, int step = 1) {
  for (int i = 0; i < count; i += step) {
    // A failed ASSERT here returns from fill() alone; the calling test carries on with a partly
    // filled tree.
    ASSERT_TRUE(harness.tree().insert(b(key_of(i)), b("value" + std::to_string(i))));
  }
}

// An empty optional from next() is the normal end, while an optional holding an error is a failed
// read. The second case is recorded as a test failure and stops the loop, so the keys gathered so
// far are still returned.
std::vector<std::string> walk(BtreeRangeIter& iter) {
  std::vector<std::string> keys;
  while (auto item = iter.next()) {
    EXPECT_TRUE(*item);
    if (!*item) break;
    keys.push_back(text_of((*item)->key));
  }
  return keys;
}

// The visitor receives the path from the root down to the page being visited, so the longest path
// seen is the number of levels. A lone root leaf has a path of one page and counts as 1.
int depth(TreeHarness& harness) {
  int levels = 0;
  UntypedBtree tree{harness.tree().get_root(), std::nullopt, std::nullopt, harness.pages_ptr()};
  auto visited = tree.visit_all_pages([&](const std::vector<PageNumber>& path) -> Result<void> {
    levels = std::max(levels, static_cast<int>(path.size()));
    return {};
  });
  EXPECT_TRUE(visited);
  return levels;
}

TEST(Btree, EmptyTree) {
  TreeHarness harness(StoreKind::Memory, 4096);
  BtreeMut& tree = harness.tree();
  // The star unwraps the Result, so the checks on tree below look at the value inside: a lookup in
  // an empty tree has to succeed and report nothing, not fail.
  EXPECT_FALSE(*tree.get(b("a")));
  EXPECT_FALSE(*tree.last());
  EXPECT_TRUE(*tree.verify_checksum());
  EXPECT_FALSE(*tree.finalize_dirty_checksums());
  EXPECT_FALSE(*tree.pop_first());
  auto iter = tree.range(KeyRange::all());
  ASSERT_TRUE(iter);
  EXPECT_FALSE(iter->next());
  auto view = Btree::make(std::nullopt, harness.pages_ptr(), harness.types());
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view->get(b("a")));
}

TEST(Btree, LookupsOverThreeLevels) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 400);
  harness.commit();
  // Guards the test itself: with fewer than three levels the lookups would never pass through a
  // branch page below the root.
  ASSERT_GE(depth(harness), 3);
  auto view = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
  ASSERT_TRUE(view);
  for (int i : {0, 1, 199, 399}) {
    auto got = view->get(b(key_of(i)));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->value()), "value" + std::to_string(i));
    EXPECT_FALSE((*got)->is_owned());  // a reader shares the committed page
    auto own = harness.tree().get(b(key_of(i)));
    EXPECT_TRUE((*own)->is_owned());  // the writer gets a private copy
  }
  // "key0000x" sorts between key0000 and key0001, so this miss happens inside the range of stored
  // keys and not past either end.
  EXPECT_FALSE(*view->get(b("key0000x")));
  // The shape: one root, each level's children are the next level's pages,
  // the leaves hold every pair.
  auto shape = view->shape();
  ASSERT_TRUE(shape);
  ASSERT_EQ(shape->size(), size_t(depth(harness)));
  EXPECT_EQ(shape->front().pages, 1u);
  // In a branch level, entries counts children, not separator keys, which is why it equals the
  // page count one level down. In the leaf level it counts pairs.
  for (size_t l = 0; l + 1 < shape->size(); ++l) EXPECT_EQ((*shape)[l].entries, (*shape)[l + 1].pages);
  EXPECT_EQ(shape->back().entries, 400u);
  for (const TreeLevel& level : *shape) {
    EXPECT_EQ(level.page_bytes, level.pages * 512);
    EXPECT_LE(level.used_bytes, level.page_bytes);
  }
  auto last = view->last();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(text_of((*last)->first.value()), key_of(399));
  EXPECT_EQ(text_of((*last)->second.value()), "value399");
}

TEST(Btree, FinaliseThenVerifyAndDetectDamage) {
  for (StoreKind kind : {StoreKind::Memory, StoreKind::Transactional}) {
    TreeHarness harness(kind, 1024);
    fill(harness, 300);
    // Finalising is called before the commit, so the checksums are first verified on pages that
    // are still uncommitted, then once more after the commit.
    auto root = harness.tree().finalize_dirty_checksums();
    ASSERT_TRUE(root && *root);
    EXPECT_NE((*root)->checksum, UNCOMPUTED_CHECKSUM);
    EXPECT_TRUE(*harness.tree().verify_checksum());
    harness.commit();
    EXPECT_TRUE(*harness.tree().verify_checksum());
  }

  // Damage every page in turn, one used byte at a time.
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 200);
  harness.commit();
  UntypedBtree untyped{harness.tree().get_root(), std::nullopt, std::nullopt,
                       harness.pages_ptr()};
  // The page numbers are gathered while the tree is intact, because the walk reads branch pages
  // that the loop below then damages.
  std::vector<PageNumber> pages;
  ASSERT_TRUE(untyped.visit_all_pages([&](const std::vector<PageNumber>& path) -> Result<void> {
    pages.push_back(path.back());
    return {};
  }));
  int damaged = 0;
  for (PageNumber page : pages) {
    ByteVec& bytes = harness.memory()->raw(page);
    // Both accessors are tried on the same bytes since the list mixes leaves and branches; the one
    // that opens supplies the used length.
    auto leaf = LeafAccessor::open(bytes, page, std::nullopt, std::nullopt);
    auto branch = BranchAccessor::open(bytes, page, std::nullopt);
    size_t used = leaf ? leaf->total_length() : branch->total_length();
    // The offsets sample the start, the middle and the last used byte. Applying the same XOR twice
    // restores the byte, so each check sees a single fault and the next one starts from an
    // undamaged tree.
    for (size_t at : {size_t{1}, size_t{20}, used / 2, used - 1}) {
      bytes[at] ^= 0x5a;
      EXPECT_FALSE(*harness.tree().verify_checksum()) << page.text() << " byte " << at;
      bytes[at] ^= 0x5a;
      ++damaged;
    }
    uint8_t type = bytes[0];
    bytes[0] = 9;  // not a page type
    EXPECT_FALSE(*harness.tree().verify_checksum());
    bytes[0] = type;
    // bytes[used] is the first byte after the content, so this needs at least one free byte in
    // each page visited.
    bytes[used] ^= 0x5a;  // the free tail is not covered
    EXPECT_TRUE(*harness.tree().verify_checksum());
    bytes[used] ^= 0x5a;
  }
  // Each page adds 4, so passing needs a count of 32 or more, that is, at least eight pages.
  EXPECT_GT(damaged, 30);
}

TEST(Btree, DamagedPagesGiveErrorsNotCrashes) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 200);
  harness.commit();
  PageNumber root = harness.tree().get_root()->root;
  ByteVec& bytes = harness.memory()->raw(root);
  // The offsets computed below fit the branch layout alone, so the test stops here if the root is
  // a leaf.
  ASSERT_EQ(bytes[0], BRANCH);
  // A branch with m keys has m + 1 children. The write below skips 8 bytes and then 16 bytes per
  // child to reach the number of child 0; with m = 3 that is 8 + 16 * 4 = 72.
  size_t m = page_store::load_u16_le(&bytes[2]);
  // Child 0 points back at the root: a cycle.
  page_store::store_u64_le(&bytes[8 + 16 * (m + 1)], root.to_u64());
  auto reader = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
  ASSERT_TRUE(reader);
  // key0000 is the smallest key, so its lookup takes child 0 and lands on the root again. The
  // depth limit is what turns this endless descent into an error.
  auto got = reader->get(b(key_of(0)));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("deeper than 64 levels"), std::string::npos);
  // The error appears when the range is made, not at the first next(): finding the first entry
  // already means going down through child 0.
  EXPECT_FALSE(harness.tree().range(KeyRange::all()));
  EXPECT_FALSE(harness.tree().insert(b(key_of(0)), b("x")));
  EXPECT_FALSE(*harness.tree().verify_checksum());
  UntypedBtree untyped{harness.tree().get_root(), std::nullopt, std::nullopt,
                       harness.pages_ptr()};
  EXPECT_FALSE(untyped.visit_all_pages([](const std::vector<PageNumber>&) -> Result<void> {
    return {};
  }));

  // Offsets past the end of a page are refused as corruption.
  bytes[2] = 0xff;
  // Together the two bytes read as 0x7fff in little-endian order, a count of 32767 keys. A
  // 512-byte page cannot hold that many, so the root is refused before a child is chosen.
  bytes[3] = 0x7f;
  auto wild = harness.tree().get(b(key_of(150)));
  ASSERT_FALSE(wild);
  EXPECT_EQ(wild.error().kind, StorageError::Kind::Corrupted);
  // A reader's root that does not open is refused by each get, not by the
  // reader's making.
  auto damaged = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
  ASSERT_TRUE(damaged);
  // Key 0 used to lead into the cycle and key 150 did not; both now fail alike because the root
  // itself does not open.
  for (int i : {0, 150}) {
    auto refused = damaged->get(b(key_of(i)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StorageError::Kind::Corrupted);
  }
}

TEST(Btree, FinaliseRewritesOnlyTheChangedPath) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 60);
  harness.commit();
  auto root = *harness.tree().get_root();
  auto before_page = harness.pages().get_page(root.root);
  // The bytes are copied so that the old root can be compared later, and the page handle is
  // dropped before the tree is changed.
  ByteVec before(before_page->bytes.begin(), before_page->bytes.end());
  before_page = {};
  // "changed" has the same seven bytes of length as the "value30" it replaces, so the leaf does
  // not grow and the root keeps its key count, which the index-by-index comparison below depends
  // on.
  ASSERT_TRUE(harness.tree().insert(b(key_of(30)), b("changed")));
  auto after_root = harness.tree().finalize_dirty_checksums();
  ASSERT_TRUE(after_root && *after_root);
  auto after = harness.pages().get_page((*after_root)->root);
  auto old_view = BranchAccessor::open(before, root.root, std::nullopt);
  auto new_view = BranchAccessor::open(after->bytes, after->number, std::nullopt);
  ASSERT_TRUE(old_view && new_view);
  ASSERT_EQ(old_view->num_keys(), new_view->num_keys());
  auto [changed, child] = new_view->child_for_key(b(key_of(30)), compare_bytes);
  // The bound is inclusive because there is one more child than there are keys. An untouched child
  // must keep both its checksum and its page number, which shows that it was neither rewritten nor
  // moved.
  for (size_t i = 0; i <= new_view->num_keys(); ++i) {
    if (i == changed) {
      EXPECT_NE(new_view->child_checksum(i), old_view->child_checksum(i));
    } else {
      EXPECT_EQ(new_view->child_checksum(i), old_view->child_checksum(i));
      EXPECT_EQ(new_view->child_page(i), old_view->child_page(i));
    }
  }
  EXPECT_TRUE(*harness.tree().verify_checksum());
}

TEST(Btree, ReserveThenFillAndDirtyLeaves) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  fill(harness, 100);
  harness.commit();
  {
    // The key is new, so the length grows from 100 to 101. The value is filled in place through
    // the guard, with no second insert.
    auto reserved = harness.tree().insert_reserve(b("key0050x"), 6);
    ASSERT_TRUE(reserved);
    auto bytes = reserved->value();
    ASSERT_EQ(bytes.size(), 6u);
    EXPECT_EQ(bytes[0], 0);
    std::copy_n("filled", 6, bytes.begin());
  }  // the guard goes before the tree is used again
  auto got = harness.tree().get(b("key0050x"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text_of((*got)->value()), "filled");
  EXPECT_EQ(harness.tree().get_root()->length, 101u);

  // Only the leaves this transaction wrote are visited: the full committed
  // leaf the key went into, split in two.
  UntypedBtreeMut untyped{harness.tree().get_root(), std::nullopt, std::nullopt,
                          harness.pages_ptr()};
  std::vector<PageNumber> visited;
  ASSERT_TRUE(untyped.dirty_leaf_visitor([&](PageMut& leaf) -> Result<void> {
    visited.push_back(leaf.number);
    return {};
  }));
  ASSERT_GE(visited.size(), 1u);
  ASSERT_LE(visited.size(), 2u);
  int holding = 0;
  for (PageNumber number : visited) {
    EXPECT_TRUE(harness.pages().uncommitted(number));
    auto leaf = harness.pages().get_page(number);
    auto view = LeafAccessor::open(leaf->bytes, leaf->number, std::nullopt, std::nullopt);
    ASSERT_TRUE(view);
    // position() returns an index and a flag telling whether the key was found. Adding the flags
    // counts the visited leaves that hold the key, and the total must be exactly one even after a
    // split.
    holding += view->position(b("key0050x"), compare_bytes).second;
  }
  EXPECT_EQ(holding, 1);
}

TEST(Btree, ReadersBesideTheWriter) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  fill(harness, 400);
  harness.commit();
  auto snapshot = harness.tree().get_root();
  std::vector<std::thread> readers;
  // The threads count mismatches in an atomic, and the test thread checks the total once they have
  // finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other locals
    // are captured by reference, so they must outlive the threads until the joins below.
    readers.emplace_back([&, t] {
      auto view = Btree::make(snapshot, harness.pages_ptr(), harness.types());
      // The comma expression gives the return type void, matching the lambda's other exit.
      if (!view) return wrong.fetch_add(1), void();
      for (int round = 0; round < 5; ++round) {
        for (int i = t; i < 400; i += 2) {
          auto got = view->get(b(key_of(i)));
          if (!got || !*got || text_of((*got)->value()) != "value" + std::to_string(i)) ++wrong;
        }
        auto iter = view->range(KeyRange::all());
        int count = 0;
        while (iter && iter->next()) ++count;
        if (count != 400) ++wrong;
      }
    });
  }
  // The writer changes its own copy of the tree; the committed pages stay
  // (nothing is released while readers may see them).
  for (int i = 0; i < 400; i += 3) {
    ASSERT_TRUE(harness.tree().insert(b(key_of(i)), b("changed")));
    // At i = 399 this asks for key0400, which was never inserted; removing an absent key has to
    // succeed as well.
    ASSERT_TRUE(harness.tree().remove(b(key_of(i + 1))));
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BtreeRange, Bounds) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 600, 2);  // even keys only
  harness.commit();
  std::map<std::string, int> model;
  for (int i = 0; i < 600; i += 2) model[key_of(i)] = i;
  using Bound = RangeBound;
  struct Case {
    Bound start, end;
  };
  auto in = [](int i) { return Bound::included(as_bytes(key_of(i))); };
  auto ex = [](int i) { return Bound::excluded(as_bytes(key_of(i))); };
  // The list covers empty ranges (an excluded end at or below the first key, a reversed pair, a
  // start past the last key), bounds that hit a stored key and bounds that fall between two. For
  // example, 101 to 120 inclusive gives the ten even keys 102 to 120.
  std::vector<Case> cases = {
      {Bound::unbounded(), ex(0)},     {Bound::unbounded(), ex(-1)},
      {Bound::unbounded(), ex(100)},   {Bound::unbounded(), ex(101)},
      {Bound::unbounded(), ex(9999)},  {in(100), in(100)},
      {in(101), in(120)},              {in(100), in(99)},
      {in(100), ex(100)},              {in(9999), Bound::unbounded()},
      {in(-1), in(3)},                 {in(250), ex(400)},
      {in(598), Bound::unbounded()},   {Bound::unbounded(), Bound::unbounded()},
  };
  // Every end key between the last pair of a leaf and the first of the next.
  for (int i = 1; i < 600; i += 2) cases.push_back({in(0), in(i)});
  for (const Case& c : cases) {
    // lower_bound is enough because each start in the list is unbounded or included; an excluded
    // start would need upper_bound. For the reversed range 100 to 99, the first key examined is
    // already past the end, so nothing is expected.
    auto expected_begin = c.start.kind == Bound::Kind::Unbounded
                              ? model.begin()
                              : model.lower_bound(std::string(as_text(c.start.key)));
    std::vector<std::string> expected;
    for (auto it = expected_begin; it != model.end(); ++it) {
      if (c.end.kind == Bound::Kind::Included && it->first > std::string(as_text(c.end.key))) {
        break;
      }
      if (c.end.kind == Bound::Kind::Excluded && it->first >= std::string(as_text(c.end.key))) {
        break;
      }
      expected.push_back(it->first);
    }
    KeyRange range{c.start, c.end};
    auto reader = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
    auto iter = reader->range(range);
    ASSERT_TRUE(iter);
    EXPECT_EQ(walk(*iter), expected) << as_text(c.start.key) << ".." << as_text(c.end.key);
    // Counting what is left, before and after the first entry is taken.
    auto counted = reader->range(range);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->count_rest(), expected.size());
    // count_rest() uses up the iterator, so a second call finds nothing left.
    EXPECT_EQ(counted->count_rest(), 0u);
    auto after_one = reader->range(range);
    if (!expected.empty()) {
      ASSERT_TRUE(after_one->next());
    }
    // The empty case is split off because subtracting 1 from an unsigned zero would wrap round.
    EXPECT_EQ(after_one->count_rest(), expected.empty() ? 0 : expected.size() - 1);
  }
}

TEST(BtreeRange, ReadErrorEndsTheWalk) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 300);
  harness.commit();
  // Lose the last leaf: the walk yields the others, then one error, then none.
  auto last_leaf = [&] {
    PageNumber leaf{};
    UntypedBtree tree{harness.tree().get_root(), std::nullopt, std::nullopt,
                      harness.pages_ptr()};
    EXPECT_TRUE(tree.visit_all_pages([&](const std::vector<PageNumber>& path) -> Result<void> {
      // Each visit overwrites the last, so what remains is the page visited last.
      leaf = path.back();
      return {};
    }));
    return leaf;
  }();
  std::vector<PageNumber> gone{last_leaf};
  // The page is released in the store without telling the tree, whose branch still points at it.
  harness.memory()->release(gone);
  auto iter = harness.tree().range(KeyRange::all());
  ASSERT_TRUE(iter);
  int entries = 0;
  std::optional<Result<EntryGuard>> item;
  while ((item = iter->next()) && *item) ++entries;
  // The loop stops both at the normal end and at an error. A present item rules out the normal
  // end, and the next check shows that it holds an error.
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  EXPECT_GT(entries, 200);
  EXPECT_FALSE(iter->next());
  // Counting reads the same pages and ends with the same error.
  auto counted = harness.tree().range(KeyRange::all());
  ASSERT_TRUE(counted);
  auto count = counted->count_rest();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), item->error().text());
}

TEST(BtreeRange, ExtractRemovesWhatItYields) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 300);
  harness.commit();
  // Writing the same keys and values again keeps the count at 300 but makes some pages
  // uncommitted, so extraction meets both kinds.
  fill(harness, 300, 7);  // some pages of this transaction too
  {
    auto extract = harness.tree().extract_from_if(
        KeyRange{RangeBound::included(b(key_of(100))), RangeBound::excluded(b(key_of(200)))},
        nullptr);
    ASSERT_TRUE(extract);
    int taken = 0;
    while (auto item = extract->next()) {
      ASSERT_TRUE(*item) << item->error().text();
      EXPECT_EQ(text_of((*item)->key), key_of(100 + taken));
      // The key is compared before the increment, so the break comes after key0159. Leaving the
      // block destroys the iterator, and the tree must then have lost exactly the 60 entries
      // handed out: 300 - 60 = 240.
      if (++taken == 60) break;  // dropped half-way
    }
  }
  EXPECT_EQ(harness.tree().get_root()->length, 240u);
  for (int i = 0; i < 300; ++i) {
    bool present = i < 100 || i >= 160;
    EXPECT_EQ(harness.tree().get(b(key_of(i)))->has_value(), present) << i;
  }
  harness.check_structure();
  {
    auto extract = harness.tree().extract_from_if(KeyRange::all(), nullptr);
    ASSERT_TRUE(extract);
    while (auto item = extract->next()) ASSERT_TRUE(*item);
  }
  // A tree that has lost its last entry has no root at all, not an empty root page.
  EXPECT_FALSE(harness.tree().get_root());
  harness.check_structure();
}

TEST(BtreeRange, AllPagesOnceRootFirst) {
  TreeHarness harness(StoreKind::Memory, 512);
  fill(harness, 500);
  harness.commit();
  auto root = *harness.tree().get_root();
  auto iter = AllPageNumbersBtreeIter::make(root.root, std::nullopt, std::nullopt,
                                            harness.pages_ptr());
  ASSERT_TRUE(iter);
  std::vector<PageNumber> seen;
  while (auto item = iter->next()) {
    ASSERT_TRUE(*item);
    seen.push_back(**item);
  }
  TreeCheck check = check_btree(harness.pages(), root, harness.types());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), root.root);
  // Equal sets show that no page was missed or made up; the equal sizes below show that none came
  // twice, which a set would hide.
  EXPECT_EQ(std::set<PageNumber>(seen.begin(), seen.end()), check.pages);
  EXPECT_EQ(seen.size(), check.pages.size());
}

}  // namespace
}  // namespace vorn::tree_store::testing
