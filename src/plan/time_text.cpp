/*
 * Converts between nanosecond UTC times and RFC 3339 text, and makes random version-4 UUID text.
 * Formatting splits the time into a day and a clock and ends the text with "Z". Parsing checks
 * fixed columns first, then the optional fraction and the offset, and returns a value only when
 * the whole text has been used. The functions share no state, so they can be called in any order.
 */
#include "plan/time_text.h"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace plan {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // The conversion cannot fail here: the loop has proved each character a digit, and the callers
  // ask for at most four, which fit an int.
  std::from_chars(text.data() + pos, text.data() + pos + count, value);
  return true;
}

bool expect_char(std::string_view text, std::size_t pos, std::string_view allowed) {
  return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
}

}  // namespace

std::string format_rfc3339(UtcTime time) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives the previous day and 23:59:59.
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  std::int64_t nanos = clock.subseconds().count();
  // The coarsest unit is tried first, so the shortest exact form wins: 500000000 gives ".500",
  // 250000 gives ".000250" and 1500 gives ".000001500".
  if (nanos % 1000000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "Z";
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("invalid RFC 3339 time \"{}\"", text));
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, 0, 4, y) || !expect_char(text, 4, "-") || !read_digits(text, 5, 2, mo) ||
      !expect_char(text, 7, "-") || !read_digits(text, 8, 2, d) || !expect_char(text, 10, "Tt ") ||
      !read_digits(text, 11, 2, h) || !expect_char(text, 13, ":") ||
      !read_digits(text, 14, 2, mi) || !expect_char(text, 16, ":") ||
      !read_digits(text, 17, 2, s)) {
    return refuse();
  }
  // Nanoseconds since 1970 in 64 bits span the years 1677 to 2262.
  if (y < 1678 || y > 2261) {
    return std::unexpected(fmt::format("RFC 3339 time out of range \"{}\"", text));
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return refuse();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect_char(text, pos, ".")) {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth must still be digits but are dropped, so the fraction is cut, not
      // rounded, and cannot overflow.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return refuse();
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  minutes offset{0};
  if (expect_char(text, pos, "Zz")) {
    ++pos;
  } else if (expect_char(text, pos, "+-")) {
    int oh = 0, om = 0;
    if (!read_digits(text, pos + 1, 2, oh) || !expect_char(text, pos + 3, ":") ||
        !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return refuse();
    }
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return refuse();
  }
  if (pos != text.size()) return refuse();
  // A leap second reads as the last second of its minute.
  UtcTime local = sys_days{date} + hours{h} + minutes{mi} + seconds{s == 60 ? 59 : s} +
                  nanoseconds{nanos};
  // The offset is how far local time is ahead of UTC, so it is subtracted: 09:15:02+02:00 becomes
  // 07:15:02. The year check above leaves room for this shift at both ends of the range.
  return local - offset;
}

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Sets the version in the high four bits and keeps the random low ones: 0xAB becomes 0x4B. The
  // next line sets the top two bits of byte 8 to the variant, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return hex;
}

}  // namespace plan
