// The export packets of a suggest run that carry the organisation plan and
// the suggested structure: the organisation-suggestion packet
// ("kvr/org-suggest/v1", the plan with a verdict on protected paths), the
// structure packet ("kvr/structure-packet/v1", census and plan bound to the
// structure document by its digest) and the structure receipt
// ("kvr/structure-receipt/v1", the files the run wrote with their digests).
// Each has the frame of the census packet: head keys, "2.3.0" as tool
// version, content_hash over its payload and packet_hash over its identity.
//
// Thread rules: builders are pure functions of their inputs, the clock and
// the random source; writers are pure; any thread may call them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "census/census.h"
#include "exports/census_export.h"
#include "kit/json_write.h"
#include "kit/time.h"
#include "plan/organize.h"

namespace exports {

inline constexpr std::string_view kOrgSuggestSchema = "kvr/org-suggest/v1";
inline constexpr std::string_view kStructurePacketSchema = "kvr/structure-packet/v1";
inline constexpr std::string_view kStructureReceiptSchema = "kvr/structure-receipt/v1";

struct OrgSuggestionsExport {
  PacketHead head{.schema_version = std::string(kOrgSuggestSchema)};  // created_at: the plan's
  std::string scan_mode;
  bool is_partial = true;
  std::uint64_t deterministic_count = 0;  // source_counts, from the plan
  std::uint64_t model_count = 0;
  std::vector<std::string> deterministic_signals;
  std::vector<std::string> model_signals;
  std::string sacred_path_status;  // "blocked" or "clean"
  std::string action_eligibility = "review";
  std::vector<std::string> caveats;
  plan::organize::OrganizationPlan plan;
  std::string content_hash;
  std::string packet_hash;
};

struct StructurePacketExport {
  PacketHead head{.schema_version = std::string(kStructurePacketSchema)};  // created_at: time of building
  std::string scan_mode;
  bool is_partial = true;
  census::CensusReport census;
  plan::organize::OrganizationPlan plan;
  std::string md_content_hash;  // digest of the structure document
  std::string content_hash;
  std::string packet_hash;
};

// One file a suggest run wrote: bare name, full path as text and the digest
// of the exact bytes written.
struct OutputFileEntry {
  std::string file_name;
  std::string path;
  std::string content_hash;
  bool operator==(const OutputFileEntry&) const = default;
};

struct StructureReceiptExport {
  PacketHead head{.schema_version = std::string(kStructureReceiptSchema)};
  std::string scan_mode;
  bool is_partial = true;
  std::vector<OutputFileEntry> output_files;
  std::string content_hash;
  std::string packet_hash;
};

// The two packets that carry the plan take it by value: a caller done with
// it for the moment may move it in and take it back from the packet.
OrgSuggestionsExport build_org_suggestions_export(plan::organize::OrganizationPlan plan,
                                                  std::string target_root, std::string scan_mode,
                                                  bool is_partial);
StructurePacketExport build_structure_packet_export(const census::CensusReport& census,
                                                    plan::organize::OrganizationPlan plan,
                                                    std::string target_root, std::string scan_mode,
                                                    bool is_partial, std::string md_content_hash);
// The content digests of both packets of one plan (the suggestions'
// over the plan, the structure packet's over the census and the plan),
// the plan's compact text made once for both.
struct PacketDigests {
  std::string suggestions;
  std::string structure;
};
PacketDigests packet_content_digests(const census::CensusReport& census,
                                     const plan::organize::OrganizationPlan& plan);
// The same two packets with their content digests given (as
// packet_content_digests gave them for this census and plan).
OrgSuggestionsExport build_org_suggestions_export(plan::organize::OrganizationPlan plan,
                                                  std::string target_root, std::string scan_mode,
                                                  bool is_partial, std::string content_hash);
StructurePacketExport build_structure_packet_export(const census::CensusReport& census,
                                                    plan::organize::OrganizationPlan plan,
                                                    std::string target_root, std::string scan_mode,
                                                    bool is_partial, std::string md_content_hash,
                                                    std::string content_hash);
StructureReceiptExport build_structure_receipt_export(std::string run_id, std::string target_root,
                                                      std::string scan_mode, bool is_partial,
                                                      std::vector<OutputFileEntry> output_files);

// "plan": the whole organisation plan, the per-field writer shared with the
// chronicle and hand-off packets' neighbours.
void write_plan_field(kit::json::Writer& out, const plan::organize::OrganizationPlan& plan);
// The compact JSON array of the entries, the receipt's hashed input.
void write_output_files(kit::json::Writer& out, const std::vector<OutputFileEntry>& entries);

std::expected<std::string, kit::json::WriteError> generate_org_suggestions_json(const OrgSuggestionsExport& packet);
std::expected<std::string, kit::json::WriteError> generate_structure_packet_json(
    const StructurePacketExport& packet);
// The same two documents written into `out` (a streaming writer hands a
// large plan's text on as it is made); the caller takes the result.
void write_org_suggestions_json(kit::json::Writer& out, const OrgSuggestionsExport& packet);
void write_structure_packet_json(kit::json::Writer& out, const StructurePacketExport& packet);
// Both pretty documents of one plan at once, handed to their sinks piece by
// piece: the bytes of the two calls above with the structure packet
// carrying the suggestions' plan (`structure`'s own is not read), the
// plan's text made once for both. Fails at the first piece a sink refuses
// (kit::json::Writer::kSinkRefusedMessage) or with the writer's failure;
// the structure sink's text is then cut short.
std::expected<void, kit::json::WriteError> write_suggestion_packets(const OrgSuggestionsExport& org,
                                                                    const kit::json::Writer::Sink& org_sink,
                                                                    const StructurePacketExport& structure,
                                                                    const kit::json::Writer::Sink& structure_sink);
std::expected<std::string, kit::json::WriteError> generate_structure_receipt_json(
    const StructureReceiptExport& packet);

}  // namespace exports
