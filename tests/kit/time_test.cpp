/*
 * Checks time stamps held as seconds and nanoseconds since 1970: RFC 3339 text in both directions,
 * strftime patterns, arithmetic at the edges of the range, and JSON. Many expectations parse one
 * text and format the result, so a fault in either direction can show up in a test of the other.
 * Formatted results are in UTC, whatever offset the input had.
 */
#include "kit/time.h"

#include <gtest/gtest.h>

#include "kit/json_read.h"
#include "kit/json_write.h"

namespace {

// For texts known to be valid only: value() is taken without a check.
kit::Timestamp at(std::string_view text) { return kit::parse_rfc3339(text).value(); }

TEST(Rfc3339, FractionDigitsAreTheFewestOfThreeSixOrNine) {
  const kit::Timestamp base = at("2024-03-05T14:07:09Z");
  // The last nonzero digit picks the width: 250'000 ns is 0.00025 s and needs six digits, 1 ns
  // needs nine, and a zero fraction is left out.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2024-03-05T14:07:09Z"},
      {250'000'000, "2024-03-05T14:07:09.250Z"},
      {250'000, "2024-03-05T14:07:09.000250Z"},
      {1, "2024-03-05T14:07:09.000000001Z"},
      {123'456'000, "2024-03-05T14:07:09.123456Z"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(kit::format_rfc3339({base.seconds, nanos}), text);
    EXPECT_EQ(at(text), (kit::Timestamp{base.seconds, nanos}));
  }
  // A fixed fraction overrides the shortest form, so six digits appear even for zero.
  EXPECT_EQ(kit::format_rfc3339(base, kit::Fraction::Micros, kit::Offset::PlusZero), "2024-03-05T14:07:09.000000+00:00");
  EXPECT_EQ(kit::format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
  // Nanoseconds count forward from the second, before 1970 too: -1 s plus 0.5 s is half a second
  // before the epoch.
  EXPECT_EQ(kit::format_rfc3339({-1, 500'000'000}), "1969-12-31T23:59:59.500Z");
}

TEST(Rfc3339, OffsetsConvertToUtcAndBadTextIsRefused) {
  // The offset is subtracted: 16:07:09 at +02:00 is 14:07:09 UTC, while 00:30 at -01:00 becomes
  // 01:30.
  EXPECT_EQ(kit::format_rfc3339(at("2024-03-05T16:07:09+02:00")), "2024-03-05T14:07:09Z");
  EXPECT_EQ(kit::format_rfc3339(at("2025-03-01T09:15:02+01:00")), "2025-03-01T08:15:02Z");
  EXPECT_EQ(kit::format_rfc3339(at("2024-01-01T00:30:00-01:00")), "2024-01-01T01:30:00Z");
  // Lower-case t and z are accepted, and .5 comes back padded to three digits.
  EXPECT_EQ(kit::format_rfc3339(at("2024-02-29t23:59:59.5z")), "2024-02-29T23:59:59.500Z");
  EXPECT_EQ(kit::format_rfc3339(at("9999-12-31T23:59:59.999999999+00:00")), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(kit::format_rfc3339(at("0000-01-01T00:00:00-00:00")), "0000-01-01T00:00:00Z");
  // The last two rows are valid until converted: the first would become 10000-01-01T00:00:59, the
  // second a time in the year before 0000.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"2024-03-05", "premature end of input"},
      {"2024-03-05T14:07:09", "premature end of input"},
      {"2024-03-05X14:07:09Z", "input contains invalid characters"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00Zjunk", "trailing input"},
      {"2024-01-01T00:00:00+0100", "input contains invalid characters"},
      // Offsets that would carry the time past the years a written time
      // stamp can show: a journal holding one could not be read again
      // once written.
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"0000-01-01T00:00:00+23:59", "input is out of range"},
  };
  for (const auto& [text, message] : bad) {
    auto t = kit::parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().message, message) << text;
  }
}

TEST(TimeFormat, StrftimePatternsAndParsing) {
  const kit::Timestamp t = at("2024-05-01T13:07:09.123456789Z");
  EXPECT_EQ(kit::format_time(t, "%Y-%m-%d %H:%M"), "2024-05-01 13:07");
  EXPECT_EQ(kit::format_time(t, "%Y%m%dT%H%M%SZ"), "20240501T130709Z");
  EXPECT_EQ(kit::format_time(t, "%Y"), "2024");
  // %e pads the day with a space, %j gives 31+29+31+30+1 = 122 in a leap year, and the unknown %q
  // is copied through.
  EXPECT_EQ(kit::format_time(t, "%a %b %e %j %I%p %.3f %z %% %q"), "Wed May  1 122 01PM .123 +0000 % %q");
  auto parsed = kit::parse_time("2024-03-05 16:07:09 +0200", "%Y-%m-%d %H:%M:%S %z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(kit::format_rfc3339(*parsed), "2024-03-05T14:07:09Z");
  // The input ends before the seconds, and a partly matched pattern is refused.
  EXPECT_FALSE(kit::parse_time("2024-03-05 16:07", "%Y-%m-%d %H:%M:%S %z").has_value());
}

TEST(TimeArithmetic, CheckedAtTheEdges) {
  const kit::Timestamp t{10, 900'000'000};
  // 900 + 200 million nanoseconds carries one second, giving 11.1 s. Below, 10.9 - 1.95 borrows
  // one, giving 8.95 s, so nanoseconds stay within 0 to 999'999'999.
  EXPECT_EQ(kit::checked_add(t, 0, 200'000'000), (kit::Timestamp{11, 100'000'000}));
  EXPECT_EQ(kit::checked_add(t, -1, -950'000'000), (kit::Timestamp{8, 950'000'000}));
  // This sum would overflow 64 bits; the next one fits but passes the largest allowed second. Both
  // give no value.
  EXPECT_FALSE(kit::checked_add(t, INT64_MAX).has_value());
  EXPECT_FALSE(kit::checked_add({kit::kMaxTimestampSeconds, 0}, 1).has_value());
  EXPECT_FALSE(kit::from_unix(INT64_MIN).has_value());
  // 9.5 s counts as 9 whole seconds.
  EXPECT_EQ(kit::seconds_between({0, 500'000'000}, {10, 0}), 9);
  EXPECT_EQ(kit::nanos_between({0, 0}, {1, 5}), 1'000'000'005);
  // Over 262,000 years in nanoseconds exceeds 64 bits, so there is no value rather than a wrapped
  // one.
  EXPECT_FALSE(kit::nanos_between({kit::kMinTimestampSeconds, 0}, {kit::kMaxTimestampSeconds, 0}).has_value());
  // The extreme years still format and read back.
  const kit::Timestamp far{kit::kMaxTimestampSeconds, 0};
  EXPECT_EQ(kit::format_rfc3339(far), "+262142-12-31T23:59:59Z");
  EXPECT_EQ(kit::format_minutes_seconds(0), "0:00");
  // Minutes do not roll over into hours: 3725 = 62 * 60 + 5.
  EXPECT_EQ(kit::format_minutes_seconds(3725), "62:05");
}

TEST(TimeJson, WrittenAndReadAsRfc3339) {
  kit::json::Writer w;
  w.time({1709647629, 250'000'000});
  EXPECT_EQ(w.text(), "\"2024-03-05T14:07:09.250Z\"");
  kit::Timestamp t;
  auto v = kit::json::parse(R"(["2024-03-05T16:07:09+02:00", "yesterday", 5])").value();
  ASSERT_TRUE(kit::json::decode(v.items[0], t).has_value());
  EXPECT_EQ(kit::format_rfc3339(t), "2024-03-05T14:07:09Z");
  // The column is that of the value's last character: the closing quote of "yesterday" is the
  // 41st, and the 5 is the 44th.
  EXPECT_EQ(kit::json::decode(v.items[1], t).error().to_string(), "input contains invalid characters at line 1 column 41");
  EXPECT_EQ(kit::json::decode(v.items[2], t).error().to_string(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 44");
}

}  // namespace
