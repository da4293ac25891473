/*
 * Lists the built-in structure styles and produces structure templates, either drafted through the
 * model server or resolved from a template or a style. Both producers take the same path: get a
 * profile, pass news of it to the caller's callback, make the parent folder, then write through
 * write_template. The callback runs before anything changes on disk, so its news reaches the
 * caller even when the write fails. The functions share no state; each works from its request, and
 * drafting from the environment too.
 */
#include "flow/style.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "policy/builtin_styles.h"
#include "policy/structure_style.h"
#include "policy/structure_template.h"
#include "policy/style_draft.h"

namespace flow {
namespace {

namespace style = policy::structure_style;
namespace draft = policy::structure_style_draft;

// The order matters to builtin_styles: the first name that resolves to a given profile becomes the
// entry's name and later ones its aliases. Keep a preferred name ahead of the others for its
// profile.
constexpr std::string_view kBuiltinNames[] = {"media-archive", "media-archive-v1", "flat-type",
                                              "flat-type-v1",  "greek-gods",       "greek-gods-v1"};
constexpr std::string_view kDefaultModel = "gemma4:e4b";
constexpr std::uint64_t kDefaultTimeoutSecs = 45;

// An environment variable that is set and valid UTF-8 (empty counts).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !kit::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Caps the seconds before multiplying, so the product cannot overflow a signed 64-bit count. The
// cap is 9223372036854775 seconds; times 1000 that is 9223372036854775000, just under INT64_MAX.
// An ordinary 45 becomes 45000.
std::chrono::milliseconds to_millis(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = INT64_MAX / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) * 1000);
}

// Creates the missing parents of an output path that names a directory
// part; the system's error text on failure.
std::expected<void, std::string> create_parent(const std::string& path) {
  std::optional<std::string> parent = kit::path_parent(path);
  // A bare file name such as style.toml has no folder to make, which counts as success.
  if (!parent || parent->empty()) return {};
  // Made as every output's folder is (flow/output_paths.h).
  if (auto made = open_output_folder(*parent); !made) return std::unexpected(std::move(made.error()));
  return {};
}

// The template as written to a file: the program's marker line first, so a
// later export knows the file for one of its own; the guard refuses any
// other file there.
std::string template_file_text(std::string_view toml) { return fmt::format("{}\n{}", kit::kStyleTemplateMarker, toml); }

// Callers run create_parent first, so the writer's own folder creation is switched off and a
// folder error keeps its separate text. The options hold only a pointer to the claim, which
// therefore has to outlive the write call.
std::expected<void, std::string> write_template(const std::string& path, std::string_view text) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  const kit::OutputClaim claim{kit::OutputKind::StyleTemplate, {}};
  options.claim = &claim;
  return write_file_as("write", path, text, options);
}

}  // namespace

std::vector<StyleEntry> builtin_styles() {
  std::vector<StyleEntry> entries;
  for (std::string_view name : kBuiltinNames) {
    auto profile = policy::structure_profile::resolve_builtin_style(name);
    // A name that does not resolve is left out of the list instead of failing it.
    if (!profile) continue;
    // Names are grouped by the id of the profile they resolve to, not by their spelling, so a
    // suffix like -v1 has no meaning here.
    auto same_id =
        std::find_if(entries.begin(), entries.end(), [&](const StyleEntry& e) { return e.id == profile->id; });
    if (same_id == entries.end()) {
      entries.push_back({std::string(name), profile->title, profile->id, {}});
    } else if (same_id->name != name) {
      same_id->aliases.emplace_back(name);
    }
  }
  return entries;
}

std::expected<std::string, std::string> styles_json(const std::vector<StyleEntry>& entries) {
  kit::json::Writer writer(kit::json::Style::Pretty);
  writer.begin_array();
  for (const StyleEntry& entry : entries) {
    writer.begin_object();
    if (!entry.aliases.empty()) {
      writer.key("aliases");
      writer.begin_array();
      for (const std::string& alias : entry.aliases) writer.string(alias);
      writer.end_array();
    }
    writer.key("id");
    writer.string(entry.name);
    writer.key("title");
    writer.string(entry.title);
    writer.end_object();
  }
  writer.end_array();
  // The writer calls above are not checked one by one; a failure comes to light here.
  auto text = writer.take();
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

std::expected<DraftedStyle, std::string> draft_style(const StyleDraftRequest& request,
                                                     const std::function<void(const DraftedStyle&)>& drafted) {
  // The first source that is set wins: the request, then the environment, then the default. Set
  // but empty still counts, so STRUCTURE_STYLE_MODEL="" gives an empty model name and OLLAMA_MODEL
  // is not consulted.
  std::optional<std::string> model = request.model;
  if (!model) model = env_text("STRUCTURE_STYLE_MODEL");
  if (!model) model = env_text("OLLAMA_MODEL");
  if (!model) model = std::string(kDefaultModel);
  std::optional<std::string> endpoint = request.endpoint;
  if (!endpoint) endpoint = env_text("OLLAMA_HOST");
  if (!endpoint) endpoint = std::string(draft::kDefaultEndpoint);
  const std::uint64_t seconds = request.timeout_secs.value_or(kDefaultTimeoutSecs);

  auto [profile, note] =
      draft::draft_or_keyword_overlay(endpoint, model, request.base_style, request.prompt, to_millis(seconds));
  DraftedStyle outcome;
  // The summary and the TOML are both made from the profile, so they have to come before it is
  // moved into the outcome.
  outcome.summary = draft::summary_lines(profile, note);
  outcome.toml = profile.to_toml_string();
  outcome.profile = std::move(profile);
  // The callback may be empty, and calling an empty std::function throws.
  if (drafted) drafted(outcome);
  if (!request.out_path) return outcome;
  if (auto made = create_parent(*request.out_path); !made) return std::unexpected(std::move(made.error()));
  VD_TRY(write_template(*request.out_path, template_file_text(outcome.toml)));
  return outcome;
}

std::expected<ExportedStyle, std::string> export_style(const StyleExportRequest& request,
                                                       const std::function<void(const std::string&)>& noted) {
  const std::string& out = request.out_path;
  std::error_code ec;
  // The error_code form reports trouble without throwing. A path that does not exist yet is simply
  // not a directory, and the export goes on to create it.
  if (std::filesystem::is_directory(out, ec)) return std::unexpected(fmt::format("--out is a directory: {}", out));
  auto note = [&](const std::optional<std::string>& notes) {
    if (notes && noted) noted(*notes);
  };

  ExportedStyle outcome;
  if (request.template_path) {
    if (!std::filesystem::is_regular_file(*request.template_path, ec)) {
      return std::unexpected(fmt::format("structure template missing: {}", *request.template_path));
    }
    auto loaded = policy::StructureProfile::load_from_path(*request.template_path);
    if (!loaded) return std::unexpected(policy::to_string(loaded.error()));
    outcome.profile = std::move(*loaded);
    if (request.prompt) {
      // The profile is moved into the overlay and the result put back on the next line; nothing
      // may read outcome.profile in between.
      auto [overlaid, notes] = style::apply_prompt_overlay(std::move(outcome.profile), *request.prompt);
      outcome.profile = std::move(overlaid);
      note(notes);
    }
  } else {
    // Here the resolver takes the prompt together with the style, while a template is loaded first
    // and overlaid afterwards.
    auto resolved = style::resolve_structure_style_detailed({request.style, request.prompt});
    if (!resolved) return std::unexpected(style::to_string(resolved.error()));
    outcome.profile = std::move(resolved->profile);
    note(resolved->overlay_notes);
  }
  if (auto made = create_parent(out); !made) {
    return std::unexpected(fmt::format("create parent for {}: {}", out, made.error()));
  }
  // Holds the very text handed to the writer, marker line included, so the caller can show what
  // the file contains.
  outcome.toml = template_file_text(outcome.profile.to_toml_string());
  VD_TRY(write_template(out, outcome.toml));
  return outcome;
}

}  // namespace flow
