/*
 * Makes a child plan on disk from a parent already loaded, and parses unsigned and real numbers
 * given as text. write_child_plan filters, makes the folder, renders and writes in that order and
 * returns at the first error, so the folder may exist although rendering or writing failed. The
 * two parsers share no state, and both accept the whole text or fail.
 */
#include "flow/plan_filter_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "plan/plan_filter.h"
#include "plan/plan_json.h"

namespace plan {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_parent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as "child.json" has no parent and the root is its own parent, so there is
  // nothing to create.
  if (parent.empty() || parent == fs::path(path)) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected(fmt::format("failed to create {}: {}", parent.string(), error.message()));
  }
  return {};
}

// Writes the child plan whole through the durable writer.
std::expected<void, std::string> write_file(const std::string& path, std::string_view text) {
  kit::AtomicWriteOptions options;
  // write_child_plan has already called ensure_parent, which reports a folder failure with its own
  // text.
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(fmt::format("failed to write child plan {}: {}", path, written.error().system_message));
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // One plus is dropped, so "+7" gives 7, while "+" alone and "++7" fail as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + digit cannot wrap. At value 1844674407370955161
    // a digit of 5 passes and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160
    // and is refused.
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
  // from_chars takes a leading minus but no plus, so the plus is stripped here. Without the second
  // check "+-1" would be read as -1.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::unexpected("invalid float literal");
  }
  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  bool whole = result.ptr == body.data() + body.size();
  // Tested before the general failure so that "1e999" is called not finite, while "1e999x", which
  // has text left over, is an invalid literal.
  if (result.ec == std::errc::result_out_of_range && whole) {
    return std::unexpected("not a finite number");
  }
  if (result.ec != std::errc() || !whole || body.empty()) {
    return std::unexpected("invalid float literal");
  }
  // from_chars reads "inf" and "nan" without an error, so they are turned away here.
  if (!std::isfinite(value)) return std::unexpected("not a finite number");
  return value;
}

std::expected<ActionPlan, std::string> write_child_plan(const ActionPlan& parent,
                                                        const plan_filter::PlanFilter& filter,
                                                        const std::string& output) {
  auto child = plan_filter::filter_action_plan(parent, filter);
  if (!child) return std::unexpected("plan-filter failed: " + child.error().display());
  if (auto made = ensure_parent(output); !made) return std::unexpected(made.error());
  auto rendered = plan_to_json(*child);
  if (!rendered) return std::unexpected(rendered.error());
  if (auto written = write_file(output, *rendered); !written) return std::unexpected(written.error());
  return std::move(*child);
}

}  // namespace plan
