// Model-drafted structure styles: a local language-model server, reached
// over plain HTTP on the loopback interface, may propose renames of a
// built-in style's folder planes, a title and notes; nothing else. Its
// answer is validated against fixed rules and applied to the base style.
// When the server is not configured, cannot be reached, answers badly or
// breaks a rule, the keyword prompt overlay is used instead, and a one-line
// provenance note says which way the profile was made.
//
// Runs on the calling thread and blocks in the HTTP exchange for at most the
// time-out; keeps no state between calls.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/structure_profile.h"
#include "policy/structure_style.h"

namespace policy::structure_style_draft {

// One proposed rename of the draft.
struct DraftRename {
  std::string from;
  std::string to;
  std::optional<std::string> purpose;
};

// The draft the model writes, read from the reply's "response" text.
struct DraftBody {
  std::optional<std::string> title;
  std::vector<DraftRename> renames;
  std::optional<std::string> notes;  // read, never used
};

struct StyleDraftError {
  enum class Kind {
    Style,        // style: the base-style resolution error
    Endpoint,     // text: the endpoint check's fixed text
    Request,      // text: the HTTP client's description
    InvalidJson,  // text: "envelope: {}" or "{}; body={}"
    Validation,   // text: the broken rule
  };
  Kind kind = Kind::Validation;
  std::string text;
  structure_style::StructureStyleError style;
};

// The error's display text, e.g. "ollama request failed: {}".
std::string to_string(const StyleDraftError& error);

// The endpoint used when none is configured.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:11434";

// The base URL "http://{authority}" of an endpoint that is plain HTTP to
// localhost, 127.0.0.1 or [::1] (any port) with no credentials, query,
// fragment or path; otherwise the Endpoint failure. Makes no connection.
std::expected<std::string, StyleDraftError> checked_endpoint(std::string_view endpoint);

// The fixed system prompt, the user prompt for a base profile and request,
// and the compact JSON request body; exposed for tests.
std::string_view system_prompt();
std::string user_prompt(const StructureProfile& base, std::string_view request);
std::string request_body(std::string_view model, std::string_view user_prompt);

// Applies a decoded draft to a copy of `base`; the first broken rule fails
// the whole draft. Used by draft_structure_style_with_ollama after the
// exchange.
std::expected<StructureProfile, StyleDraftError> apply_draft(const StructureProfile& base,
                                                             const DraftBody& draft,
                                                             std::string_view prompt);

// Asks the server at `endpoint` for a draft and returns the validated
// profile. The endpoint, model and prompt are checked before any connection.
std::expected<StructureProfile, StyleDraftError> draft_structure_style_with_ollama(
    std::string_view endpoint, std::string_view model, std::string_view base_style,
    std::string_view prompt, std::chrono::milliseconds timeout);

// The drafted profile when endpoint and model are both given and non-blank
// and the draft succeeds; else the keyword overlay of the base style (or the
// plain media-archive style when the base style is unknown). Never fails;
// the second member is the provenance note, its control characters
// escaped.
std::pair<StructureProfile, std::string> draft_or_keyword_overlay(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& model,
    std::string_view base_style, std::string_view prompt, std::chrono::milliseconds timeout);

// The lines style-draft shows for a profile and its provenance note:
// "style-draft: {note}", "profile_id: {id}", "title: {title}", then
// "  {path}/ — {purpose}" per folder, each ending in a line feed. The model
// writes the title and purposes, so every field has its control characters
// escaped (kit::escape_control).
std::string summary_lines(const StructureProfile& profile, std::string_view note);

}  // namespace policy::structure_style_draft
