// The census export packet ("kvr/census/v1"): the census wrapped with the
// run identity, the tree it speaks of, count maps for other tools and two
// BLAKE3 digests (content_hash over the compact census, packet_hash over
// schema, run id and content hash).
//
// Thread rules: pure functions of their inputs, the clock and the random
// source; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "census/census.h"
#include "kit/json_write.h"
#include "kit/time.h"

namespace exports {

inline constexpr std::string_view kCensusSchema = "kvr/census/v1";
inline constexpr std::string_view kToolVersion = "2.3.0";

// The members every packet kind opens with (write_frame_head writes them).
struct PacketHead {
  std::string schema_version;
  std::string run_id{};
  kit::Timestamp created_at{};
  std::string target_root{};
  std::string tool_version{kToolVersion};
};

struct CensusExport {
  PacketHead head{.schema_version = std::string(kCensusSchema)};
  std::string scan_mode;
  bool is_partial = true;
  std::uint64_t deterministic_count = 0;  // source_counts.deterministic
  std::uint64_t model_count = 0;          // source_counts.model
  std::map<std::string, std::uint64_t> extension_counts;
  std::map<std::string, std::uint64_t> category_counts;
  std::map<std::string, std::uint64_t> size_by_category;
  std::uint64_t unknown_count = 0;
  std::uint64_t sacred_path_count = 0;
  std::uint64_t review_required_count = 0;
  std::vector<std::string> deterministic_signals;
  std::vector<std::string> model_signals;
  std::string sacred_path_status = "clean";
  std::string action_eligibility = "none";
  std::vector<std::string> caveats;
  census::CensusReport census;
  std::string content_hash;
  std::string packet_hash;
};

// A new packet with a fresh run id and the current time. Never fails.
CensusExport build_census_export(const census::CensusReport& report, std::string target_root,
                                 std::string scan_mode, bool is_partial);

// The packet as pretty JSON, keys in the packet's order.
std::expected<std::string, kit::json::WriteError> generate_census_json(const CensusExport& packet);

// The frame shared by every packet kind and the writers of the nested
// objects that several kinds carry; the packet writers of the suggest run
// use them too.

// The leading keys schema_version, run_id, created_at, target_root and
// tool_version, written into an open object.
void write_frame_head(kit::json::Writer& out, const PacketHead& head);
// "scan_mode" and "is_partial".
void write_scan_fields(kit::json::Writer& out, std::string_view scan_mode, bool is_partial);
// "source_counts": {"deterministic": N, "model": M}.
void write_source_counts(kit::json::Writer& out, std::uint64_t deterministic, std::uint64_t model);
// "decision_sources": {"deterministic_signals": [...], "model_signals": [...]}.
void write_decision_sources(kit::json::Writer& out, const std::vector<std::string>& deterministic,
                            const std::vector<std::string>& model);
// "sacred_path_status", "action_eligibility" and "caveats".
void write_verdict(kit::json::Writer& out, std::string_view sacred_path_status, std::string_view action_eligibility,
                   const std::vector<std::string>& caveats);
// "census": the whole census report.
void write_census_field(kit::json::Writer& out, const census::CensusReport& report);
// "content_hash" and "packet_hash", the closing keys of every packet.
void write_frame_tail(kit::json::Writer& out, std::string_view content_hash, std::string_view packet_hash);

// The compact text a writer produced, or `fallback` ("{}" or "[]") when it
// failed: the input of a content hash.
std::string compact_or(kit::json::Writer& compact, std::string_view fallback);

}  // namespace exports
