/*
 * Checks byte for byte the JSON text that kit::json produces. The number and string helpers are
 * tested alone first, then the same tokens are pushed through a Writer, whose calls must come in
 * document order: a key before a member's value and an end for each begin. A bad call is not
 * reported where it happens; the writer keeps the error until take() returns either the text or
 * that error. write_action is compared with a literal, while write_sample drives both Writer and
 * Appender so that their outputs can be compared with each other.
 */
#include "kit/json_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

#include "kit/json_tree.h"

namespace {

using kit::json::Style;
using kit::json::Writer;

// The cases sit on both sides of each switch of notation: 0.00001 is still positional and 1e-6 is
// not, 1e15 is still positional and 1e16 is not. A whole number keeps ".0" in positional form, but
// an exponent form such as "1e-6" gets none. The smallest and largest doubles and
// 0.30000000000000004 check that the digits are enough to read the same value back.
TEST(JsonFloat, ShortestDigitsPositionalOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {0.75, "0.75"},         {0.00001, "0.00001"},   {12000.0, "12000.0"},
      {1e-6, "1e-6"},       {2.5e-7, "2.5e-7"},     {1e16, "1e+16"},        {-0.0, "-0.0"},
      {0.0, "0.0"},         {12.5, "12.5"},         {0.00042, "0.00042"},   {1.2345e20, "1.2345e+20"},
      {0.1, "0.1"},         {1e15, "1000000000000000.0"}, {123456789012345.6, "123456789012345.6"},
      {0.000012345, "0.000012345"}, {-2.5e-7, "-2.5e-7"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(kit::json::format_f64(value), text) << text;
  // JSON has no spelling for NaN or the infinities, so they come out as null.
  EXPECT_EQ(kit::json::format_f64(std::nan("")), "null");
  EXPECT_EQ(kit::json::format_f64(-std::numeric_limits<double>::infinity()), "null");
  // The plain form differs in the sign alone: format_f64 gives "1e+16" for this value.
  EXPECT_EQ(kit::json::format_f64_plain_exponent(1e16), "1e16");
}

TEST(JsonFloat, F32UsesShortestDigitsOfTheNarrowValue) {
  EXPECT_EQ(kit::json::format_f32(128.0f), "128.0");
  EXPECT_EQ(kit::json::format_f32(127.5f), "127.5");
  EXPECT_EQ(kit::json::format_f32(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(kit::json::format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(kit::json::escape("a\"b\\c\td\x01" "e\x1b\b\f\n\r"), R"("a\"b\\c\td\u0001e\u001b\b\f\n\r")");
  // The slash, DEL (0x7f) and well-formed sequences of two and three bytes pass through unchanged.
  EXPECT_EQ(kit::json::escape("/\x7f\xc3\xa9\xe2\x82\xac"), "\"/\x7f\xc3\xa9\xe2\x82\xac\"");
  // The length is given because a view built from the bare literal would stop at the zero byte and
  // be empty.
  EXPECT_EQ(kit::json::escape(std::string_view("\0", 1)), R"("\u0000")");
  // Invalid UTF-8 becomes U+FFFD, so the output is always valid JSON text.
  EXPECT_EQ(kit::json::escape("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
}

// Plain runs are scanned eight bytes at a time: a byte that needs escaping
// or checking is found at every offset of a long run, at either end too.
TEST(JsonString, SpecialBytesAreFoundAtEveryOffsetOfALongRun) {
  const std::pair<std::string_view, std::string_view> specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\x1f", R"(\u001f)"}, {"\n", R"(\n)"},
      {std::string_view("\0", 1), R"(\u0000)"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& [raw, escaped] : specials) {
    // Nineteen plain bytes make two runs of eight and a tail of three, so the offsets 0 to 19 put
    // the special byte in each position of a run, in the tail and at both ends. At offset 7 the
    // two-byte sequence lies across the first boundary between runs.
    for (std::size_t at = 0; at <= 19; ++at) {
      const std::string plain(19, 'p');
      std::string text = plain.substr(0, at) + std::string(raw) + plain.substr(at);
      std::string expected = "\"" + plain.substr(0, at) + std::string(escaped) + plain.substr(at) + "\"";
      EXPECT_EQ(kit::json::escape(text), expected) << testing::PrintToString(text);
    }
  }
  // Space, '!' and '#' are the plain neighbours of the control range and of the quote, so a range
  // test that is off by one would escape one of them.
  EXPECT_EQ(kit::json::escape("0123456789abcdef~ !#"), "\"0123456789abcdef~ !#\"");
}

// The canonical text of one plan action, written as the seal writes it.
void write_action(Writer& w, bool with_target) {
  w.begin_object();
  w.key("action_id"), w.string("a-1");
  w.key("action_type"), w.string("Move");
  w.key("source_path"), w.path("/data/inbox/a.jpg");
  // The key is written before the branch: an action without a target still has the member, with
  // null as its value. The same holds for "inverse" below.
  w.key("target_path");
  if (with_target) {
    w.path("/data/photos/a.jpg");
  } else {
    w.null();
  }
  w.key("inverse");
  if (with_target) {
    // The inverse swaps the two paths, so it describes the move back from the target to the
    // source.
    w.begin_object();
    w.key("action_type"), w.string("Move");
    w.key("source"), w.path("/data/photos/a.jpg");
    w.key("target"), w.path("/data/inbox/a.jpg");
    w.end_object();
  } else {
    w.null();
  }
  w.key("confidence"), w.f64(0.75);
  w.key("evidence_refs"), w.begin_array(), w.string("n-1"), w.end_array();
  w.key("rationale"), w.string("by type");
  w.key("risk_level"), w.string("Low");
  w.key("requires_approval"), w.boolean(true);
  w.key("filesystem_compatible"), w.boolean(true);
  w.key("preconditions"), w.begin_array(), w.string("source_exists"), w.string("target_parent_writable"),
      w.end_array();
  w.key("category"), w.string("images");
  w.key("source_allocated_bytes"), w.u64(4096);
  w.end_object();
}

TEST(JsonWriter, WorkedPlanActionExample) {
  Writer one;
  write_action(one, true);
  const std::string text = one.take().value();
  EXPECT_EQ(text,
            R"({"action_id":"a-1","action_type":"Move","source_path":"/data/inbox/a.jpg","target_path":"/data/photos/a.jpg",)"
            R"("inverse":{"action_type":"Move","source":"/data/photos/a.jpg","target":"/data/inbox/a.jpg"},"confidence":0.75,)"
            R"("evidence_refs":["n-1"],"rationale":"by type","risk_level":"Low","requires_approval":true,)"
            R"("filesystem_compatible":true,"preconditions":["source_exists","target_parent_writable"],)"
            R"("category":"images","source_allocated_bytes":4096})");
  EXPECT_EQ(text.size(), 447u);

  Writer list;
  list.begin_array();
  write_action(list, true);
  list.end_array();
  // An array around a single element adds two brackets and no comma: 447 + 2 = 449.
  EXPECT_EQ(list.text().size(), 449u);

  Writer bare;
  write_action(bare, false);
  // Null in place of the 20-byte quoted target saves 16 bytes, and null in place of the 81-byte
  // inverse object saves 77: 447 - 93 = 354.
  EXPECT_EQ(bare.text().size(), 354u);
}

TEST(JsonWriter, PrettyLayout) {
  Writer w(Style::Pretty);
  w.begin_object();
  w.key("a"), w.u64(1);
  // Empty containers stay closed on one line even in the pretty style, so the line break after an
  // opening bracket has to wait for the first element.
  w.key("empty_list"), w.begin_array(), w.end_array();
  w.key("empty_map"), w.begin_object(), w.end_object();
  w.key("list"), w.begin_array(), w.i64(-2), w.begin_object(), w.key("x"), w.null(), w.end_object(), w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    -2,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, InvalidPathFailsTheWrite) {
  Writer w;
  w.begin_array();
  w.path("/ok");
  // A path is treated more strictly than a string: string() would write U+FFFD for the bad byte,
  // but a path altered that way would name another file. The end_array() that follows is still
  // allowed and does not hide the error.
  w.path("/bad\xff");
  w.end_array();
  const auto result = w.take();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "path contains invalid UTF-8 characters");
}

TEST(JsonWriter, CallsOutOfOrderFailInsteadOfWritingBadText) {
  Writer no_key;
  no_key.begin_object();
  no_key.u64(1);
  // Closing the object after the misuse does not replace the first message.
  no_key.end_object();
  EXPECT_EQ(no_key.take().error().message, "JSON writer misuse: a member value without a key");
  Writer unclosed;
  unclosed.begin_array();
  EXPECT_EQ(unclosed.take().error().message, "JSON writer misuse: an unclosed array or object");
  Writer stray;
  stray.end_array();
  stray.key("k");
  EXPECT_FALSE(stray.take().has_value());
}

// Writes one nested document with every kind of token.
template <typename W>
void write_sample(W& w) {
  w.begin_object();
  w.key("list");
  w.begin_array();
  for (int i = 0; i < 50; ++i) {
    w.begin_object();
    // The factor spreads the numbers from 0 to 49 * 977 = 47873, so tokens differ in length and
    // fall differently against the piece boundaries.
    w.key("n"), w.u64(static_cast<std::uint64_t>(i) * 977);
    w.key("s"), w.string("line \"" + std::to_string(i) + "\"\n");
    w.key("f"), w.f32(0.1f * static_cast<float>(i));
    w.key("e"), w.begin_array(), w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("t"), w.boolean(true);
  w.end_object();
}

TEST(JsonWriter, AStreamingWriterHandsOverTheSameTextInBoundedPieces) {
  Writer whole(Style::Pretty);
  write_sample(whole);
  const std::string expected = whole.take().value();
  // Sizes of 1, 7 and 100 bytes cut the text in many places, while 1 << 20 is larger than the
  // whole sample.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1} << 20}) {
    std::string got;
    std::size_t largest = 0;
    Writer w(Style::Pretty, [&](std::string_view text) {
      got.append(text);
      largest = std::max(largest, text.size());
      return true;
    }, piece);
    write_sample(w);
    // The comparison waits for take(), since text shorter than a piece may still be held until
    // then. What take() returns is empty because the sink has already received everything.
    auto rest = w.take();
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, "");
    EXPECT_EQ(got, expected) << piece;
    // A piece never holds much more than the size asked (one token more).
    if (piece < expected.size()) {
      EXPECT_LT(largest, piece + 64) << piece;
    }
  }
}

TEST(JsonWriter, ARefusedPieceFailsTheWriterAndNothingMoreIsOffered) {
  int offered = 0;
  // Returning false refuses the piece. write_sample knows nothing of that and goes on calling, so
  // the count of one shows that the writer itself stops offering.
  Writer w(Style::Compact, [&](std::string_view) {
    ++offered;
    return false;
  }, 16);
  write_sample(w);
  auto result = w.take();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, Writer::kSinkRefusedMessage);
  EXPECT_EQ(offered, 1);
  // Misuse is still caught on a streaming writer: one top-level value only.
  Writer twice(Style::Compact, [](std::string_view) { return true; }, 1);
  twice.u64(1);
  twice.u64(2);
  EXPECT_EQ(twice.take().error().message, "JSON writer misuse: a second top-level value");
}

// The appender writes the compact writer's text onto the end of the
// caller's, and names the outermost member of the first text that was not
// UTF-8 (written as U+FFFD all the same).
TEST(JsonAppender, AppendsTheCompactTextAndNamesTheFirstInvalidMember) {
  Writer whole;
  write_sample(whole);
  std::string out = "pre";
  // The appender writes into the caller's string, so out holds the full text without a take(), and
  // the "pre" already there must survive.
  kit::json::Appender sample(out);
  write_sample(sample);
  EXPECT_EQ(out, "pre" + whole.take().value());
  EXPECT_TRUE(sample.valid());

  out.clear();
  kit::json::Appender w(out);
  w.begin_object();
  w.key("ok"), w.strings({"a", "b"});
  // The fraction appears only when it is not zero, and the second time asks for "+00:00" in place
  // of the default "Z".
  w.key("times"), w.begin_array(), w.time({0, 250000000}), w.time({0, 0}, kit::Offset::PlusZero), w.end_array();
  // The bad byte lies two levels down, in outer.inner, yet the name reported is that of the
  // top-level member.
  w.key("outer"), w.begin_object(), w.key("inner"), w.begin_array(), w.i64(-3), w.null(), w.string("bad\xff");
  w.end_array(), w.end_object();
  w.key("later"), w.appended([](std::string& text) {
    text.append("[\"\\u0001\"]");
    return false;
  });
  w.end_object();
  EXPECT_EQ(out,
            R"({"ok":["a","b"],"times":["1970-01-01T00:00:00.250Z","1970-01-01T00:00:00+00:00"],)"
            R"("outer":{"inner":[-3,null,"bad)" "\xef\xbf\xbd" R"("]},"later":["\u0001"]})");
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(w.invalid_member(), "outer");
}

TEST(JsonWriter, ValueTreesUseTheSameTokens) {
  nlohmann::ordered_json tree;
  tree["z"] = 1.0;
  // The library reads this list as an array because its elements are not all pairs that start with
  // a string; the sorted tree below is made of such pairs and becomes an object.
  // 18446744073709551615 is the largest unsigned 64-bit value and would not fit a signed one.
  tree["a"] = {1e-6, -3, 18446744073709551615ull, "x/y", nullptr, true};
  tree["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(kit::json::to_compact(tree), R"({"z":1.0,"a":[1e-6,-3,18446744073709551615,"x/y",null,true],"e":{}})");
  EXPECT_EQ(kit::json::to_pretty(nlohmann::ordered_json::array()), "[]");
  // Sorted trees keep their ascending key order.
  nlohmann::json sorted = {{"b", 2}, {"a", 0.5}};
  EXPECT_EQ(kit::json::to_compact(sorted), R"({"a":0.5,"b":2})");
  EXPECT_EQ(kit::json::to_pretty(sorted), "{\n  \"a\": 0.5,\n  \"b\": 2\n}");
}

}  // namespace
