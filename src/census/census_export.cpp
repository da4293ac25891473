/*
 * Packs a finished census report into an export packet and writes that packet as pretty JSON.
 * build_census_export copies the counts, stamps a run id and time, and computes two hashes, the
 * second built on the first. generate_census_json writes the stored values as they stand and
 * recomputes nothing, so a packet edited after it was built still carries its earlier hashes.
 */
#include "census/census_export.h"

#include "kit/blake3.h"
#include "kit/uuid.h"

namespace census_export {
namespace {

// The map iterates in ascending key order, so equal counts give equal text; an empty map is
// written as {}.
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

void write_texts(kit::json::Writer& out, const char* key, const std::vector<std::string>& texts) {
  out.key(key);
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

}  // namespace

CensusExport build_census_export(const census::CensusReport& report, std::string target_root,
                                 std::string scan_mode, bool is_partial) {
  CensusExport packet;
  // Id and time are fresh on each call, so two packets built from one report share content_hash
  // but differ in run_id and packet_hash.
  packet.run_id = kit::new_uuid_v4();
  packet.created_at = kit::now_utc();
  packet.target_root = std::move(target_root);
  packet.scan_mode = std::move(scan_mode);
  packet.is_partial = is_partial;
  packet.deterministic_count = report.total_files;
  // Only the report's top extensions are listed, so these counts need not add up to
  // deterministic_count.
  for (const auto& ext : report.top_extensions) packet.extension_counts[ext.ext] = ext.count;
  for (const auto& bucket : report.buckets) {
    packet.category_counts[bucket.label] = bucket.count;
    packet.size_by_category[bucket.label] = bucket.bytes;
  }
  packet.unknown_count = report.unknown_count;
  packet.sacred_path_count = report.sacred_count;
  packet.review_required_count = report.review_required_count;
  // A fixed list, the same for each report. The model count and model signals are left at the
  // packet's defaults.
  packet.deterministic_signals = {"extension_classification", "path_pattern_classification",
                                  "sacred_path_check", "graph_classification"};
  packet.caveats = report.caveats;
  packet.census = report;
  // The hash is taken over the compact form, so the layout of the pretty export does not affect
  // it. Target root, scan mode and creation time are not part of this text.
  kit::json::Writer compact(kit::json::Style::Compact);
  census::write_census(compact, report);
  auto census_text = compact.take();
  // When the report cannot be written, the hash of "{}" is stored, so the build still returns a
  // packet.
  packet.content_hash = kit::blake3_hex(census_text ? *census_text : std::string("{}"));
  // Needs run_id and content_hash to be set already. The three texts are joined in this order with
  // no separator, and whoever recomputes the hash must do the same.
  packet.packet_hash = kit::blake3_hex(packet.schema_version + packet.run_id + packet.content_hash);
  return packet;
}

std::expected<std::string, kit::json::WriteError> generate_census_json(const CensusExport& packet) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  out.key("schema_version");
  out.string(packet.schema_version);
  out.key("run_id");
  out.string(packet.run_id);
  out.key("created_at");
  out.time(packet.created_at);
  out.key("target_root");
  out.string(packet.target_root);
  out.key("tool_version");
  out.string(packet.tool_version);
  out.key("scan_mode");
  out.string(packet.scan_mode);
  out.key("is_partial");
  out.boolean(packet.is_partial);
  out.key("source_counts");
  out.begin_object();
  out.key("deterministic");
  out.u64(packet.deterministic_count);
  out.key("model");
  out.u64(packet.model_count);
  out.end_object();
  write_count_map(out, "extension_counts", packet.extension_counts);
  write_count_map(out, "category_counts", packet.category_counts);
  write_count_map(out, "size_by_category", packet.size_by_category);
  out.key("unknown_count");
  out.u64(packet.unknown_count);
  out.key("sacred_path_count");
  out.u64(packet.sacred_path_count);
  out.key("review_required_count");
  out.u64(packet.review_required_count);
  out.key("decision_sources");
  out.begin_object();
  write_texts(out, "deterministic_signals", packet.deterministic_signals);
  write_texts(out, "model_signals", packet.model_signals);
  out.end_object();
  out.key("sacred_path_status");
  out.string(packet.sacred_path_status);
  out.key("action_eligibility");
  out.string(packet.action_eligibility);
  write_texts(out, "caveats", packet.caveats);
  // read_totals in census_delta.cpp looks for this key. Under another name it would search the
  // packet's top level, which has none of the four totals, and fail.
  out.key("census");
  census::write_census(out, packet.census);
  out.key("content_hash");
  out.string(packet.content_hash);
  out.key("packet_hash");
  out.string(packet.packet_hash);
  out.end_object();
  // The writer calls above are not checked one by one; a write error reaches the caller here, in
  // place of the text.
  return out.take();
}

}  // namespace census_export
