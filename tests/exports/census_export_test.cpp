/*
 * Checks the census packet from report to JSON text. A report made from two sample files goes
 * through build_census_export and then generate_census_json, and the parsed text is compared with
 * the report and with digests worked out here. Two builds of one report separate what depends on
 * the content from what depends on the run. A default report shows that empty counts still give a
 * full packet.
 */
#include "exports/census_export.h"

#include <gtest/gtest.h>

#include "kit/blake3.h"
#include "kit/uuid.h"

namespace exports {
namespace {

census::CensusReport sample_census() {
  graph::FileNode a;
  a.path = "/p/a.rs";
  a.size = 10;
  a.extension = "rs";
  graph::FileNode b = a;
  b.path = "/p/b";
  b.extension.reset();
  b.is_sacred = true;
  return census::generate_census_at(std::vector{a, b}, kit::Timestamp{1'800'000'000, 0});
}

TEST(CensusExportTest, PacketDigestsAndFixedFields) {
  const census::CensusReport report = sample_census();
  const CensusExport one = build_census_export(report, "/p", "quick", true);
  const CensusExport two = build_census_export(report, "/p", "quick", true);
  EXPECT_TRUE(kit::is_uuid_text(one.head.run_id));
  // The run id is new for each build and is part of the packet hash, so that hash changes while
  // the content hash, taken from the census text, stays the same.
  EXPECT_NE(one.head.run_id, two.head.run_id);
  EXPECT_EQ(one.content_hash, two.content_hash);
  EXPECT_NE(one.packet_hash, two.packet_hash);
  EXPECT_EQ(one.content_hash, kit::blake3_hex(census::to_compact_json(report)));
  EXPECT_EQ(one.packet_hash, kit::blake3_hex("kvr/census/v1" + one.head.run_id + one.content_hash));

  const auto text = generate_census_json(one);
  ASSERT_TRUE(text.has_value());
  // An ordered parse keeps the members as written, which the key list below depends on.
  const auto packet = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : packet.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "run_id", "created_at", "target_root", "tool_version", "scan_mode",
                      "is_partial", "source_counts", "extension_counts", "category_counts", "size_by_category",
                      "unknown_count", "sacred_path_count", "review_required_count", "decision_sources",
                      "sacred_path_status", "action_eligibility", "caveats", "census", "content_hash",
                      "packet_hash"}));
  EXPECT_EQ(packet["tool_version"], "2.3.0");
  EXPECT_EQ(packet["source_counts"], nlohmann::ordered_json::parse(R"({"deterministic":2,"model":0})"));
  // The count maps have no defined member order.
  auto unordered = [](const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); };
  EXPECT_EQ(unordered(packet["category_counts"]), nlohmann::json::parse(R"({"source_code":1,"sensitive":1})"));
  EXPECT_EQ(unordered(packet["extension_counts"]), nlohmann::json::parse(R"({"rs":1,"<none>":1})"));
  EXPECT_EQ(packet["sacred_path_count"], 1);
  EXPECT_EQ(packet["sacred_path_status"], "clean");
  EXPECT_EQ(packet["action_eligibility"], "none");
  EXPECT_EQ(packet["decision_sources"]["model_signals"], nlohmann::ordered_json::array());
  EXPECT_EQ(packet["caveats"], packet["census"]["caveats"]);
  EXPECT_EQ(nlohmann::json::parse(packet["census"].dump()), census::to_value(report));
}

TEST(CensusExportTest, EmptyCensusStillMakesAFullPacket) {
  const CensusExport packet = build_census_export(census::CensusReport{}, "/e", "full", false);
  const auto text = generate_census_json(packet);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"extension_counts\": {},\n  \"category_counts\": {},\n  \"size_by_category\": {},"),
            std::string::npos);
  // A 32-byte digest in hex, given even when the census holds nothing.
  EXPECT_EQ(packet.content_hash.size(), 64u);
  EXPECT_FALSE(packet.is_partial);
}

}  // namespace
}  // namespace exports
