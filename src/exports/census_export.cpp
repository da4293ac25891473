/*
 * Turns a census report into a packet that carries its own identity and digests, and prints such a
 * packet as pretty JSON. build_census_export does all the filling and hashing, and
 * generate_census_json then only reads the packet, so a field changed between the two calls is
 * printed beside digests that no longer match it. The write_* helpers add keys to an object the
 * caller has already opened and close only what they open themselves, which lets callers string
 * them together in the key order they want.
 */
#include "exports/census_export.h"

#include "kit/blake3.h"
#include "kit/uuid.h"

namespace exports {
namespace {

// std::map iterates in ascending key order, so equal counts give equal text whatever order they
// were inserted in. An empty map still writes its key, with an empty object.
void write_count_map(kit::json::Writer& out, const char* key,
                     const std::map<std::string, std::uint64_t>& counts) {
  out.key(key);
  out.begin_object();
  for (const auto& [name, count] : counts) {
    out.key(name);
    out.u64(count);
  }
  out.end_object();
}

}  // namespace

CensusExport build_census_export(const census::CensusReport& report, std::string target_root,
                                 std::string scan_mode, bool is_partial) {
  CensusExport packet;
  // A fresh id on each call means two packets built from the same report share a content_hash but
  // differ in packet_hash.
  packet.head.run_id = kit::new_uuid_v4();
  packet.head.created_at = kit::now_utc();
  packet.head.target_root = std::move(target_root);
  packet.scan_mode = std::move(scan_mode);
  packet.is_partial = is_partial;
  // All files are credited to the deterministic side here; model_count keeps its default of 0.
  packet.deterministic_count = report.total_files;
  // Only the extensions listed in top_extensions reach the map. Assignment, not addition: a
  // repeated extension would keep its last count.
  for (const auto& ext : report.top_extensions) packet.extension_counts[ext.ext] = ext.count;
  // Both maps are keyed by the bucket label, so a category can be looked up in either one.
  for (const auto& bucket : report.buckets) {
    packet.category_counts[bucket.label] = bucket.count;
    packet.size_by_category[bucket.label] = bucket.bytes;
  }
  packet.unknown_count = report.unknown_count;
  packet.sacred_path_count = report.sacred_count;
  packet.review_required_count = report.review_required_count;
  packet.deterministic_signals = {"extension_classification", "path_pattern_classification",
                                  "sacred_path_check", "graph_classification"};
  packet.caveats = report.caveats;
  packet.census = report;
  // The digest is taken over the compact form, while the printed document is pretty. Hashing the
  // "census" member as it appears in that document gives a different value.
  kit::json::Writer compact(kit::json::Style::Compact);
  census::write_census(compact, report);
  packet.content_hash = kit::blake3_hex(compact_or(compact, "{}"));
  // Needs content_hash from the line above. The three strings are joined without a separator, so
  // their order is part of the digest's definition.
  packet.packet_hash = kit::blake3_hex(packet.head.schema_version + packet.head.run_id + packet.content_hash);
  return packet;
}

void write_frame_head(kit::json::Writer& out, const PacketHead& head) {
  out.key("schema_version");
  out.string(head.schema_version);
  out.key("run_id");
  out.string(head.run_id);
  out.key("created_at");
  out.time(head.created_at);
  out.key("target_root");
  out.string(head.target_root);
  out.key("tool_version");
  out.string(head.tool_version);
}

void write_scan_fields(kit::json::Writer& out, std::string_view scan_mode, bool is_partial) {
  out.key("scan_mode");
  out.string(scan_mode);
  out.key("is_partial");
  out.boolean(is_partial);
}

void write_source_counts(kit::json::Writer& out, std::uint64_t deterministic, std::uint64_t model) {
  out.key("source_counts");
  out.begin_object();
  out.key("deterministic");
  out.u64(deterministic);
  out.key("model");
  out.u64(model);
  out.end_object();
}

void write_decision_sources(kit::json::Writer& out, const std::vector<std::string>& deterministic,
                            const std::vector<std::string>& model) {
  out.key("decision_sources");
  out.begin_object();
  out.key("deterministic_signals");
  out.strings(deterministic);
  out.key("model_signals");
  out.strings(model);
  out.end_object();
}

void write_verdict(kit::json::Writer& out, std::string_view sacred_path_status, std::string_view action_eligibility,
                   const std::vector<std::string>& caveats) {
  out.key("sacred_path_status");
  out.string(sacred_path_status);
  out.key("action_eligibility");
  out.string(action_eligibility);
  out.key("caveats");
  out.strings(caveats);
}

void write_census_field(kit::json::Writer& out, const census::CensusReport& report) {
  out.key("census");
  census::write_census(out, report);
}

void write_frame_tail(kit::json::Writer& out, std::string_view content_hash, std::string_view packet_hash) {
  out.key("content_hash");
  out.string(content_hash);
  out.key("packet_hash");
  out.string(packet_hash);
}

// The text is taken out of the writer, so call this once, after the last value has been written. A
// failed write yields the fallback and no error reaches the caller.
std::string compact_or(kit::json::Writer& compact, std::string_view fallback) {
  auto text = compact.take();
  return text ? std::move(*text) : std::string(fallback);
}

// None of the write calls reports a failure on the spot; take() is the one place where an error
// shows, and it then replaces the whole text.
std::expected<std::string, kit::json::WriteError> generate_census_json(const CensusExport& packet) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  write_frame_head(out, packet.head);
  write_scan_fields(out, packet.scan_mode, packet.is_partial);
  write_source_counts(out, packet.deterministic_count, packet.model_count);
  write_count_map(out, "extension_counts", packet.extension_counts);
  write_count_map(out, "category_counts", packet.category_counts);
  write_count_map(out, "size_by_category", packet.size_by_category);
  out.key("unknown_count");
  out.u64(packet.unknown_count);
  out.key("sacred_path_count");
  out.u64(packet.sacred_path_count);
  out.key("review_required_count");
  out.u64(packet.review_required_count);
  write_decision_sources(out, packet.deterministic_signals, packet.model_signals);
  write_verdict(out, packet.sacred_path_status, packet.action_eligibility, packet.caveats);
  write_census_field(out, packet.census);
  write_frame_tail(out, packet.content_hash, packet.packet_hash);
  out.end_object();
  return out.take();
}

}  // namespace exports
