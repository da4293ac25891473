// The plan file and the canonical actions text. Writing puts members in
// record order, writes absent optional members as null or leaves them out as
// each record says, and refuses paths that are not valid UTF-8 ("path
// contains invalid UTF-8 characters"). Reading is strict about shapes and
// types (exact keys, a member given twice refused, the first missing
// required member reported, unknown members skipped) and every report ends
// with " at line {} column {}". Texts in the form the writer produces are
// read without building a value tree; any other text is read through the
// tree, which words every refusal. Pure functions; a long action list is
// read on helper threads of their own. A PlanOutline belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_read.h"
#include "kit/json_write.h"
#include "plan/action_plan.h"

namespace plan {

// The compact JSON of an action list: one line, no white space, members in
// record order; absent target_path and inverse written as null, absent
// category, source_allocated_bytes and stale_score left out; a non-finite
// float written as null.
std::expected<std::string, std::string> canonical_actions_text(
    const std::vector<PlannedAction>& actions);

// The compact JSON of one action, as it stands in the canonical actions
// text: that text is "[", the actions' texts joined by ",", and "]".
std::expected<std::string, std::string> canonical_action_text(const PlannedAction& action);
// The canonical actions text of a run of actions.
std::expected<std::string, std::string> canonical_actions_text(std::span<const PlannedAction> actions);

// True when `text`, a JSON array, reads back as exactly these actions, every
// value bit for bit (so that writing what it reads gives `text` again);
// false for any difference or a text it cannot read.
bool reads_back_as(std::string_view text, std::span<const PlannedAction> actions);

// The plan file text: pretty JSON with two-space indentation and no line
// break after the closing brace.
std::expected<std::string, std::string> plan_to_json(const ActionPlan& plan);
// The same text handed to `sink` piece by piece, never held whole. A sink
// that refuses a piece ends the writing with kit::json::Writer::
// kSinkRefusedMessage.
std::expected<void, std::string> plan_to_json_chunks(const ActionPlan& plan, const kit::json::Writer::Sink& sink);

// A plan file's text with its actions left unread: the plan without its
// actions, and the text of each element of its actions array in order (views
// into `text`). Nothing when the text is not in the plain form the writer
// produces; plan_from_json then reads it and words what is wrong.
struct PlanShellText {
  ActionPlan shell;
  std::vector<std::string_view> action_texts;
};
std::optional<PlanShellText> plan_shell_from_json(std::string_view text);

// A plan file's text seen without the elements of its actions array, made
// as the text is fed piece by piece (so that a large plan file is never held
// whole): the text with that array left empty, and where each element lies
// in the text (white space around it left out). The elements are found by
// following strings and brackets alone; what they hold is not checked.
class PlanOutline {
 public:
  struct Span {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // The next piece of the text.
  void feed(std::string_view piece);
  // After the last piece: the text without the elements, or nothing when
  // the top object has not exactly one "actions" member holding an array
  // (its key written without escapes), the text is not balanced, or an
  // element is empty or longer than 4 GiB.
  std::optional<std::string> finish();
  const std::vector<Span>& elements() const { return elements_; }

 private:
  void close_element();

  std::string shell_;
  std::vector<Span> elements_;
  std::uint64_t offset_ = 0;   // of the next byte fed
  std::uint32_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool bad_ = false;
  std::string key_;            // a text at depth 1 as it is read (up to a few bytes)
  bool key_is_actions_ = false;
  bool actions_next_ = false;  // the value of an "actions" member comes next
  int arrays_ = 0;             // actions arrays found
  bool in_actions_ = false;
  bool element_open_ = false;
  bool expect_element_ = false;  // after "[" or "," inside the actions array
  std::uint64_t element_start_ = 0;
  std::uint64_t element_last_ = 0;  // the offset of the element's last byte that is not white space
};

// Reads one action in the plain form alone; false for any other text
// (action_from_json reads those).
bool read_plain_action(std::string_view text, PlannedAction& out);

// The plan file text of a plan with actions, made without holding it whole:
// `head`, then for each action "," before all but the first and
// append_filed_action's text, then `tail`. `shell` is the plan without its
// actions (an error otherwise).
struct PlanFileFrame {
  std::string head;
  std::string tail;
};
std::expected<PlanFileFrame, std::string> plan_file_frame(const ActionPlan& shell);
// Appends an action's text as the plan file holds it in its actions array,
// with the line break and indentation before it.
std::expected<void, std::string> append_filed_action(std::string& out, const PlannedAction& action);

// Reads one plan from the whole text of a plan file; only white space may
// follow the plan object ("trailing characters").
std::expected<ActionPlan, std::string> plan_from_json(std::string_view text);

// The plan stored in a file: the one loader of every command that reads a
// plan. Errors: "failed to read plan {path}: {system reason}", "invalid plan
// JSON: {reason}".
std::expected<ActionPlan, std::string> load_plan_file(const std::string& path);
// The text of a plan file, as load_plan_file reads it (its first error).
std::expected<std::string, std::string> read_plan_text(const std::string& path);

// Reads a JSON array of actions with the same member rules.
std::expected<std::vector<PlannedAction>, std::string> actions_from_json(std::string_view text);

// Reads one action with the same member rules.
std::expected<PlannedAction, std::string> action_from_json(std::string_view text);

// The record readers, for records embedded in other JSON documents.
kit::json::Status decode(const kit::json::Value& v, InverseAction& out);
kit::json::Status decode(const kit::json::Value& v, PlannedAction& out);
kit::json::Status decode(const kit::json::Value& v, PlanSummary& out);
kit::json::Status decode(const kit::json::Value& v, ReviewSampling& out);
kit::json::Status decode(const kit::json::Value& v, ActionPlan& out);

}  // namespace plan
