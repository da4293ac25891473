/*
 * Drives the streaming JSON reader over literal texts and checks the values it hands out and where
 * it stops. A PullReader moves forward once: open a container, ask for the next key or element,
 * consume that value, ask again, and finally call finish() to confirm that nothing is left. Errors
 * stay in the reader, so a false result is explained by ok() and error(). String decoding is held
 * against the tree parser's result for the same text.
 */
#include "kit/json_pull.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/json_read.h"

namespace kit::json {
namespace {

// The "ok:" prefix keeps decoded text from being mistaken for an error message with the same
// wording.
std::string pull_string_error(std::string_view text) {
  PullReader in(text);
  std::string out;
  if (in.read_string(out) && in.finish()) return "ok:" + out;
  return in.error().to_string();
}

// Both readers decode strings with the one decoder: same text, same error,
// same position.
TEST(JsonPull, StringsDecodeAsTheTreeParserDoes) {
  const std::string_view cases[] = {
      "\"plain\"",        "\"a\\u00e9\\ud83d\\ude00\\/\\n\"", "\"a\tb\"",     "\"a\xff\"",
      "\"\xed\xa0\x80\"", "\"\\udc00\"",                      "\"\\ud800x\"", "\"\\ud800\\u0041\"",
      "\"\\ud800\\",      "\"\\u12g4\"",                      "\"a\\qb\"",    "\"abc",
      "\"\\",
  };
  for (std::string_view text : cases) {
    auto tree = parse(text);
    const std::string want = tree ? "ok:" + tree->text : tree.error().to_string();
    EXPECT_EQ(pull_string_error(text), want) << text;
  }
  // A fixed expectation, since the loop would also pass if both readers were wrong in the same
  // way. Column 7 is the last hex digit of the escape.
  EXPECT_EQ(pull_string_error("\"\\udc00\""), "lone trailing surrogate in hex escape at line 1 column 7");
}

TEST(JsonPull, RecordsFieldByField) {
  PullReader in(R"( {"name": "a\"b", "size": 42, "list": [1, -2], "skip": {"x": [null]}} )");
  ASSERT_TRUE(in.begin_object("struct X"));
  std::string_view key;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t second = 0;
  while (in.next_key(key)) {
    if (key == "name") {
      ASSERT_TRUE(in.read_string(name));
    } else if (key == "size") {
      ASSERT_TRUE(in.read_unsigned(size, UINT32_MAX, "u32"));
    } else if (key == "list") {
      // Each element announced by next_element must be consumed, by reading or skipping, before
      // the next is asked for. The false after -2 closes the array, and the outer loop can go on
      // to `skip`.
      ASSERT_TRUE(in.begin_array("a sequence"));
      ASSERT_TRUE(in.next_element());
      ASSERT_TRUE(in.skip_value());
      ASSERT_TRUE(in.next_element());
      ASSERT_TRUE(in.read_i64(second));
      EXPECT_FALSE(in.next_element());
    } else {
      ASSERT_TRUE(in.skip_value());
    }
  }
  ASSERT_TRUE(in.ok()) << in.error().to_string();
  EXPECT_TRUE(in.finish());
  EXPECT_EQ(name, "a\"b");
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(second, -2);

  // 4294967296 is UINT32_MAX + 1. It fits the 64-bit target, so the refusal comes from the limit
  // passed in.
  PullReader wide(R"({"size": 4294967296})");
  ASSERT_TRUE(wide.begin_object("struct X"));
  ASSERT_TRUE(wide.next_key(key));
  EXPECT_FALSE(wide.read_unsigned(size, UINT32_MAX, "u32"));
  EXPECT_EQ(wide.error().to_string(), "invalid value: integer `4294967296`, expected u32 at line 1 column 19");
  EXPECT_FALSE(wide.finish());  // the first error sticks
}

// Elements are found by strings and brackets alone: brackets, commas and
// escaped quotation marks inside strings never split an element.
TEST(JsonPull, ElementTextsSplitAnArrayAtItsOwnCommas) {
  struct Case {
    std::string_view text;
    bool read;
    std::vector<std::string_view> elements;
  };
  // In `"\\"` the final mark closes the string because the backslash before it is itself escaped;
  // in `"a\\\"]b"` the third backslash escapes the mark, so `]b` is still text.
  const Case cases[] = {
      {" [ ] ", true, {}},
      {R"([ {"a": "x,]}\"y"}, [1, [2]] ,"\\", "a\\\"]b", null ])", true,
       {R"({"a": "x,]}\"y"})", "[1, [2]]", R"("\\")", R"("a\\\"]b")", "null"}},
      {"[1,]", false, {}},
      {"[,1]", false, {}},
      {"[1, [2]", false, {}},
      {R"(["open])", false, {}},
      {"{}", false, {}},
  };
  for (const Case& c : cases) {
    PullReader in(c.text);
    std::vector<std::string_view> got;
    EXPECT_EQ(in.element_texts(got), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(got, c.elements) << c.text;
    }
    if (!c.read) {
      EXPECT_FALSE(in.ok()) << c.text;
    }
  }
  PullReader after(R"([1, "2"] , 3)");
  std::vector<std::string_view> got;
  ASSERT_TRUE(after.element_texts(got));
  EXPECT_EQ(after.position(), 8u);  // just after the closing bracket
}

}  // namespace
}  // namespace kit::json
