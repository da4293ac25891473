/*
 * Converts between timestamps (seconds since 1970 plus nanoseconds), calendar fields and text, all
 * in UTC. Formatting splits a timestamp with to_civil and prints the fields. Parsing runs a Cursor
 * over the text to fill a CivilTime, then assemble turns it into a timestamp and takes the offset
 * off. checked_add does the carrying and range checks for from_unix, from_timespec and the
 * parsers. Division rounds down where times before 1970 need it, so that the nanoseconds and the
 * time of day are not negative.
 */
#include "kit/time.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace kit {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// C++ division rounds toward zero, so -1 / 86400 is 0; this gives -1, the day before the epoch.
// `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that a leap day falls at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. The 153 days of each five-month run (31, 30, 31,
  // 30, 31) give the month starts without a table: January is month 10, (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. That date has era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, by the same March-based years. Day 0 becomes 719468: era 4, doe
// 135080, yoe 369, doy 306, mp 10, which is 1 January of 1969 + 1.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365; the last one keeps day 146096,
  // the leap day that ends the era, in year 399 rather than 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; from_civil checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool in_range(std::int64_t seconds) { return seconds >= kMinTimestampSeconds && seconds <= kMaxTimestampSeconds; }

// Years outside 0 to 9999 carry a sign, as in "+12345" and "-0005", so their digits cannot be
// mistaken for a four-digit year.
std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("+{:04}", y);
}

std::string fraction_text(std::uint32_t nanos, Fraction f) {
  // Auto takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 gives ".120".
  // The coarser unit must be tested first, since whole milliseconds are whole microseconds too.
  if (f == Fraction::Auto) {
    if (nanos == 0) return "";
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
  }
  // A fixed width cuts off and does not round: 999'999'999 ns in Millis is ".999", so no carry
  // into the seconds can arise.
  switch (f) {
    case Fraction::Millis: return fmt::format(".{:03}", nanos / 1'000'000);
    case Fraction::Micros: return fmt::format(".{:06}", nanos / 1'000);
    case Fraction::Nanos: return fmt::format(".{:09}", nanos);
    default: return "";
  }
}

// A cursor over text being parsed, with the error texts of the time parser.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  static TimeError premature() { return {"premature end of input"}; }
  static TimeError invalid() { return {"input contains invalid characters"}; }
  static TimeError out_of_range() { return {"input is out of range"}; }

  // Takes exactly `count` digits, with no sign or space. Running out of text and meeting another
  // character are told apart, and a failure leaves the cursor where it stopped.
  std::expected<unsigned, TimeError> digits(std::size_t count) {
    unsigned value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (done()) return std::unexpected(premature());
      const char c = s[i];
      if (c < '0' || c > '9') return std::unexpected(invalid());
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return value;
  }

  std::expected<void, TimeError> literal(char want) {
    if (done()) return std::unexpected(premature());
    if (s[i] != want) return std::unexpected(invalid());
    ++i;
    return {};
  }

  // ".ddd..." (the point included); returns nanoseconds, digits past nine ignored.
  std::expected<std::uint32_t, TimeError> fraction() {
    // The fraction is optional: without a point nothing is consumed and the result is 0. A point
    // without a digit after it is an error.
    if (done() || s[i] != '.') return 0u;
    ++i;
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    while (!done() && s[i] >= '0' && s[i] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++count;
      ++i;
    }
    // Two returns rather than one with a conditional: g++ 12 at -O3 warns,
    // falsely, about the text of a conditional's error.
    if (count == 0 && done()) return std::unexpected(premature());
    if (count == 0) return std::unexpected(invalid());
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times to 500'000'000. Nine digits at most fit the 32 bits.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    return nanos;
  }

  // "Z", "z", "+hh:mm", "-hh:mm" (colon optional when `colon_optional`);
  // returns the offset in seconds east of UTC.
  std::expected<std::int64_t, TimeError> offset(bool allow_z, bool colon_optional) {
    if (done()) return std::unexpected(premature());
    const char c = s[i];
    if (allow_z && (c == 'Z' || c == 'z')) {
      ++i;
      return 0;
    }
    if (c != '+' && c != '-') return std::unexpected(invalid());
    ++i;
    auto h = digits(2);
    if (!h) return std::unexpected(h.error());
    // A colon is taken wherever it stands; `colon_optional` only decides whether its absence is an
    // error. The tests that follow then tell text that ended from text with a wrong character.
    if (!done() && s[i] == ':') {
      ++i;
    } else if (!colon_optional && done()) {
      return std::unexpected(premature());
    } else if (!colon_optional) {
      return std::unexpected(invalid());
    }
    auto m = digits(2);
    if (!m) return std::unexpected(m.error());
    if (*h > 23 || *m > 59) return std::unexpected(out_of_range());
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    const std::int64_t seconds = (*h * 60 + *m) * 60;
    return c == '-' ? -seconds : seconds;
  }
};

// Callers refuse seconds above 60 first. The leap second has to be rewritten before from_civil,
// which accepts no second above 59.
std::expected<Timestamp, TimeError> assemble(CivilTime c, std::int64_t offset_seconds) {
  if (c.second == 60) {  // a leap second is held as the last instant of its minute
    c.second = 59;
    c.nanos = 999'999'999;
  }
  auto local = from_civil(c);
  if (!local) return std::unexpected(Cursor::out_of_range());
  // An offset is the local clock's lead over UTC, so it is subtracted: 12:00 at +05:30 is 06:30
  // UTC.
  auto utc = checked_add(*local, -offset_seconds);
  if (!utc) return std::unexpected(Cursor::out_of_range());
  return *utc;
}

}  // namespace

Timestamp now_utc() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Going through checked_add means `nanos` may be negative or exceed one second; it is normalised,
// and the sum is range-checked.
std::optional<Timestamp> from_unix(std::int64_t seconds, std::int64_t nanos) {
  return checked_add(Timestamp{}, seconds, nanos);
}

std::optional<Timestamp> from_timespec(const std::timespec& ts) {
  return from_unix(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec));
}

// 64 bits of nanoseconds reach only some 292 years either side of 1970, far less than the years
// from_civil accepts; times beyond that give nullopt.
std::optional<std::int64_t> to_unix_nanos(Timestamp t) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(t.seconds, kNanosPerSecond, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, static_cast<std::int64_t>(t.nanos), &out)) return std::nullopt;
  return out;
}

CivilTime to_civil(Timestamp t) {
  CivilTime c;
  // Rounding down keeps `secs` within 0 to 86399: -1 second is day -1 with 86399 seconds, or
  // 23:59:59 on 1969-12-31.
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

// Refuses fields out of range rather than carrying them over, so 30 February gives nullopt and not
// a day in March.
std::optional<Timestamp> from_civil(const CivilTime& c) {
  if (c.year < -262143 || c.year > 262142) return std::nullopt;
  // The order matters: the month is known to be 1 to 12 before days_in_month uses it as an index.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos >= kNanosPerSecond) return std::nullopt;
  const std::int64_t seconds = days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return Timestamp{seconds, c.nanos};
}

std::optional<Timestamp> checked_add(Timestamp t, std::int64_t seconds, std::int64_t nanos) {
  // Split the nanoseconds into whole seconds and a non-negative rest.
  const std::int64_t carry = floor_div(nanos, kNanosPerSecond);
  // For nanos = -1 the carry is -1 and the rest 999'999'999, so the rest can be added like a
  // positive amount.
  const std::int64_t rest = nanos - carry * kNanosPerSecond;
  std::int64_t total_nanos = static_cast<std::int64_t>(t.nanos) + rest;
  std::int64_t s = 0;
  if (__builtin_add_overflow(t.seconds, seconds, &s)) return std::nullopt;
  if (__builtin_add_overflow(s, carry, &s)) return std::nullopt;
  // One carry is enough: both parts are below a second, as long as `t.nanos` is, so their sum is
  // below two.
  if (total_nanos >= kNanosPerSecond) {
    total_nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(s, 1, &s)) return std::nullopt;
  }
  if (!in_range(s)) return std::nullopt;
  return Timestamp{s, static_cast<std::uint32_t>(total_nanos)};
}

// The result is negative when `later` in fact comes first; nullopt means that the nanoseconds do
// not fit 64 bits.
std::optional<std::int64_t> nanos_between(Timestamp earlier, Timestamp later) {
  // Both lie inside the supported range, so the second difference fits.
  const std::int64_t secs = later.seconds - earlier.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos);
  std::int64_t out = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, nanos, &out)) return std::nullopt;
  return out;
}

// Whole seconds, rounded toward zero in both directions. From 1.9 s to 3.1 s the fields give 2 and
// -800'000'000 ns, corrected to 1; the other way round, -2 and +800'000'000 become -1.
std::int64_t seconds_between(Timestamp earlier, Timestamp later) {
  std::int64_t secs = later.seconds - earlier.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos);
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// Appends `value` as exactly `width` decimal digits (value < 10^width).
void append_digits(std::string& out, std::uint64_t value, int width) {
  // `width` may be at most 20. The digits are filled in from the right, so short values get
  // leading zeros: 7 at width 3 is "007".
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

std::string format_rfc3339(Timestamp t, Fraction fraction, Offset offset) {
  const CivilTime c = to_civil(t);
  std::string out;
  // Journals and receipts stamp every entry: the usual years are written
  // digit by digit, the rest as year_text says.
  if (c.year >= 0 && c.year <= 9999) {
    // The longest form here takes 35 characters: 19 for date and time, 10 for the fraction, 6 for
    // "+00:00".
    out.reserve(36);
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out = year_text(c.year);
  }
  for (auto [sep, value] : {std::pair{'-', c.month}, {'-', c.day}, {'T', c.hour}, {':', c.minute}, {':', c.second}}) {
    out += sep;
    append_digits(out, static_cast<std::uint64_t>(value), 2);
  }
  // Settles Auto by the same rule as fraction_text, once, so that the switch below sees only a
  // definite width; None falls to its default and prints nothing.
  const Fraction shown = fraction != Fraction::Auto ? fraction
                         : c.nanos == 0                ? Fraction::None
                         : c.nanos % 1'000'000 == 0    ? Fraction::Millis
                         : c.nanos % 1'000 == 0        ? Fraction::Micros
                                                       : Fraction::Nanos;
  switch (shown) {
    case Fraction::Millis: out += '.'; append_digits(out, c.nanos / 1'000'000, 3); break;
    case Fraction::Micros: out += '.'; append_digits(out, c.nanos / 1'000, 6); break;
    case Fraction::Nanos: out += '.'; append_digits(out, c.nanos, 9); break;
    default: break;
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

// Reads strictly from left to right, so the first malformed character decides the error. The
// ranges of the date and time fields are looked at only once the whole text has the right shape.
std::expected<Timestamp, TimeError> parse_rfc3339(std::string_view text) {
  Cursor cur{text};
  CivilTime c;
  auto year = cur.digits(4);
  if (!year) return std::unexpected(year.error());
  c.year = *year;
  if (auto st = cur.literal('-'); !st) return std::unexpected(st.error());
  auto month = cur.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto st = cur.literal('-'); !st) return std::unexpected(st.error());
  auto day = cur.digits(2);
  if (!day) return std::unexpected(day.error());
  if (cur.done()) return std::unexpected(Cursor::premature());
  const char sep = text[cur.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(Cursor::invalid());
  ++cur.i;
  auto hour = cur.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto st = cur.literal(':'); !st) return std::unexpected(st.error());
  auto minute = cur.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto st = cur.literal(':'); !st) return std::unexpected(st.error());
  auto second = cur.digits(2);
  if (!second) return std::unexpected(second.error());
  auto nanos = cur.fraction();
  if (!nanos) return std::unexpected(nanos.error());
  auto offset = cur.offset(true, false);
  if (!offset) return std::unexpected(offset.error());
  if (!cur.done()) return std::unexpected(TimeError{"trailing input"});
  c.month = *month, c.day = *day, c.hour = *hour, c.minute = *minute, c.second = *second, c.nanos = *nanos;
  // 60 is let through for assemble to treat as a leap second; from_civil refuses the other fields
  // that are out of range.
  if (c.second > 60) return std::unexpected(Cursor::out_of_range());
  auto utc = assemble(c, *offset);
  // What reads here must write out as RFC 3339 and read back: an offset may
  // not carry the time out of the years 0000 to 9999 in UTC.
  if (utc && (to_civil(*utc).year < 0 || to_civil(*utc).year > 9999)) return std::unexpected(Cursor::out_of_range());
  return utc;
}

std::string format_time(Timestamp t, std::string_view pattern) {
  const CivilTime c = to_civil(t);
  const std::int64_t days = floor_div(t.seconds, 86400);
  // This is (days + 4) modulo 7, never negative: day 0 gives 4, a Thursday, and day -5 gives 6, a
  // Saturday.
  const unsigned weekday = static_cast<unsigned>(floor_div(days + 4, 7) * -7 + days + 4);  // 0 = Sunday
  const unsigned yday = static_cast<unsigned>(days - days_from_civil(c.year, 1, 1) + 1);
  const unsigned hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" that ends the pattern has no specifier and is copied as it stands.
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    // Multi-character specifiers first.
    const std::string_view rest = pattern.substr(i + 1);
    auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    // Each `i +=` lands on the specifier's last character, and the loop's own ++i steps past it.
    if (starts(":z")) { out += "+00:00"; i += 2; continue; }
    if (starts(".3f")) { out += fraction_text(c.nanos, Fraction::Millis); i += 3; continue; }
    if (starts(".6f")) { out += fraction_text(c.nanos, Fraction::Micros); i += 3; continue; }
    if (starts(".9f")) { out += fraction_text(c.nanos, Fraction::Nanos); i += 3; continue; }
    if (starts(".f")) { out += fraction_text(c.nanos, Fraction::Auto); i += 2; continue; }
    // Without the dot in the specifier the point is dropped; a fixed width always yields one, so
    // substr(1) has something to cut.
    if (starts("3f")) { out += fraction_text(c.nanos, Fraction::Millis).substr(1); i += 2; continue; }
    if (starts("6f")) { out += fraction_text(c.nanos, Fraction::Micros).substr(1); i += 2; continue; }
    if (starts("9f")) { out += fraction_text(c.nanos, Fraction::Nanos).substr(1); i += 2; continue; }
    const char f = pattern[++i];
    switch (f) {
      case 'Y': out += year_text(c.year); break;
      case 'C': out += fmt::format("{:02}", floor_div(c.year, 100)); break;
      // Subtracting the rounded-down century keeps this within 0 to 99 for negative years too: -5
      // gives 95.
      case 'y': out += fmt::format("{:02}", c.year - floor_div(c.year, 100) * 100); break;
      case 'm': out += fmt::format("{:02}", c.month); break;
      case 'b':
      case 'h': out += kMonthNames[c.month - 1].substr(0, 3); break;
      case 'B': out += kMonthNames[c.month - 1]; break;
      case 'd': out += fmt::format("{:02}", c.day); break;
      case 'e': out += fmt::format("{:>2}", c.day); break;
      case 'j': out += fmt::format("{:03}", yday); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'k': out += fmt::format("{:>2}", c.hour); break;
      case 'I': out += fmt::format("{:02}", hour12); break;
      case 'l': out += fmt::format("{:>2}", hour12); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
      case 'P': out += c.hour < 12 ? "am" : "pm"; break;
      case 'a': out += kDayNames[weekday].substr(0, 3); break;
      case 'A': out += kDayNames[weekday]; break;
      // Numbers Monday to Sunday as 1 to 7, whereas 'w' counts from Sunday as 0.
      case 'u': out += std::to_string(weekday == 0 ? 7 : weekday); break;
      case 'w': out += std::to_string(weekday); break;
      case 'F': out += year_text(c.year) + fmt::format("-{:02}-{:02}", c.month, c.day); break;
      case 'T': out += fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); break;
      case 'R': out += fmt::format("{:02}:{:02}", c.hour, c.minute); break;
      case 'D': out += fmt::format("{:02}/{:02}/{:02}", c.month, c.day, c.year - floor_div(c.year, 100) * 100); break;
      case 's': out += std::to_string(t.seconds); break;
      case 'f': out += fmt::format("{:09}", c.nanos); break;
      case 'z': out += "+0000"; break;
      case 'Z': out += "UTC"; break;
      case '%': out += "%"; break;
      case 'n': out += "\n"; break;
      case 't': out += "\t"; break;
      // An unknown specifier is kept as written, both characters; parse_time refuses one instead.
      default:
        out.push_back('%');
        out.push_back(f);
    }
  }
  return out;
}

// Fields the pattern does not name keep the defaults of CivilTime, and with no offset specifier
// the text counts as UTC. Where a field is named twice the later value wins.
std::expected<Timestamp, TimeError> parse_time(std::string_view text, std::string_view pattern) {
  Cursor cur{text};
  CivilTime c;
  std::int64_t offset = 0;
  auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  auto field = [&](unsigned& into, std::size_t width) -> std::expected<void, TimeError> {
    auto v = cur.digits(width);
    if (!v) return std::unexpected(v.error());
    into = *v;
    return {};
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    std::expected<void, TimeError> st;
    // White space in the pattern matches any run of it in the text, including none.
    if (is_space(p)) {
      while (!cur.done() && is_space(text[cur.i])) ++cur.i;
      continue;
    }
    if (p != '%' || i + 1 >= pattern.size()) {
      st = cur.literal(p);
      if (!st) return std::unexpected(st.error());
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.substr(0, 2) == ":z") {
      auto o = cur.offset(false, false);
      if (!o) return std::unexpected(o.error());
      offset = *o;
      i += 2;
      continue;
    }
    if (rest.substr(0, 2) == ".f") {
      auto n = cur.fraction();
      if (!n) return std::unexpected(n.error());
      c.nanos = *n;
      i += 2;
      continue;
    }
    unsigned year = 0;
    switch (pattern[++i]) {
      // Exactly four digits are read, without a sign, so the longer years that format_time writes
      // with "+" or "-" do not read back.
      case 'Y':
        st = field(year, 4);
        c.year = year;
        break;
      case 'm': st = field(c.month, 2); break;
      case 'd': st = field(c.day, 2); break;
      case 'H': st = field(c.hour, 2); break;
      case 'M': st = field(c.minute, 2); break;
      case 'S': st = field(c.second, 2); break;
      case 'T': {
        // The nested call must use up its whole slice, so success means that exactly eight
        // characters were read and the cursor can move by 8. A shorter rest fails inside it.
        auto t = parse_time(text.substr(cur.i, 8), "%H:%M:%S");
        if (!t) return std::unexpected(t.error());
        const CivilTime tc = to_civil(*t);
        c.hour = tc.hour, c.minute = tc.minute, c.second = tc.second;
        cur.i += 8;
        break;
      }
      case 'F': {
        // The first step that fails leaves its error in `st`, the later ones are skipped, and the
        // check after the switch returns it.
        st = field(year, 4);
        c.year = year;
        if (st) st = cur.literal('-');
        if (st) st = field(c.month, 2);
        if (st) st = cur.literal('-');
        if (st) st = field(c.day, 2);
        break;
      }
      case 'z': {
        // Takes "+0530" as well as "+05:30", while "%:z" insists on the colon; neither accepts
        // "Z".
        auto o = cur.offset(false, true);
        if (!o) return std::unexpected(o.error());
        offset = *o;
        break;
      }
      case 'Z': {
        if (text.substr(cur.i, 3) != "UTC") return std::unexpected(Cursor::invalid());
        cur.i += 3;
        break;
      }
      case '%': st = cur.literal('%'); break;
      default: return std::unexpected(TimeError{"bad or unsupported format string"});
    }
    if (!st) return std::unexpected(st.error());
  }
  if (!cur.done()) return std::unexpected(TimeError{"trailing input"});
  if (c.second > 60) return std::unexpected(Cursor::out_of_range());
  return assemble(c, offset);
}

// Minutes are not rolled over into hours: 3725 seconds give "62:05".
std::string format_minutes_seconds(std::uint64_t total_seconds) {
  return fmt::format("{}:{:02}", total_seconds / 60, total_seconds % 60);
}

}  // namespace kit
