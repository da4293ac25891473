#include "graph/user_decision.h"

#include <fmt/format.h>

#include "graph/json_fields.h"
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

constexpr std::array<std::string_view, 9> kFields = {
    "id",         "review_id",     "subject_id", "subject_kind", "decision",
    "paths_affected", "canonical_path", "decided_at", "notes",
};
constexpr std::array<int, 7> kRequired = {0, 1, 2, 3, 4, 5, 7};
constexpr json::RecordShape kShape{"struct UserDecision", kFields, kRequired, true, 9};

bool read_path(kit::json::PullReader& in, std::filesystem::path& out) {
  std::string text;
  if (!in.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_field(kit::json::PullReader& in, UserDecision& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.id);
    case 1: return in.read_string(out.review_id);
    case 2: return in.read_string(out.subject_id);
    case 3: return json::read_enum(in, kReviewFindingKindNames, out.subject_kind);
    case 4: return json::read_enum(in, kDecisionNames, out.decision);
    case 5: return json::read_list(in, out.paths_affected, read_path);
    case 6: return json::read_optional(in, out.canonical_path, read_path);
    case 7: return json::read_time(in, out.decided_at);
    default: return json::read_optional_string(in, out.notes);
  }
}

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
  return json::read_record(in, kShape, out, read_field);
}

std::expected<UserDecision, kit::json::ReadError> read_user_decision(std::string_view text) {
  return json::read_whole<UserDecision>(text);
}

}  // namespace graph
