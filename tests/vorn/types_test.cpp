/*
 * Checks how key types compare, how a type's name is stored and how text is decoded. Comparison
 * works on raw bytes and gives an ordering, while decoding returns a result whose error must be
 * Corrupted for malformed input. The cases stand alone and share no state.
 */
#include "vorn/types.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Types, TextKeysOrderByBytes) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // Bytes compare as unsigned: c3 is above z (7a), though as a signed char it would sort first.
  for (const Case& c : std::vector<Case>{{"B", "a", -1},
                                         {"", "a", -1},
                                         {"", "", 0},
                                         {"a", "ab", -1},
                                         {"ab", "b", -1},
                                         {"same", "same", 0},
                                         {"\xc3\xa9", "z", 1}}) {
    auto r = kStrType.compare(as_bytes(c.a), as_bytes(c.b));
    int got = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    auto back = kStrType.compare(as_bytes(c.b), as_bytes(c.a));
    EXPECT_EQ(back < 0 ? -1 : (back > 0 ? 1 : 0), -c.expected);
  }
  EXPECT_EQ(kUnitType.compare(as_bytes("x"), as_bytes("y")), std::strong_ordering::equal);
  EXPECT_EQ(kUnitType.fixed_width, 0u);
  EXPECT_FALSE(kStrType.fixed_width);
}

TEST(Types, TypeNameStoredForm) {
  EXPECT_EQ(kUnitType.type_name().to_bytes(), (ByteVec{1, '(', ')'}));
  EXPECT_EQ(kStrType.type_name().to_bytes(), (ByteVec{1, '&', 's', 't', 'r'}));
  EXPECT_EQ(kBytesType.type_name().name, "&[u8]");

  auto read = TypeName::from_bytes(ByteVec{2, 'x', 'y'});
  ASSERT_TRUE(read);
  // The stored class byte 2 reads back as classification 1; bytes 0 and 3 are refused below.
  EXPECT_EQ(read->classification, 1);
  EXPECT_EQ(read->name, "xy");
  EXPECT_NE(*read, (TypeName{"xy", 0}));

  for (const ByteVec& bad : {ByteVec{}, ByteVec{0, 'a'}, ByteVec{3, 'a'}, ByteVec{1, 0xff}}) {
    auto r = TypeName::from_bytes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Corrupted);
  }
}

TEST(Types, TextDecodingRejectsInvalidUtf8) {
  EXPECT_TRUE(str_from_bytes(as_bytes("gr\xc3\xbc\xc3\x9f")));
  // In order: a byte never valid in UTF-8, a cut-off two-byte sequence, an overlong slash, the
  // surrogate U+D800 and a value above U+10FFFF.
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    auto r = str_from_bytes(as_bytes(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Corrupted);
  }
}

}  // namespace
}  // namespace vorn
