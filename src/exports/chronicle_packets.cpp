/*
 * Derives two packets from an organisation plan and a census, one a list of events and the other a
 * list of claims, and prints each as JSON. Both builders follow the same path: copy the identity
 * from the plan, store the source packet's digest, fill the list, then call seal_derived, which
 * must come last because it hashes the list as it stands. The list writers serve both the digest
 * and the printed document, so a change to their keys or key order also changes content_hash. The
 * two generate functions share derived_json and supply only the keys between the common head and
 * tail.
 */
#include "exports/chronicle_packets.h"

#include <fmt/format.h>

#include "review/review_session.h"
#include "kit/byte_size.h"
#include "kit/blake3.h"

namespace exports {
namespace {

using plan::organize::OrganizationPlan;

// Each key is written for every event, including those whose optional value is unset, so all
// events have the same set of keys.
void write_event(kit::json::Writer& out, const ChronicleEvent& event) {
  out.begin_object();
  out.key("event_id");
  out.string(event.event_id);
  out.key("event_type");
  out.string(event_type_name(event.event_type));
  out.key("event_time");
  out.time(event.event_time);
  out.key("observed_at");
  out.time(event.observed_at);
  out.key("indexed_at");
  out.time(event.indexed_at);
  out.key("source");
  out.string(event.source);
  out.key("source_version");
  out.string(event.source_version);
  out.key("source_run_id");
  out.string(event.source_run_id);
  out.key("source_packet_hash");
  out.string(event.source_packet_hash);
  out.key("subject_path");
  out.optional_string(event.subject_path);
  out.key("subject_id");
  out.optional_string(event.subject_id);
  out.key("payload");
  out.value(event.payload);
  out.key("confidence");
  out.f64(event.confidence);
  out.key("canonical_status");
  out.string(canonical_status_name(event.canonical_status));
  out.key("supersedes");
  out.optional_string(event.supersedes);
  out.key("superseded_by");
  out.optional_string(event.superseded_by);
  out.end_object();
}

void write_events(kit::json::Writer& out, const std::vector<ChronicleEvent>& events) {
  out.begin_array();
  for (const ChronicleEvent& event : events) write_event(out, event);
  out.end_array();
}

// The order of the claims is the order in which the builder pushed them; nothing is sorted here,
// so reordering the pushes changes the digest.
void write_claims(kit::json::Writer& out, const std::vector<ClaimRecord>& claims) {
  out.begin_array();
  for (const ClaimRecord& claim : claims) {
    out.begin_object();
    out.key("claim_id");
    out.string(claim.claim_id);
    out.key("claim_type");
    out.string(claim.claim_type);
    out.key("description");
    out.string(claim.description);
    out.key("evidence_sources");
    out.strings(claim.evidence_sources);
    out.key("item_count");
    out.u64(claim.item_count);
    out.key("byte_count");
    out.u64(claim.byte_count);
    out.key("confidence");
    out.f64(claim.confidence);
    out.end_object();
  }
  out.end_array();
}

// An event with the fields every event of one packet shares.
ChronicleEvent base_event(const OrganizationPlan& plan, const std::string& source_packet_hash, std::size_t number,
                          ChronicleEventType type) {
  ChronicleEvent event;
  // With a run id starting "3f2a9c10" and number 3 the id is "evt-3f2a9c10-003". Three digits are
  // a minimum width: number 1000 is written in full. A run id shorter than eight characters is
  // used whole.
  event.event_id = fmt::format("evt-{}-{:03}", plan.run_id.substr(0, 8), number);
  event.event_type = type;
  // All three times come from the plan and not from the clock, so building again from the same
  // plan, census and source digest gives the same events and the same content digest.
  event.event_time = event.observed_at = event.indexed_at = plan.created_at;
  event.source_run_id = plan.run_id;
  event.source_packet_hash = source_packet_hash;
  return event;
}

// Both packets name the structure packet they were derived from: their
// content digest is over the compact text of what they carry (`content`
// writes it), their packet digest over schema, run id, content digest and
// that packet's digest.
template <class Packet, class Content>
void seal_derived(Packet& packet, Content content) {
  // A separate compact writer is used, so the digest does not depend on the layout of the pretty
  // document.
  kit::json::Writer compact(kit::json::Style::Compact);
  content(compact);
  packet.content_hash = kit::blake3_hex(compact_or(compact, "[]"));
  // Reads source_packet_hash from the packet, so the builder must have stored it before sealing.
  // The same content derived from another source packet gets another packet digest.
  packet.packet_hash = kit::blake3_hex(packet.head.schema_version + packet.head.run_id + packet.content_hash +
                                       packet.source_packet_hash);
}

// A derived packet's pretty text: the frame head, the source packet's
// digest, the keys `body` writes and the frame tail.
template <class Packet, class Body>
std::expected<std::string, kit::json::WriteError> derived_json(const Packet& packet, Body body) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  write_frame_head(out, packet.head);
  out.key("source_packet_hash");
  out.string(packet.source_packet_hash);
  // The body runs while the outer object is still open: it must write complete key and value pairs
  // and leave that object open for the tail.
  body(out);
  write_frame_tail(out, packet.content_hash, packet.packet_hash);
  out.end_object();
  return out.take();
}

// Matches the whole classification, case included, and looks only at suggested_tree; items in the
// plan's other lists are not counted.
std::uint64_t count_classified(const OrganizationPlan& plan, std::string_view classification) {
  std::uint64_t count = 0;
  for (const auto& suggestion : plan.suggested_tree) count += suggestion.classification == classification ? 1 : 0;
  return count;
}

}  // namespace

// The enum value is the index into the name table, so both must keep the same order: SacredBlocked
// is value 8 and kChronicleEventTypeNames[8] is "sacred.blocked". A value inserted in the enum
// alone would shift the names after it. There is no range check, so the value must be a declared
// one.
std::string_view event_type_name(ChronicleEventType type) {
  return kChronicleEventTypeNames[static_cast<std::size_t>(type)];
}

// Relies on the same pairing of enum order and table order as event_type_name.
std::string_view canonical_status_name(CanonicalStatus status) {
  return kCanonicalStatusNames[static_cast<std::size_t>(status)];
}

// The reverse of event_type_name: the position of the match is cast back to the enum. Matching is
// exact, so "Sacred.Blocked" gives none.
std::optional<ChronicleEventType> event_type_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kChronicleEventTypeNames.size(); ++i) {
    if (kChronicleEventTypeNames[i] == text) return static_cast<ChronicleEventType>(i);
  }
  return std::nullopt;
}

std::optional<CanonicalStatus> canonical_status_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCanonicalStatusNames.size(); ++i) {
    if (kCanonicalStatusNames[i] == text) return static_cast<CanonicalStatus>(i);
  }
  return std::nullopt;
}

std::string byte_text(std::uint64_t bytes) { return kit::format_bytes(bytes); }

// Events come in a fixed order: the census as number 1, the structure as number 2, then one event
// per blocked path from number 3 on, in the plan's order.
ChronicleEventExport build_chronicle_event_export(const OrganizationPlan& plan, const census::CensusReport& census,
                                                  std::string target_root, std::string_view, bool,
                                                  std::string source_packet_hash) {
  ChronicleEventExport packet;
  packet.head.run_id = plan.run_id;
  packet.head.created_at = plan.created_at;
  packet.head.target_root = std::move(target_root);
  // The parameter is moved from here, so the code below reads the digest from the packet.
  packet.source_packet_hash = std::move(source_packet_hash);

  ChronicleEvent generated = base_event(plan, packet.source_packet_hash, 1, ChronicleEventType::CensusGenerated);
  // The bucket count is widened to 64 bits to have the same type on every platform, whatever the
  // size of std::size_t.
  generated.payload = {{"buckets", static_cast<std::uint64_t>(census.buckets.size())},
                       {"dir_count", census.dir_count},
                       {"total_bytes", census.total_bytes},
                       {"total_files", census.total_files}};
  packet.events.push_back(std::move(generated));

  ChronicleEvent suggested = base_event(plan, packet.source_packet_hash, 2, ChronicleEventType::StructureSuggested);
  const auto& sources = plan.decision_sources;
  // Carries only the lengths of the plan's lists. Of the listed items themselves, just the blocked
  // ones get events of their own, further down.
  suggested.payload = {
      {"blocked_sacred_count", static_cast<std::uint64_t>(plan.blocked_sacred.size())},
      {"cleanup_candidates_count", static_cast<std::uint64_t>(plan.cleanup_candidates.size())},
      {"preserve_in_place_count", static_cast<std::uint64_t>(plan.preserve_in_place.size())},
      {"review_required_count", static_cast<std::uint64_t>(plan.review_required.size())},
      {"suggested_tree_count", static_cast<std::uint64_t>(plan.suggested_tree.size())},
      {"unknown_items_count", static_cast<std::uint64_t>(plan.unknown_items.size())},
      {"decision_sources",
       {{"deterministic", sources.deterministic},
        {"model", sources.model},
        {"sacred_override", sources.sacred_override},
        {"unknown_fallback", sources.unknown_fallback},
        {"working_set_override", sources.working_set_override}}}};
  packet.events.push_back(std::move(suggested));

  // Numbers 1 and 2 are taken by the two events above. The counter is raised once per blocked
  // path, which keeps the event ids within the packet distinct.
  std::size_t number = 3;
  for (const auto& blocked : plan.blocked_sacred) {
    ChronicleEvent event = base_event(plan, packet.source_packet_hash, number++, ChronicleEventType::SacredBlocked);
    // These are the only events about a single path; the two summary events leave subject_path
    // unset.
    event.subject_path = blocked.path;
    event.payload = {{"blocked_reason", blocked.blocked_reason},
                     {"bytes", blocked.bytes},
                     {"classification", blocked.classification}};
    packet.events.push_back(std::move(event));
  }

  // An event pushed after this call would be printed but not covered by content_hash.
  seal_derived(packet, [&packet](kit::json::Writer& out) { write_events(out, packet.events); });
  return packet;
}

CompileHandoffExport build_compile_handoff_export(const OrganizationPlan& plan, const census::CensusReport& census,
                                                  std::string target_root, std::string_view, bool,
                                                  std::string source_packet_hash) {
  CompileHandoffExport packet;
  packet.head.run_id = plan.run_id;
  // Uses the clock, unlike the event packet. The time goes into neither digest, so building twice
  // from the same inputs gives different created_at values but equal hashes.
  packet.head.created_at = kit::now_utc();
  packet.head.target_root = std::move(target_root);
  packet.source_packet_hash = std::move(source_packet_hash);
  packet.total_volume_bytes = census.total_bytes;
  packet.caveats = plan.caveats;

  // Drops claims about nothing. The claim ids are fixed and not renumbered, so the list can have
  // gaps: without cleanup candidates claim-002 is absent and claim-003 keeps its id.
  auto add_if_any = [&packet](ClaimRecord claim) {
    if (claim.item_count > 0) packet.claims.push_back(std::move(claim));
  };
  // The text must match the plan's classification exactly; a renamed label would give 0 and the
  // claim would silently disappear.
  const std::uint64_t active = count_classified(plan, "Active Project");
  add_if_any({"claim-001", "active_projects",
              fmt::format("{} active project item(s) identified for advisory organization into /code/active/", active),
              {"classification_to_suggestion_mapping", "project_detection"}, active, 0, 0.9});
  // Summed before the claim is built because the total is used twice, as text in the description
  // and as a number in byte_count. Three candidates with 1536 bytes in all read "3 path(s) (1.5
  // KB)".
  std::uint64_t cleanup_bytes = 0;
  for (const auto& item : plan.cleanup_candidates) cleanup_bytes += item.bytes;
  const std::uint64_t cleanup = plan.cleanup_candidates.size();
  add_if_any({"claim-002", "cache_derived_recoverable",
              fmt::format("{} path(s) ({}) are cache or derived outputs \u2014 eligible for reviewed cleanup", cleanup,
                          byte_text(cleanup_bytes)),
              {"cache_cleanup_rule", "classification_to_suggestion_mapping"}, cleanup, cleanup_bytes, 0.85});
  // No bytes are added up for this claim; its byte_count of 0 means that no size is given, not
  // that the items are empty. The active, blocked and archive claims do the same.
  const std::uint64_t review = plan.review_required.size();
  add_if_any({"claim-003", "review_required",
              fmt::format("{} item(s) require human review before any organization action", review),
              {"sacred_path_policy", "sensitive_suspected_classification"}, review, 0, 0.95});
  const std::uint64_t blocked = plan.blocked_sacred.size();
  add_if_any({"claim-004", "sacred_blocked",
              fmt::format("{} path(s) blocked from all actions by sacred path policy", blocked),
              {"sacred_path_policy", "is_sacred_path_check"}, blocked, 0, 1.0});
  const std::uint64_t archive = count_classified(plan, "Archive Project");
  add_if_any({"claim-005", "archive_review_candidate",
              fmt::format("{} archive project item(s) identified for advisory reviewed relocation to /code/archive/",
                          archive),
              {"classification_to_suggestion_mapping", "project_detection", "working_set_override"}, archive, 0, 0.85});
  // Pushed directly and not through add_if_any, so a tree with no files still gets this claim and
  // the list is never empty.
  packet.claims.push_back({"claim-006", "total_volume",
                           fmt::format("Total volume: {} files, {} across {} directories", census.total_files,
                                       byte_text(census.total_bytes), census.dir_count),
                           {"census_report", "scan_pipeline"}, census.total_files, census.total_bytes, 1.0});

  // Must follow the last claim, since the digest covers the list as it is at this moment.
  seal_derived(packet, [&packet](kit::json::Writer& out) { write_claims(out, packet.claims); });
  return packet;
}

std::expected<std::string, kit::json::WriteError> generate_chronicle_event_json(const ChronicleEventExport& packet) {
  return derived_json(packet, [&packet](kit::json::Writer& out) {
    out.key("events");
    write_events(out, packet.events);
  });
}

// The claims are written by the same function that fed content_hash; the total and the caveats
// follow as further keys of the outer object.
std::expected<std::string, kit::json::WriteError> generate_compile_handoff_json(const CompileHandoffExport& packet) {
  return derived_json(packet, [&packet](kit::json::Writer& out) {
    out.key("claims");
    write_claims(out, packet.claims);
    out.key("total_volume_bytes");
    out.u64(packet.total_volume_bytes);
    out.key("caveats");
    out.strings(packet.caveats);
  });
}

}  // namespace exports
