// Handlers of the packet commands: federation-wrap (a JSON artifact in a
// federation envelope), ostrel-preflight (the sibling guard's advisory
// answer) and compile-handoff (the hand-off envelope of a run directory).
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "census/federation.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "flow/handoff.h"

namespace cli {
namespace {

constexpr const char* kWrapUsage =
    "usage: vantrel-dorrik federation-wrap --body ARTIFACT.json --output ENV.json [--run-id ID] [--verdict STR]";
constexpr const char* kHandoffUsage = "usage: vantrel-dorrik compile-handoff --run-dir <DIR> [--output handoff.json]";

void print_line(std::FILE* stream, const std::string& text) {
  // Writes by length, so a NUL byte inside the text does not cut the line short, and flushes at
  // once, so the line is out before the handler returns.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// --port as a whole number from 1 to 65535, the default when absent.
std::expected<std::uint16_t, std::string> guard_port(const Args& args) {
  const auto value = flag_value(args, "--port");
  // An absent option is not an error: the default port is returned without any parsing.
  if (!value) return census::federation::kDefaultGuardPort;
  // The cast at the end relies on this limit: 65535 still fits 16 bits, while 65536 would wrap
  // round to 0.
  const auto parsed = parse_whole("--port", *value, std::numeric_limits<std::uint16_t>::max());
  if (!parsed) return std::unexpected(parsed.error());
  // The limit above bounds only the top of the range, so zero needs a check of its own.
  if (*parsed == 0) return std::unexpected(invalid_value_text("--port", *value, "must be between 1 and 65535"));
  return static_cast<std::uint16_t>(*parsed);
}

}  // namespace

CommandResult handle_federation_wrap(const Args& args) {
  const auto body = flag_value(args, "--body");
  if (!body) return std::unexpected(kWrapUsage);
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output required");
  // The argument of value_or is evaluated in any case, so uuid_like() runs even when --run-id is
  // given and its result is then dropped.
  flow::WrapFileRequest request{*body, *output, flag_value(args, "--run-id").value_or(uuid_like()),
                                flag_value(args, "--verdict").value_or("ok")};
  auto wrapped = flow::wrap_file(request);
  if (!wrapped) return std::unexpected(wrapped.error());
  print_line(stderr, fmt::format("federation-wrap: {}", *output));
  return {};
}

CommandResult handle_ostrel_preflight(const Args& args) {
  const auto port = guard_port(args);
  if (!port) return std::unexpected(port.error());
  const census::federation::OstrelGuardResult result = flow::guard_preflight(*port, flag_value(args, "--repo"));
  auto text = census::federation::to_pretty_json(result);
  if (!text) return std::unexpected(text.error().message);
  print_line(stdout, *text);
  // The answer is printed before this test, so a caller gets the JSON on standard output even when
  // the command fails with a denial.
  if (result.allowed == false) return std::unexpected("ostrel guard denied");
  return {};
}

CommandResult handle_compile_handoff_cmd(const Args& args) {
  auto run_dir = flag_value(args, "--run-dir");
  // The option wins; a positional directory is looked for only when --run-dir is absent.
  if (!run_dir) run_dir = first_positional("compile-handoff", args);
  if (!run_dir) return std::unexpected(kHandoffUsage);
  auto written = flow::compile_handoff({*run_dir, flag_value(args, "--output"), uuid_like()});
  if (!written) return std::unexpected(written.error());
  print_line(stderr, fmt::format("compile-handoff written: {}", written->output_path));
  if (written->default_copy) print_line(stderr, fmt::format("compile-handoff copy: {}", *written->default_copy));
  // A copy that could not be made is only a warning. The hand-off itself has been written by now,
  // so the command still succeeds.
  if (written->default_copy_error) {
    print_line(stderr, fmt::format("warning: no copy at the run folder's default path: {}", *written->default_copy_error));
  }
  return {};
}

}  // namespace cli
