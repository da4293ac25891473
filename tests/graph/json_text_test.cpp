/*
 * Checks the text forms that JSON output is built from: reals, strings and times. Reals and times
 * are compared with exact text, because the form chosen depends on the value, and random reals are
 * parsed back to show that the shortest text loses nothing. Time parsing is tested separately with
 * offsets and malformed input.
 */
#include "graph/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace std::chrono;
using namespace std::string_literals;

std::string f64(double v) {
  std::string out;
  graph::json::append_f64(out, v);
  return out;
}

TEST(JsonText, RealsInShortestFormWithPositionalAndExponentRanges) {
  struct Case {
    double value;
    const char* text;
  };
  // Pairs on both sides of each switch pin the ranges: 0.00001 is positional and 1e-6 is not, 1e15
  // is positional and 1e16 is not. The sign of -0.0 is kept, and non-finite values become null.
  const Case cases[] = {
      {1.0, "1.0"},           {0.25, "0.25"},
      {100.0, "100.0"},       {0.00001, "0.00001"},
      {0.75, "0.75"},         {12000.0, "12000.0"},
      {1e-6, "1e-6"},         {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},        {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"},  {-0.0, "-0.0"},
      {-3.125, "-3.125"},     {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.text;

  std::string f32;
  graph::json::append_f32(f32, 127.5f);
  graph::json::append_f32(f32, 128.0f);
  graph::json::append_f32(f32, 0.1f);
  // Three values run together because the function appends. The last is "0.1", the shortest text
  // for the float, where widening to double first would give many more digits.
  EXPECT_EQ(f32, "127.5128.00.1");
}

TEST(JsonText, RealsReadBackExactly) {
  // A fixed seed repeats the same bit patterns on every run, and random bits reach very large and
  // very small exponents alike.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = f64(v);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc{}) << text;
    ASSERT_EQ(back, v) << text;
    // A point or an exponent marks the text as a real, so 1.0 cannot turn into the integer 1.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos);
  }
}

TEST(JsonText, EscapesOnlyWhatMustBe) {
  std::string out;
  EXPECT_TRUE(graph::json::append_string(out, "a\tb\"c\\d\x01\b\f\n\r\x1f/\x7f é"));
  EXPECT_EQ(out, R"("a\tb\"c\\d\u0001\b\f\n\r\u001f/)" "\x7f é\"");
  out.clear();
  EXPECT_FALSE(graph::json::append_string(out, "bad\xff"));
}

TEST(JsonText, TimesWithThreePrecisions) {
  sys_time<nanoseconds> base = sys_days{2024y / March / 5} + 14h + 7min + 9s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing, so 123456780ns needs all
  // nine and keeps its final zero.
  const Case cases[] = {
      {0ns, "\"2024-03-05T14:07:09Z\""},
      {250ms, "\"2024-03-05T14:07:09.250Z\""},
      {250us, "\"2024-03-05T14:07:09.000250Z\""},
      {1ns, "\"2024-03-05T14:07:09.000000001Z\""},
      {123456780ns, "\"2024-03-05T14:07:09.123456780Z\""},
  };
  for (const Case& c : cases) {
    std::string out;
    graph::json::append_time(out, base + c.fraction);
    EXPECT_EQ(out, c.text);
  }
  std::string before_epoch;
  graph::json::append_time(before_epoch, sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms);
  // Half a second before the epoch must round down to second -1 plus 500 ms; rounding towards zero
  // would give the wrong second.
  EXPECT_EQ(before_epoch, "\"1969-12-31T23:59:59.500Z\"");
}

TEST(JsonText, ParsesRfc3339WithAnyOffset) {
  sys_time<nanoseconds> expected = sys_days{2024y / March / 5} + 14h + 7min + 9s;
  EXPECT_EQ(graph::json::parse_time("2024-03-05T16:07:09+02:00"), expected);
  EXPECT_EQ(graph::json::parse_time("2024-03-05t14:07:09z"), expected);
  EXPECT_EQ(graph::json::parse_time("2024-03-05T12:37:09.25-01:30"), expected + 250ms);
  // Digits after the ninth are cut off and not rounded, so 1.9 ns reads as 1 ns.
  EXPECT_EQ(graph::json::parse_time("2024-03-05T14:07:09.0000000019Z"), expected + 1ns);
  // The year 9999 is well formed but lies beyond 2262, where a 64-bit count of nanoseconds from
  // 1970 ends.
  for (const char* bad : {"2024-03-05", "2024-03-05 14:07:09Z", "2024-02-30T00:00:00Z",
                          "2024-03-05T24:00:00Z", "2024-03-05T14:07:60Z", "2024-03-05T14:07:09",
                          "2024-03-05T14:07:09.Z", "2024-03-05T14:07:09+0200",
                          "9999-12-31T23:59:59Z", "2024-03-05T14:07:09Zjunk", ""}) {
    EXPECT_FALSE(graph::json::parse_time(bad).has_value()) << bad;
  }
}

}  // namespace
