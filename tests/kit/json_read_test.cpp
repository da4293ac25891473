/*
 * Checks the path from JSON text to typed records: parse builds a tree of Values with positions,
 * and RecordReader then copies named or positional fields from that tree into a struct. Errors
 * from both stages are compared as complete messages, so wording and position are part of the
 * tested contract. The parser tests come first, and the record tests share one Sample type and one
 * reader description. Trees converted from another JSON library go through the same record code
 * but carry no positions.
 */
#include "kit/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "kit/json_tree.h"

namespace {

using kit::json::Kind;
using kit::json::RecordReader;
using kit::json::Status;
using kit::json::Value;

std::string parse_error(std::string_view text, kit::json::ParseOptions options = {}) {
  auto v = kit::json::parse(text, options);
  return v ? "ok" : v.error().to_string();
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  // Lines and columns start at 1 and columns count bytes. A syntax error usually points at the
  // offending byte: in `[01]` it is the 1 at column 3. End of input points at the last byte read,
  // which gives column 0 for empty text. A number out of range points at its first digit, and a
  // lone surrogate at the last hex digit read, which is column 13 once a second escape has been
  // consumed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{\"a\":1}\n{\"b\":2}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e999]", "number out of range at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},        // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},    // encoded surrogate
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
  // The 129th opening bracket is the one refused, so 128 levels may be open. The limit bounds
  // nesting, whether or not the text is balanced.
  EXPECT_EQ(parse_error(std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded at line 1 column 129");
  // The position is the closing mark of the second key, before its value is read. Without the
  // option a repeated key is accepted.
  EXPECT_EQ(parse_error("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true}),
            "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(parse_error("{\"a\":1,\"a\":2}"), "ok");
  EXPECT_EQ(parse_error(" {\"a\":[1,2]}\n\t\r\n"), "ok");
}

TEST(JsonParse, ValuesNumbersAndStrings) {
  // The numbers sit on the borders between kinds: 2^64 - 1 is the largest UInt, one more becomes a
  // Float, and INT64_MIN still fits Int. `-0` becomes a Float because an integer could not keep
  // its sign. The surrogate pair d83d, de00 joins into one character of four UTF-8 bytes.
  auto v = kit::json::parse(R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -0, 1.0, 1e2,
    "\u00e9\ud83d\ude00\/\n", "é"])");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto& items = v->items;
  EXPECT_EQ(items[0].kind, Kind::UInt);
  EXPECT_EQ(items[0].uint, 18446744073709551615ull);
  EXPECT_EQ(items[1].kind, Kind::Float);  // above u64 range: a float, as any reader of JSON numbers gets
  EXPECT_EQ(items[2].kind, Kind::Int);
  EXPECT_EQ(items[2].sint, INT64_MIN);
  EXPECT_EQ(items[3].kind, Kind::Float);
  EXPECT_TRUE(std::signbit(items[3].real));
  EXPECT_EQ(items[4].kind, Kind::Float);
  EXPECT_EQ(items[5].real, 100.0);
  EXPECT_EQ(items[6].text, "\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(items[7].text, "\xc3\xa9");
  EXPECT_EQ(items[7].begin.line, 2u);
  // The last string stands on the second line of the literal. Its marks are at columns 31 and 34
  // because the character between them takes two bytes.
  EXPECT_EQ(items[7].begin.column, 31u);
  EXPECT_EQ(items[7].end.column, 34u);

  // Underflow is accepted and rounds to a zero that keeps its sign, unlike the overflow of 1e999,
  // which is an error. Narrowing 1e300 to float succeeds too and gives infinity.
  auto tiny = kit::json::parse("[1e-400, -1e-400, 1e300]").value();
  EXPECT_EQ(tiny.items[0].real, 0.0);
  EXPECT_TRUE(std::signbit(tiny.items[1].real));
  float narrow = 0;
  ASSERT_TRUE(kit::json::decode(tiny.items[2], narrow).has_value());
  EXPECT_TRUE(std::isinf(narrow));
}

// Plain characters are skipped a word at a time: whatever the offset of an
// escape, a multi-byte character, a control character or the closing mark
// within a word, it is found there.
TEST(JsonParse, StringsFindTheirSpecialCharactersAtEveryOffset) {
  // Lengths 0 to 19 pass through each offset of an eight-byte word at least twice. The nine plain
  // characters after the special one check that scanning resumes correctly.
  for (std::size_t n = 0; n < 20; ++n) {
    const std::string head(n, 'a');
    SCOPED_TRACE(n);
    auto escaped = kit::json::parse("\"" + head + "\\n" + "bbbbbbbbb\"");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->text, head + "\n" + "bbbbbbbbb");
    // The `b` run must stay a separate literal: `b` is a hex digit, so written directly after \xA9
    // it would become part of that escape.
    auto wide = kit::json::parse("\"" + head + "\xC3\xA9" + "bbbbbbbbb\"");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->text, head + "\xC3\xA9" + "bbbbbbbbb");
    auto plain = kit::json::parse("\"" + head + "\"");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->text, head);
    auto control = kit::json::parse("\"" + head + "\x01" + "bbbbbbbbb\"");
    ASSERT_FALSE(control.has_value());
    // The opening mark is column 1 and the n plain characters end at column n + 1.
    EXPECT_EQ(control.error().position.column, n + 2);
  }
}

TEST(JsonParse, NestedAndWideContainersKeepTheirOrder) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ",";
    text += "{\"k\":" + std::to_string(i) + ",\"in\":[[" + std::to_string(i) + "],{}],\"z\":\"s\"}";
  }
  text += "]";
  // The second round repeats the parse after the truncated text at the end of the first has
  // failed, so a failed parse must leave nothing behind that disturbs the next one.
  for (int round = 0; round < 2; ++round) {
    auto v = kit::json::parse(text);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->items.size(), 5000u);
    const Value& last = v->items.back();
    ASSERT_EQ(last.members.size(), 3u);
    EXPECT_EQ(last.members[0].value.uint, 4999u);
    EXPECT_EQ(last.members[1].value.items[0].items[0].uint, 4999u);
    EXPECT_EQ(last.members[2].key, "z");
    EXPECT_FALSE(kit::json::parse(text.substr(0, text.size() - 1)).has_value());
  }
}

// A record with one field of each presence and the common field types.
struct Sample {
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;  // defaulted to 0
  std::optional<std::string> hash;
  std::vector<std::string> tokens;
  std::optional<std::uint32_t> year;
  double weight = 0;
  // Index into kLevels, so "High" is stored as 2.
  std::size_t level = 0;
};

constexpr std::array<std::string_view, 3> kLevels = {"Low", "Medium", "High"};

// The order of these calls is part of the format. It gives each field its index in the array form,
// decides which missing field is reported first, and orders the names in the unknown-field
// message. Reordering them changes how existing arrays are read.
Status read_sample(const Value& v, Sample& s, kit::json::UnknownFields unknown = kit::json::UnknownFields::Skip) {
  return RecordReader("Sample", unknown)
      .required("id", s.id)
      .required("size", s.size)
      .defaulted("allocated", s.allocated)
      .optional("hash", s.hash)
      .required("tokens", s.tokens)
      .optional("year", s.year)
      .required("weight", s.weight)
      .required("level", [&s](const Value& x) { return kit::json::decode_enum(x, kLevels, s.level); })
      .read(v);
}

std::string sample_error(std::string_view text, kit::json::UnknownFields unknown = kit::json::UnknownFields::Skip) {
  Sample s;
  auto st = kit::json::parse_and_read(text, [&](const Value& v) { return read_sample(v, s, unknown); });
  return st ? "ok" : st.error().to_string();
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
  // Keys come in another order than the fields were declared. The unknown `note` appears twice
  // without a duplicate error, `{"High":null}` is the object form of an enum value, and a null
  // `hash` must clear the old value set below.
  auto v = kit::json::parse(R"({"note":{"a":[1,2]},"level":{"High":null},"weight":1,"tokens":["a","b"],
      "hash":null,"size":7,"id":"n-1","note":3})");
  ASSERT_TRUE(v.has_value());
  Sample s;
  s.hash = "old";
  ASSERT_TRUE(read_sample(*v, s).has_value());
  EXPECT_EQ(s.id, "n-1");
  EXPECT_EQ(s.size, 7u);
  EXPECT_EQ(s.allocated, 0u);
  EXPECT_FALSE(s.hash.has_value());
  EXPECT_EQ(s.tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.year.has_value());
  EXPECT_EQ(s.weight, 1.0);
  EXPECT_EQ(s.level, 2u);

  auto arr = kit::json::parse(R"(["x",1,2,"h",[],2024,0.5,"Low"])");
  Sample a;
  ASSERT_TRUE(read_sample(*arr, a).has_value());
  EXPECT_EQ(a.allocated, 2u);
  EXPECT_EQ(a.hash, "h");
  EXPECT_EQ(a.year, 2024u);
}

TEST(RecordReader, ErrorsNameTheFieldAndPosition) {
  const std::string base = R"("tokens":[],"weight":0.5,"level":"Low")";
  // A scalar of the wrong type is reported at its last byte, a missing field at the closing brace,
  // and a duplicate at the end of the second key. A bad value wins over a missing field:
  // `{"size":-1}` also lacks `id`, yet the message is about `size`. In the three-line case
  // `allocated` and `hash` are absent too, but may be, so `tokens` is the first one named.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":\"x\"," + base + "}", "missing field `size` at line 1 column 49"},
      {"{\"id\":\"x\",\"id\":\"y\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"size\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"{\"size\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {"{\"size\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {"{\"year\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {"{\"size\":\"7\"}", "invalid type: string \"7\", expected u64 at line 1 column 11"},
      {"{\"id\": {}}", "invalid type: map, expected a string at line 1 column 7"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"tokens\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"{\"weight\":null}", "invalid type: null, expected f64 at line 1 column 14"},
      {"{\"level\":\"low\"}", "unknown variant `low`, expected one of `Low`, `Medium`, `High` at line 1 column 14"},
      {"{\"level\":3}", "expected value at line 1 column 10"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {R"(["x",1])", "invalid length 3, expected struct Sample with 8 elements at line 1 column 7"},
      {R"(["x",1,2,null,[],null,0.5,"Low",9])", "trailing characters at line 1 column 33"},
      {"{\"id\":\"x\",\n  \"size\": 1\n}", "missing field `tokens` at line 3 column 1"},
      {"{\"id\":\"x\",", "EOF while parsing an object at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(sample_error(text), message) << text;
  // A short array may leave off defaulted fields only: the length error
  // names the first missing field that is not defaulted (`hash`, index 3).
  EXPECT_EQ(sample_error(R"(["x",1,2,null,[],null,0.5])"),
            "invalid length 7, expected struct Sample with 8 elements at line 1 column 26");
}

TEST(RecordReader, UnknownFieldsSkippedOrRefused) {
  const std::string text = R"({"id":"x","size":1,"tokens":[],"weight":1,"level":"Low","extra":[{}]})";
  EXPECT_EQ(sample_error(text), "ok");
  EXPECT_EQ(sample_error(text, kit::json::UnknownFields::Refuse),
            "unknown field `extra`, expected one of `id`, `size`, `allocated`, `hash`, `tokens`, `year`, "
            "`weight`, `level` at line 1 column 63");
  // Two names are joined with "or"; the longer list above uses the "one of" form.
  const std::array<std::string_view, 2> two = {"bpm", "duration_ms"};
  EXPECT_EQ(kit::json::one_of(two), "`bpm` or `duration_ms`");
}

TEST(RecordReader, TreesWithoutPositions) {
  // Pairs that start with a string make this initializer an object, not an array of arrays. Values
  // converted from it have no source text, so the message ends without "at line".
  nlohmann::ordered_json tree = {{"id", "x"}, {"size", -1}};
  Sample s;
  auto st = read_sample(kit::json::from_tree(tree), s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "invalid value: integer `-1`, expected u64");
  auto round = kit::json::to_tree(*kit::json::parse(R"({"a":[1,-2,0.5,"x",null,true]})"));
  EXPECT_EQ(round.dump(), R"({"a":[1,-2,0.5,"x",null,true]})");
}

}  // namespace
