// Handlers of the transcript and editing-bin commands: transcript-status,
// transcript-sidecar-path, transcript-run, transcript-search,
// edit-proxy-path and edit-bin-xml. The workflows are the workflow layer's
// (flow/transcript.h); these handlers read options and print.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "flow/transcript.h"
#include "kit/text.h"

namespace cli {
namespace {

constexpr const char* kSidecarUsage = "usage: vantrel-dorrik transcript-sidecar-path --file <PATH>";
constexpr const char* kRunUsage = "usage: vantrel-dorrik transcript-run --file <PATH> --out <PATH>";
constexpr const char* kSearchUsage =
    "usage: vantrel-dorrik transcript-search --root <DIR> --query \"\u2026\" [--max N]";
constexpr const char* kProxyUsage = "usage: vantrel-dorrik edit-proxy-path --file <PATH> --proxy-root <DIR>";
constexpr const char* kBinUsage =
    "usage: vantrel-dorrik edit-bin-xml --name <BIN_NAME> --clip <PATH> [--clip <PATH>]...";

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The value of the command's first required option, or nothing when it is
// missing or fewer than two arguments were given.
std::optional<std::string> first_required(const Args& args, std::string_view name) {
  if (args.size() < 2) return std::nullopt;
  return flag_value(args, name);
}

}  // namespace

// Takes no options. The text is gathered in one string and printed once at the end; the optional
// lines appear only when their field is set.
CommandResult handle_transcript_status(const Args&) {
  const packs::transcript::TranscriptStatus status = flow::transcript_status();
  std::string text =
      fmt::format("default_tier: {}\ndefault_tier_label: {}\n", packs::transcript::tier_name(status.default_tier),
                  packs::transcript::tier_label(status.default_tier));
  // Both the flag and the name are needed, since the name is dereferenced; a flag without a name
  // is printed as not found.
  if (status.local_backend_found && status.local_backend) {
    text += fmt::format("local_backend: {}\nlocal_backend_found: true\n", *status.local_backend);
  } else {
    text += "local_backend: (none)\nlocal_backend_found: false\n";
  }
  // Tested independently of the branch above, so a path, source or blocker can still follow
  // "local_backend: (none)".
  if (status.local_backend_path) text += fmt::format("local_backend_path: {}\n", *status.local_backend_path);
  if (status.local_backend_source) text += fmt::format("local_backend_source: {}\n", *status.local_backend_source);
  if (status.resolution_blocker) {
    text += fmt::format("resolution_blocker: {}\n", packs::transcript::blocker_label(*status.resolution_blocker));
  }
  if (status.resolution_note) text += fmt::format("resolution_note: {}\n", *status.resolution_note);
  text += fmt::format("api_wired: {}\n", status.api_wired);
  text += "note: transcripts are indexes, not masters; dorrik never requires transcription\n";
  out(text);
  return {};
}

CommandResult handle_transcript_sidecar_path(const Args& args) {
  const auto file = first_required(args, "--file");
  if (!file) return std::unexpected(kSidecarUsage);
  out(flow::transcript_sidecar_path(*file) + "\n");
  return {};
}

// Both options are required, and either one missing gives the same usage text. The lines after
// "written" depend on the run: language and model_hint are printed only if the sidecar has them.
CommandResult handle_transcript_run(const Args& args) {
  const auto file = first_required(args, "--file");
  const auto out_path = flag_value(args, "--out");
  if (!file || !out_path) return std::unexpected(kRunUsage);
  flow::TranscriptRunRequest request;
  request.media_path = *file;
  request.out_path = *out_path;
  auto run = flow::transcript_run(request);
  if (!run) return std::unexpected(run.error());
  const packs::transcript::TranscriptSidecar& sidecar = run->sidecar;
  std::string text = fmt::format("written: {}\n", run->written_path);
  // LeftAlone means the place beside the media already held a different file, which was not
  // overwritten; the run still counts as a success.
  if (run->beside == packs::transcript::BesideCopy::LeftAlone) {
    // The path may hold bytes that are not valid UTF-8, so it is converted for printing.
    text += fmt::format("left alone: {} (a different file is there; only --out was written)\n",
                        kit::utf8_lossy(run->beside_path));
  }
  text += fmt::format("segments: {}\n", sidecar.segments.size());
  if (sidecar.language) text += fmt::format("language: {}\n", *sidecar.language);
  if (sidecar.model_hint) text += fmt::format("model_hint: {}\n", *sidecar.model_hint);
  text += fmt::format("tier: {}\n", packs::transcript::tier_name(sidecar.tier));
  out(text);
  return {};
}

// Needs both --root and --query; the workflow returns finished text, to which the line end is
// added here.
CommandResult handle_transcript_search(const Args& args) {
  const auto root = first_required(args, "--root");
  const auto query = flag_value(args, "--query");
  if (!root || !query) return std::unexpected(kSearchUsage);
  flow::TranscriptSearchRequest request;
  request.root = *root;
  request.query = *query;
  const auto max = flag_whole(args, "--max");
  if (!max) return std::unexpected(max.error());
  // The outer level was the parse error, handled above; an empty inner value means no --max, and
  // the request keeps its own limit.
  if (*max) request.max_hits = static_cast<std::size_t>(**max);
  auto found = flow::transcript_search(request);
  if (!found) return std::unexpected(found.error());
  out(found->text + "\n");
  return {};
}

// Without --file the usage text is returned; with --file but no --proxy-root, the message names
// that option.
CommandResult handle_edit_proxy_path(const Args& args) {
  const auto file = first_required(args, "--file");
  if (!file) return std::unexpected(kProxyUsage);
  const auto proxy_root = flag_value(args, "--proxy-root");
  if (!proxy_root) return std::unexpected("--proxy-root <DIR> is required");
  out(flow::edit_proxy_path(*file, *proxy_root) + "\n");
  return {};
}

CommandResult handle_edit_bin_xml(const Args& args) {
  const auto name = first_required(args, "--name");
  if (!name) return std::unexpected(kBinUsage);
  // Trimmed just for this test: a name of blanks is refused, but a name such as " A " goes into
  // the request with its blanks.
  if (kit::trim_unicode_whitespace(*name).empty()) return std::unexpected("--name must be non-empty");
  // flag_values gathers the repeated --clip options; the initialiser is positional, name first and
  // clips second.
  flow::EditBinRequest request{*name, flag_values(args, "--clip")};
  if (request.clips.empty()) return std::unexpected("at least one --clip <PATH> is required");
  // No line end is added here, unlike in the path commands above: the XML is printed as the
  // workflow returns it.
  out(flow::edit_bin_xml(request));
  return {};
}

}  // namespace cli
