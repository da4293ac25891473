/*
 * Asks a local Ollama model to rename the folders of a built-in style, and falls back to the
 * keyword overlay when that fails. The drafting path checks the endpoint, model and prompt,
 * resolves the base style, posts one request, then decodes the reply in two layers: the service's
 * envelope and the JSON draft held as text inside it. Renames from the draft are checked one by
 * one and applied to a copy of the base profile, so a refused draft leaves nothing behind. The
 * fallback entry point turns a drafting error into a note and still returns a profile.
 */
#include "policy/style_draft.h"

#include <fmt/format.h>

#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/path_confine.h"
#include "kit/text.h"
#include "policy/builtin_styles.h"
#include "policy/loopback_http.h"
#include "policy/structure_paths.h"

namespace policy::structure_style_draft {
namespace {

using Kind = StyleDraftError::Kind;
namespace json = kit::json;

// The same limit is spelled out in the system prompt and in apply_draft's error message, so the
// three must change together.
constexpr std::size_t kMaxRenames = 12;
// Ten MiB, passed to the HTTP call as the limit on the reply size.
constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;
constexpr std::string_view kFence = "```";

// These rules steer the model but do not bind it. The rename count, the quarantine folder, ".."
// and the NN- prefix are checked again in code after the reply, so a change to one of those rules
// here needs the matching change there.
constexpr std::string_view kSystemPrompt =
    "You rename folder plane labels for a media archive structure.\n"
    "Respond ONLY with JSON:\n"
    "{\n"
    "  \"title\": \"short title\",\n"
    "  \"renames\": [\n"
    "    {\"from\": \"existing-path-segment\", \"to\": \"new-path-segment\", \"purpose\": "
    "\"optional purpose\"}\n"
    "  ],\n"
    "  \"notes\": \"optional\"\n"
    "}\n"
    "Rules:\n"
    "- Only rename known planes (from list in the user prompt). Never invent absolute paths.\n"
    "- Never rename or remove .vantrel-quarantine.\n"
    "- Prefer short ASCII path segments (a-z, 0-9, hyphen).\n"
    "- At most 12 renames.\n"
    "- No markdown, no prose outside JSON.\n"
    "- Numbered plane prefixes (Quillon OS): if `from` starts with NN- (two digits + hyphen), "
    "`to` MUST keep the same NN- prefix (e.g. 01-projects \u2192 01-clients OK; \u2192 projects "
    "FORBIDDEN).\n"
    "- Prefer renaming only the label after the prefix (01-projects \u2192 "
    "01-client-deliverables).\n"
    "- Nested paths: if from is 02-media/video, to may be 02-media/video-packs but must not "
    "become bare video.\n"
    "- Never strip leading NN- plane numbers.";

// Leaves the style member at its default; Kind::Style errors are built by hand because their
// detail lives in that member and not in the text.
std::unexpected<StyleDraftError> fail(Kind kind, std::string text) {
  return std::unexpected(StyleDraftError{kind, std::move(text), {}});
}

std::string_view trimmed(std::string_view text) { return kit::trim_unicode_whitespace(text); }

// Returns a view into the argument, so the caller's text must outlive the result. Text made of
// slashes alone becomes empty.
std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Without a slash, find gives npos and substr returns the whole path, so "01-projects" and
// "01-projects/a" both yield "01-projects".
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The added slash limits the match to the folder itself and what lies below it; a sibling whose
// name merely begins with the same characters does not match.
bool is_quarantine(std::string_view path) {
  return path == structure_profile::kQuarantineFolder ||
         path.starts_with(std::string(structure_profile::kQuarantineFolder) + "/");
}

// `path` with `from` replaced by `to` when it is `from` or lies below it.
std::optional<std::string> renamed_path(std::string_view path, std::string_view from,
                                        std::string_view to) {
  if (path == from) return std::string(to);
  // The slash test keeps the match on whole segments. Renaming "02-media" to "02-library" turns
  // "02-media/video" into "02-library/video" but leaves "02-media-old" alone. The size test comes
  // first so that the index is in range.
  if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/') {
    return fmt::format("{}/{}", to, path.substr(from.size() + 1));
  }
  return std::nullopt;
}

// A rename without from or to fails the decoding of the whole draft, while one with blank ends
// decodes and is skipped later by apply_rename.
json::Status decode_rename(const json::Value& value, DraftRename& rename) {
  return json::RecordReader("DraftRename")
      .required("from", rename.from)
      .required("to", rename.to)
      .optional("purpose", rename.purpose)
      .read(value);
}

// An empty renames list is a valid draft: apply_draft then turns to the keyword overlay. One entry
// that does not decode fails the draft, so a half-read list is not applied.
json::Status decode_draft(const json::Value& value, DraftBody& draft) {
  return json::RecordReader("DraftBody")
      .optional("title", draft.title)
      .defaulted("renames",
                 [&draft](const json::Value& v) -> json::Status {
                   if (v.kind != json::Kind::Array) {
                     return std::unexpected(json::invalid_type(v, "a sequence"));
                   }
                   draft.renames.clear();
                   for (const json::Value& item : v.items) {
                     DraftRename rename;
                     if (auto s = decode_rename(item, rename); !s) return s;
                     draft.renames.push_back(std::move(rename));
                   }
                   return {};
                 })
      .optional("notes", draft.notes)
      .read(value);
}

// The draft text without the Markdown code fence a model may wrap it in.
std::string_view without_fences(std::string_view text) {
  std::string_view whole = trimmed(text);
  std::string_view candidate = whole;
  // The longer opening is tested first, because "```" also matches "```json" and would leave
  // "json" in front of the draft.
  if (whole.starts_with("```json")) {
    candidate = whole.substr(7);
  } else if (whole.starts_with(kFence)) {
    candidate = whole.substr(3);
  }
  std::string_view result = whole;
  // The opening fence is dropped only when a closing one is found; otherwise the trimmed text is
  // kept whole and left to the JSON parser to judge. A wrapped "{}" comes out as "{}". The result
  // is a view into the argument.
  if (candidate.size() >= 3 && candidate.ends_with(kFence)) {
    result = candidate.substr(0, candidate.size() - 3);
  }
  return trimmed(result);
}

// One rename, checked and applied to `profile`; empty ends are skipped.
std::expected<void, StyleDraftError> apply_rename(StructureProfile& profile,
                                                  const DraftRename& rename) {
  // Ends are trimmed and stripped so that "/01-projects/" from a model still equals the stored
  // path "01-projects".
  std::string_view from = strip_slashes(trimmed(rename.from));
  std::string_view to = strip_slashes(trimmed(rename.to));
  if (from.empty() || to.empty()) return {};
  // A rename may neither move the quarantine folder nor put anything into it.
  if (is_quarantine(from) || is_quarantine(to) || to.find("..") != std::string_view::npos) {
    return fail(Kind::Validation, "draft tried to touch quarantine or use ..");
  }
  if (auto ok = structure_profile::validate_template_rel_path(to); !ok) {
    return fail(Kind::Validation,
                to_string(structure_style::StructureStyleError{
                    structure_style::StructureStyleError::Kind::InvalidOverlayPath, ok.error()}));
  }
  std::string_view from_plane = first_segment(from);
  // The rule applies when the first segment of from starts with two digits and a hyphen. For
  // "01-projects" the prefix is "01-": "01-clients" passes, while "clients" and "02-clients" are
  // refused.
  if (from_plane.size() >= 3 && is_digit(from_plane[0]) && is_digit(from_plane[1]) &&
      from_plane[2] == '-') {
    std::string_view prefix = from_plane.substr(0, 3);
    std::string_view to_plane = first_segment(to);
    if (to_plane.size() < 3 || !to_plane.starts_with(prefix)) {
      return fail(Kind::Validation,
                  fmt::format("rename must keep plane prefix {}: {} \u2192 {}", prefix, from, to));
    }
  }
  // A blank purpose counts as none, so the folder keeps the one it has.
  std::optional<std::string> purpose;
  if (rename.purpose && !trimmed(*rename.purpose).empty())
    purpose = std::string(trimmed(*rename.purpose));
  // Subfolders move along with their parent, but a new purpose goes to the folder named by from
  // alone. A from that matches no path changes nothing and is not an error.
  for (ProfileFolder& folder : profile.folders) {
    const bool exact = folder.path == from;
    auto path = renamed_path(folder.path, from, to);
    if (!path) continue;
    folder.path = std::move(*path);
    if (exact && purpose) folder.purpose = *purpose;
  }
  // Categories hold folder paths of their own, so they have to follow the rename or they would
  // still name the old folder.
  for (auto& [category, folder] : profile.type_map) {
    if (auto path = renamed_path(folder, from, to)) folder = std::move(*path);
  }
  return {};
}

}  // namespace

std::string to_string(const StyleDraftError& error) {
  switch (error.kind) {
    case Kind::Style:
      return structure_style::to_string(error.style);
    case Kind::Endpoint:
      return "ollama endpoint invalid: " + error.text;
    case Kind::Request:
      return "ollama request failed: " + error.text;
    case Kind::InvalidJson:
      return "ollama returned invalid JSON draft: " + error.text;
    case Kind::Validation:
      return "draft failed validation: " + error.text;
  }
  return error.text;
}

std::expected<std::string, StyleDraftError> checked_endpoint(std::string_view endpoint) {
  std::string_view text = trimmed(endpoint);
  if (!text.starts_with("http://")) {
    return fail(Kind::Endpoint, "endpoint must use plain http over loopback");
  }
  std::string_view rest = text.substr(7);
  // An "@" would make the text before it user information and the text after it the real host, so
  // it is refused before the host is picked out.
  if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos) {
    return fail(Kind::Endpoint, "endpoint must not contain credentials, query, or fragment");
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if ((slash != std::string_view::npos && slash != rest.size() - 1) || authority.empty()) {
    return fail(Kind::Endpoint, "endpoint authority required; no path");
  }
  std::string_view host;
  // An IPv6 host contains colons, so it is cut at the closing bracket: "[::1]:11434" gives
  // "[::1]". Without a closing bracket the whole authority is compared and fails below.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // The comparison is exact and case-sensitive, and no name is looked up: "localhost.example" and
  // "LOCALHOST" are both refused.
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    return fail(Kind::Endpoint, "endpoint must target loopback only");
  }
  return fmt::format("http://{}", authority);
}

std::string_view system_prompt() { return kSystemPrompt; }

// Lists the base folders one per line; this is the list of known planes that the system prompt
// refers to. The paths are the exact spellings apply_rename compares with.
std::string user_prompt(const StructureProfile& base, std::string_view request) {
  std::string planes;
  for (const ProfileFolder& folder : base.folders) {
    if (!planes.empty()) planes += "\n";
    planes += "- " + folder.path;
  }
  return fmt::format("Base profile id: {}\nExisting planes:\n{}\n\nOperator request:\n{}\n",
                     base.id, planes, request);
}

// Streaming is turned off so that the reply is one JSON object, which the envelope decoder needs.
// The "json" format asks for a JSON answer, but that answer still arrives as a string inside the
// envelope.
std::string request_body(std::string_view model, std::string_view user_prompt) {
  json::Writer writer(json::Style::Compact);
  writer.begin_object();
  writer.key("model");
  writer.string(model);
  writer.key("prompt");
  writer.string(user_prompt);
  writer.key("system");
  writer.string(kSystemPrompt);
  writer.key("stream");
  writer.boolean(false);
  writer.key("format");
  writer.string("json");
  writer.end_object();
  return writer.text();
}

std::expected<StructureProfile, StyleDraftError> apply_draft(const StructureProfile& base,
                                                             const DraftBody& draft,
                                                             std::string_view prompt) {
  // Counted as received, so renames that would be skipped for blank ends count towards the limit
  // as well.
  if (draft.renames.size() > kMaxRenames) {
    return fail(Kind::Validation, "draft has more than 12 renames");
  }
  // Working on a copy means a failure at the third rename discards the first two with it. Renames
  // run in order on the result so far: "01-a" to "01-b" followed by "01-b" to "01-c" ends at
  // "01-c".
  StructureProfile profile = base;
  for (const DraftRename& rename : draft.renames) {
    if (auto ok = apply_rename(profile, rename); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (draft.title && !trimmed(*draft.title).empty()) profile.title = *draft.title;
  // Built from the base id and the prompt's fingerprint, so the same style and prompt give this
  // same id whatever the model answered.
  profile.id = fmt::format("{}+ollama-{}", base.id, structure_style::fingerprint_prompt(prompt));
  // The test is case-sensitive and also looks at a title the model supplied. "Studio" becomes
  // "Studio (ollama draft)", while a title that already contains "ollama" stays as it is.
  if (profile.title.find("ollama") == std::string::npos) {
    profile.title = fmt::format("{} (ollama draft)", profile.title);
  }
  // The keyword overlay stands in when the draft proposed no renames. It gets the profile with the
  // draft's title and id already set, and its notes are dropped.
  if (!draft.renames.empty()) return profile;
  return structure_style::apply_prompt_overlay(std::move(profile), prompt).first;
}

std::expected<StructureProfile, StyleDraftError> draft_structure_style_with_ollama(
    std::string_view endpoint, std::string_view model, std::string_view base_style,
    std::string_view prompt, std::chrono::milliseconds timeout) {
  // Arguments and base style are checked before the request is sent, so a mistake there costs no
  // wait for the model.
  auto base_url = checked_endpoint(endpoint);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  std::string_view clean_model = trimmed(model);
  if (clean_model.empty()) return fail(Kind::Validation, "model must be non-empty");
  std::string_view clean_prompt = trimmed(prompt);
  if (clean_prompt.empty()) return fail(Kind::Validation, "prompt must be non-empty");
  // Resolved without the prompt, so the model sees the style's own folder names and not ones a
  // keyword overlay has already renamed.
  auto base = structure_style::resolve_structure_style({std::string(base_style), std::nullopt});
  if (!base) return std::unexpected(StyleDraftError{Kind::Style, "", std::move(base.error())});

  LoopbackPost post;
  post.url = *base_url + "/api/generate";
  post.body = request_body(clean_model, user_prompt(*base, clean_prompt));
  post.deadline = timeout;
  post.max_reply_bytes = kMaxReplyBytes;
  auto reply = post_to_loopback(post);
  if (!reply) return fail(Kind::Request, std::move(reply.error()));

  std::string response;
  // The first layer takes the model's answer out of the envelope as plain text. An error here is
  // marked "envelope" to tell it from a malformed draft.
  json::Status envelope = json::parse_and_read(*reply, [&response](const json::Value& v) {
    return json::RecordReader("OllamaGenerateResponse").required("response", response).read(v);
  });
  if (!envelope) return fail(Kind::InvalidJson, "envelope: " + envelope.error().to_string());

  // The cleaned text is a view into the response string, which must stay alive and unchanged until
  // the draft is decoded and the error text is built.
  std::string_view cleaned = without_fences(response);
  DraftBody draft;
  json::Status decoded = json::parse_and_read(
      cleaned, [&draft](const json::Value& v) { return decode_draft(v, draft); });
  if (!decoded) {
    return fail(Kind::InvalidJson,
                fmt::format("{}; body={}", decoded.error().to_string(), cleaned));
  }
  // Uses the trimmed prompt, the same text the model was given, so outer white space does not
  // alter the fingerprint in the id.
  return apply_draft(*base, draft, clean_prompt);
}

// Has no error result: the note tells which path was taken and, after a failed draft, why. A
// missing or blank endpoint or model skips the request altogether.
std::pair<StructureProfile, std::string> draft_or_keyword_overlay(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& model,
    std::string_view base_style, std::string_view prompt, std::chrono::milliseconds timeout) {
  std::string note;
  if (endpoint && model && !trimmed(*endpoint).empty() && !trimmed(*model).empty()) {
    auto drafted =
        draft_structure_style_with_ollama(*endpoint, *model, base_style, prompt, timeout);
    if (drafted) {
      return {std::move(*drafted), kit::escape_control(fmt::format(
                                       "style draft via ollama model={} (validated)", *model))};
    }
    // The error may quote the model's reply; it is shown on a terminal.
    note = kit::escape_control(
        fmt::format("ollama draft abstained ({}); keyword overlay", to_string(drafted.error())));
  } else {
    note = "keyword overlay only (no ollama)";
  }
  auto overlaid =
      structure_style::resolve_structure_style({std::string(base_style), std::string(prompt)});
  // An unknown base style fails the draft and then this step too; the default media archive
  // profile is the last resort, and the earlier note is still returned.
  StructureProfile profile =
      overlaid ? std::move(*overlaid) : StructureProfile::media_archive_default();
  return {std::move(profile), std::move(note)};
}

// Profile text can come from a model's draft, so control characters are escaped in the note, id,
// title, paths and purposes. The layout's own line breaks stay outside the escaped values, which
// keeps one folder to a line.
std::string summary_lines(const StructureProfile& profile, std::string_view note) {
  std::string out = fmt::format("style-draft: {}\nprofile_id: {}\ntitle: {}\n", kit::escape_control(note),
                                kit::escape_control(profile.id), kit::escape_control(profile.title));
  for (const ProfileFolder& folder : profile.folders) {
    out += fmt::format("  {}/ \u2014 {}\n", kit::escape_control(folder.path),
                       kit::escape_control(folder.purpose));
  }
  return out;
}

}  // namespace policy::structure_style_draft
