// The JSON members of the offload records, listed once (kit/json_fields.h):
// a plan, a plan's entry and a journal's record, each in the order it is
// written, run by the writer and by the reader of the value tree. Used by
// the plan's and the journal's JSON forms only.
//
// Thread rules: templates without state; see kit/json_fields.h.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_plan.h"
#include "kit/json_fields.h"
#include "kit/json_write.h"

namespace exec::offload::record_fields {

using kit::json::OneOf;

struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr std::string_view name(std::type_identity<OffloadPlan>) { return "OffloadPlan"; }
  template <typename F, OneOf<OffloadPlan> R>
  static void fields(F& f, R& p) {
    f.required("plan_id", p.plan_id);
    f.required("schema_version", p.schema_version);
    f.required("created_at", p.created_at);
    f.required("source_tier_id", p.source_tier_id);
    f.required("dest_tier_id", p.dest_tier_id);
    f.required("files", p.files);
    f.required("total_bytes", p.total_bytes);
    f.required("checksum", p.checksum);
    // After the checksum, and only when known (older plans have none).
    f.omitted_path("dest_root", p.dest_root);
  }

  static constexpr std::string_view name(std::type_identity<OffloadEntry>) { return "OffloadEntry"; }
  template <typename F, OneOf<OffloadEntry> R>
  static void fields(F& f, R& e) {
    f.required("entry_id", e.entry_id);
    f.path("source_path", e.source_path);
    f.path("dest_path", e.dest_path);
    f.required("size_bytes", e.size_bytes);
    f.nullable("source_blake3", e.source_blake3);
    f.nullable("dest_blake3", e.dest_blake3);
    f.required("status", e.status);
    // Only when known (older plans have none).
    f.omitted("source_length", e.source_length);
    f.omitted("source_modified_at", e.source_modified_at);
  }

  static constexpr std::string_view name(std::type_identity<OffloadJournalEntry>) { return "OffloadJournalEntry"; }
  template <typename F, OneOf<OffloadJournalEntry> R>
  static void fields(F& f, R& r) {
    f.required("entry_id", r.entry_id);
    f.required("plan_id", r.plan_id);
    f.path("source_path", r.source_path);
    f.path("dest_path", r.dest_path);
    f.required("status", r.status);
    f.nullable("source_blake3", r.source_blake3);
    f.nullable("dest_blake3", r.dest_blake3);
    f.nullable("started_at", r.started_at);
    f.nullable("completed_at", r.completed_at);
    f.nullable("error", r.error);
    f.omitted("linked_to", r.linked_to);
    f.omitted("copy_device", r.copy_device);
    f.omitted("copy_inode", r.copy_inode);
    f.omitted("evict_started_at", r.evict_started_at);
    f.omitted("copy_size", r.copy_size);
    f.omitted("copy_modified_at", r.copy_modified_at);
  }

  // A status is a name, or an object naming the reason of a failure.
  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, OffloadStatus>) {
      write_status(w, value);
    } else {
      FieldCodec::put(w, value);
    }
  }

  template <typename T>
  static kit::json::Status take(const kit::json::Value& v, T& out) {
    if constexpr (std::same_as<T, OffloadStatus>) {
      return decode_status(v, out);
    } else {
      return FieldCodec::take(v, out);
    }
  }
};

}  // namespace exec::offload::record_fields
