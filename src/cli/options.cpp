/*
 * Looks up options by scanning the argument list and converts their text to numbers. The integer
 * readers go from flag_value through parse_whole to parse_unsigned, and flag_real goes through
 * parse_finite_real; a failed conversion is wrapped by invalid_value_text, so the user sees the
 * option and its value. An absent option is a success holding an empty optional, so callers check
 * the expected first and the optional second. Nothing is remembered between calls.
 */
#include "cli/options.h"

#include "kit/path_confine.h"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace cli {
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one sign is removed: "+" alone is then caught by the empty check, and "++5" fails at its
  // second plus.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, a digit of 5 gives a limit of 1844674407370955161 and passes, making
    // UINT64_MAX; a digit of 6 lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<double, std::string> parse_finite_real(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. Without
  // the second check "+-1" would be read as -1.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::unexpected("invalid float literal");
  }
  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  bool whole = result.ptr == body.data() + body.size();
  // "1e999" is a well-formed number outside the range of double and gets its own message; "1e999x"
  // has trailing text and falls through to the invalid literal error.
  if (result.ec == std::errc::result_out_of_range && whole) {
    return std::unexpected("not a finite number");
  }
  if (result.ec != std::errc() || !whole || body.empty()) {
    return std::unexpected("invalid float literal");
  }
  // std::from_chars reads "inf" and "nan" successfully, so they have to be refused here.
  if (!std::isfinite(value)) return std::unexpected("not a finite number");
  return value;
}

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty list.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<std::string> flag_string(const Args& args, std::string_view name) {
  return flag_value(args, name);
}

std::vector<std::string> flag_values(const Args& args, std::string_view name) {
  std::vector<std::string> values;
  size_t i = 0;
  while (i + 1 < args.size()) {
    if (args[i] == name) {
      values.push_back(args[i + 1]);
      // Stepping over the value matters when it equals the name: "--x --x a" yields the single
      // value "--x", where a step of one would also yield "a".
      i += 2;
    } else {
      i += 1;
    }
  }
  return values;
}

std::string invalid_value_text(std::string_view name, std::string_view value, std::string_view reason) {
  return fmt::format("invalid {} \"{}\": {}", name, kit::escape_control(value), reason);
}

std::expected<std::uint64_t, std::string> parse_whole(std::string_view name, std::string_view value,
                                                      std::uint64_t max) {
  auto number = parse_unsigned(value);
  if (!number) return std::unexpected(invalid_value_text(name, value, number.error()));
  if (*number > max) return std::unexpected(invalid_value_text(name, value, "number too large to fit in target type"));
  return *number;
}

std::expected<std::optional<std::uint32_t>, std::string> flag_u32(const Args& args,
                                                                  std::string_view name) {
  const auto value = flag_value(args, name);
  if (!value) return std::optional<std::uint32_t>{};
  // The bound makes the narrowing cast below lossless: 4294967296 is refused instead of becoming
  // 0.
  auto number = parse_whole(name, *value, UINT32_MAX);
  if (!number) return std::unexpected(number.error());
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*number)};
}

std::expected<std::optional<std::uint64_t>, std::string> flag_whole(const Args& args, std::string_view name) {
  const auto value = flag_value(args, name);
  if (!value) return std::optional<std::uint64_t>{};
  auto number = parse_whole(name, *value);
  if (!number) return std::unexpected(number.error());
  return std::optional<std::uint64_t>{*number};
}

std::expected<std::optional<double>, std::string> flag_real(const Args& args, std::string_view name) {
  const auto value = flag_value(args, name);
  if (!value) return std::optional<double>{};
  auto number = parse_finite_real(*value);
  if (!number) return std::unexpected(invalid_value_text(name, *value, number.error()));
  return std::optional<double>{*number};
}

bool has_flag(const Args& args, std::string_view name) {
  for (const auto& arg : args) {
    if (arg == name) return true;
  }
  return false;
}

std::string uuid_like() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is printed as 0 so that no second dash
  // appears in the identifier.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("cli-{}", nanos < 0 ? 0 : nanos);
}

}  // namespace cli
