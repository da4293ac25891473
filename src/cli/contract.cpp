/*
 * Turns the outcome of a scriptable command into console output and an exit status. Control enters
 * at dispatch_scriptable: a success is emitted as JSON on request and may still carry a non-zero
 * code, while an error text goes through classify for its status and is then wrapped in a failure
 * envelope. Both JSON paths share encode_pretty_json, and both kinds of failure share
 * write_failure_line. Because the status is derived from substrings of error texts, rewording a
 * message elsewhere can change an exit status.
 */
#include "cli/contract.h"

#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/text.h"

#include <fmt/core.h>

#include <array>
#include <span>

namespace cli {
namespace {

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// classify searches these tables in lowercased text, so an entry containing an uppercase letter
// could never match.
constexpr std::array<std::string_view, 14> kUsageTexts = {
    " is required",
    "unknown command",
    "unknown mode:",
    "unknown --pipeline-stage",
    "unknown --preset",
    "--preset requires",
    "cannot both be set",
    "--model <model_name> is required",
    "--model requires",
    "must be between 0 and 100",
    "must be quick|metadata|full",
    "refusing to write ",
    "refusing to replace ",
    "unknown option ",
};
constexpr std::array<std::string_view, 3> kPartialTexts = {
    "partial/rollback-needed", "rollback-needed", "execution completed with failed items",
};
constexpr std::array<std::string_view, 8> kRefusedTexts = {
    "approval failed", "acknowledgement must equal", "invalid evict ack", "checksum mismatch",
    "invalid plan",    "simulate blocked",           "plan refused",      "mixed plans are rejected",
};
constexpr std::array<std::string_view, 5> kMissingGraphTexts = {
    "no file nodes", "graph db does not exist", "target root does not exist", "pipeline failed",
    "scan cancelled",
};

bool write_all(std::FILE* out, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

std::expected<std::string, std::string> encode_pretty_json(const kit::json::OrderedTree& value) {
  kit::json::Writer writer(kit::json::Style::Pretty);
  writer.value(value);
  auto text = writer.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Encoding finishes before the first byte is written, so an encoding failure leaves nothing of the
// document on the stream.
std::expected<void, std::string> CliOutcome::emit_json(std::FILE* out) const {
  auto text = encode_pretty_json(value);
  if (!text) return std::unexpected(fmt::format("failed to encode --json envelope: {}", text.error()));
  text->push_back('\n');
  write_all(out, *text);
  std::fflush(out);
  return {};
}

// Keys are assigned in byte order, which a new member has to respect. An absent plan_id becomes
// null instead of being left out, keeping the shape constant.
kit::json::OrderedTree to_json(const CliEnvelope& envelope) {
  kit::json::OrderedTree artifacts = kit::json::OrderedTree::object();
  for (const auto& [name, path] : envelope.artifact_paths) artifacts[name] = path;

  kit::json::OrderedTree doc = kit::json::OrderedTree::object();
  doc["artifact_paths"] = std::move(artifacts);
  doc["command"] = envelope.command;
  doc["ok"] = envelope.ok;
  doc["plan_id"] = envelope.plan_id ? kit::json::OrderedTree(*envelope.plan_id) : nullptr;
  doc["receipt_paths"] = kit::json::OrderedTree(envelope.receipt_paths);
  doc["schema_version"] = kCliJsonSchema;
  doc["summary"] = envelope.summary;
  return doc;
}

kit::json::OrderedTree envelope(std::string_view command, bool ok, std::string_view summary,
                                std::optional<std::string> plan_id, std::vector<std::string> receipt_paths,
                                const std::vector<std::pair<std::string, std::string>>& artifact_paths) {
  CliEnvelope record;
  for (const auto& [name, path] : artifact_paths) record.artifact_paths[name] = path;
  record.command = command;
  record.ok = ok;
  record.plan_id = std::move(plan_id);
  record.receipt_paths = std::move(receipt_paths);
  record.summary = summary;
  return to_json(record);
}

// The first match wins, and the text outranks the command. For execute, "--journal <JOURNAL_PATH>
// is required" gives 1 and "partial/rollback-needed: ..." gives 4; only a text matching no table
// reaches the command's fallback, 3.
int classify(std::string_view command, std::string_view error) {
  const std::string text = kit::ascii_lower(error);
  if (text.starts_with("usage:") || text.starts_with("./vantrel-dorrik")) return kExitUsage;
  if (contains_any(text, kUsageTexts)) return kExitUsage;
  if (contains_any(text, kPartialTexts)) return kExitPartial;
  if (contains_any(text, kRefusedTexts)) return kExitPlanRefused;
  if (command == "scan") return kExitScanFailed;
  if (command == "simulate" || command == "execute") return kExitPlanRefused;
  if (command == "suggest" || command == "structure-plan") {
    return contains_any(text, kMissingGraphTexts) ? kExitScanFailed : kExitUsage;
  }
  return kExitUsage;
}

std::string failure_line(std::string_view command, std::string_view text) {
  // The command is named once, whatever layer already named it.
  const std::string prefix = fmt::format("{} failed: ", command);
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return fmt::format("{}{}\n", prefix, text);
}

void write_failure_line(const Console& console, std::string_view command, std::string_view text) {
  // Handlers print to stdout directly while console.out may be another stream, so both are flushed
  // to keep earlier output ahead of the failure line.
  std::fflush(stdout);
  std::fflush(console.out);
  write_all(console.err, failure_line(command, text));
  std::fflush(console.err);
}

int dispatch_scriptable(std::string_view command, const Args& args, const ScriptableResult& result,
                        const Console& console) {
  const bool json = has_flag(args, "--json");
  if (result) {
    if (json) {
      auto emitted = result->emit_json(console.out);
      if (!emitted) {
        write_failure_line(console, command, emitted.error());
        // An envelope that can't be encoded overrides the result's own code.
        return kExitUsage;
      }
    }
    if (result->code == 0) return kExitOk;
    const auto& value = result->value;
    // A partial run returns a value, not an error: code 4 with summary "partial/rollback-needed: 3
    // succeeded, 1 failed; ..." prints that summary after "execute failed: ". Without a string
    // summary the code is returned silently.
    if (value.is_object() && value.contains("summary") && value.at("summary").is_string()) {
      write_failure_line(console, command, value.at("summary").get<std::string>());
    }
    return result->code;
  }

  const int exit_class = classify(command, result.error());
  write_failure_line(console, command, result.error());
  if (json) {
    const auto doc = envelope(command, false, result.error(), std::nullopt, {}, {});
    // If encoding fails here the envelope is dropped; the failure line is already out and the
    // status stands.
    if (auto text = encode_pretty_json(doc)) {
      text->push_back('\n');
      write_all(console.out, *text);
      std::fflush(console.out);
    }
  }
  return exit_class;
}

}  // namespace cli
