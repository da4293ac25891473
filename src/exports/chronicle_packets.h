// The two packets of a suggest run that describe its result in other tools'
// terms: the chronicle-event packet ("kvr/chronicle-event/v1", typed events:
// census generated, structure suggested, protected path blocked) and the
// compile hand-off packet ("kvr/compile-handoff/v1", fixed claims about the
// tree with counts, evidence names and confidences). Both are derived from
// the organisation plan and the census and name the structure packet they
// were derived from by its digest (source_packet_hash).
//
// Thread rules: builders are pure functions of their inputs and the clock;
// writers are pure; any thread may call them.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "census/census.h"
#include "kit/json_tree.h"
#include "exports/census_export.h"
#include "kit/json_write.h"
#include "kit/time.h"
#include "plan/organize.h"

namespace exports {

inline constexpr std::string_view kChronicleEventSchema = "kvr/chronicle-event/v1";
inline constexpr std::string_view kCompileHandoffSchema = "kvr/compile-handoff/v1";
inline constexpr std::string_view kChronicleSource = "vantrel-dorrik";

enum class ChronicleEventType {
  ScanCompleted,
  CensusGenerated,
  StructureSuggested,
  ModelSuggestionEmitted,
  ModelAbstained,
  HumanAccepted,
  HumanRejected,
  HumanModified,
  SacredBlocked,
  ExecuteApplied,
  RollbackCompleted,
};
inline constexpr std::array<std::string_view, 11> kChronicleEventTypeNames = {
    "scan.completed", "census.generated", "structure.suggested", "model.suggestion_emitted",
    "model.abstained", "human.accepted", "human.rejected", "human.modified",
    "sacred.blocked", "execute.applied", "rollback.completed"};

enum class CanonicalStatus { Provisional, Confirmed, Superseded, Retracted };
inline constexpr std::array<std::string_view, 4> kCanonicalStatusNames = {"provisional", "confirmed",
                                                                           "superseded", "retracted"};

std::string_view event_type_name(ChronicleEventType type);
std::string_view canonical_status_name(CanonicalStatus status);
// The value named by `text`, or none for any other text.
std::optional<ChronicleEventType> event_type_from_name(std::string_view text);
std::optional<CanonicalStatus> canonical_status_from_name(std::string_view text);

struct ChronicleEvent {
  std::string event_id;
  ChronicleEventType event_type = ChronicleEventType::CensusGenerated;
  kit::Timestamp event_time{};
  kit::Timestamp observed_at{};
  kit::Timestamp indexed_at{};
  std::string source{kChronicleSource};
  std::string source_version{kToolVersion};
  std::string source_run_id;
  std::string source_packet_hash;
  std::optional<std::string> subject_path;
  std::optional<std::string> subject_id;
  kit::json::Tree payload = kit::json::Tree::object();  // members in ascending key order
  double confidence = 1.0;
  CanonicalStatus canonical_status = CanonicalStatus::Provisional;
  std::optional<std::string> supersedes;
  std::optional<std::string> superseded_by;
};

struct ChronicleEventExport {
  PacketHead head{.schema_version = std::string(kChronicleEventSchema)};  // created_at: the plan's
  std::string source_packet_hash;
  std::vector<ChronicleEvent> events;
  std::string content_hash;
  std::string packet_hash;
};

struct ClaimRecord {
  std::string claim_id;
  std::string claim_type;
  std::string description;
  std::vector<std::string> evidence_sources;
  std::uint64_t item_count = 0;
  std::uint64_t byte_count = 0;
  double confidence = 0.0;
};

struct CompileHandoffExport {
  PacketHead head{.schema_version = std::string(kCompileHandoffSchema)};  // created_at: time of building
  std::string source_packet_hash;
  std::vector<ClaimRecord> claims;
  std::uint64_t total_volume_bytes = 0;
  std::vector<std::string> caveats;
  std::string content_hash;
  std::string packet_hash;
};

// Scan mode and partial flag are accepted for symmetry with the other
// builders and not used: these packets carry neither.
ChronicleEventExport build_chronicle_event_export(const plan::organize::OrganizationPlan& plan,
                                                  const census::CensusReport& census, std::string target_root,
                                                  std::string_view scan_mode, bool is_partial,
                                                  std::string source_packet_hash);
CompileHandoffExport build_compile_handoff_export(const plan::organize::OrganizationPlan& plan,
                                                  const census::CensusReport& census, std::string target_root,
                                                  std::string_view scan_mode, bool is_partial,
                                                  std::string source_packet_hash);

std::expected<std::string, kit::json::WriteError> generate_chronicle_event_json(const ChronicleEventExport& packet);
std::expected<std::string, kit::json::WriteError> generate_compile_handoff_json(const CompileHandoffExport& packet);

// Byte counts for claim descriptions: "512 B" below 1024, else the count in
// KB, MB, GB or TB with one decimal ("1.5 KB", "2048.0 TB").
std::string byte_text(std::uint64_t bytes);

}  // namespace exports
