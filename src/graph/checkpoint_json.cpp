/*
 * Appends checkpoint headers and entries to a caller's string as JSON, and reads them back through
 * the same field lists. An owned entry is written by way of its view, so both give the same text.
 * A record holding invalid UTF-8 is taken out of the string again and reported as an error.
 */
#include "graph/checkpoint_json.h"

#include <fmt/format.h>

#include "graph/record_codec.h"
#include "kit/text.h"

namespace graph {

namespace {

// By the time a bad text is reported the record has already been appended, so the string is cut
// back to its earlier length. The text is made valid for the message. For an entry that text is
// the path, even if the hash was the invalid one.
std::unexpected<WriteError> refuse(std::string& out, std::size_t start, std::string_view what,
                                   std::string_view text) {
  out.resize(start);
  return std::unexpected(
      WriteError{fmt::format("checkpoint {} {} contains invalid UTF-8 characters", what,
                             kit::utf8_lossy(text))});
}

using kit::json::OneOf;

// The members in the order they are written.
struct CheckpointJsonCodec : json::RecordCodec<CheckpointJsonCodec> {
  static constexpr std::string_view name(std::type_identity<CheckpointMeta>) { return "CheckpointMeta"; }
  template <typename F, OneOf<CheckpointMeta> R>
  static void fields(F& f, R& m) {
    f.required("root", m.root);
    f.required("created_at", m.created_at);
    f.required("file_count", m.file_count);
  }

  static constexpr std::string_view name(std::type_identity<CheckpointEntry>) { return "CheckpointEntry"; }
  static constexpr std::string_view name(std::type_identity<CheckpointEntryView>) { return "CheckpointEntry"; }
  template <typename F, OneOf<CheckpointEntry, CheckpointEntryView> R>
  static void fields(F& f, R& e) {
    // These keys are the stored format: as each is required, renaming one makes entries saved
    // earlier unreadable.
    f.required("relative_path", e.relative_path);
    f.required("mtime_secs", e.mtime_secs);
    f.required("mtime_nanos", e.mtime_nanos);
    f.required("size", e.size);
    f.required("blake3_hash", e.blake3_hash);
    f.required("blake3_is_sampled", e.blake3_is_sampled);
  }

  // A header's time ends in "+00:00".
  template <typename W, typename T>
  static void put(W& w, const T& value) {
    // This put hides the base's for values of every type, so all but times must be handed back to
    // it explicitly.
    if constexpr (std::same_as<T, kit::Timestamp>) {
      w.time(value, kit::Offset::PlusZero);
    } else {
      RecordCodec::put(w, value);
    }
  }
};

}  // namespace

std::expected<void, WriteError> write_json(std::string& out, const CheckpointMeta& meta) {
  // The string may already hold other text, such as an entry's key in the checkpoint store. With
  // 20 bytes there beforehand, a failure leaves exactly those 20.
  const std::size_t start = out.size();
  if (!json::append_record<CheckpointJsonCodec>(out, meta).valid) return refuse(out, start, "root", meta.root);
  return {};
}

std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntry& entry) {
  // The view borrows the entry's texts only for the length of this call.
  return write_json(out, view_of(entry));
}

std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntryView& entry) {
  const std::size_t start = out.size();
  if (!json::append_record<CheckpointJsonCodec>(out, entry).valid) {
    return refuse(out, start, "entry", entry.relative_path);
  }
  return {};
}

bool read_json(kit::json::PullReader& in, CheckpointMeta& out) {
  return kit::json::pull_record<CheckpointJsonCodec>(in, out);
}

// Reading needs the owning type: a CheckpointEntryView has no storage for the texts read.
bool read_json(kit::json::PullReader& in, CheckpointEntry& out) {
  return kit::json::pull_record<CheckpointJsonCodec>(in, out);
}

std::expected<CheckpointMeta, kit::json::ReadError> read_checkpoint_meta(std::string_view text) {
  return json::read_whole<CheckpointMeta>(text);
}

std::expected<CheckpointEntry, kit::json::ReadError> read_checkpoint_entry(std::string_view text) {
  return json::read_whole<CheckpointEntry>(text);
}

}  // namespace graph
