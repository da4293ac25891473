/*
 * Builds the three packets of a suggest run, seals them with BLAKE3 digests and renders them as
 * JSON. A builder first settles the content digest over compact JSON, then derives the packet hash
 * from the schema version, the run id and that digest, so the order of these steps matters. The
 * plan is by far the most reused input, so it can be hashed into several hashers in one pass, and
 * both pretty documents can be written from one rendering of it. Rendering recomputes no digest:
 * the writers put out the hashes stored in the packet.
 */
#include "exports/suggest_packets.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "kit/blake3.h"
#include "plan/organize_json.h"

namespace exports {
namespace {

// Adds the plan's compact text to the hash as it is written, never holding
// all of it; "{}" in its place when the writer fails (as compact_or gives).
void hash_compact_plan(std::span<kit::Blake3Hasher* const> hashers, const plan::organize::OrganizationPlan& plan) {
  // Pieces reach the hashers before it is known whether the writer will succeed, so their states
  // are saved first. A saved copy is needed rather than a fresh hasher, because a hasher may
  // already hold earlier input, such as the census.
  std::vector<kit::Blake3Hasher> before;
  for (const kit::Blake3Hasher* hasher : hashers) before.push_back(*hasher);
  // The sink accepts every piece, so a failure seen below comes from the writer itself and not
  // from a refusal.
  kit::json::Writer compact(kit::json::Style::Compact, [&](std::string_view piece) {
    for (kit::Blake3Hasher* hasher : hashers) hasher->update(piece);
    return true;
  });
  plan::organize::write_organization_plan(compact, plan);
  // take() ends the writing, and the digests may be finalized only after it. On failure each
  // hasher goes back to its saved state, dropping the partial plan text, and takes "{}" instead.
  if (!compact.take()) {
    for (std::size_t k = 0; k < hashers.size(); ++k) {
      *hashers[k] = before[k];
      hashers[k]->update(std::string_view("{}"));
    }
  }
}

void hash_compact_plan(kit::Blake3Hasher& hasher, const plan::organize::OrganizationPlan& plan) {
  kit::Blake3Hasher* const one[] = {&hasher};
  hash_compact_plan(one, plan);
}

// The compact census text as hashed for the structure packet, "{}" when the writer fails. Both
// ways of getting that packet's digest go through here, which keeps them equal.
std::string compact_census(const census::CensusReport& report) {
  kit::json::Writer compact(kit::json::Style::Compact);
  census::write_census(compact, report);
  return compact_or(compact, "{}");
}

}  // namespace

// Feeds each hasher the same bytes, in the same order, as the builders that compute their own
// digest, so either route gives the same content_hash. A change to the hashed input here has to be
// made in those builders too.
PacketDigests packet_content_digests(const census::CensusReport& census,
                                     const plan::organize::OrganizationPlan& plan) {
  kit::Blake3Hasher suggestions;
  kit::Blake3Hasher structure;
  // The census goes in before the shared plan pass, since the structure digest is over the census
  // followed by the plan. The suggestions hasher gets the plan alone.
  structure.update(compact_census(census));
  kit::Blake3Hasher* const both[] = {&suggestions, &structure};
  hash_compact_plan(both, plan);
  return PacketDigests{suggestions.finalize_hex(), structure.finalize_hex()};
}

OrgSuggestionsExport build_org_suggestions_export(plan::organize::OrganizationPlan plan,
                                                  std::string target_root, std::string scan_mode,
                                                  bool is_partial) {
  kit::Blake3Hasher content;
  // The plan is hashed while it is still whole, before the next statement moves it away.
  // finalize_hex() reads only the hasher, so the order in which the arguments are evaluated does
  // not matter.
  hash_compact_plan(content, plan);
  return build_org_suggestions_export(std::move(plan), std::move(target_root), std::move(scan_mode), is_partial,
                                      content.finalize_hex());
}

// Takes content_hash as given, without comparing it with the plan. The model signals stay empty
// and the eligibility stays "review", their defaults.
OrgSuggestionsExport build_org_suggestions_export(plan::organize::OrganizationPlan plan,
                                                  std::string target_root, std::string scan_mode,
                                                  bool is_partial, std::string content_hash) {
  OrgSuggestionsExport packet;
  // The run id, time, counts, status and caveats are copied out of the plan here and must stay
  // ahead of the move into packet.plan below.
  packet.head.run_id = plan.run_id;
  packet.head.created_at = plan.created_at;
  packet.head.target_root = std::move(target_root);
  packet.scan_mode = std::move(scan_mode);
  packet.is_partial = is_partial;
  packet.deterministic_count = plan.decision_sources.deterministic;
  packet.model_count = plan.decision_sources.model;
  packet.deterministic_signals = {"classification_to_suggestion_mapping", "sacred_path_policy",
                                  "working_set_override", "cache_cleanup_rule"};
  // One blocked entry is enough for "blocked"; only an empty list gives "clean".
  packet.sacred_path_status = plan.blocked_sacred.empty() ? "clean" : "blocked";
  packet.caveats = plan.caveats;
  packet.plan = std::move(plan);
  packet.content_hash = std::move(content_hash);
  // Joined without separators: run id "r1" and content hash "ab" hash the text
  // "kvr/org-suggest/v1r1ab". Target root, scan mode and creation time are not part of it. It
  // reads the packet's own content_hash, as the parameter has been moved from.
  packet.packet_hash = kit::blake3_hex(packet.head.schema_version + packet.head.run_id + packet.content_hash);
  return packet;
}

StructurePacketExport build_structure_packet_export(const census::CensusReport& census,
                                                    plan::organize::OrganizationPlan plan,
                                                    std::string target_root, std::string scan_mode,
                                                    bool is_partial, std::string md_content_hash) {
  kit::Blake3Hasher content;
  // Census first, then plan, matching packet_content_digests.
  content.update(compact_census(census));
  hash_compact_plan(content, plan);
  return build_structure_packet_export(census, std::move(plan), std::move(target_root), std::move(scan_mode),
                                       is_partial, std::move(md_content_hash), content.finalize_hex());
}

StructurePacketExport build_structure_packet_export(const census::CensusReport& census,
                                                    plan::organize::OrganizationPlan plan,
                                                    std::string target_root, std::string scan_mode,
                                                    bool is_partial, std::string md_content_hash,
                                                    std::string content_hash) {
  StructurePacketExport packet;
  packet.head.run_id = plan.run_id;
  // The clock is read here, so two builds from equal inputs can differ in created_at while their
  // hashes agree, as neither hash covers this field.
  packet.head.created_at = kit::now_utc();
  packet.head.target_root = std::move(target_root);
  packet.scan_mode = std::move(scan_mode);
  packet.is_partial = is_partial;
  packet.census = census;
  packet.plan = std::move(plan);
  packet.md_content_hash = std::move(md_content_hash);
  packet.content_hash = std::move(content_hash);
  // The document's digest is included, so a change in the Markdown alone changes packet_hash even
  // when census and plan, and with them content_hash, stay the same.
  packet.packet_hash =
      kit::blake3_hex(packet.head.schema_version + packet.head.run_id + packet.content_hash + packet.md_content_hash);
  return packet;
}

StructureReceiptExport build_structure_receipt_export(std::string run_id, std::string target_root,
                                                      std::string scan_mode, bool is_partial,
                                                      std::vector<OutputFileEntry> output_files) {
  StructureReceiptExport packet;
  packet.head.run_id = std::move(run_id);
  packet.head.created_at = kit::now_utc();
  packet.head.target_root = std::move(target_root);
  packet.scan_mode = std::move(scan_mode);
  packet.is_partial = is_partial;
  packet.output_files = std::move(output_files);
  kit::json::Writer compact(kit::json::Style::Compact);
  // Written from the packet's list, since the parameter was moved into it above. An empty list
  // hashes as "[]", and so does a failed write.
  write_output_files(compact, packet.output_files);
  packet.content_hash = kit::blake3_hex(compact_or(compact, "[]"));
  packet.packet_hash = kit::blake3_hex(packet.head.schema_version + packet.head.run_id + packet.content_hash);
  return packet;
}

void write_plan_field(kit::json::Writer& out, const plan::organize::OrganizationPlan& plan) {
  out.key("plan");
  plan::organize::write_organization_plan(out, plan);
}

// Key names, key order and entry order all enter the receipt's content_hash, so changing any of
// them changes the digest of the same files.
void write_output_files(kit::json::Writer& out, const std::vector<OutputFileEntry>& entries) {
  out.begin_array();
  for (const OutputFileEntry& entry : entries) {
    out.begin_object();
    out.key("file_name");
    out.string(entry.file_name);
    out.key("path");
    out.string(entry.path);
    out.key("content_hash");
    out.string(entry.content_hash);
    out.end_object();
  }
  out.end_array();
}

std::expected<std::string, kit::json::WriteError> generate_org_suggestions_json(const OrgSuggestionsExport& packet) {
  kit::json::Writer out(kit::json::Style::Pretty);
  write_org_suggestions_json(out, packet);
  return out.take();
}

namespace {

// Each packet is its head, the "plan" field and its tail.
void write_org_suggestions_head(kit::json::Writer& out, const OrgSuggestionsExport& packet) {
  // Leaves the object open; the matching tail closes it, with the plan written between the two.
  out.begin_object();
  write_frame_head(out, packet.head);
  write_scan_fields(out, packet.scan_mode, packet.is_partial);
  write_source_counts(out, packet.deterministic_count, packet.model_count);
  write_decision_sources(out, packet.deterministic_signals, packet.model_signals);
  write_verdict(out, packet.sacred_path_status, packet.action_eligibility, packet.caveats);
}

void write_org_suggestions_tail(kit::json::Writer& out, const OrgSuggestionsExport& packet) {
  write_frame_tail(out, packet.content_hash, packet.packet_hash);
  out.end_object();
}

void write_structure_packet_head(kit::json::Writer& out, const StructurePacketExport& packet) {
  out.begin_object();
  write_frame_head(out, packet.head);
  write_scan_fields(out, packet.scan_mode, packet.is_partial);
  write_census_field(out, packet.census);
}

void write_structure_packet_tail(kit::json::Writer& out, const StructurePacketExport& packet) {
  out.key("md_content_hash");
  out.string(packet.md_content_hash);
  write_frame_tail(out, packet.content_hash, packet.packet_hash);
  out.end_object();
}

}  // namespace

void write_org_suggestions_json(kit::json::Writer& out, const OrgSuggestionsExport& packet) {
  write_org_suggestions_head(out, packet);
  write_plan_field(out, packet.plan);
  write_org_suggestions_tail(out, packet);
}

std::expected<void, kit::json::WriteError> write_suggestion_packets(const OrgSuggestionsExport& org,
                                                                    const kit::json::Writer::Sink& org_sink,
                                                                    const StructurePacketExport& structure,
                                                                    const kit::json::Writer::Sink& structure_sink) {
  // The structure packet around its plan: the text before the plan's value
  // and the text after it (a placeholder value marks where it stands).
  std::string structure_head;
  std::string structure_tail;
  {
    // Renders the structure packet in memory with null for its plan, then cuts the text around
    // that value. With value_at 900 and value_end 904, the head is bytes 0 to 899 and the tail
    // starts at byte 904.
    kit::json::Writer out(kit::json::Style::Pretty);
    write_structure_packet_head(out, structure);
    out.key("plan");
    const std::size_t value_at = out.text().size();
    out.null();
    const std::size_t value_end = out.text().size();
    write_structure_packet_tail(out, structure);
    auto text = out.take();
    if (!text) return std::unexpected(text.error());
    structure_head = text->substr(0, value_at);
    structure_tail = text->substr(value_end);
  }
  // A refusal is only remembered here, so that the suggestions document is still written to its
  // end.
  bool structure_open = structure_sink(structure_head);
  // Both plans stand at the same depth of a pretty document, so their
  // texts are the same bytes: those of the suggestions' plan, passed on to
  // the structure packet as the suggestions' writer hands them over.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  // Positions are byte offsets in the whole suggestions document. While plan_at is unknown,
  // nothing is forwarded; while plan_end is unknown, it is the largest size_t, so everything from
  // plan_at on counts as plan text.
  std::size_t handed = 0;
  std::size_t plan_at = kUnknown;
  std::size_t plan_end = kUnknown;
  kit::json::Writer out(kit::json::Style::Pretty, [&](std::string_view piece) {
    const std::size_t piece_at = handed;
    handed += piece.size();
    if (!org_sink(piece)) return false;
    if (!structure_open || plan_at == kUnknown || handed <= plan_at || piece_at >= plan_end) return true;
    // Cuts the piece to the part inside the plan. With plan_at 4200, a piece covering 4000 to 5000
    // passes on substr(200, 800); with plan_end 9300, one covering 9000 to 10000 passes on its
    // first 300 bytes.
    const std::size_t from = std::max(piece_at, plan_at);
    const std::size_t to = std::min(handed, plan_end);
    structure_open = structure_sink(piece.substr(from - piece_at, to - from));
    return true;  // the suggestions go on whole without the structure packet
  });
  write_org_suggestions_head(out, org);
  // The key is written directly rather than through write_plan_field, because plan_at has to be
  // measured between key and value.
  out.key("plan");
  // Bytes already handed over plus those still held in the writer give the offset of the next
  // byte: 4096 handed and 104 held make 4200.
  plan_at = handed + out.text().size();
  plan::organize::write_organization_plan(out, org.plan);
  plan_end = handed + out.text().size();
  write_org_suggestions_tail(out, org);
  // The last pieces may still hold the end of the plan, so take() must run before the structure
  // tail is sent. If it fails, the tail is not sent at all.
  if (auto done = out.take(); !done) return std::unexpected(done.error());
  if (structure_open) structure_open = structure_sink(structure_tail);
  // The structure sink's refusal is reported only now, when the suggestions document is already
  // complete.
  if (!structure_open) return std::unexpected(kit::json::WriteError{std::string(kit::json::Writer::kSinkRefusedMessage)});
  return {};
}

std::expected<std::string, kit::json::WriteError> generate_structure_packet_json(
    const StructurePacketExport& packet) {
  kit::json::Writer out(kit::json::Style::Pretty);
  write_structure_packet_json(out, packet);
  return out.take();
}

void write_structure_packet_json(kit::json::Writer& out, const StructurePacketExport& packet) {
  write_structure_packet_head(out, packet);
  write_plan_field(out, packet.plan);
  write_structure_packet_tail(out, packet);
}

std::expected<std::string, kit::json::WriteError> generate_structure_receipt_json(
    const StructureReceiptExport& packet) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  write_frame_head(out, packet.head);
  write_scan_fields(out, packet.scan_mode, packet.is_partial);
  out.key("output_files");
  // Pretty-printed here, while content_hash was taken over the compact form, so checking it means
  // writing the array compactly again.
  write_output_files(out, packet.output_files);
  write_frame_tail(out, packet.content_hash, packet.packet_hash);
  out.end_object();
  return out.take();
}

}  // namespace exports
