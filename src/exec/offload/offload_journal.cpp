#include "exec/offload/offload_journal.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exec/journal_store_impl.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/json_read.h"
#include "kit/json_write.h"

namespace exec::offload {

namespace json = kit::json;

OffloadJournalEntry OffloadJournalEntry::from_entry(const std::string& plan_id, const OffloadEntry& entry) {
  OffloadJournalEntry r;
  r.entry_id = entry.entry_id;
  r.plan_id = plan_id;
  r.source_path = entry.source_path;
  r.dest_path = entry.dest_path;
  r.status = entry.status;
  r.source_blake3 = entry.source_blake3;
  r.dest_blake3 = entry.dest_blake3;
  return r;
}

namespace {

void optional_time(json::Writer& w, const std::optional<kit::Timestamp>& t) {
  if (t) {
    w.time(*t);
  } else {
    w.null();
  }
}

json::Status read_record_into(const json::Value& v, OffloadJournalEntry& r) {
  json::RecordReader reader("OffloadJournalEntry");
  reader.required("entry_id", r.entry_id)
      .required("plan_id", r.plan_id)
      .required("source_path", r.source_path)
      .required("dest_path", r.dest_path)
      .required("status", [&r](const json::Value& x) { return decode_status(x, r.status); })
      .optional("source_blake3", r.source_blake3)
      .optional("dest_blake3", r.dest_blake3)
      .optional("started_at", r.started_at)
      .optional("completed_at", r.completed_at)
      .optional("error", r.error);
  return reader.read(v);
}

}  // namespace

std::expected<OffloadJournalEntry, std::string> journal_record_from_value(const json::Value& value) {
  OffloadJournalEntry r;
  if (auto s = read_record_into(value, r); !s) return std::unexpected(s.error().to_string());
  return r;
}

void write_journal_record(json::Writer& w, const OffloadJournalEntry& r) {
    w.begin_object();
    w.key("entry_id");
    w.string(r.entry_id);
    w.key("plan_id");
    w.string(r.plan_id);
    w.key("source_path");
    w.path(r.source_path);
    w.key("dest_path");
    w.path(r.dest_path);
    w.key("status");
    write_status(w, r.status);
    w.key("source_blake3");
    w.optional_string(r.source_blake3);
    w.key("dest_blake3");
    w.optional_string(r.dest_blake3);
    w.key("started_at");
    optional_time(w, r.started_at);
    w.key("completed_at");
    optional_time(w, r.completed_at);
    w.key("error");
    w.optional_string(r.error);
    w.end_object();
}

std::expected<std::string, std::string> journal_to_json(const std::vector<OffloadJournalEntry>& records) {
  json::Writer w(json::Style::Pretty);
  w.begin_array();
  for (const auto& r : records) write_journal_record(w, r);
  w.end_array();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

std::expected<std::vector<OffloadJournalEntry>, std::string> journal_from_json(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto root = json::parse(text, options);
  if (!root) return std::unexpected(root.error().to_string());
  if (root->kind != json::Kind::Array) return std::unexpected(json::invalid_type(*root, "a sequence").to_string());
  std::vector<OffloadJournalEntry> records;
  for (const auto& item : root->items) {
    OffloadJournalEntry r;
    if (auto s = read_record_into(item, r); !s) return std::unexpected(s.error().to_string());
    records.push_back(std::move(r));
  }
  return records;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = kit::read_file(path);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().error_number)));
  return std::move(*bytes);
}

std::expected<std::vector<OffloadJournalEntry>, OffloadError> read_journal(const std::string& path) {
  auto store = OffloadJournal::open(path, nullptr, false);
  if (!store) return std::unexpected(offload_error(OffloadErrorKind::Io, store.error().display()));
  return std::move(store->entries());
}

std::expected<void, OffloadError> write_journal(const std::string& path,
                                                const std::vector<OffloadJournalEntry>& records, bool exclusive) {
  auto text = journal_to_json(records);
  if (!text) return std::unexpected(offload_error(OffloadErrorKind::Io, text.error()));
  return write_journal_text(path, *text, exclusive);
}

std::expected<void, OffloadError> write_journal_text(const std::string& path, std::string_view text, bool exclusive) {
  kit::AtomicWriteOptions options;
  options.default_name = kDefaultJournalName;
  options.create_parent = false;
  options.refuse_existing = exclusive;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(offload_error(OffloadErrorKind::Io, fmt::format("write journal {}: {}", path,
                                                                           written.error().system_message)));
  }
  return {};
}

}  // namespace exec::offload

namespace exec::executor {

template class BasicJournalStore<offload::OffloadJournalEntry>;

}  // namespace exec::executor
