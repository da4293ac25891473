/*
 * Tests whether a string matches one of nine named string formats, using hand-written scanning
 * instead of regular expressions. find_format_check maps a format name to its check function, and
 * each check takes the whole string and answers yes or no. The date and time readers share a
 * cursor, `pos`, that moves past what they accept, so their callers must still compare it with the
 * string's size to refuse trailing text. The other checks split the string at its separators and
 * test the pieces, with the URI and e-mail checks reusing the host and IP address checks. No state
 * is kept between calls.
 */
#include "kit/json_schema_format.h"

#include <array>
#include <cstddef>
#include <string>

#include "kit/time.h"

namespace kit::json_schema {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Reads `count` decimal digits at `pos` into `out`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // The length is tested before any character is read, so short input fails with `pos` unmoved. A
  // bad digit also leaves `pos` alone, but `out` may then hold a partial value.
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return true;
}

// Steps over `c` only when it is the next character; at the end of the input it fails without
// reading.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Date {
  int year = 0, month = 0, day = 0;
};

// full-date = 4DIGIT "-" 2DIGIT "-" 2DIGIT, a day that exists.
bool read_full_date(std::string_view s, std::size_t& pos, Date& d) {
  if (!read_digits(s, pos, 4, d.year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, d.month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d.day))
    return false;
  // Only the digit layout has been checked so far. from_civil decides whether the month and day
  // exist, so an impossible day such as 2023-02-30 depends on it for refusal.
  kit::CivilTime civil;
  civil.year = d.year;
  civil.month = static_cast<unsigned>(d.month);
  civil.day = static_cast<unsigned>(d.day);
  return kit::from_civil(civil).has_value();
}

// full-time = HH ":" MM ":" SS [ "." 1*DIGIT ] ( "Z" / ("+" / "-") HH ":" MM ),
// letters in either case; second 60 only where the UTC time is 23:59:60.
bool read_full_time(std::string_view s, std::size_t& pos) {
  int hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
    return false;
  // Two digits can reach 99, so the ranges are tested here. Second 60 passes for now and is
  // settled once the offset is known.
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // A point needs at least one digit after it, so "12:00:00.Z" fails.
    if (pos == first) return false;
  }
  // The offset is mandatory: a time that ends after its seconds or fraction is refused.
  if (pos >= s.size()) return false;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  if (second == 60) {
    // Local time minus the offset gives UTC, and the double modulo brings a negative result back
    // into 0..1439. For 00:59:60+01:00, 59 - 60 is -1, which wraps to 1439, or 23:59, and is
    // accepted. For 15:59:60-08:00, 959 + 480 is 1439 as well.
    const int utc_minute = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minute != 23 * 60 + 59) return false;
  }
  return true;
}

// Every character is allowed by `allowed`, or starts a percent escape.
template <typename Allowed>
bool all_chars(std::string_view s, Allowed allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside the piece being tested, so "%4" at its end fails.
      // `allowed` is never asked about '%', so a bare percent sign cannot pass.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

bool is_ip_future(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  // Needs at least one hex digit after the 'v', then a dot, then at least one more character;
  // "v1.a" is the shortest form that passes.
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i)
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
  return true;
}

bool is_authority(std::string_view a) {
  // Splits at the first '@'. A second one stays in the host or port, where it is not allowed, and
  // fails there.
  const std::size_t at = a.find('@');
  if (at != std::string_view::npos) {
    if (!all_chars(a.substr(0, at), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }))
      return false;
    a = a.substr(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a[0] == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = a.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal)) return false;
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    // The bracketed literal has already been checked, and its colons would fail the plain host
    // test below, so the host is emptied to pass it.
    host = {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  for (char c : port)
    if (!is_digit(c)) return false;
  return all_chars(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~";
  char previous = 0;
  for (char c : s) {
    if (c == '.') {
      // Two dots in a row would make an empty atom; the ends were checked above.
      if (previous == '.') return false;
    } else if (!is_alpha(c) && !is_digit(c) && kAtext.find(c) == std::string_view::npos) {
      return false;
    }
    previous = c;
  }
  return true;
}

bool is_quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash takes the next character with it, so an escaped quote does not end the text.
      // If that character is the closing quote itself, as in a lone backslash between quotes, the
      // string is unterminated and fails.
      if (++i + 1 >= s.size()) return false;
    } else if (c == '"' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_date_time(std::string_view s) {
  std::size_t pos = 0;
  Date date;
  if (!read_full_date(s, pos, date)) return false;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return false;
  ++pos;
  if (!read_full_time(s, pos) || pos != s.size()) return false;
  // The grammar holds; the shared RFC 3339 reader confirms the instant (a
  // leap second stands as the second before it).
  std::string text(s);
  // A full date and time has been matched, so indexes 17 and 18 are the two digits of the seconds.
  // Seconds above 60 were refused, so a leading '6' can only be 60.
  if (text.size() > 18 && text[17] == '6' && text[18] == '0') {
    text[17] = '5';
    text[18] = '9';
  }
  return kit::parse_rfc3339(text).has_value();
}

bool is_date(std::string_view s) {
  std::size_t pos = 0;
  Date date;
  return read_full_date(s, pos, date) && pos == s.size();
}

bool is_time(std::string_view s) {
  std::size_t pos = 0;
  return read_full_time(s, pos) && pos == s.size();
}

bool is_hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty label covers a leading dot, a doubled dot and a trailing dot, so "example.com." is
    // refused. The test comes first because front() and back() need a non-empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_email(std::string_view s) {
  // The last '@' is the separator because a quoted local part may contain others, as in
  // "a@b"@example.com with its quotes. Refusing an '@' at either end also keeps `domain` non-empty
  // for front() below.
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (!is_dot_atom(local) && !is_quoted_local(local)) return false;
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    // The domain starts with '[' and ends with ']', so it has at least two characters and the
    // subtraction cannot wrap.
    const std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return is_ipv6(literal.substr(5));
    return is_ipv4(literal);
  }
  return is_hostname(domain);
}

bool is_uri(std::string_view s) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return false;
  for (std::size_t i = 1; i < colon; ++i)
    if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return false;
  std::string_view rest = s.substr(colon + 1);
  const auto query_char = [](char c) { return is_pchar(c) || c == '/' || c == '?'; };
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment. A second '#' is not in query_char and fails.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!all_chars(rest.substr(hash + 1), query_char)) return false;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    if (!all_chars(rest.substr(question + 1), query_char)) return false;
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    // Without a slash, substr(0, npos) takes everything left as the authority, and the path
    // becomes empty.
    if (!is_authority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return all_chars(rest, [](char c) { return is_pchar(c) || c == '/'; });
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens must stand at exactly these four places and hex digits of either case elsewhere;
    // version and variant digits are not examined.
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t first = pos;
    int value = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - first < 3) value = value * 10 + (s[pos++] - '0');
    const std::size_t length = pos - first;
    // A lone "0" is fine, but "01" is refused for its leading zero.
    if (length == 0 || value > 255 || (length > 1 && s[first] == '0')) return false;
    ++parts;
    if (pos == s.size()) return parts == 4;
    if (s[pos] != '.' || parts == 4) return false;
    ++pos;
  }
}

bool is_ipv6(std::string_view s) {
  // Counts the 16-bit groups of one side of "::"; a dotted quad may end the
  // address and stands for two groups.
  const auto count_groups = [](std::string_view side, bool last_side, int& groups) {
    groups = 0;
    if (side.empty()) return true;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = side.find(':', start);
      const std::string_view group = side.substr(start, colon == std::string_view::npos ? side.npos : colon - start);
      // Only the final group of the final side may be a dotted quad. Before "::" it falls through
      // to the hex test and fails.
      if (colon == std::string_view::npos && last_side && group.find('.') != std::string_view::npos) {
        if (!is_ipv4(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (char c : group)
        if (!is_hex(c)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  const std::size_t gap = s.find("::");
  int before = 0, after = 0;
  if (gap == std::string_view::npos) return count_groups(s, true, before) && before == 8;
  // Searching from gap + 1 lets the matches overlap, so ":::" is refused as well as two separate
  // gaps.
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  return count_groups(s.substr(0, gap), false, before) && count_groups(s.substr(gap + 2), true, after) &&
         before + after <= 7;
}

FormatCheck find_format_check(std::string_view name) {
  struct Entry {
    std::string_view name;
    FormatCheck check;
  };
  // The array size is written out, so a new format needs it raised along with its entry.
  static constexpr std::array<Entry, 9> kChecks{{
      {"date-time", is_date_time},
      {"date", is_date},
      {"time", is_time},
      {"email", is_email},
      {"hostname", is_hostname},
      {"uri", is_uri},
      {"uuid", is_uuid},
      {"ipv4", is_ipv4},
      {"ipv6", is_ipv6},
  }};
  for (const Entry& e : kChecks)
    if (e.name == name) return e.check;
  // Names are compared exactly, including case; a null result tells the caller that the format has
  // no check here.
  return nullptr;
}

}  // namespace kit::json_schema
