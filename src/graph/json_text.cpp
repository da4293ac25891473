#include "graph/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "graph/utf8.h"

namespace graph::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lays out the digits and decimal exponent of a real in scientific form
// ("d.ddde±x", as std::to_chars writes its shortest form) by our rules.
void append_scientific_text(std::string& out, std::string_view sci) {
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out.append(std::to_string(std::abs(exponent)));
}

template <typename Real>
void append_real(std::string& out, Real value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  append_scientific_text(out, std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
}

void append_digits(std::string& out, std::uint64_t value, int width) {
  std::array<char, 20> buf{};
  for (int i = width - 1; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf.data(), static_cast<std::size_t>(width));
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) ascii = false;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run_start));
  out.push_back('"');
  return ascii || is_valid_utf8(text);
}

void append_u64(std::string& out, std::uint64_t value) {
  std::array<char, 20> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
}

void append_f64(std::string& out, double value) { append_real(out, value); }

void append_f32(std::string& out, float value) { append_real(out, value); }

void append_time(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> clock{time - day};
  out.push_back('"');
  append_digits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  if (nanos != 0) {
    out.push_back('.');
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out.append("Z\"");
}

namespace {

// Reads `count` decimal digits at `at`, advancing it.
bool take_digits(std::string_view text, std::size_t& at, int count, int& value) {
  if (text.size() - at < static_cast<std::size_t>(count)) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[at++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool take_char(std::string_view text, std::size_t& at, char a, char b) {
  if (at >= text.size() || (text[at] != a && text[at] != b)) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!take_digits(text, at, 4, y) || !take_char(text, at, '-', '-') ||
      !take_digits(text, at, 2, mo) || !take_char(text, at, '-', '-') ||
      !take_digits(text, at, 2, d) || !take_char(text, at, 'T', 't') ||
      !take_digits(text, at, 2, h) || !take_char(text, at, ':', ':') ||
      !take_digits(text, at, 2, mi) || !take_char(text, at, ':', ':') ||
      !take_digits(text, at, 2, s)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (!take_char(text, at, 'Z', 'z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    int sign = text[at++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!take_digits(text, at, 2, oh) || !take_char(text, at, ':', ':') ||
        !take_digits(text, at, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (at != text.size()) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::int64_t seconds = sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600LL +
                         mi * 60LL + s - offset_seconds;
  // The range of a 64-bit count of nanoseconds, whole seconds inside it.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return std::nullopt;
  return sys_time<nanoseconds>{nanoseconds{seconds * 1'000'000'000 + nanos}};
}

}  // namespace graph::json
