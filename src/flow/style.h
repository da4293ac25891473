// The style workflows: the list of built-in structure styles; style-draft
// (a profile drafted by the local model server, or else the keyword overlay
// of a base style, saved as a structure template when a file is named);
// style-export (a template or built-in style resolved with an optional
// prompt overlay and saved as a structure template). None of them opens the
// graph database. Every file goes through the durable writer.
//
// Thread rules: main thread only (style-draft reads the environment).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy/structure_profile.h"

namespace flow {

// A built-in style under its first name, with the other names of the same
// profile.
struct StyleEntry {
  std::string name;
  std::string title;
  std::string id;  // the profile's id
  std::vector<std::string> aliases;
};

// One entry per distinct profile, in a fixed order.
std::vector<StyleEntry> builtin_styles();

// The entries as a pretty JSON array of {"aliases" (when any), "id" (the
// name), "title"}; the JSON writer's text on failure.
std::expected<std::string, std::string> styles_json(const std::vector<StyleEntry>& entries);

struct StyleDraftRequest {
  std::string prompt;
  std::string base_style = "media-archive";
  std::optional<std::string> out_path;  // else nothing is written
  std::optional<std::string> model;     // else STRUCTURE_STYLE_MODEL, OLLAMA_MODEL, the default model
  std::optional<std::string> endpoint;  // else OLLAMA_HOST, the default endpoint
  std::optional<std::uint64_t> timeout_secs;  // else 45 seconds
};

struct DraftedStyle {
  policy::StructureProfile profile;
  std::string summary;  // the lines that describe it, the model's text escaped for a terminal
  std::string toml;     // the profile as a structure template (a file written holds the marker line first)
};

// Drafts the profile and, when out_path is given, writes it there (missing
// folders made). `drafted` hears of the draft before anything is written.
// Never fails before the write; errors: the folder's system reason, the
// output guard's refusal, "write {path}: {reason}".
std::expected<DraftedStyle, std::string> draft_style(const StyleDraftRequest& request,
                                                     const std::function<void(const DraftedStyle&)>& drafted);

struct StyleExportRequest {
  std::string out_path;
  std::optional<std::string> style;
  std::optional<std::string> prompt;
  std::optional<std::string> template_path;  // wins over the style
};

struct ExportedStyle {
  policy::StructureProfile profile;
  std::string toml;  // what was written: kit::kStyleTemplateMarker's line, then the template
};

// Resolves the profile and writes it to out_path (missing folders made).
// `noted` hears what the prompt overlay changed before anything is written.
// Errors: "--out is a directory: {path}", "structure template missing:
// {path}", the loader's and the resolver's texts, "create parent for
// {path}: {reason}", the output guard's refusal, "write {path}: {reason}".
std::expected<ExportedStyle, std::string> export_style(const StyleExportRequest& request,
                                                       const std::function<void(const std::string&)>& noted);

}  // namespace flow
