// UTC time stamps with nanosecond precision: the clock, RFC 3339 text
// (written with "Z" and 0, 3, 6 or 9 fraction digits; read with any offset),
// strftime-style formatting and pattern parsing, checked arithmetic, and the
// "{}:{:02}" minutes-and-seconds form of elapsed times.
//
// A Timestamp covers the years -262143 to 262142; arithmetic that would leave
// that range returns nothing instead of wrapping.
//
// Thread rules: all functions are pure or read the system clock; any thread
// may call them.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, floored
  std::uint32_t nanos = 0;   // 0 to 999'999'999 past `seconds`
  auto operator<=>(const Timestamp&) const = default;
};

struct TimeError {
  std::string message;
};

// Calendar fields of a time stamp in UTC.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
};

inline constexpr std::int64_t kMinTimestampSeconds = -8334601315200LL;  // -262143-01-01T00:00:00Z
inline constexpr std::int64_t kMaxTimestampSeconds = 8210266876799LL;   // 262142-12-31T23:59:59Z

Timestamp now_utc();
// A time stamp from seconds and nanoseconds since the epoch (nanoseconds may
// be negative or above one second); nothing when out of range.
std::optional<Timestamp> from_unix(std::int64_t seconds, std::int64_t nanos = 0);
std::optional<Timestamp> from_timespec(const std::timespec& ts);
// Nanoseconds since the epoch; nothing when that does not fit 64 bits.
std::optional<std::int64_t> to_unix_nanos(Timestamp t);

CivilTime to_civil(Timestamp t);
// Nothing when a field is out of its range (February 30th, hour 24, ...).
std::optional<Timestamp> from_civil(const CivilTime& c);

// t plus the given seconds and nanoseconds (either may be negative).
std::optional<Timestamp> checked_add(Timestamp t, std::int64_t seconds, std::int64_t nanos = 0);
// later - earlier in nanoseconds; nothing when it does not fit 64 bits.
std::optional<std::int64_t> nanos_between(Timestamp earlier, Timestamp later);
// later - earlier in whole seconds, rounded toward zero.
std::int64_t seconds_between(Timestamp earlier, Timestamp later);

enum class Fraction { Auto, None, Millis, Micros, Nanos };
enum class Offset { Z, PlusZero };

// "2024-03-05T14:07:09.250Z": Auto writes no fraction for a whole second,
// else 3, 6 or 9 digits, the fewest that hold it exactly. Offset::PlusZero
// writes "+00:00" in place of "Z". Years outside 0-9999 carry a sign.
std::string format_rfc3339(Timestamp t, Fraction fraction = Fraction::Auto, Offset offset = Offset::Z);
// RFC 3339 with any offset, converted to UTC. Also accepted: "t" or a space
// for "T", "z" for "Z", and fraction digits beyond nine (truncated).
std::expected<Timestamp, TimeError> parse_rfc3339(std::string_view text);

// strftime-style text in UTC. Supported: %Y %C %y %m %b %h %B %d %e %j %H %k
// %I %l %M %S %p %P %a %A %u %w %F %T %R %D %s %z (+0000) %:z (+00:00) %Z
// (UTC) %f (9 digits) %3f %6f %9f %.f %.3f %.6f %.9f %% %n %t. Anything else
// is copied as it stands.
std::string format_time(Timestamp t, std::string_view pattern);
// Reads text laid out by a pattern of %Y %m %d %H %M %S %.f %z %:z %Z %T %F
// %% and literal characters (a space matches any run of white space); the
// offset, when present, is applied to reach UTC.
std::expected<Timestamp, TimeError> parse_time(std::string_view text, std::string_view pattern);

// "{}:{:02}": whole minutes (not wrapped at 60), then two-digit seconds.
std::string format_minutes_seconds(std::uint64_t total_seconds);

}  // namespace kit
