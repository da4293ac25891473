/*
 * Runs the plan-filter command from option words to a finished child plan file. The run goes in
 * one line: the parent plan is read and decoded, the options become a filter, the filter yields
 * the child plan, and the child is rendered to text and written. Each step hands on a value or an
 * error text, and the first error ends the run, so the order of steps decides which problem the
 * user hears about. The number parsers at the end serve the numeric options and word their own
 * refusals.
 */
#include "plan/plan_filter_command.h"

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
using Args = std::vector<std::string>;

constexpr std::string_view kUsage =
    "usage: vantrel-dorrik plan-filter --plan <PARENT.json> --output <CHILD.json> \\\n"
    "  [--action-id ID]... [--path-prefix P]... [--category C]... \\\n"
    "  [--min-allocated-bytes N] [--min-stale-score S] [--max-actions N] [--max-source-bytes N] \\\n"
    "  [--root-only] [--volume-root <DIR>]";

// The element after the first occurrence of `name` that has one.
std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  // Stopping one short of the end means the element read as the value exists, and an empty
  // argument list gives no pass at all.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

// Every value of a repeatable option; a value is never a new occurrence.
std::vector<std::string> flag_values(const Args& args, std::string_view name) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < args.size();) {
    if (args[i] == name) {
      // Stepping over the value keeps it from being matched as an option: "--category --category
      // x" gives the single value "--category".
      values.push_back(args[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return values;
}

// Looks at every position, the last included, because a switch takes no value.
bool has_flag(const Args& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// Keeps three outcomes apart: an absent option succeeds with an empty optional, a good value
// succeeds with the number, and a bad one fails with the option named, as in "invalid
// --max-actions: invalid digit found in string".
template <typename T>
std::expected<std::optional<T>, std::string> parse_option(
    const Args& args, std::string_view name,
    std::expected<T, std::string> (*parse)(std::string_view)) {
  std::optional<std::string> value = flag_value(args, name);
  if (!value) return std::optional<T>();
  auto parsed = parse(*value);
  if (!parsed) return std::unexpected(fmt::format("invalid {}: {}", name, parsed.error()));
  return std::optional<T>(*parsed);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  // Reads errno at the moment it is called, so no call that may change errno can come between the
  // failure and this.
  auto failed = [&] {
    return std::unexpected(fmt::format("failed to read plan {}: {}", path, std::strerror(errno)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before any data arrived is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the read's error is kept across it for the message.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return failed();
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> ensure_parent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare file name such as "child.json" has no parent, and a root path is its own parent;
  // neither needs a directory made.
  if (parent.empty() || parent == fs::path(path)) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  // Directories that already exist are not an error here.
  if (error) {
    return std::unexpected(fmt::format("failed to create {}: {}", parent.string(), error.message()));
  }
  return {};
}

// Writes the child plan whole through the durable writer.
std::expected<void, std::string> write_file(const std::string& path, std::string_view text) {
  kit::AtomicWriteOptions options;
  // The directory is made beforehand by ensure_parent, which has its own error text.
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(fmt::format("failed to write child plan {}: {}", path, written.error().system_message));
  }
  return {};
}

// Numeric options are checked in a fixed order, so with several bad values the first one checked
// here is reported, whatever their order on the command line.
std::expected<plan_filter::PlanFilter, std::string> filter_from_args(const Args& args) {
  plan_filter::PlanFilter filter;
  for (std::string& id : flag_values(args, "--action-id")) filter.action_ids.insert(std::move(id));
  for (std::string& p : flag_values(args, "--path-prefix")) filter.path_prefixes.emplace_back(p);
  filter.categories = flag_values(args, "--category");

  auto min_bytes = parse_option<std::uint64_t>(args, "--min-allocated-bytes", parse_unsigned);
  if (!min_bytes) return std::unexpected(min_bytes.error());
  filter.min_allocated_bytes = *min_bytes;
  auto min_score = parse_option<double>(args, "--min-stale-score", parse_finite_real);
  if (!min_score) return std::unexpected(min_score.error());
  filter.min_stale_score = *min_score;
  auto max_actions = parse_option<std::uint64_t>(args, "--max-actions", parse_unsigned);
  if (!max_actions) return std::unexpected(max_actions.error());
  filter.max_actions = *max_actions;
  auto max_bytes = parse_option<std::uint64_t>(args, "--max-source-bytes", parse_unsigned);
  if (!max_bytes) return std::unexpected(max_bytes.error());
  filter.max_source_bytes = *max_bytes;

  filter.root_only = has_flag(args, "--root-only");
  if (auto root = flag_value(args, "--volume-root")) filter.volume_root = *root;
  return filter;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit 5 passes and gives exactly 18446744073709551615, while 6
    // lowers the limit to 1844674407370955160 and is refused.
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
  // from_chars takes no leading plus, so one is removed here; without the check below, "+-1" would
  // then read as -1.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::unexpected("invalid float literal");
  }
  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  // Parsing stops at the first character that does not fit, so "1.5x" yields a number but leaves
  // the end unreached and is refused.
  bool whole = result.ptr == body.data() + body.size();
  if (result.ec == std::errc::result_out_of_range && whole) {
    return std::unexpected("not a finite number");
  }
  if (result.ec != std::errc() || !whole || body.empty()) {
    return std::unexpected("invalid float literal");
  }
  // from_chars also accepts words such as "inf" and "nan", which get through the checks above.
  if (!std::isfinite(value)) return std::unexpected("not a finite number");
  return value;
}

std::expected<void, std::string> run_plan_filter_command(const Args& args, std::ostream& err) {
  std::optional<std::string> plan_path = flag_value(args, "--plan");
  if (args.size() < 2 || !plan_path) return std::unexpected(std::string(kUsage));
  std::optional<std::string> output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output <CHILD.json> is required");

  auto text = read_file(*plan_path);
  if (!text) return std::unexpected(text.error());
  auto parent = plan_from_json(*text);
  if (!parent) return std::unexpected("invalid plan JSON: " + parent.error());

  // The options are examined after the parent has loaded, so an unreadable parent is reported
  // ahead of a bad option value.
  auto filter = filter_from_args(args);
  if (!filter) return std::unexpected(filter.error());
  auto child = plan_filter::filter_action_plan(*parent, *filter);
  if (!child) return std::unexpected("plan-filter failed: " + child.error().display());

  // Comes after filtering, so a refused filter leaves no new directories behind.
  if (auto made = ensure_parent(*output); !made) return std::unexpected(made.error());
  auto rendered = plan_to_json(*child);
  if (!rendered) return std::unexpected(rendered.error());
  if (auto written = write_file(*output, *rendered); !written) {
    return std::unexpected(written.error());
  }
  // Reached once the child is written; the checksum is shortened to its first 16 characters for
  // display.
  err << fmt::format("plan-filter: parent={} \u2192 child={} actions {}\u2192{}, checksum {}\n",
                     parent->plan_id, child->plan_id, parent->summary.total_actions,
                     child->summary.total_actions, child->checksum.substr(0, 16));
  return {};
}

}  // namespace plan
