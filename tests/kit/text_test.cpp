#include "kit/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, StrictValidation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc0\xaf", false},                             // overlong /
      {"\xe0\x80\xaf", false},                         // overlong /
      {"\xf0\x80\x80\xaf", false},                     // overlong /
      {"\xed\xa0\x80", false},                         // surrogate U+D800
      {"\xed\xbf\xbf", false},                         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xc3", false},                                 // cut short
      {"\x80", false},                                 // lone continuation
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(kit::is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(kit::utf8_lossy("a\xff" "b"), "a" + r + "b");
  EXPECT_EQ(kit::utf8_lossy("\xe2\x82" "x"), r + "x");         // truncated 3-byte form: one replacement
  EXPECT_EQ(kit::utf8_lossy("\xed\xa0\x80"), r + r + r);         // surrogate: each byte
  EXPECT_EQ(kit::utf8_lossy("\xf0\x9f\x98"), r);                  // truncated 4-byte form at the end
  EXPECT_EQ(kit::utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}

// The ASCII part before a sequence is skipped eight bytes at a time: an
// invalid or multi-byte sequence is still seen at every offset.
TEST(Utf8, SequencesAreSeenAtEveryOffsetOfALongAsciiRun) {
  const std::string r = "\xef\xbf\xbd";
  for (std::size_t at = 0; at <= 17; ++at) {
    const std::string head(at, 'a');
    const std::string tail(17 - at, 'z');
    EXPECT_FALSE(kit::is_valid_utf8(head + "\xff" + tail)) << at;
    EXPECT_TRUE(kit::is_valid_utf8(head + "\xc3\xa9" + tail)) << at;
    EXPECT_EQ(kit::utf8_lossy(head + "\xff" + tail), head + r + tail) << at;
    EXPECT_EQ(kit::utf8_lossy(head + "\xc3\xa9" + tail), head + "\xc3\xa9" + tail) << at;
    EXPECT_EQ(kit::ascii_prefix_length(head + "\xc3" + tail), at);
  }
  EXPECT_EQ(kit::ascii_prefix_length("plain and longer than eight"), 27u);
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(kit::trim_unicode_whitespace("\xe3\x80\x80 \t Greek Gods\xc2\xa0\n\xe2\x80\xa8"), "Greek Gods");
  EXPECT_EQ(kit::trim_unicode_whitespace(" \xff "), "\xff");
  EXPECT_EQ(kit::trim_unicode_whitespace("   "), "");
  EXPECT_EQ(kit::trim_unicode_whitespace(" \xe3\x80x"), "\xe3\x80x");
  EXPECT_EQ(kit::trim_unicode_whitespace("\tx y"), "x y");
  EXPECT_EQ(kit::ascii_lower("Media-ARCHIVE \xc3\x89"), "media-archive \xc3\x89");  // É untouched
  EXPECT_TRUE(kit::ascii_equal_ignore_case("ALIAS", "alias"));
  EXPECT_FALSE(kit::ascii_equal_ignore_case("alias", "alia"));
  EXPECT_EQ(kit::unicode_lower("/Users/ÉMILE/Backup"), "/users/émile/backup");
  EXPECT_EQ(kit::unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(kit::unicode_lower("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
