#include "cli/options.h"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace cli {
namespace {

// Decimal digits with an optional leading "+"; the first fault met from the
// left decides the reason.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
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
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::unexpected("invalid float literal");
  }
  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  bool whole = result.ptr == body.data() + body.size();
  if (result.ec == std::errc::result_out_of_range && whole) {
    return std::unexpected("not a finite number");
  }
  if (result.ec != std::errc() || !whole || body.empty()) {
    return std::unexpected("invalid float literal");
  }
  if (!std::isfinite(value)) return std::unexpected("not a finite number");
  return value;
}

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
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
      i += 2;
    } else {
      i += 1;
    }
  }
  return values;
}

std::expected<std::optional<std::uint32_t>, std::string> flag_u32(const Args& args,
                                                                  std::string_view name) {
  const auto value = flag_value(args, name);
  if (!value) return std::optional<std::uint32_t>{};
  auto number = parse_u32(*value);
  if (!number) return std::unexpected(fmt::format("invalid {}: {}", name, number.error()));
  return std::optional<std::uint32_t>{*number};
}

bool has_flag(const Args& args, std::string_view name) {
  for (const auto& arg : args) {
    if (arg == name) return true;
  }
  return false;
}

std::optional<std::string> first_positional_arg(const Args& args) {
  bool skip_next = false;
  for (const auto& arg : args) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (arg == "--db") {
      skip_next = true;
      continue;
    }
    if (arg.size() <= 1) return arg;
    if (arg.starts_with("--")) continue;
    return arg;
  }
  return std::nullopt;
}

std::string uuid_like() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("cli-{}", nanos < 0 ? 0 : nanos);
}

}  // namespace cli
