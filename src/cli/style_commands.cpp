// The style commands: styles (and list-styles) lists the built-in structure
// styles; style-draft drafts a profile through the local model server or the
// keyword overlay and prints or saves it as a structure template;
// style-export resolves a template or built-in style with an optional prompt
// overlay and saves the result as a structure template. None of them opens
// the graph database.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "cli/handlers.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "policy/builtin_styles.h"
#include "policy/structure_style.h"
#include "policy/structure_template.h"
#include "policy/style_draft.h"

namespace cli {
namespace {

namespace style = policy::structure_style;
namespace draft = policy::structure_style_draft;

constexpr std::string_view kBuiltinNames[] = {"media-archive", "media-archive-v1", "flat-type",
                                              "flat-type-v1",  "greek-gods",       "greek-gods-v1"};
constexpr std::string_view kDefaultModel = "gemma4:e4b";
constexpr std::uint64_t kDefaultTimeoutSecs = 45;

struct StyleEntry {
  std::string name;
  std::string title;
  std::string id;
  std::vector<std::string> aliases;
};

// One entry per distinct profile id, in order of first appearance.
std::vector<StyleEntry> builtin_entries() {
  std::vector<StyleEntry> entries;
  for (std::string_view name : kBuiltinNames) {
    auto profile = policy::structure_profile::resolve_builtin_style(name);
    if (!profile) continue;
    auto same_id = std::find_if(entries.begin(), entries.end(),
                                [&](const StyleEntry& e) { return e.id == profile->id; });
    if (same_id == entries.end()) {
      entries.push_back({std::string(name), profile->title, profile->id, {}});
    } else if (same_id->name != name) {
      same_id->aliases.emplace_back(name);
    }
  }
  return entries;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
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
  auto text = writer.take();
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// An environment variable that is set and valid UTF-8 (empty counts).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !kit::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Unsigned decimal seconds with an optional "+"; anything else gives none.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::chrono::milliseconds to_millis(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = INT64_MAX / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) *
                                   1000);
}

std::string draft_usage() {
  return fmt::format(
      "usage: vantrel-dorrik style-draft --prompt \"\u2026\" [--style "
      "media-archive|flat-type|greek-gods] [--out profile.toml] [--model "
      "gemma4:e4b|gemma4:e2b|gemma4:12b] [--endpoint {}] [--timeout-secs N]\n"
      "  Gemma 4 only (default model gemma4:e4b when --model omitted and "
      "STRUCTURE_STYLE_MODEL/OLLAMA_MODEL unset)",
      draft::kDefaultEndpoint);
}

constexpr std::string_view kExportUsage =
    "usage: vantrel-dorrik style-export --out PATH [--style media-archive|flat-type|greek-gods] "
    "[--structure-prompt \"\u2026\"] [--structure-template PATH]";

// Creates the missing parents of an output path that names a directory
// part; the system's error text on failure.
std::expected<void, std::string> create_parent(const std::string& path) {
  std::optional<std::string> parent = kit::path_parent(path);
  if (!parent || parent->empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Writes the whole text through the durable writer.
std::expected<void, std::string> write_file(const std::string& path, std::string_view text) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(fmt::format("write {}: {}", path, written.error().system_message));
  }
  return {};
}

void print_notes(const std::optional<std::string>& notes) {
  if (notes) print(stderr, fmt::format("structure-style: {}\n", *notes));
}

}  // namespace

CommandResult handle_styles(const Args& args) {
  const std::vector<StyleEntry> entries = builtin_entries();
  if (has_flag(args, "--json")) {
    auto text = styles_json(entries);
    if (!text) return std::unexpected(std::move(text.error()));
    print(stdout, *text + "\n");
    return {};
  }
  std::size_t width = 12;
  for (const StyleEntry& entry : entries) width = std::max(width, char_count(entry.name));
  for (const StyleEntry& entry : entries) {
    std::string padding(width - char_count(entry.name), ' ');
    print(stdout, fmt::format("{}{}  {}\n", entry.name, padding, entry.title));
  }
  return {};
}

CommandResult handle_style_draft(const Args& args) {
  const std::optional<std::string> prompt = flag_value(args, "--prompt");
  if (!prompt) return std::unexpected(draft_usage());
  const std::string base_style = flag_value(args, "--style").value_or("media-archive");
  const std::optional<std::string> out = flag_value(args, "--out");
  std::optional<std::string> model = flag_value(args, "--model");
  if (!model) model = env_text("STRUCTURE_STYLE_MODEL");
  if (!model) model = env_text("OLLAMA_MODEL");
  if (!model) model = std::string(kDefaultModel);
  std::optional<std::string> endpoint = flag_value(args, "--endpoint");
  if (!endpoint) endpoint = env_text("OLLAMA_HOST");
  if (!endpoint) endpoint = std::string(draft::kDefaultEndpoint);
  std::uint64_t seconds = kDefaultTimeoutSecs;
  if (auto given = flag_value(args, "--timeout-secs")) {
    seconds = parse_seconds(*given).value_or(kDefaultTimeoutSecs);
  }

  auto [profile, note] =
      draft::draft_or_keyword_overlay(endpoint, model, base_style, *prompt, to_millis(seconds));
  print(stderr, fmt::format("style-draft: {}\nprofile_id: {}\ntitle: {}\n", note, profile.id,
                            profile.title));
  for (const policy::ProfileFolder& folder : profile.folders) {
    print(stderr, fmt::format("  {}/ \u2014 {}\n", folder.path, folder.purpose));
  }
  const std::string toml = profile.to_toml_string();
  if (!out) {
    print(stdout, toml);
    return {};
  }
  if (auto made = create_parent(*out); !made) return std::unexpected(std::move(made.error()));
  if (auto written = write_file(*out, toml); !written) return written;
  print(stderr, fmt::format("wrote {}\n", *out));
  return {};
}

CommandResult handle_style_export(const Args& args) {
  const std::optional<std::string> out = flag_value(args, "--out");
  if (!out) return std::unexpected(std::string(kExportUsage));
  std::error_code ec;
  if (std::filesystem::is_directory(*out, ec)) {
    return std::unexpected(fmt::format("--out is a directory: {}", *out));
  }
  std::optional<std::string> style_name = flag_value(args, "--style");
  if (!style_name) style_name = flag_value(args, "--structure-style");
  std::optional<std::string> prompt = flag_value(args, "--structure-prompt");
  if (!prompt) prompt = flag_value(args, "--prompt");
  const std::optional<std::string> template_path = flag_value(args, "--structure-template");

  policy::StructureProfile profile;
  if (template_path) {
    if (!std::filesystem::is_regular_file(*template_path, ec)) {
      return std::unexpected(fmt::format("structure template missing: {}", *template_path));
    }
    auto loaded = policy::StructureProfile::load_from_path(*template_path);
    if (!loaded) return std::unexpected(policy::to_string(loaded.error()));
    profile = std::move(*loaded);
    if (prompt) {
      auto [overlaid, notes] = style::apply_prompt_overlay(std::move(profile), *prompt);
      profile = std::move(overlaid);
      print_notes(notes);
    }
  } else {
    auto resolved = style::resolve_structure_style_detailed({style_name, prompt});
    if (!resolved) return std::unexpected(style::to_string(resolved.error()));
    profile = std::move(resolved->profile);
    print_notes(resolved->overlay_notes);
  }
  if (auto made = create_parent(*out); !made) {
    return std::unexpected(fmt::format("create parent for {}: {}", *out, made.error()));
  }
  const std::string toml = profile.to_toml_string();
  if (auto written = write_file(*out, toml); !written) return written;
  print(stdout,
        fmt::format("path: {}\nprofile_id: {}\nbytes: {}\n", *out, profile.id, toml.size()));
  return {};
}

}  // namespace cli
