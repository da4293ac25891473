// The contract of the scriptable commands (scan, suggest, structure-plan,
// execute): their outcome record, the exit classes derived from failure
// texts, and the --json envelope, one JSON document on standard output whose
// shape does not depend on success or failure. Single-threaded use only.
#pragma once

#include "cli/options.h"
#include "kit/json_tree.h"

#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

inline constexpr std::string_view kCliJsonSchema = "vantrel-dorrik/cli-json/v1";

// Exit classes of the scriptable commands and of a failed simulate.
enum ExitClass : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitScanFailed = 2,
  kExitPlanRefused = 3,
  kExitPartial = 4,
};

// Where the dispatcher writes results and failure lines.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The success result of a scriptable handler.
struct CliOutcome {
  kit::json::OrderedTree value;  // the document printed with --json: an envelope
  std::int32_t code = 0;         // the exit status; 0 for full success

  // Writes the value as pretty JSON and a line feed, or returns
  // "failed to encode --json envelope: {}".
  std::expected<void, std::string> emit_json(std::FILE* out = stdout) const;
};

using ScriptableResult = std::expected<CliOutcome, std::string>;

// The --json document; its members are written in byte order of the keys.
struct CliEnvelope {
  std::map<std::string, std::string> artifact_paths;  // artifact name -> path
  std::string command;
  bool ok = false;
  std::optional<std::string> plan_id;
  std::vector<std::string> receipt_paths;
  std::string summary;
};

kit::json::OrderedTree to_json(const CliEnvelope& envelope);

// Builds the envelope of a command; a later artifact with the same name
// replaces an earlier one.
kit::json::OrderedTree envelope(std::string_view command, bool ok, std::string_view summary,
                                std::optional<std::string> plan_id, std::vector<std::string> receipt_paths,
                                const std::vector<std::pair<std::string, std::string>>& artifact_paths);

// The exit class (1 to 4, never 0) of a command's failure text.
int classify(std::string_view command, std::string_view error);

// Pretty JSON with two-space indentation. Text that is not valid UTF-8 is
// written with U+FFFD in place of the broken bytes, so an envelope naming an
// odd path still reaches the caller.
std::expected<std::string, std::string> encode_pretty_json(const kit::json::OrderedTree& value);

// "{command} failed: {text}" and a line feed: the one failure line of every
// command, which names the command once even when the text already begins
// with "{command} failed: ".
std::string failure_line(std::string_view command, std::string_view text);

// Writes failure_line on standard error, after flushing what the command
// already wrote on standard output.
void write_failure_line(const Console& console, std::string_view command, std::string_view text);

// Prints a scriptable command's result as the contract says and returns the
// exit status. On failure the failure line precedes the envelope; on success
// the envelope precedes the failure line of a non-zero code.
int dispatch_scriptable(std::string_view command, const Args& args, const ScriptableResult& result,
                        const Console& console = {});

}  // namespace cli
