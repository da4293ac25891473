/*
 * Tests the leaf and branch pages of the B-tree as bytes: what the raw writers and builders lay
 * down, what the accessors read back or refuse, what the checksums cover and what the mutators
 * change in place. leaf_bytes and branch_bdf write small pages with the raw writers, and the tests
 * damage copies of them or take them as the expected result. A mutator is judged against a page
 * freshly written from the resulting content, so its shifts must leave the same bytes. The
 * builders take their pages from a MemoryPageStore.
 */
#include "vorn/tree_store/btree_base.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/memory_page_store.h"

namespace vorn::tree_store {
namespace {

using testing::MemoryPageStore;

// A view, not a copy: the text has to live as long as the result is used.
Bytes b(std::string_view text) { return as_bytes(text); }

// A leaf of variable-width keys and values written into a zeroed buffer.
ByteVec leaf_bytes(const std::vector<std::pair<std::string, std::string>>& pairs,
                   size_t page_length, Width kw = std::nullopt, Width vw = std::nullopt) {
  ByteVec page(page_length, 0);
  // The writer needs the pair count and the sum of the key lengths before the first append, since
  // the values begin right after the keys. For {a, xyz} and {bc, empty} the head takes 4 + 4 * 2 +
  // 4 * 2 = 20 bytes, the 3 key bytes follow, and the values start at 23.
  size_t key_bytes = 0;
  for (auto& [k, v] : pairs) key_bytes += k.size();
  RawLeafBuilder writer(page, kw, vw, pairs.size(), key_bytes);
  for (auto& [k, v] : pairs) writer.append(b(k), b(v));
  writer.finish();
  return page;
}

// A 128-byte branch of three keys "b", "d", "f" over children 10 to 13.
ByteVec branch_bdf() {
  ByteVec page(128, 0);
  // A head of 8 bytes, then 16 bytes of checksum and 8 of page number for each of the 4 children,
  // then a 4-byte end for each key: 8 + 64 + 32 + 12 = 116. The keys take 116 to 118, so 119 of
  // the 128 bytes are used.
  RawBranchBuilder writer(page, 3, std::nullopt);
  writer.write_first_page(PageNumber{0, 10, 0}, 0);
  writer.write_nth_key(b("b"), PageNumber{0, 11, 0}, 0, 0);
  writer.write_nth_key(b("d"), PageNumber{0, 12, 0}, 0, 1);
  writer.write_nth_key(b("f"), PageNumber{0, 13, 0}, 0, 2);
  writer.finish();
  return page;
}

TEST(BtreePages, LeafWorkedExampleIsByteExact) {
  // Byte 0 is the type and bytes 2 and 3 the count; then come the key ends 21 and 23 and the value
  // ends 26 and 26, counted from the page's start. An entry begins where the one before it ends,
  // so the repeated 26 is the empty value.
  ByteVec expected = {1,  0,  2,  0,  21, 0,  0,  0,  23,  0,   0,   0,   26,
                      0,  0,  0,  26, 0,  0,  0,  'a', 'b', 'c', 'x', 'y', 'z'};
  ByteVec page = leaf_bytes({{"a", "xyz"}, {"bc", ""}}, 64);
  EXPECT_EQ(ByteVec(page.begin(), page.begin() + 26), expected);

  // The builder sizes the page from its content and writes the same bytes.
  MemoryPageStore store;
  LeafBuilder builder(store, 2, std::nullopt, std::nullopt);
  builder.push(b("a"), b("xyz"));
  builder.push(b("bc"), b(""));
  auto built = builder.build();
  ASSERT_TRUE(built);
  EXPECT_EQ(ByteVec(built->bytes.begin(), built->bytes.begin() + 26), expected);

  auto leaf = LeafAccessor::open(page, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->total_length(), 26u);
  EXPECT_EQ(as_text(leaf->key(1)), "bc");
  EXPECT_EQ(as_text(leaf->value(0)), "xyz");
  EXPECT_TRUE(leaf->value(1).empty());
  EXPECT_EQ(leaf->offset_of_first_value(), 23u);
  EXPECT_EQ(leaf->offset_of_value(2), 26u);
  EXPECT_EQ(leaf->length_of_pairs(0, 2), 6u);
  EXPECT_EQ(leaf->length_of_keys(0, 2), 3u);
}

TEST(BtreePages, BranchWorkedExampleIsByteExact) {
  PageNumber a{0, 5, 0}, c{1, 7, 2};
  // No two bytes of this sum are alike, so swapped halves or a reversed byte order show: from
  // offset 8 the page holds 0x18, the lowest byte, up to 0x01, the highest, at 23.
  Checksum sum_a = (Checksum{0x0102030405060708} << 64) | 0x1112131415161718;
  ByteVec page(80, 0);
  RawBranchBuilder writer(page, 1, std::nullopt);
  writer.write_first_page(a, sum_a);
  writer.write_nth_key(b("m"), c, 77, 0);
  writer.finish();

  EXPECT_EQ(page[0], 2);
  EXPECT_EQ(page[2], 1);
  EXPECT_EQ(page[8], 0x18);   // low half of child 0's checksum first
  EXPECT_EQ(page[23], 0x01);  // high half ends at 24
  EXPECT_EQ(page[24], 77);
  EXPECT_EQ(page_store::load_u64_le(&page[40]), a.to_u64());
  EXPECT_EQ(page_store::load_u64_le(&page[48]), c.to_u64());
  EXPECT_EQ(page_store::load_u32_le(&page[56]), 61u);
  EXPECT_EQ(page[60], 'm');
  EXPECT_EQ(page[61], 0);

  auto branch = BranchAccessor::open(page, PageNumber{}, std::nullopt);
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->total_length(), 61u);
  EXPECT_EQ(branch->child_page(1), c);
  EXPECT_EQ(branch->child_checksum(0), sum_a);
  EXPECT_EQ(branch_size(1, 1, std::nullopt), 61u);
  // A fixed key width stores no key ends: 8 + 4 * 16 + 4 * 8 + 24 key bytes = 128. Variable keys
  // would take 12 bytes more.
  EXPECT_EQ(branch_size(3, 24, 8u), 32u + 3 * 32);
}

// A reader's page can change after it was opened (its bytes come from the
// file's mapping, and a damaged file can let the writer reuse the page):
// the views then return garbage, never bytes outside the page.
TEST(BtreePages, ViewsStayInsideAPageThatChangesUnderThem) {
  ByteVec leaf_page = leaf_bytes({{"a", "xyz"}, {"bc", ""}}, 64);
  auto leaf = LeafAccessor::open(leaf_page, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  // Done after open, so the checks made there cannot catch it. Value 0 starts at key 1's end:
  // these two writes make key 1 run far past the 64 bytes, and give value 0 a start of 0xFFFFFF00
  // and an end of 2.
  page_store::store_u32_le(&leaf_page[8], 0xFFFFFF00);  // key 1's end
  page_store::store_u32_le(&leaf_page[12], 2);          // value 0's end, before its start
  auto within = [&](Bytes part, const ByteVec& page) {
    return part.empty() || (part.data() >= page.data() && part.data() + part.size() <= page.data() + page.size());
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(within(leaf->key(i), leaf_page));
    EXPECT_TRUE(within(leaf->value(i), leaf_page));
  }
  (void)leaf->position(b("zz"), compare_bytes);

  ByteVec branch_page(80, 0);
  RawBranchBuilder writer(branch_page, 1, std::nullopt);
  writer.write_first_page(PageNumber{0, 5, 0}, 1);
  writer.write_nth_key(b("m"), PageNumber{1, 7, 2}, 2, 0);
  writer.finish();
  auto branch = BranchAccessor::open(branch_page, PageNumber{}, std::nullopt);
  ASSERT_TRUE(branch);
  // The end of the one key is stored at 32 + 24 = 56; the key now claims to run from 60 to
  // 0x7FFFFFFF in a page of 80 bytes.
  page_store::store_u32_le(&branch_page[56], 0x7FFFFFFF);
  EXPECT_TRUE(within(branch->key(0), branch_page));
  (void)branch->child_for_key(b("z"), compare_bytes);
}

TEST(BtreePages, ChecksumCorruptionTexts) {
  PageNumber number{0, 12, 0};
  struct Case {
    ByteVec page;
    std::string message;
  };
  ByteVec empty = leaf_bytes({{"a", "b"}}, 16);
  empty[2] = 0;
  // With one pair the key end is at 4 and the value end at 8. That last offset gives the leaf's
  // used length, and 100 lies past the 16 bytes there are.
  ByteVec past_end = leaf_bytes({{"a", "b"}}, 16);
  past_end[8] = 100;  // value end of pair 0
  // Claims two pairs, whose last value end would lie at 4 + 4 * 3 = 16, past the eight bytes
  // given.
  ByteVec short_page = {1, 0, 2, 0, 9, 0, 0, 0};
  for (const Case& c : std::vector<Case>{
           {empty, "Leaf page r0.12/0 corrupted. Number of pairs is zero"},
           {past_end, "Leaf page r0.12/0 corrupted. Last offset 100 beyond end of data 16"},
           {short_page, "Leaf page r0.12/0 corrupted. Couldn't find offset for pair 1"}}) {
    auto sum = leaf_checksum(c.page, number, std::nullopt, std::nullopt);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().text(), "DB corrupted: " + c.message);
    // The accessors refuse the same pages instead of reading past them.
    EXPECT_FALSE(LeafAccessor::open(c.page, number, std::nullopt, std::nullopt));
  }
  ByteVec no_keys(40, 0);
  no_keys[0] = BRANCH;
  EXPECT_EQ(branch_checksum(no_keys, number, std::nullopt).error().message,
            "Branch page r0.12/0 corrupted. Number of keys is zero");
  no_keys[2] = 2;  // two keys need 88 bytes of header
  EXPECT_EQ(branch_checksum(no_keys, number, std::nullopt).error().message,
            "Branch page r0.12/0 corrupted. Can't find offset for key 1");
  EXPECT_FALSE(BranchAccessor::open(no_keys, number, std::nullopt));
}

// A branch's key offsets are checked when it is opened: the first key out
// of order or past the page is named, whichever key it is.
TEST(BtreePages, BranchOffsetsOutOfBoundsNameTheFirstBadKey) {
  PageNumber number{0, 12, 0};
  const ByteVec page = branch_bdf();
  // Three keys: offsets at 104, 108 and 112; keys from 116, ending 117, 118, 119.
  auto valid = BranchAccessor::open(page, number, std::nullopt);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->total_length(), 119u);
  struct Case {
    std::vector<uint32_t> ends;
    int bad_key;
  };
  // Key 0 may not end before 116, where the keys begin, and no key may end past 128. With 117,
  // 200, 119 both key 1 (past the page) and key 2 (before 200) are wrong, and key 1 is the one
  // named. Equal ends are empty keys and an end of exactly 128 fills the page, so both open.
  for (const Case& c : std::vector<Case>{{{115, 118, 119}, 0},
                                         {{129, 118, 119}, 0},
                                         {{117, 116, 119}, 1},
                                         {{117, 200, 119}, 1},
                                         {{117, 118, 117}, 2},
                                         {{117, 118, 129}, 2},
                                         {{117, 117, 117}, -1},
                                         {{128, 128, 128}, -1}}) {
    ByteVec bad = page;
    for (size_t i = 0; i < 3; ++i) page_store::store_u32_le(&bad[104 + 4 * i], c.ends[i]);
    auto opened = BranchAccessor::open(bad, number, std::nullopt);
    if (c.bad_key < 0) {
      ASSERT_TRUE(opened) << c.ends[0] << "," << c.ends[1] << "," << c.ends[2];
      EXPECT_EQ(opened->total_length(), c.ends[2]);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message,
                "Branch page r0.12/0 corrupted. Key " + std::to_string(c.bad_key) + " out of bounds");
    }
  }
}

// A branch's offsets are checked in wide steps: one offset out of order or
// past the page is found at every position, at the ends of the steps and
// past them, for counts below, at and between the steps' widths, and named.
TEST(BtreePages, BranchOffsetsAreCheckedAtEveryPosition) {
  PageNumber number{0, 12, 0};
  for (size_t keys : {2, 5, 8, 9, 16, 17, 37}) {
    ByteVec page(2048, 0);
    RawBranchBuilder writer(page, keys, std::nullopt);
    writer.write_first_page(PageNumber{0, 100, 0}, 0);
    for (size_t i = 0; i < keys; ++i) {
      // The keys run from k100 to k136 at most, four bytes each, so a key ends 4 bytes after the
      // one before it. At 37 keys the branch uses 920 + 148 + 148 = 1216 of the 2048 bytes.
      std::string key = "k" + std::to_string(100 + i);
      writer.write_nth_key(b(key), PageNumber{0, uint32_t(101 + i), 0}, 0, i);
    }
    writer.finish();
    const size_t ends_at = 32 + 24 * keys;
    const size_t keys_from = ends_at + 4 * keys;
    auto valid = BranchAccessor::open(page, number, std::nullopt);
    ASSERT_TRUE(valid) << keys;
    EXPECT_EQ(valid->total_length(), keys_from + 4 * keys);
    const uint32_t first_end = page_store::load_u32_le(&page[ends_at]);
    for (size_t at = 1; at < keys; ++at) {
      // Key at - 1 ends at first_end + 4 * at - 4, so the first wrong end is one byte before it. 0
      // lies before the keys; the two large values lie far past the page and are negative if taken
      // as signed. They also put a following key out of order, yet key at must be named.
      for (uint32_t wrong : {first_end + uint32_t(4 * at) - 5, 0u, 0x80000000u, 0xFFFFFFFFu}) {
        ByteVec bad = page;
        page_store::store_u32_le(&bad[ends_at + 4 * at], wrong);
        auto opened = BranchAccessor::open(bad, number, std::nullopt);
        ASSERT_FALSE(opened) << keys << " keys, key " << at << " ending at " << wrong;
        EXPECT_EQ(opened.error().message,
                  "Branch page r0.12/0 corrupted. Key " + std::to_string(at) + " out of bounds");
      }
    }
    // Equal neighbours (empty keys) are in order.
    ByteVec empty_keys = page;
    for (size_t i = 0; i < keys; ++i) page_store::store_u32_le(&empty_keys[ends_at + 4 * i], keys_from);
    auto opened = BranchAccessor::open(empty_keys, number, std::nullopt);
    ASSERT_TRUE(opened) << keys;
    EXPECT_EQ(opened->total_length(), keys_from);
  }
}

// A leaf's offsets likewise: the first key or value out of order or past
// the page is named, whichever it is, for stored and fixed widths.
TEST(BtreePages, LeafOffsetsOutOfBoundsNameTheFirstBadEntry) {
  PageNumber number{0, 12, 0};
  const ByteVec page = leaf_bytes({{"a", "xyz"}, {"bc", ""}}, 64);
  // Key ends at 4 and 8 (21, 23), value ends at 12 and 16 (26, 26); keys from 20.
  struct Case {
    std::vector<uint32_t> ends;  // key 0, key 1, value 0, value 1
    Width key_width, value_width;
    std::string bad;             // empty: opens, its used length the last end
  };
  const Width none;
  // Value 0 starts at key 1's end, so with 23 there an end of 22 is refused. Ends 20, 20, 20, 64
  // give three empty entries and a last value of 44 bytes that fills the page. With keys of width
  // 40 the head is 4 + 8 = 12 bytes and key 1 would end at 12 + 80 = 92. With values of width 50
  // the keys start at 12 and end at 23, so value 0 would end at 73. Both are past 64.
  for (const Case& c : std::vector<Case>{{{19, 23, 26, 26}, none, none, "Key 0"},
                                         {{65, 23, 26, 26}, none, none, "Key 0"},
                                         {{22, 21, 26, 26}, none, none, "Key 1"},
                                         {{21, 70, 26, 26}, none, none, "Key 1"},
                                         {{21, 23, 22, 26}, none, none, "Value 0"},
                                         {{21, 23, 65, 26}, none, none, "Value 0"},
                                         {{21, 23, 27, 26}, none, none, "Value 1"},
                                         {{21, 23, 26, 65}, none, none, "Value 1"},
                                         {{20, 20, 20, 64}, none, none, ""},
                                         {{21, 23, 26, 26}, none, none, ""},
                                         // Fixed widths: no stored offsets to blame.
                                         {{21, 23, 26, 26}, 40, none, "Key 1"},
                                         {{21, 23, 26, 26}, none, 50, "Value 0"}}) {
    ByteVec bad = page;
    for (size_t i = 0; i < 4; ++i) page_store::store_u32_le(&bad[4 + 4 * i], c.ends[i]);
    auto opened = LeafAccessor::open(bad, number, c.key_width, c.value_width);
    if (c.bad.empty()) {
      ASSERT_TRUE(opened) << c.ends[0] << "," << c.ends[1] << "," << c.ends[2] << "," << c.ends[3];
      EXPECT_EQ(opened->total_length(), c.ends[3]);
    } else {
      ASSERT_FALSE(opened) << c.bad;
      EXPECT_EQ(opened.error().message, "Leaf page r0.12/0 corrupted. " + c.bad + " out of bounds");
    }
  }
}

TEST(BtreePages, ChecksumCoversUsedBytesOnly) {
  ByteVec page = leaf_bytes({{"a", "xyz"}, {"bc", ""}}, 64);
  auto base = leaf_checksum(page, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(base);
  for (size_t i = 0; i < page.size(); ++i) {
    if (i == 2 || i == 3 || (i >= 4 && i < 20)) continue;  // counts and offsets move the end
    ByteVec changed = page;
    changed[i] ^= 0x40;
    auto sum = leaf_checksum(changed, PageNumber{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(sum) << i;
    // The used length is 20 bytes of head, 3 of keys and 3 of values. A changed type byte is not
    // refused by leaf_checksum, which still gives a sum, but that sum must differ too.
    if (i < 26) {
      EXPECT_NE(*sum, *base) << "byte " << i;
    } else {
      EXPECT_EQ(*sum, *base) << "byte " << i;
    }
  }

  ByteVec branch(80, 0);
  RawBranchBuilder writer(branch, 1, std::nullopt);
  writer.write_first_page(PageNumber{0, 1, 0}, 5);
  writer.write_nth_key(b("m"), PageNumber{0, 2, 0}, 6, 0);
  auto before = branch_checksum(branch, PageNumber{}, std::nullopt);
  // Child 1 keeps its page number and only its stored checksum goes from 6 to 7. The branch's own
  // sum has to change with it, so that a change in a child shows in its parent.
  BranchMutator(branch).write_child_page(1, PageNumber{0, 2, 0}, 7);
  auto after = branch_checksum(branch, PageNumber{}, std::nullopt);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
}

TEST(BtreePages, SearchesInLeafAndBranch) {
  ByteVec page = leaf_bytes({{"b", "1"}, {"d", "2"}}, 64);
  auto leaf = LeafAccessor::open(page, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  struct Case {
    std::string query;
    size_t index;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"a", 0, false}, {"b", 0, true}, {"c", 1, false},
                                         {"e", 2, false}}) {
    EXPECT_EQ(leaf->position(b(c.query), compare_bytes), std::pair(c.index, c.found)) << c.query;
  }

  const ByteVec branch = branch_bdf();
  auto view = BranchAccessor::open(branch, PageNumber{}, std::nullopt);
  ASSERT_TRUE(view);
  // A key is the upper bound of the child on its left, itself included: b and what sorts below it
  // go to child 0, c and d to child 1, and what sorts above f to child 3.
  for (auto [query, child] : std::vector<std::pair<std::string, size_t>>{
           {"", 0}, {"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}, {"e", 2}, {"f", 2}, {"g", 3}}) {
    auto [index, page_number] = view->child_for_key(b(query), compare_bytes);
    EXPECT_EQ(index, child) << query;
    EXPECT_EQ(page_number.page_index, 10 + child);
  }
}

// Keys sharing long prefixes of every length around a word's width, some
// the prefix of others: a search that skips a shared prefix must land where
// a plain search over the sorted keys does, for queries inside, between
// and outside them.
TEST(BtreePages, SearchesOverSharedPrefixesMatchASortedSearch) {
  std::vector<std::string> keys;
  // The stem is 20 bytes before the x's, so its keys part at byte 20 + len at the earliest. The
  // tail with 0xff is there for the byte order, which must be unsigned.
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31}) {
    std::string stem = "/volume/photos/2024/" + std::string(len, 'x');
    for (std::string tail : {"", "a", "ab", "b", "b\xff", "c/d/e/f/g/h/i"}) keys.push_back(stem + tail);
  }
  keys.push_back("/volume/photos/2024");
  keys.push_back("/volume/photos/2023/zzzzzzzzzzzz");
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& key : keys) pairs.emplace_back(key, "v");
  ByteVec page = leaf_bytes(pairs, 16384);
  auto leaf = LeafAccessor::open(page, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  std::vector<std::string> queries = keys;
  for (auto& key : keys) {
    // The queries made from a key are one just above it and below the keys that extend it, a
    // longer one, and one with its last byte raised by one (0xff wraps to zero). The last leaves
    // the shared path at byte 20 with w, which sorts between the tails and the runs of x.
    queries.push_back(key + "\x01");
    queries.push_back(key + "zz");
    if (!key.empty()) queries.push_back(key.substr(0, key.size() - 1) + char(key.back() + 1));
    if (key.size() > 20) queries.push_back(key.substr(0, 20) + "w");
  }
  queries.push_back("");
  queries.push_back("\xff");
  for (auto& query : queries) {
    // std::string compares its bytes as unsigned, so lower_bound gives the answer expected of
    // compare_bytes: the index of the first key not below the query.
    size_t expected = size_t(std::lower_bound(keys.begin(), keys.end(), query) - keys.begin());
    bool found = expected < keys.size() && keys[expected] == query;
    EXPECT_EQ(leaf->position(b(query), compare_bytes), std::pair(expected, found)) << query;
  }
}

TEST(BtreePages, InPlaceEditsKeepCanonicalLayout) {
  ByteVec page = leaf_bytes({{"a", "xyz"}, {"c", "12"}}, 128);
  ByteVec original(page.begin(), page.begin() + 27);
  PageNumber number{0, 3, 0};
  auto leaf = LeafAccessor::open(page, number, std::nullopt, std::nullopt);
  ASSERT_TRUE(LeafMutator::sufficient_insert_inplace_space(*leaf, number, page.size(), 1, false,
                                                           b("b"), b("new")));
  LeafMutator(page, number, std::nullopt, std::nullopt).insert(1, false, b("b"), b("new"));
  ByteVec built = leaf_bytes({{"a", "xyz"}, {"b", "new"}, {"c", "12"}}, 128);
  // Three pairs use 4 + 24 + 3 + 8 = 39 bytes; comparing 43 takes in four bytes past the end.
  EXPECT_EQ(ByteVec(page.begin(), page.begin() + 43), ByteVec(built.begin(), built.begin() + 43));

  LeafMutator(page, number, std::nullopt, std::nullopt).remove(1);
  EXPECT_EQ(ByteVec(page.begin(), page.begin() + 27), original);

  // Overwriting with a longer value moves the following values; keys stay.
  LeafMutator(page, number, std::nullopt, std::nullopt).insert(0, true, b("a"), b("longer"));
  ByteVec longer = leaf_bytes({{"a", "longer"}, {"c", "12"}}, 128);
  EXPECT_EQ(ByteVec(page.begin(), page.begin() + 30), ByteVec(longer.begin(), longer.begin() + 30));
}

// Inserting at every position, and keeping every prefix or suffix, in place
// gives the bytes a builder writes for the resulting pairs, whichever widths
// are fixed; what truncation and removal leave behind the used bytes is zero.
TEST(BtreePages, InPlaceInsertAndTruncateMatchBuiltLeaves) {
  struct Widths {
    Width key, value;
  };
  for (Widths w : std::vector<Widths>{{std::nullopt, std::nullopt}, {3, std::nullopt}, {std::nullopt, 4}, {3, 4}}) {
    // Unless fixed, the keys are a, cc, eee, g, ii and the values have lengths 0, 1, 2, 3, 0, so
    // the first and the last value are empty. The leaf then uses 44 + 9 + 6 = 59 bytes.
    auto key_of = [&](int i) { return w.key ? std::string(3, char('a' + 2 * i)) : std::string(1 + i % 3, char('a' + 2 * i)); };
    auto value_of = [&](int i) { return w.value ? std::string(4, char('0' + i)) : std::string(i % 4, char('0' + i)); };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 5; ++i) pairs.emplace_back(key_of(i), value_of(i));
    const std::string key = w.key ? std::string(3, 'q') : "qq", value = w.value ? std::string(4, 'v') : "vvvvv";
    for (size_t at = 0; at <= pairs.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "insert at " << at << (w.key ? " fixed keys" : "") << (w.value ? " fixed values" : ""));
      ByteVec page = leaf_bytes(pairs, 256, w.key, w.value);
      // Returns where the new value lies in the page. With no fixed widths the used length grows
      // from 59 to 74: 8 bytes for two ends, 2 for qq and 5 for vvvvv. The index alone sets the
      // place, as the key sorts after the others.
      size_t value_at = LeafMutator(page, PageNumber{}, w.key, w.value).insert(at, false, b(key), b(value));
      auto expected_pairs = pairs;
      expected_pairs.insert(expected_pairs.begin() + long(at), {key, value});
      ByteVec expected = leaf_bytes(expected_pairs, 256, w.key, w.value);
      EXPECT_EQ(page, expected);
      EXPECT_EQ(as_text(Bytes(page).subspan(value_at, value.size())), value);
    }
    // Keeps at least one pair, as the next loop does by dropping four of the five at most: a leaf
    // with no pairs counts as corrupted and does not open.
    for (size_t keep = 1; keep <= pairs.size(); ++keep) {
      SCOPED_TRACE(::testing::Message() << "keep " << keep << (w.key ? " fixed keys" : "") << (w.value ? " fixed values" : ""));
      ByteVec page = leaf_bytes(pairs, 256, w.key, w.value);
      LeafMutator(page, PageNumber{}, w.key, w.value).truncate(keep);
      EXPECT_EQ(page, leaf_bytes({pairs.begin(), pairs.begin() + long(keep)}, 256, w.key, w.value));
    }
    for (size_t count = 0; count < pairs.size(); ++count) {
      SCOPED_TRACE(::testing::Message() << "drop first " << count << (w.key ? " fixed keys" : "") << (w.value ? " fixed values" : ""));
      ByteVec page = leaf_bytes(pairs, 256, w.key, w.value);
      LeafMutator(page, PageNumber{}, w.key, w.value).remove_front(count);
      EXPECT_EQ(page, leaf_bytes({pairs.begin() + long(count), pairs.end()}, 256, w.key, w.value));
    }
    for (size_t at = 0; at < pairs.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "remove " << at << (w.key ? " fixed keys" : "") << (w.value ? " fixed values" : ""));
      ByteVec page = leaf_bytes(pairs, 256, w.key, w.value);
      // Taking out eee with its value 22 shortens the used part from 59 to 46 bytes: two ends, 3
      // key bytes and 2 value bytes. The 13 bytes now unused must be cleared for the whole pages
      // to match.
      LeafMutator(page, PageNumber{}, w.key, w.value).remove(at);
      auto expected_pairs = pairs;
      expected_pairs.erase(expected_pairs.begin() + long(at));
      EXPECT_EQ(page, leaf_bytes(expected_pairs, 256, w.key, w.value));
    }
  }
}

// A branch taking a split child's two halves and separator in place holds
// the bytes a builder writes for the new children and keys.
TEST(BtreePages, InPlaceBranchInsertMatchesBuiltBranch) {
  for (Width width : std::vector<Width>{std::nullopt, 2}) {
    std::vector<std::string> keys = {"bb", "dd", "ff"};
    if (!width) keys = {"b", "ddd", "ff"};
    auto build = [&](const std::vector<std::string>& ks, const std::vector<PageNumber>& children) {
      ByteVec page(256, 0);
      RawBranchBuilder writer(page, ks.size(), width);
      writer.write_first_page(children[0], 100);
      for (size_t i = 0; i < ks.size(); ++i) writer.write_nth_key(b(ks[i]), children[i + 1], 101 + i, i);
      writer.finish();
      return page;
    };
    std::vector<PageNumber> children;
    for (uint32_t i = 0; i < 4; ++i) children.push_back(PageNumber{0, 10 + i, 0});
    for (size_t at = 0; at <= keys.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "child " << at << (width ? " fixed keys" : ""));
      ByteVec page = build(keys, children);
      PageNumber left{1, 1, 0}, right{1, 2, 0};
      std::string separator = width ? "zz" : "zzzz";
      // The child at this index becomes left, right goes in behind it, and the separator between
      // them becomes the key of the same index. Index 3, the last child, has no key after it to
      // move.
      BranchMutator(page).insert_child(at, left, 7, b(separator), right, 8, width);
      auto expected_keys = keys;
      expected_keys.insert(expected_keys.begin() + long(at), separator);
      auto expected_children = children;
      expected_children[at] = left;
      expected_children.insert(expected_children.begin() + long(at) + 1, right);
      ByteVec expected = build(expected_keys, expected_children);
      auto view = BranchAccessor::open(expected, PageNumber{}, width);
      ASSERT_TRUE(view);
      BranchMutator fix(expected);  // the builder numbered the checksums in order
      fix.write_child_page(at, left, 7);
      fix.write_child_page(at + 1, right, 8);
      // The mutator carries the later children's sums along, while build numbered them by their
      // new places. For at = 1 the page holds the sums 100, 7, 8, 102, 103 and build wrote 100 to
      // 104, so children 3 and 4 are set back to 102 and 103.
      for (size_t j = at + 2; j <= expected_keys.size(); ++j) fix.write_child_page(j, view->child_page(j), 101 + j - 2);
      EXPECT_EQ(page, expected);
    }
  }
}

// A branch dropping its first child in place holds the bytes a builder
// writes for the children and keys that remain, zero past them.
TEST(BtreePages, InPlaceFirstChildRemovalMatchesBuiltBranch) {
  for (Width width : std::vector<Width>{std::nullopt, 2}) {
    SCOPED_TRACE(width ? "fixed keys" : "variable keys");
    std::vector<std::string> keys = {"bb", "dd", "ff"};
    if (!width) keys = {"bbbbb", "d", "fff"};
    std::vector<PageNumber> children;
    for (uint32_t i = 0; i < 4; ++i) children.push_back(PageNumber{0, 10 + i, 0});
    // Writes the branch as it stands once the first children and their keys are gone, with the
    // sums the rest had before: build(1) holds children 11, 12 and 13 with sums 101, 102 and 103.
    auto build = [&](size_t from) {
      ByteVec page(256, 0);
      RawBranchBuilder writer(page, keys.size() - from, width);
      writer.write_first_page(children[from], 100 + from);
      for (size_t i = from; i < keys.size(); ++i) writer.write_nth_key(b(keys[i]), children[i + 1], 101 + i, i - from);
      writer.finish();
      return page;
    };
    ByteVec page = build(0);
    // The drops add up on the one page. They stop at two, which leaves one key and two children; a
    // third would leave no key, and such a branch does not open.
    for (size_t dropped = 1; dropped < keys.size(); ++dropped) {
      BranchMutator(page).remove_first_child(width);
      EXPECT_EQ(page, build(dropped)) << "after dropping " << dropped;
    }
  }
}

TEST(BtreePages, InPlaceSpaceOnLargePages) {
  ByteVec page = leaf_bytes({{"a", "1"}, {"c", "2"}}, 8192);
  PageNumber big{0, 1, 1};
  auto leaf = LeafAccessor::open(page, big, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  // Free room is not the whole rule: on this page of order 1 a new pair in the middle is refused
  // although the 8192 bytes are nearly empty, while one behind the last pair is taken.
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(*leaf, big, page.size(), 1, false,
                                                            b("b"), b("x")));
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(*leaf, big, page.size(), 2, false,
                                                           b("d"), b("x")));
  // A fitting value replaced in the middle of a big page is fine.
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(*leaf, big, page.size(), 0, true,
                                                           b("a"), b("xx")));
  // The pair uses 4 + 8 + 2 = 14 of the 15 bytes. A second pair needs 9 more even with an empty
  // value, two ends and a key byte, while replacing the value by an empty one shortens the leaf.
  ByteVec tight = leaf_bytes({{"a", "1"}}, 15);
  auto small = LeafAccessor::open(tight, PageNumber{}, std::nullopt, std::nullopt);
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(*small, PageNumber{}, tight.size(),
                                                            1, false, b("b"), b("")));
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(*small, PageNumber{}, tight.size(), 0,
                                                           true, b("a"), b("")));
}

TEST(BtreePages, LeafSplitPoints) {
  struct Case {
    std::vector<size_t> sizes;  // key + value bytes of each pair
    size_t left;
  };
  // Each expected count is the shortest run of pairs with at least half of the bytes, cut back
  // where the right leaf would get none. Of five tens the third pair passes 25; of four tens the
  // second reaches 20. In 100, 100, 100, 5000 half is 2650, which the fourth pair alone passes, so
  // the left takes 3.
  for (const Case& c : std::vector<Case>{{{10, 10, 10, 10, 10}, 3},
                                         {{10, 10, 10, 10}, 2},
                                         {{10, 10}, 1},
                                         {{1100, 1100, 1100, 1100}, 2},
                                         {{100, 100, 100, 5000}, 3},
                                         {{5000, 100, 100, 100}, 1},
                                         {{1, 1, 1, 1000}, 3}}) {
    MemoryPageStore store;
    std::vector<std::string> keys, values;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      keys.push_back(std::string(1, static_cast<char>('a' + i)));
      values.push_back(std::string(c.sizes[i] - 1, 'v'));
    }
    LeafBuilder builder(store, c.sizes.size(), std::nullopt, std::nullopt);
    for (size_t i = 0; i < keys.size(); ++i) builder.push(b(keys[i]), b(values[i]));
    EXPECT_EQ(builder.split_index(), c.left);
    auto split = builder.build_split();
    ASSERT_TRUE(split);
    EXPECT_EQ(as_text(split->separator), keys[c.left - 1]);
    auto right = LeafAccessor::open(split->right.bytes, split->right.number, std::nullopt,
                                    std::nullopt);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->num_pairs(), c.sizes.size() - c.left);
  }
}

TEST(BtreePages, SeparatorsBetweenLeaves) {
  const TreeTypes bytewise{compare_bytes, std::nullopt, std::nullopt};
  struct Case {
    std::string left, right, separator;
  };
  // The candidate is the head of the right key up to the first byte that differs: 3f2a9c-aaaa and
  // 3f2b01-bbbb share 3f2, which gives 3f2b. For ab and abc that head is the whole right key and
  // so not below it, and the left key stands. In the last accented pair the keys differ at the
  // first byte of a two-byte character, so the head takes in its second byte as well.
  for (const Case& c : std::vector<Case>{
           {"3f2a9c-aaaa", "3f2b01-bbbb", "3f2b"},
           {"/home/raw/2013/a-5/IMG_1.jpg", "/home/raw/2013/a-7/IMG_9.jpg", "/home/raw/2013/a-7"},
           // the head must be shorter than the left key and than the right one
           {"ab", "abc", "ab"},
           {"abc", "abd", "abc"},
           {"a", "b", "a"},
           {"abz", "abzq", "abz"},
           // a head never ends inside a UTF-8 character
           {"caf\xc3\xa9-1", "caf\xc3\xa9s-1", "caf\xc3\xa9s"},
           {"x\xc3\xa0yyy", "x\xc3\xa9yyy", "x\xc3\xa9"},
           {"x\xc3\xa0zzz", "x\xc4\x80yy", "x\xc4\x80"},
           {"", "zz", ""}}) {
    Bytes got = separator_between(b(c.left), b(c.right), bytewise);
    EXPECT_EQ(as_text(got), c.separator) << c.left << " | " << c.right;
    // child_for_key sends a query equal to a separator to the left. So the left leaf's last key
    // may equal the separator, while the right leaf's first key must be above it.
    EXPECT_TRUE(compare_bytes(b(c.left), got) <= 0) << c.left;
    EXPECT_TRUE(compare_bytes(got, b(c.right)) < 0) << c.right;
  }
  // Fixed-width keys and other orders keep the left key.
  const TreeTypes fixed{compare_bytes, 8, std::nullopt};
  EXPECT_EQ(as_text(separator_between(b("aaaaaaaa"), b("bbbbbbbb"), fixed)), "aaaaaaaa");
  // In a reversed order a prefix sorts after the text it begins, so a head of the right key would
  // not lie below that key.
  const TreeTypes other{[](Bytes x, Bytes y) { return compare_bytes(y, x); }, std::nullopt, std::nullopt};
  EXPECT_EQ(as_text(separator_between(b("zzzz"), b("aaaa"), other)), "zzzz");
}

TEST(BtreePages, OversizedPairGetsALargerPage) {
  MemoryPageStore store;
  // The leaf needs 4 + 8 + 1 + 5000 = 5013 bytes. One pair cannot be shared between two leaves, so
  // there is no split and build takes a page of order 1.
  std::string big(5000, 'v');
  LeafBuilder builder(store, 1, std::nullopt, std::nullopt);
  builder.push(b("k"), b(big));
  EXPECT_FALSE(builder.should_split());
  auto page = builder.build();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->number.page_order, 1);
  EXPECT_EQ(page->bytes.size(), 8192u);
}

TEST(BtreePages, BranchSplitShapes) {
  struct Case {
    size_t keys, left_keys, right_keys;
  };
  // The middle key goes up and stays in neither half, so the two counts add up to one less than
  // the keys: of 7, three stay left, key 3 goes up and three go right.
  for (const Case& c : std::vector<Case>{{3, 1, 1}, {4, 2, 1}, {5, 2, 2}, {7, 3, 3}}) {
    MemoryPageStore store(256);
    std::vector<std::string> keys;
    // Three keys of 60 bytes need 32 + 72 + 12 + 180 = 296 bytes, over the 256 given to the store,
    // so even the smallest case has to split.
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(std::string(60, static_cast<char>('a' + i)));
    BranchBuilder builder(store, c.keys + 1, std::nullopt);
    for (size_t i = 0; i <= c.keys; ++i) {
      builder.push_child(PageNumber{0, static_cast<uint32_t>(i), 0}, i);
      if (i < c.keys) builder.push_key(b(keys[i]));
    }
    ASSERT_TRUE(builder.should_split());
    auto split = builder.build_split();
    ASSERT_TRUE(split);
    EXPECT_EQ(as_text(split->middle), keys[c.left_keys]);
    auto left = BranchAccessor::open(split->left.bytes, split->left.number, std::nullopt);
    auto right = BranchAccessor::open(split->right.bytes, split->right.number, std::nullopt);
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->num_keys(), c.left_keys);
    EXPECT_EQ(right->num_keys(), c.right_keys);
    // The left half has one child more than it has keys, 0 to left_keys, so the right half starts
    // at the next. Child i was pushed with checksum i, which identifies the last one.
    EXPECT_EQ(right->child_page(0).page_index, c.left_keys + 1);
    EXPECT_EQ(right->child_checksum(c.right_keys), c.keys);
  }
  // Two keys never split, however large.
  MemoryPageStore store(64);
  BranchBuilder two(store, 3, std::nullopt);
  for (size_t i = 0; i < 3; ++i) two.push_child(PageNumber{0, static_cast<uint32_t>(i), 0}, 0);
  two.push_key(b(std::string(100, 'a')));
  two.push_key(b(std::string(100, 'b')));
  // One of the two keys would go up as the middle, leaving a half without a key, and such a branch
  // does not open.
  EXPECT_FALSE(two.should_split());
}

TEST(BtreePagesDeathTest, WritersCheckWhatWasAnnounced) {
  // The threadsafe style runs the test binary anew for the dying child instead of only forking,
  // which copes with other threads in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One key byte is announced and ab has two, so the append itself has to stop.
  EXPECT_DEATH(
      {
        ByteVec page(64, 0);
        RawLeafBuilder writer(page, std::nullopt, std::nullopt, 1, 1);
        writer.append(b("ab"), b(""));
      },
      "written_key_len <= self.provisioned_key_bytes");
  // Two pairs are announced and one is appended, so it is finish that has to stop: the page would
  // otherwise count a pair that was not written.
  EXPECT_DEATH(
      {
        ByteVec page(64, 0);
        RawLeafBuilder writer(page, std::nullopt, std::nullopt, 2, 2);
        writer.append(b("a"), b(""));
        writer.finish();
      },
      "assertion failed");
}

}  // namespace
}  // namespace vorn::tree_store
