// The style commands: styles (and list-styles) lists the built-in structure
// styles; style-draft drafts a profile through the local model server or the
// keyword overlay and prints or saves it as a structure template;
// style-export resolves a template or built-in style with an optional prompt
// overlay and saves the result as a structure template. None of them opens
// the graph database. The work is the workflow layer's (flow/style.h);
// these handlers read options and print.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cli/handlers.h"
#include "flow/style.h"
#include "policy/builtin_styles.h"
#include "policy/style_draft.h"

namespace cli {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::string draft_usage() {
  return fmt::format(
      "usage: vantrel-dorrik style-draft --prompt \"\u2026\" [--style "
      "media-archive|flat-type|greek-gods] [--out profile.toml] [--model "
      "gemma4:e4b|gemma4:e2b|gemma4:12b] [--endpoint {}] [--timeout-secs N]\n"
      "  Gemma 4 only (default model gemma4:e4b when --model omitted and "
      "STRUCTURE_STYLE_MODEL/OLLAMA_MODEL unset)",
      policy::structure_style_draft::kDefaultEndpoint);
}

constexpr std::string_view kExportUsage =
    "usage: vantrel-dorrik style-export --out PATH [--style media-archive|flat-type|greek-gods] "
    "[--structure-prompt \"\u2026\"] [--structure-template PATH]";

}  // namespace

CommandResult handle_styles(const Args& args) {
  const std::vector<flow::StyleEntry> entries = flow::builtin_styles();
  if (has_flag(args, "--json")) {
    auto text = flow::styles_json(entries);
    if (!text) return std::unexpected(std::move(text.error()));
    print(stdout, *text + "\n");
    return {};
  }
  std::size_t width = 12;
  for (const flow::StyleEntry& entry : entries) width = std::max(width, char_count(entry.name));
  for (const flow::StyleEntry& entry : entries) {
    std::string padding(width - char_count(entry.name), ' ');
    print(stdout, fmt::format("{}{}  {}\n", entry.name, padding, entry.title));
  }
  return {};
}

CommandResult handle_style_draft(const Args& args) {
  const std::optional<std::string> prompt = flag_value(args, "--prompt");
  if (!prompt) return std::unexpected(draft_usage());
  flow::StyleDraftRequest request;
  request.prompt = *prompt;
  request.base_style = flag_value(args, "--style").value_or("media-archive");
  // A style the program does not have would be drafted from silently.
  if (!policy::structure_profile::resolve_builtin_style(request.base_style)) {
    return std::unexpected(
        invalid_value_text("--style", request.base_style, "not a built-in style (see: vantrel-dorrik styles)"));
  }
  request.out_path = flag_value(args, "--out");
  request.model = flag_value(args, "--model");
  request.endpoint = flag_value(args, "--endpoint");
  auto timeout = flag_whole(args, "--timeout-secs");
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) request.timeout_secs = **timeout;

  auto drafted = flow::draft_style(request, [](const flow::DraftedStyle& style) { print(stderr, style.summary); });
  if (!drafted) return std::unexpected(std::move(drafted.error()));
  if (!request.out_path) {
    print(stdout, drafted->toml);
    return {};
  }
  print(stderr, fmt::format("wrote {}\n", *request.out_path));
  return {};
}

CommandResult handle_style_export(const Args& args) {
  const std::optional<std::string> out = flag_value(args, "--out");
  if (!out) return std::unexpected(std::string(kExportUsage));
  flow::StyleExportRequest request;
  request.out_path = *out;
  request.style = flag_value(args, "--style");
  if (!request.style) request.style = flag_value(args, "--structure-style");
  request.prompt = flag_value(args, "--structure-prompt");
  if (!request.prompt) request.prompt = flag_value(args, "--prompt");
  request.template_path = flag_value(args, "--structure-template");

  auto exported = flow::export_style(
      request, [](const std::string& notes) { print(stderr, fmt::format("structure-style: {}\n", notes)); });
  if (!exported) return std::unexpected(std::move(exported.error()));
  print(stdout, fmt::format("path: {}\nprofile_id: {}\nbytes: {}\n", *out, exported->profile.id,
                            exported->toml.size()));
  return {};
}

}  // namespace cli
