// The packets of a suggest run: organisation suggestions, structure packet,
// structure receipt, chronicle events and compile hand-off.
#include "exports/suggest_packets.h"

#include <gtest/gtest.h>

#include "exports/chronicle_packets.h"
#include "kit/blake3.h"
#include "plan/organize_json.h"

namespace exports {
namespace {

using plan::organize::OrganizationPlan;

// The plan shared by the tests below. Its fixed run id and time let them write out expected ids,
// times and hashes in full.
OrganizationPlan sample_plan() {
  OrganizationPlan plan;
  plan.run_id = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  // This is 2023-11-14T22:13:20 UTC plus 250 milliseconds, which the packet must show as ".250Z".
  plan.created_at = kit::Timestamp{1'700'000'000, 250'000'000};
  plan.target_root = "/t";
  plan.caveats = {"advisory only"};
  plan.decision_sources.deterministic = 7;
  // Set so that the tests can tell whether it leaks into other counts: source_counts must still
  // report 7 deterministic, not 9.
  plan.decision_sources.project_root_rollup = 2;
  plan.suggested_tree.push_back({"/t/app", "/code/active/app", "Active Project", 0.9, {}, {}, std::nullopt});
  // The category differs from the entry above in letter case alone. The hand-off test uses it to
  // show that the match is exact.
  plan.suggested_tree.push_back({"/t/old", "/code/archive/old", "active project", 0.9, {}, {}, std::nullopt});
  return plan;
}

census::CensusReport sample_census() {
  census::CensusReport report;
  report.total_files = 3;
  report.total_bytes = 1536;
  report.dir_count = 2;
  report.buckets.push_back({"images", 3, 1536, 100.0});
  return report;
}

nlohmann::ordered_json parsed(const std::expected<std::string, kit::json::WriteError>& text) {
  EXPECT_TRUE(text.has_value());
  // EXPECT_TRUE does not stop the test, so a failed write falls back to "null", which parses. The
  // checks that follow then report the failure without an exception from the parser.
  return nlohmann::ordered_json::parse(text.value_or("null"));
}

// Gives the names in the order they were written, which holds because the argument is the ordered
// JSON type.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The reference text for the plan hashes: the tests hash this string in one go and compare it with
// what the exporters produce piece by piece.
std::string compact_plan(const OrganizationPlan& plan) { return *plan::organize::to_compact_json(plan); }

// The content hash of a plan whose text spans many pieces of the hashing
// writer is still the hash of the whole compact text.
TEST(OrgSuggestionsPacket, ContentHashOfALargePlan) {
  OrganizationPlan plan = sample_plan();
  for (int k = 0; k < 5000; ++k) {
    plan.unknown_items.push_back({"/t/deep/folder/f" + std::to_string(k), static_cast<std::uint64_t>(k), "unclassified"});
  }
  const std::string text = compact_plan(plan);
  // Makes sure the plan text is over 262144 bytes. If it shrank, the test would still pass but
  // would no longer cover hashing across pieces.
  ASSERT_GT(text.size(), std::size_t{1} << 18);
  EXPECT_EQ(build_org_suggestions_export(plan, "/t", "full", false).content_hash, kit::blake3_hex(text));
  const census::CensusReport report = sample_census();
  // The structure packet hashes the census text directly followed by the plan text, with nothing
  // in between. The "md" argument takes no part in this hash.
  EXPECT_EQ(build_structure_packet_export(report, plan, "/t", "full", false, "md").content_hash,
            kit::blake3_hex(census::to_compact_json(report) + text));
  // Both digests from one writing of the plan are the same ones.
  const PacketDigests digests = packet_content_digests(report, plan);
  EXPECT_EQ(digests.suggestions, kit::blake3_hex(text));
  EXPECT_EQ(digests.structure, kit::blake3_hex(census::to_compact_json(report) + text));
}

TEST(OrgSuggestionsPacket, CarriesThePlanIdentityAndItsProtectedVerdict) {
  OrganizationPlan plan = sample_plan();
  const OrgSuggestionsExport clean = build_org_suggestions_export(plan, "/t", "quick", true);
  // The verdict follows blocked_sacred: it is "clean" while the list is empty and "blocked" once
  // the entry below is added.
  EXPECT_EQ(clean.sacred_path_status, "clean");
  EXPECT_EQ(clean.content_hash, kit::blake3_hex(compact_plan(plan)));
  // The run id is the plan's own, not a new one, so the packet can be matched to the plan it
  // carries.
  EXPECT_EQ(clean.packet_hash, kit::blake3_hex("kvr/org-suggest/v1" + plan.run_id + clean.content_hash));

  plan.blocked_sacred.push_back({"/t/keys/id.pem", 10, "Security Sensitive", "sacred path"});
  const auto packet = parsed(generate_org_suggestions_json(build_org_suggestions_export(plan, "/t", "full", false)));
  EXPECT_EQ(keys_of(packet), (std::vector<std::string>{"schema_version", "run_id", "created_at", "target_root",
                                                       "tool_version", "scan_mode", "is_partial", "source_counts",
                                                       "decision_sources", "sacred_path_status", "action_eligibility",
                                                       "caveats", "plan", "content_hash", "packet_hash"}));
  EXPECT_EQ(packet["run_id"], plan.run_id);
  EXPECT_EQ(packet["created_at"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(packet["sacred_path_status"], "blocked");
  EXPECT_EQ(packet["action_eligibility"], "review");
  EXPECT_EQ(packet["source_counts"].dump(), R"({"deterministic":7,"model":0})");
  // Picks one entry by position, so inserting or moving a signal name ahead of it breaks this
  // check.
  EXPECT_EQ(packet["decision_sources"]["deterministic_signals"][3], "cache_cleanup_rule");
  // Both sides keep their member order when dumped, so this compares the order of the embedded
  // plan's members as well as their values.
  EXPECT_EQ(packet["plan"].dump(), nlohmann::ordered_json::parse(compact_plan(plan)).dump());
}

// The two packets differ in nothing but the document hash, so any difference between their digests
// comes from it.
TEST(StructurePacket, HashesCensusThenPlanAndBindsTheDocumentSeparately) {
  const OrganizationPlan plan = sample_plan();
  const census::CensusReport report = sample_census();
  const StructurePacketExport one = build_structure_packet_export(report, plan, "/t", "quick", true, "aa");
  const StructurePacketExport two = build_structure_packet_export(report, plan, "/t", "quick", true, "bb");
  EXPECT_EQ(one.content_hash, kit::blake3_hex(census::to_compact_json(report) + compact_plan(plan)));
  EXPECT_EQ(one.content_hash, two.content_hash);
  EXPECT_NE(one.packet_hash, two.packet_hash);
  // The document hash is joined last, after the content hash. That ties the packet to one Markdown
  // document while leaving the content hash the same for both.
  EXPECT_EQ(one.packet_hash, kit::blake3_hex("kvr/structure-packet/v1" + plan.run_id + one.content_hash + "aa"));
  EXPECT_EQ(one.head.run_id, plan.run_id);
  // The run id is shared with the plan but the time is not: the packet is stamped when it is
  // built, which is later than the plan's fixed 2023 time.
  EXPECT_GT(one.head.created_at, plan.created_at);
  const auto packet = parsed(generate_structure_packet_json(one));
  EXPECT_EQ(keys_of(packet), (std::vector<std::string>{"schema_version", "run_id", "created_at", "target_root",
                                                       "tool_version", "scan_mode", "is_partial", "census", "plan",
                                                       "md_content_hash", "content_hash", "packet_hash"}));
}

// Written together, the two packets are the bytes each gives alone, the
// structure packet's plan taken from the suggestions' whatever the pieces;
// a structure sink that refuses fails the call but not the suggestions.
TEST(StructurePacket, WrittenBesideTheSuggestionsItIsTheSameBytes) {
  OrganizationPlan plan = sample_plan();
  for (int k = 0; k < 3000; ++k) {
    plan.unknown_items.push_back({"/t/f" + std::to_string(k), static_cast<std::uint64_t>(k), "unclassified"});
  }
  const census::CensusReport report = sample_census();
  const OrgSuggestionsExport org = build_org_suggestions_export(plan, "/t", "full", false);
  StructurePacketExport structure = build_structure_packet_export(report, plan, "/t", "full", false, "md");
  // Each packet is first written alone to get the expected bytes. This must happen before the
  // structure's plan is cleared below.
  const std::string expected_org = generate_org_suggestions_json(org).value();
  const std::string expected_structure = generate_structure_packet_json(structure).value();
  ASSERT_GT(expected_org.size(), std::size_t{1} << 18);  // spans several pieces of the writer
  // With its own plan emptied, the structure packet can match the expected text only if the plan
  // part comes from the suggestions packet.
  structure.plan = OrganizationPlan{};

  std::string got_org;
  std::string got_structure;
  auto written = write_suggestion_packets(
      org, [&](std::string_view t) { return got_org.append(t), true; }, structure,
      [&](std::string_view t) { return got_structure.append(t), true; });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(got_org, expected_org);
  EXPECT_EQ(got_structure, expected_structure);

  got_org.clear();
  int structure_pieces = 0;
  written = write_suggestion_packets(
      org, [&](std::string_view t) { return got_org.append(t), true; }, structure,
      [&](std::string_view) { return ++structure_pieces < 3; });
  // The structure sink accepts two pieces and refuses the third. The count stays at 3, so it is
  // not called again, yet the suggestions text is complete.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kit::json::Writer::kSinkRefusedMessage);
  EXPECT_EQ(structure_pieces, 3);
  EXPECT_EQ(got_org, expected_org);

  // The opposite case: the suggestions sink refuses its second piece. The structure packet takes
  // its plan from that writing, so it cannot be completed either and ends up shorter than
  // expected.
  int org_pieces = 0;
  got_structure.clear();
  written = write_suggestion_packets(
      org, [&](std::string_view) { return ++org_pieces < 2; }, structure,
      [&](std::string_view t) { return got_structure.append(t), true; });
  ASSERT_FALSE(written);
  EXPECT_EQ(org_pieces, 2);
  EXPECT_LT(got_structure.size(), expected_structure.size());
}

TEST(StructureReceipt, ListsTheEntriesInOrderAndHashesTheirArray) {
  const StructureReceiptExport empty = build_structure_receipt_export("r", "/t", "quick", true, {});
  // With no entries the hash is taken over the two characters of an empty array, not over an empty
  // string.
  EXPECT_EQ(empty.content_hash, kit::blake3_hex("[]"));
  // The "r" straight after "v1" is the run id passed above; the parts are joined without a
  // separator.
  EXPECT_EQ(empty.packet_hash, kit::blake3_hex("kvr/structure-receipt/v1r" + empty.content_hash));
  EXPECT_NE(generate_structure_receipt_json(empty)->find("\"output_files\": [],"), std::string::npos);

  // The names are given out of alphabetical order on purpose, so a sort inside the builder would
  // change both the hash and the first entry.
  const StructureReceiptExport two = build_structure_receipt_export(
      "r", "/t", "quick", true, {{"b.json", "/o/b.json", "11"}, {"a.md", "/o/a.md", "22"}});
  EXPECT_EQ(two.content_hash,
            kit::blake3_hex(R"([{"file_name":"b.json","path":"/o/b.json","content_hash":"11"},)"
                            R"({"file_name":"a.md","path":"/o/a.md","content_hash":"22"}])"));
  const auto packet = parsed(generate_structure_receipt_json(two));
  EXPECT_EQ(packet["output_files"][0]["file_name"], "b.json");
  EXPECT_EQ(packet["schema_version"], "kvr/structure-receipt/v1");
}

TEST(ChroniclePacket, NumbersEventsAndSortsPayloadMembers) {
  OrganizationPlan plan = sample_plan();
  const census::CensusReport report = sample_census();
  // With nothing blocked there are two events, one for the census and one for the plan. Blocked
  // paths add one event each after them.
  const ChronicleEventExport plain = build_chronicle_event_export(plan, report, "/t", "quick", true, "src");
  ASSERT_EQ(plain.events.size(), 2u);
  // The id takes the first eight characters of the run id and a three-digit number that starts at
  // 001.
  EXPECT_EQ(plain.events[0].event_id, "evt-3fa85f64-001");
  EXPECT_EQ(plain.events[1].event_type, ChronicleEventType::StructureSuggested);

  plan.blocked_sacred.push_back({"/t/a.key", 5, "Security Sensitive", "sacred path"});
  plan.blocked_sacred.push_back({"/t/b.key", 6, "Security Sensitive", "sacred path"});
  const ChronicleEventExport blocked = build_chronicle_event_export(plan, report, "/t", "quick", true, "src");
  const auto packet = parsed(generate_chronicle_event_json(blocked));
  EXPECT_EQ(keys_of(packet), (std::vector<std::string>{"schema_version", "run_id", "created_at", "target_root",
                                                       "tool_version", "source_packet_hash", "events",
                                                       "content_hash", "packet_hash"}));
  const auto& events = packet["events"];
  ASSERT_EQ(events.size(), 4u);
  // Two basic events and two blocked paths make four, so the second blocked path is number 004 at
  // index 3.
  EXPECT_EQ(events[3]["event_id"], "evt-3fa85f64-004");
  EXPECT_EQ(events[3]["event_type"], "sacred.blocked");
  EXPECT_EQ(events[3]["subject_path"], "/t/b.key");
  // The ordered parse keeps the written order, so this dump also proves that the payload members
  // are sorted by name: blocked_reason, bytes, classification.
  EXPECT_EQ(events[3]["payload"].dump(),
            R"({"blocked_reason":"sacred path","bytes":6,"classification":"Security Sensitive"})");
  EXPECT_EQ(events[0]["payload"].dump(), R"({"buckets":1,"dir_count":2,"total_bytes":1536,"total_files":3})");
  EXPECT_EQ(keys_of(events[1]["payload"]).front(), "blocked_sacred_count");
  // Five counters are listed here. The project_root_rollup value of 2 from sample_plan is not
  // among them and is not added to the 7.
  EXPECT_EQ(events[1]["payload"]["decision_sources"].dump(),
            R"({"deterministic":7,"model":0,"sacred_override":0,"unknown_fallback":0,"working_set_override":0})");
  for (const auto& event : events) {
    // Both times of an event repeat the packet's creation time, so all events of one packet carry
    // the same moment.
    EXPECT_EQ(event["event_time"], packet["created_at"]);
    EXPECT_EQ(event["indexed_at"], packet["created_at"]);
    EXPECT_EQ(event["canonical_status"], "provisional");
    EXPECT_TRUE(event["supersedes"].is_null());
  }
  // The dump shows that a whole number is written with its decimal part and is read back as a
  // floating value, not an integer.
  EXPECT_EQ(events[0]["confidence"].dump(), "1.0");

  // Rebuilds the hashed text from the parsed packet: the events array in compact style, without
  // the members around it. It works because the ordered parse keeps the members in the order they
  // were hashed.
  kit::json::Writer compact(kit::json::Style::Compact);
  compact.value(events);
  EXPECT_EQ(blocked.content_hash, kit::blake3_hex(*compact.take()));
  // Changing the source hash alone must change the packet hash, which links this packet to the one
  // it was made from.
  const ChronicleEventExport other = build_chronicle_event_export(plan, report, "/t", "quick", true, "other");
  EXPECT_NE(other.packet_hash, blocked.packet_hash);
}

TEST(ChroniclePacket, NamesRoundTripThroughTheirReaders) {
  for (std::size_t i = 0; i < kChronicleEventTypeNames.size(); ++i) {
    // The position in the name table must equal the enum value, so a new event type has to be
    // added at the same place in both.
    EXPECT_EQ(event_type_from_name(kChronicleEventTypeNames[i]), static_cast<ChronicleEventType>(i));
  }
  EXPECT_EQ(canonical_status_from_name("retracted"), CanonicalStatus::Retracted);
  // Names are matched with their exact letter case; an unknown one gives no value.
  EXPECT_EQ(event_type_from_name("Sacred.Blocked"), std::nullopt);
}

TEST(CompileHandoffPacket, ClaimsAppearOnlyWithItems) {
  OrganizationPlan plan = sample_plan();
  // With no suggestions and no cleanup candidates, the volume claim is the one that remains.
  plan.suggested_tree.clear();
  const census::CensusReport report = sample_census();
  const CompileHandoffExport bare = build_compile_handoff_export(plan, report, "/t", "quick", true, "src");
  ASSERT_EQ(bare.claims.size(), 1u);
  // The id belongs to the kind of claim and not to its place in the list: this is the first entry
  // and is still number 006.
  EXPECT_EQ(bare.claims[0].claim_id, "claim-006");
  EXPECT_EQ(bare.claims[0].description, "Total volume: 3 files, 1.5 KB across 2 directories");
  EXPECT_EQ(bare.claims[0].byte_count, 1536u);
  EXPECT_EQ(bare.total_volume_bytes, 1536u);

  plan = sample_plan();  // one "Active Project", one lower-case look-alike
  // The two sizes add up to 1023 bytes, the largest total still shown in plain bytes, which the
  // description below relies on.
  plan.cleanup_candidates.push_back({"/t/cache/a", 1000, "cache", "Cache"});
  plan.cleanup_candidates.push_back({"/t/cache/b", 23, "cache", "Cache"});
  const CompileHandoffExport full = build_compile_handoff_export(plan, report, "/t", "quick", true, "src");
  const auto packet = parsed(generate_compile_handoff_json(full));
  EXPECT_EQ(keys_of(packet), (std::vector<std::string>{"schema_version", "run_id", "created_at", "target_root",
                                                       "tool_version", "source_packet_hash", "claims",
                                                       "total_volume_bytes", "caveats", "content_hash",
                                                       "packet_hash"}));
  const auto& claims = packet["claims"];
  // One claim for the active project, one for the cleanup candidates and the volume claim, in that
  // order as far as the checks below read them.
  ASSERT_EQ(claims.size(), 3u);
  // Two suggestions are in the plan, but the lower-case category does not match, so one is
  // counted.
  EXPECT_EQ(claims[0]["item_count"], 1);
  EXPECT_EQ(claims[1]["description"],
            "2 path(s) (1023 B) are cache or derived outputs \u2014 eligible for reviewed cleanup");
  EXPECT_EQ(claims[1]["confidence"].dump(), "0.85");
  // The source hash comes last in the joined text, after the content hash.
  EXPECT_EQ(full.packet_hash,
            kit::blake3_hex("kvr/compile-handoff/v1" + plan.run_id + full.content_hash + "src"));
}

// The cases sit on both sides of a unit change: 1023 stays in bytes and 1024 becomes "1.0 KB".
// Terabytes are the largest unit, so 2^51 bytes is 2^51 / 2^40 = 2048 of them and does not move up
// to a further unit.
TEST(ByteText, UnitsAndOneDecimal) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048576, "1.0 MB"},       {1ULL << 40, "1.0 TB"},
      {1ULL << 51, "2048.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace exports
