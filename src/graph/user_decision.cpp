/*
 * Turns a UserDecision into JSON and back through one field list, UserDecisionCodec, which writing
 * and reading share. write_json appends to the caller's string, read_json pulls a record from a
 * reader already in progress, and read_user_decision parses a text that is one whole record. The
 * enumerations are given as names from the header's tables.
 */
#include "graph/user_decision.h"

#include <fmt/format.h>

#include "graph/record_codec.h"
#include "kit/text.h"

namespace graph {

std::string_view variant_name(ReviewFindingKind kind) {
  // The enumerator's value is the index, unchecked, so enum and table must keep the same order:
  // MigrationArtifact is 2 and finds the third name.
  return kReviewFindingKindNames[static_cast<std::size_t>(kind)];
}

std::string_view variant_name(Decision decision) {
  return kDecisionNames[static_cast<std::size_t>(decision)];
}

namespace {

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
  // The string may already hold earlier text, so a failed append is cut back to this length, not
  // cleared.
  const std::size_t start = out.size();
  if (!json::append_record<UserDecisionCodec>(out, decision).valid) {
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
