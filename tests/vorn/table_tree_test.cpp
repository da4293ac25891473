// Stored table definitions and the checks made when a table is opened by
// name and types; the system-table key orders.
#include <gtest/gtest.h>

#include "vorn/db_harness.h"
#include "vorn/tree_store/table_tree.h"

namespace vorn::tree_store {
namespace {

const ValueType kBytes = kBytesType.as_value();

TEST(TableDefinition, NewGraphTableIsStoredExactly) {
  auto disk = std::make_shared<test::CrashDisk>();
  auto db = testing::open_disk(disk);
  ASSERT_TRUE(db);
  {
    auto tx = db->begin_write();
    { ASSERT_TRUE(tx->open_table("t")); }
    ASSERT_TRUE(tx->commit());
  }
  // Reads the committed directory as a plain tree from table name to definition, so the raw stored
  // bytes can be compared without going through open_table.
  auto directory = Btree::make(db->mem()->get_data_root(), reader_page_store(db->mem()),
                               TreeTypes::of(kStrType, kTableDefinitionType));
  ASSERT_TRUE(directory);
  auto stored = directory->get(as_bytes("t"));
  ASSERT_TRUE(stored && *stored);
  ByteVec expected(64, 0);
  expected[0] = 3;
  expected[52] = 1;
  expected[56] = 1;
  // Length of the stored key type name: the class byte 1 plus the four characters of &str. The
  // value type name has no length of its own in the head and takes the rest of the entry, so the
  // whole is 64 + 5 + 6 = 75 bytes.
  expected[60] = 5;
  for (char c : std::string("\x01&str\x01&[u8]")) expected.push_back(uint8_t(c));
  Bytes got = (*stored)->value();
  EXPECT_EQ(ByteVec(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), 75u);

  auto round = InternalTableDefinition::from_bytes(got);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->to_bytes(), expected);
}

TEST(TableDefinition, OpeningChecksKindTypesWidthsAndAlignment) {
  auto graph = InternalTableDefinition::make(TableType::Normal, std::nullopt, 0, kStrType, kBytes);
  // check_match returns the error, so an empty result means the definition fits.
  EXPECT_FALSE(graph.check_match(TableType::Normal, "t", kStrType, kBytes));

  auto text_values = InternalTableDefinition::make(TableType::Normal, std::nullopt, 0, kStrType, kStrType.as_value());
  EXPECT_EQ(text_values.check_match(TableType::Normal, "t", kStrType, kBytes)->text(),
            "t is of type Table<&str, &str>");

  auto fixed = graph;
  // The type names still agree; only the stored width of 8 contradicts &str, which has no fixed
  // width.
  fixed.fixed_key_size = 8;
  EXPECT_EQ(fixed.check_match(TableType::Normal, "t", kStrType, kBytes)->text(),
            "Current definition of &str does not match stored definition (width=Some(8), alignment=1)");

  auto aligned = graph;
  aligned.key_alignment = 2;
  EXPECT_EQ(aligned.check_match(TableType::Normal, "t", kStrType, kBytes)->kind,
            TableError::Kind::DefinitionChanged);

  auto multimap = text_values;  // the kind is tested before the types
  multimap.table_type = TableType::Multimap;
  EXPECT_EQ(multimap.check_match(TableType::Normal, "t", kStrType, kBytes)->text(), "t is a multimap table");
  EXPECT_EQ(graph.check_match(TableType::Multimap, "t", kStrType, kBytes)->text(), "t is not a multimap table");

  // Damaged entries are corruption, not a crash.
  for (ByteVec bad : {ByteVec{}, ByteVec(63, 0), [&] { auto b = graph.to_bytes(); b[0] = 1; return b; }(),
                      [&] { auto b = graph.to_bytes(); b[60] = 200; return b; }()}) {
    // The inputs are an empty entry, one a byte short of the 64-byte head, a kind byte of 1 where
    // a normal table stores 3, and a key name length of 200 with only 11 bytes after the head.
    auto decoded = InternalTableDefinition::from_bytes(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, StorageError::Kind::Corrupted);
  }
}

TEST(TableDefinition, SystemKeysOrderAsNumbers) {
  auto key = [](uint64_t t, uint64_t p) { return TransactionIdWithPagination{t, p}.to_bytes(); };
  auto compare = kTransactionIdWithPaginationType.compare;
  EXPECT_TRUE(compare(key(1, 5), key(2, 0)) < 0);
  EXPECT_TRUE(compare(key(2, 0), key(2, 1)) < 0);
  // With the low byte first, 255 begins ff 00 and 256 begins 00 01, so a bytewise compare would
  // put 256 first.
  EXPECT_TRUE(compare(key(255, 0), key(256, 0)) < 0);  // not bytewise
  auto state = [](AllocatorStateKey::Tag tag, uint32_t r) { return AllocatorStateKey{tag, r}.to_bytes(); };
  auto by_tag = kAllocatorStateKeyType.compare;
  // The tag decides before the number, so region 300 still sorts before tracker 0.
  EXPECT_TRUE(by_tag(state(AllocatorStateKey::Tag::Region, 300), state(AllocatorStateKey::Tag::Tracker, 0)) < 0);
  EXPECT_TRUE(by_tag(state(AllocatorStateKey::Tag::Region, 255), state(AllocatorStateKey::Tag::Region, 256)) < 0);

  // There is room for three entries but two are written: the stored count, not the buffer size,
  // must decide how many are read back.
  ByteVec list(page_list_bytes(3), 0);
  std::vector<PageNumber> pages{{0, 1, 0}, {2, 3, 1}};
  write_page_list(list, pages);
  EXPECT_EQ(read_page_list(list).value(), pages);
  list[0] = 200;  // a count beyond the value
  EXPECT_FALSE(read_page_list(list));
}

}  // namespace
}  // namespace vorn::tree_store
