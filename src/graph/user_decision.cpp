#include "graph/user_decision.h"

#include <fmt/format.h>

#include "graph/json_text.h"
#include "graph/record_codec.h"
#include "kit/text.h"

namespace graph {

std::string_view variant_name(ReviewFindingKind kind) {
  return kReviewFindingKindNames[static_cast<std::size_t>(kind)];
}

std::string_view variant_name(Decision decision) {
  return kDecisionNames[static_cast<std::size_t>(decision)];
}

namespace {

void append_variant(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

bool append_path_list(std::string& out, const std::vector<std::filesystem::path>& paths) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out.push_back(',');
    valid &= json::append_string(out, paths[i].native());
  }
  out.push_back(']');
  return valid;
}

using kit::json::OneOf;

// The members in the order they are written.
struct UserDecisionCodec : json::RecordCodec<UserDecisionCodec> {
  template <typename T>
  static constexpr bool array_form = true;

  static constexpr std::string_view name(std::type_identity<UserDecision>) { return "UserDecision"; }
  template <typename F, OneOf<UserDecision> R>
  static void fields(F& f, R& d) {
    f.required("id", d.id);
    f.required("review_id", d.review_id);
    f.required("subject_id", d.subject_id);
    f.required("subject_kind", d.subject_kind);
    f.required("decision", d.decision);
    f.required("paths_affected", d.paths_affected);
    f.nullable("canonical_path", d.canonical_path);
    f.required("decided_at", d.decided_at);
    f.nullable("notes", d.notes);
  }

  static std::span<const std::string_view> names(ReviewFindingKind) { return kReviewFindingKindNames; }
  static std::span<const std::string_view> names(Decision) { return kDecisionNames; }
};

}  // namespace

std::expected<void, WriteError> write_json(std::string& out, const UserDecision& decision) {
  const std::size_t start = out.size();
  bool valid = true;
  out.append("{\"id\":");
  valid &= json::append_string(out, decision.id);
  out.append(",\"review_id\":");
  valid &= json::append_string(out, decision.review_id);
  out.append(",\"subject_id\":");
  valid &= json::append_string(out, decision.subject_id);
  out.append(",\"subject_kind\":");
  append_variant(out, variant_name(decision.subject_kind));
  out.append(",\"decision\":");
  append_variant(out, variant_name(decision.decision));
  out.append(",\"paths_affected\":");
  valid &= append_path_list(out, decision.paths_affected);
  out.append(",\"canonical_path\":");
  if (decision.canonical_path) {
    valid &= json::append_string(out, decision.canonical_path->native());
  } else {
    out.append("null");
  }
  out.append(",\"decided_at\":");
  json::append_time(out, decision.decided_at);
  out.append(",\"notes\":");
  valid &= json::append_optional_string(out, decision.notes);
  out.push_back('}');
  if (!valid) {
    out.resize(start);
    return std::unexpected(WriteError{
        fmt::format("decision {} contains invalid UTF-8 characters", kit::utf8_lossy(decision.review_id))});
  }
  return {};
}

bool read_json(kit::json::PullReader& in, UserDecision& out) {
  return kit::json::pull_record<UserDecisionCodec>(in, out);
}

std::expected<UserDecision, kit::json::ReadError> read_user_decision(std::string_view text) {
  return json::read_whole<UserDecision>(text);
}

}  // namespace graph
