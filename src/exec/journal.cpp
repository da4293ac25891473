#include "exec/journal.h"

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/json_pull.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"

namespace exec::executor {

namespace {

namespace json = kit::json;
using plan::ActionType;

constexpr std::array<std::string_view, 5> kStatusNames = {"Pending", "InProgress", "Complete", "Failed", "RolledBack"};

void optional_path(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.path(*value);
  } else {
    w.null();
  }
}

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void optional_time(json::Writer& w, std::string_view key, const std::optional<kit::Timestamp>& value) {
  w.key(key);
  if (value) {
    w.time(*value);
  } else {
    w.null();
  }
}

}  // namespace

void write_journal_entry(json::Writer& w, const JournalEntry& e) {
  w.begin_object();
  w.key("op_id");
  w.string(e.op_id);
  w.key("plan_id");
  w.string(e.plan_id);
  w.key("action");
  w.string(plan::action_type_name(e.action));
  w.key("source");
  w.path(e.source);
  optional_path(w, "target", e.target);
  w.key("inverse_action");
  if (e.inverse_action) {
    w.string(plan::action_type_name(*e.inverse_action));
  } else {
    w.null();
  }
  optional_path(w, "inverse_source", e.inverse_source);
  optional_path(w, "inverse_target", e.inverse_target);
  w.key("preconditions");
  w.begin_array();
  for (const auto& p : e.preconditions) w.string(p);
  w.end_array();
  w.key("status");
  w.string(journal_status_name(e.status));
  w.key("confidence");
  w.f64(e.confidence);
  optional_text(w, "evidence_ref", e.evidence_ref);
  w.key("rationale");
  w.string(e.rationale);
  optional_time(w, "started_at", e.started_at);
  optional_time(w, "completed_at", e.completed_at);
  optional_text(w, "error", e.error);
  optional_text(w, "content_hash", e.content_hash);
  optional_time(w, "quarantined_at", e.quarantined_at);
  w.key("ttl_days");
  if (e.ttl_days) {
    w.u64(*e.ttl_days);
  } else {
    w.null();
  }
  optional_time(w, "purge_eligible_at", e.purge_eligible_at);
  optional_time(w, "purged_at", e.purged_at);
  w.end_object();
}

namespace {

json::Status decode_action(const json::Value& v, ActionType& out) {
  std::size_t index = 0;
  if (auto s = json::decode_enum(v, plan::kActionTypeNames, index); !s) return s;
  out = static_cast<ActionType>(index);
  return {};
}

json::Status decode_optional_action(const json::Value& v, std::optional<ActionType>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  ActionType type{};
  if (auto s = decode_action(v, type); !s) return s;
  out = type;
  return {};
}

json::Status decode_status(const json::Value& v, JournalStatus& out) {
  std::size_t index = 0;
  if (auto s = json::decode_enum(v, kStatusNames, index); !s) return s;
  out = static_cast<JournalStatus>(index);
  return {};
}

json::Status read_entry(const json::Value& v, JournalEntry& e) {
  json::RecordReader reader("JournalEntry");
  reader.required("op_id", e.op_id)
      .required("plan_id", e.plan_id)
      .required("action", [&e](const json::Value& x) { return decode_action(x, e.action); })
      .required("source", e.source)
      .optional("target", e.target)
      .optional("inverse_action", [&e](const json::Value& x) { return decode_optional_action(x, e.inverse_action); })
      .optional("inverse_source", e.inverse_source)
      .optional("inverse_target", e.inverse_target)
      .required("preconditions", e.preconditions)
      .required("status", [&e](const json::Value& x) { return decode_status(x, e.status); })
      .required("confidence", e.confidence)
      .optional("evidence_ref", e.evidence_ref)
      .required("rationale", e.rationale)
      .optional("started_at", e.started_at)
      .optional("completed_at", e.completed_at)
      .optional("error", e.error)
      .optional("content_hash", e.content_hash)
      .optional("quarantined_at", e.quarantined_at)
      .optional("ttl_days", e.ttl_days)
      .optional("purge_eligible_at", e.purge_eligible_at)
      .optional("purged_at", e.purged_at);
  return reader.read(v);
}

enum class Existing { kReplace, kRefuse };

// The journal writer's message for a failed atomic write.
std::string write_error_text(const kit::AtomicWriteError& e) {
  const std::string& why = e.system_message;
  switch (e.step) {
    case kit::AtomicStep::CreateDir: return fmt::format("create journal dir: {}", why);
    case kit::AtomicStep::ExistingDestination: return fmt::format("journal {} already exists", e.destination);
    case kit::AtomicStep::CreateTemp: return fmt::format("create journal temp {}: {}", e.temp_path, why);
    case kit::AtomicStep::WriteTemp: return fmt::format("write journal temp {}: {}", e.temp_path, why);
    case kit::AtomicStep::SyncTemp: return fmt::format("sync journal temp {}: {}", e.temp_path, why);
    case kit::AtomicStep::Rename:
    case kit::AtomicStep::SyncDir: return fmt::format("rename journal temp {} -> {}: {}", e.temp_path, e.destination, why);
  }
  return why;
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content, Existing existing) {
  kit::AtomicWriteOptions options;
  options.default_name = "journal.json";
  options.refuse_existing = existing == Existing::kRefuse;
  if (auto written = kit::atomic_write(path, content, options); !written) {
    return std::unexpected(write_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> render_and_replace(const std::string& path, const std::vector<JournalEntry>& entries,
                                                    Existing existing) {
  auto text = journal_to_json(entries);
  if (!text) return std::unexpected(fmt::format("serialize journal: {}", text.error()));
  return replace_file(path, *text, existing);
}

}  // namespace

std::expected<JournalEntry, std::string> journal_entry_from_value(const json::Value& value) {
  JournalEntry e;
  if (auto s = read_entry(value, e); !s) return std::unexpected(s.error().to_string());
  return e;
}

std::string_view journal_status_name(JournalStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

RollbackError RollbackError::with_message(RollbackErrorKind kind, std::string message) {
  RollbackError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string RollbackError::display() const {
  using K = RollbackErrorKind;
  switch (kind) {
    case K::Io: return fmt::format("io: {}", message);
    case K::Journal: return fmt::format("journal: {}", message);
    case K::RestoreCollision: return fmt::format("restore collision at source: {}", kit::utf8_lossy(path));
    case K::HashMismatch:
      return fmt::format("hash mismatch for {}: expected {}, got {}", kit::utf8_lossy(path), expected, found);
    case K::Receipt: return fmt::format("receipt: {}", message);
    case K::NotRestored: return fmt::format("partial/rollback-needed: {}", message);
    case K::RollbackWindowExpired:
      return fmt::format(
          "rollback refused: op_id {} quarantine target was purged at {} \xE2\x80\x94 rollback window expired", op_id,
          kit::format_time(purged_at, "%Y-%m-%d %H:%M:%S%.f UTC"));
  }
  return message;
}

std::expected<std::string, std::string> journal_to_json(const std::vector<JournalEntry>& entries) {
  json::Writer w(json::Style::Pretty);
  w.begin_array();
  for (const auto& e : entries) write_journal_entry(w, e);
  w.end_array();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

namespace {

// The entries of a journal text read side by side: its elements found by
// following strings and brackets, then each parsed and read on its own by
// the same parser and record reader (a long journal is read on every core).
// What reads here reads the same from the whole text; anything that does
// not gives nothing, and the whole text is read again for its report.
std::optional<std::vector<JournalEntry>> entries_side_by_side(std::string_view text) {
  json::PullReader in(text);
  std::vector<std::string_view> texts;
  if (in.peek() != json::PullKind::Array || !in.element_texts(texts) || !in.finish()) return std::nullopt;
  std::vector<JournalEntry> entries(texts.size());
  std::atomic<bool> read{true};
  kit::parallel_ranges(texts.size(), 1024, [&](std::size_t begin, std::size_t end) {
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    for (std::size_t k = begin; k < end && read.load(std::memory_order_relaxed); ++k) {
      auto value = json::parse(texts[k], options);
      if (!value || !read_entry(*value, entries[k])) read.store(false, std::memory_order_relaxed);
    }
  });
  if (!read.load()) return std::nullopt;
  return entries;
}

}  // namespace

std::expected<std::vector<JournalEntry>, std::string> journal_from_json(std::string_view text) {
  if (auto entries = entries_side_by_side(text)) return std::move(*entries);
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto root = json::parse(text, options);
  if (!root) return std::unexpected(root.error().to_string());
  if (root->kind != json::Kind::Array) return std::unexpected(json::invalid_type(*root, "a sequence").to_string());
  std::vector<JournalEntry> entries;
  entries.reserve(root->items.size());
  for (const auto& item : root->items) {
    JournalEntry e;
    if (auto s = read_entry(item, e); !s) return std::unexpected(s.error().to_string());
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<void, std::string> write_journal(const std::string& path, const std::vector<JournalEntry>& entries) {
  return render_and_replace(path, entries, Existing::kReplace);
}

std::expected<void, std::string> write_journal_text(const std::string& path, std::string_view text) {
  return replace_file(path, text, Existing::kReplace);
}

std::expected<void, std::string> create_journal(const std::string& path, const std::vector<JournalEntry>& entries) {
  return render_and_replace(path, entries, Existing::kRefuse);
}

std::expected<std::vector<JournalEntry>, RollbackError> read_journal(const std::string& path) {
  auto bytes = kit::read_file(path);
  if (!bytes) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io,
        fmt::format("read journal {}: {}", kit::utf8_lossy(path), fsops::errno_text(bytes.error().error_number))));
  }
  const std::string& text = *bytes;
  if (!kit::is_valid_utf8(text)) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io, fmt::format("read journal {}: stream did not contain valid UTF-8", kit::utf8_lossy(path))));
  }
  auto entries = journal_from_json(text);
  if (!entries) {
    return std::unexpected(
        RollbackError::with_message(RollbackErrorKind::Journal, fmt::format("parse journal: {}", entries.error())));
  }
  return std::move(*entries);
}

}  // namespace exec::executor
