#include "graph/checkpoint_json.h"

#include <array>

#include <fmt/format.h>

#include "graph/json_fields.h"
#include "kit/text.h"

namespace graph {

namespace {

std::unexpected<WriteError> refuse(std::string& out, std::size_t start, std::string_view what,
                                   std::string_view text) {
  out.resize(start);
  return std::unexpected(
      WriteError{fmt::format("checkpoint {} {} contains invalid UTF-8 characters", what,
                             kit::utf8_lossy(text))});
}

constexpr std::array<std::string_view, 3> kMetaFields = {"root", "created_at", "file_count"};
constexpr std::array<int, 3> kMetaRequired = {0, 1, 2};
constexpr json::RecordShape kMetaShape{"struct CheckpointMeta", kMetaFields, kMetaRequired, false,
                                       0};

bool read_meta_field(kit::json::PullReader& in, CheckpointMeta& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.root);
    case 1: return json::read_time(in, out.created_at);
    default: return json::read_u64(in, out.file_count);
  }
}

constexpr std::array<std::string_view, 6> kEntryFields = {
    "relative_path", "mtime_secs", "mtime_nanos", "size", "blake3_hash", "blake3_is_sampled"};
constexpr std::array<int, 6> kEntryRequired = {0, 1, 2, 3, 4, 5};
constexpr json::RecordShape kEntryShape{"struct CheckpointEntry", kEntryFields, kEntryRequired,
                                        false, 0};

bool read_entry_field(kit::json::PullReader& in, CheckpointEntry& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.relative_path);
    case 1: return in.read_i64(out.mtime_secs);
    case 2: return json::read_u32(in, out.mtime_nanos);
    case 3: return json::read_u64(in, out.size);
    case 4: return in.read_string(out.blake3_hash);
    default: return in.read_bool(out.blake3_is_sampled);
  }
}

}  // namespace

std::expected<void, WriteError> write_json(std::string& out, const CheckpointMeta& meta) {
  const std::size_t start = out.size();
  out.append("{\"root\":");
  if (!json::append_string(out, meta.root)) return refuse(out, start, "root", meta.root);
  out.append(",\"created_at\":\"");
  out.append(kit::format_rfc3339(meta.created_at, kit::Fraction::Auto, kit::Offset::PlusZero));
  out.append("\",\"file_count\":");
  json::append_u64(out, meta.file_count);
  out.push_back('}');
  return {};
}

std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntry& entry) {
  return write_json(out, view_of(entry));
}

std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntryView& entry) {
  const std::size_t start = out.size();
  bool valid = true;
  out.append("{\"relative_path\":");
  valid &= json::append_string(out, entry.relative_path);
  out.append(",\"mtime_secs\":");
  out.append(fmt::format_int(entry.mtime_secs).str());
  out.append(",\"mtime_nanos\":");
  json::append_u64(out, entry.mtime_nanos);
  out.append(",\"size\":");
  json::append_u64(out, entry.size);
  out.append(",\"blake3_hash\":");
  valid &= json::append_string(out, entry.blake3_hash);
  out.append(",\"blake3_is_sampled\":");
  out.append(entry.blake3_is_sampled ? "true" : "false");
  out.push_back('}');
  if (!valid) return refuse(out, start, "entry", entry.relative_path);
  return {};
}

bool read_json(kit::json::PullReader& in, CheckpointMeta& out) {
  return json::read_record(in, kMetaShape, out, read_meta_field);
}

bool read_json(kit::json::PullReader& in, CheckpointEntry& out) {
  return json::read_record(in, kEntryShape, out, read_entry_field);
}

std::expected<CheckpointMeta, kit::json::ReadError> read_checkpoint_meta(std::string_view text) {
  return json::read_whole<CheckpointMeta>(text);
}

std::expected<CheckpointEntry, kit::json::ReadError> read_checkpoint_entry(std::string_view text) {
  return json::read_whole<CheckpointEntry>(text);
}

}  // namespace graph
