/*
 * Checks what report validation accepts, what it refuses and how it words the refusal. Tests alter
 * a valid fixture, either as a JSON tree that is dumped to text or as a record, and pass it with a
 * schema to the validator. The schema is applied before the report's own contract, so a contract
 * message appears only once the schema is satisfied. Text and record have separate entry points,
 * which must give the same error for the same report, and that is tested by comparing their error
 * texts. The last tests cover faults in the schema itself, in the report text and in a schema
 * file.
 */
#include "report/schema_validation.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "report/report_json.h"
#include "report/report_schema.h"
#include "report_fixture.h"
#include "support/temp_dir.h"

namespace report {
namespace {

using nlohmann::ordered_json;
using report_test::fixture_tree;

// Goes through text on purpose, so parsing, schema and contract all run on the edited tree; a pass
// means that all three accepted it.
std::expected<void, ReportError> check(const ordered_json& report) {
  return validate_report_json_against_schema_str(report.dump(2), builtin_report_schema());
}

// Gives a pass a text of its own, so two results can be compared with one EXPECT_EQ whether they
// passed or failed. The error side includes the prefix for its kind, such as "io error: ".
std::string error_text(const std::expected<void, ReportError>& result) {
  return result ? std::string("(passed)") : result.error().to_string();
}

// Holds just enough keys for the schema to accept it; value_bytes is optional and left out. Only
// the rank varies, so callers can build a list ranked 1 to n.
ordered_json finding(int rank) {
  return {{"rank", rank}, {"kind", "project"}, {"confidence_band", "high_confidence"},
          {"headline", "h"},  {"detail", "d"},   {"tag", "classified"}};
}

// Walks every schema of the built-in document: the keywords in use, and each
// object shape closed, with its required keys among its properties.
void walk_schema(const ordered_json& s, std::set<std::string>& keywords, int& objects) {
  // Recursion enters the values under "properties", not that object itself, so property names are
  // not mistaken for keywords.
  for (const auto& [key, value] : s.items()) keywords.insert(key);
  // Read as a JSON value instead of a string, so a missing type or a list of types compares
  // unequal and does not throw.
  if (s.value("type", ordered_json()) == "object") {
    ++objects;
    // at() throws when the key is absent, so an object shape lacking additionalProperties,
    // required or properties fails the test too.
    EXPECT_EQ(s.at("additionalProperties"), false);
    for (const auto& name : s.at("required")) EXPECT_TRUE(s.at("properties").contains(name)) << name;
    for (const auto& [key, value] : s.at("properties").items()) walk_schema(value, keywords, objects);
  }
  if (s.contains("items")) walk_schema(s.at("items"), keywords, objects);
}

TEST(SchemaValidation, BuiltInSchemaShape) {
  const ordered_json schema = ordered_json::parse(builtin_report_schema());
  std::set<std::string> keywords;
  int objects = 0;
  walk_schema(schema, keywords, objects);
  // Counts the root and each object shape reached through properties and items. Adding or removing
  // a shape in the schema means changing this number.
  EXPECT_EQ(objects, 21);
  // The check runs one way: a keyword new to the schema must be added here, but an entry here need
  // not be in use.
  const std::set<std::string> allowed = {"$schema", "$id", "title", "description", "type", "required",
                                         "additionalProperties", "properties", "items", "enum", "format",
                                         "minimum", "maximum", "maxLength", "minItems", "maxItems"};
  for (const std::string& k : keywords) EXPECT_TRUE(allowed.contains(k)) << k;
  EXPECT_EQ(schema.at("title"), "Vantrel Dorrik Report v1");
}

// The baseline for the other tests: they alter this fixture, so their refusals mean something only
// while it passes unaltered.
TEST(SchemaValidation, FixturePassesBuiltInSchemaAndContract) {
  EXPECT_TRUE(check(fixture_tree())) << error_text(check(fixture_tree()));
}

TEST(SchemaValidation, ElevenTopClustersFailTheSchemaAtTheirList) {
  ordered_json report = fixture_tree();
  auto& clusters = report["duplicates"]["top_clusters"];
  while (clusters.size() < 11) clusters.push_back(clusters[0]);
  // Eleven findings break the contract but not the schema. The error still has to be the schema's,
  // which shows that the schema is applied first.
  report["findings"] = ordered_json::array();
  for (int i = 1; i <= 11; ++i) report["findings"].push_back(finding(i));
  const auto result = check(report);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ReportErrorKind::Schema);
  // rfind from position 0 can match only at the start, so this is a prefix test; the wording after
  // the location is left open.
  EXPECT_EQ(result.error().message.rfind("schema validation failed at /duplicates/top_clusters: ", 0), 0u)
      << result.error().message;
}

TEST(SchemaValidation, ElevenFindingsPassTheSchemaAndFailTheContract) {
  ordered_json report = fixture_tree();
  report["findings"] = ordered_json::array();
  // Ranks run from 1 to 11 without gap or repeat, leaving the length of the list as the one fault.
  for (int i = 1; i <= 11; ++i) report["findings"].push_back(finding(i));
  EXPECT_EQ(error_text(check(report)), "contract validation error: findings exceeds 10 ranked items");
}

TEST(SchemaValidation, SchemaRefusalsOfWellFormedRecords) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const char* location;
  };
  // A wrong value is located at the value itself, but an unknown or missing key at the object
  // around it: a "comment" added to _meta gives "/_meta", and a track without bpm gives
  // "/audio_metadata/tracks/1".
  const std::vector<Case> cases = {
      {"month 13", [](ordered_json& r) { r["_meta"]["generated_at"] = "2026-13-01T00:00:00Z"; }, "/_meta/generated_at"},
      {"key in _meta", [](ordered_json& r) { r["_meta"]["comment"] = "x"; }, "/_meta"},
      {"scan mode", [](ordered_json& r) { r["scan"]["scan_mode"] = "deep"; }, "/scan/scan_mode"},
      {"protected band in cluster",
       [](ordered_json& r) { r["duplicates"]["top_clusters"][0]["confidence_band"] = "protected"; },
       "/duplicates/top_clusters/0/confidence_band"},
      {"empty checklist", [](ordered_json& r) { r["duplicates"]["top_clusters"][0]["review_checklist"] = ordered_json::array(); },
       "/duplicates/top_clusters/0/review_checklist"},
      {"null note", [](ordered_json& r) { r["duplicates"]["top_clusters"][0]["note"] = nullptr; },
       "/duplicates/top_clusters/0/note"},
      {"pct 101", [](ordered_json& r) { r["decision_sources"]["model_pct"] = 101; }, "/decision_sources/model_pct"},
      {"user_override counter",
       [](ordered_json& r) { r["sacred_summary"]["by_reason"]["user_override"] = 0; }, "/sacred_summary/by_reason"},
      {"track source", [](ordered_json& r) { r["audio_metadata"]["tracks"][0]["source"] = "tags"; },
       "/audio_metadata/tracks/0/source"},
      {"negative bpm", [](ordered_json& r) { r["audio_metadata"]["clusters"][0]["bpm_min"] = -1.0; },
       "/audio_metadata/clusters/0/bpm_min"},
      {"missing optional track key", [](ordered_json& r) { r["audio_metadata"]["tracks"][1].erase("bpm"); },
       "/audio_metadata/tracks/1"},
      {"record in array form", [](ordered_json& r) { r["sacred_summary"]["by_reason"] = {1, 0, 0, 0}; },
       "/sacred_summary/by_reason"},
      {"rank 0", [](ordered_json& r) { r["findings"][0]["rank"] = 0; }, "/findings/0/rank"},
      {"fraction in a count", [](ordered_json& r) { r["scan"]["file_count"] = 1.5; }, "/scan/file_count"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that edits do not add up.
    ordered_json report = fixture_tree();
    c.edit(report);
    const auto result = check(report);
    // Must stop the test here, since error() may not be called on a result that passed.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, ReportErrorKind::Schema) << c.name;
    // The closing ": " pins the whole location; without it, "/_meta" would also match a fault at
    // "/_meta/comment".
    EXPECT_EQ(result.error().message.rfind(std::string("schema validation failed at ") + c.location + ": ", 0), 0u)
        << c.name << ": " << result.error().message;
  }
}

// Each case edits a parsed record, then validates it directly and as the text written from it. The
// two results must agree in wording and in kind, passes included.
TEST(SchemaValidation, ARecordFailsOnTheSameFaultsAsItsText) {
  auto fixture = read_report_json(report_test::fixture_text());
  ASSERT_TRUE(fixture) << fixture.error().to_string();
  struct Case {
    const char* name;
    std::function<void(DorrikReportV1&)> edit;
  };
  const std::vector<Case> cases = {
      {"as it is", [](DorrikReportV1&) {}},
      {"scan mode", [](DorrikReportV1& r) { r.scan.scan_mode = "deep"; }},
      {"year past 9999", [](DorrikReportV1& r) { r.meta.generated_at.seconds = 400'000'000'000; }},
      {"protected band in cluster",
       [](DorrikReportV1& r) { r.duplicates.top_clusters[0].confidence_band = ReportConfidenceBand::Protected; }},
      {"empty checklist", [](DorrikReportV1& r) { r.duplicates.top_clusters[0].review_checklist.clear(); }},
      {"eleven top clusters",
       [](DorrikReportV1& r) {
         while (r.duplicates.top_clusters.size() < 11) r.duplicates.top_clusters.push_back(r.duplicates.top_clusters[0]);
       }},
      {"pct 101", [](DorrikReportV1& r) { r.decision_sources.model_pct = 101; }},
      {"track source", [](DorrikReportV1& r) { r.audio_metadata.tracks[0].source = "tags"; }},
      {"negative bpm", [](DorrikReportV1& r) { r.audio_metadata.clusters[0].bpm_min = -1.0f; }},
      {"rank 0 and a bad scan mode", [](DorrikReportV1& r) {
         // The edits are in two places, so if both are refused, the joined parts must agree in
         // order as well.
         r.findings[0].rank = 0;
         r.scan.stage_profile = "?";
       }},
      {"eleven findings (the contract)",
       [](DorrikReportV1& r) {
         while (r.findings.size() < 11) r.findings.push_back(r.findings[0]);
         // The added findings are copies that carry the first one's rank; renumbering them 1 to 11
         // leaves only the length at fault.
         for (std::size_t i = 0; i < r.findings.size(); ++i) r.findings[i].rank = static_cast<std::uint32_t>(i + 1);
       }},
      {"headline of 121 characters", [](DorrikReportV1& r) { r.findings[0].headline = std::string(121, 'h'); }},
      {"invalid UTF-8 in a path", [](DorrikReportV1& r) { r.scan.target_root = "/vol/\xff"; }},
  };
  int failures = 0;
  for (const Case& c : cases) {
    DorrikReportV1 report = *fixture;
    c.edit(report);
    auto text = write_report_json(report);
    // Writing has to succeed for faulty records too, since the writer leaves refusal to
    // validation.
    ASSERT_TRUE(text) << c.name;
    const auto from_text = validate_report_json_against_schema_str(*text, builtin_report_schema());
    const auto from_record = validate_report_against_schema_str(report, builtin_report_schema());
    EXPECT_EQ(error_text(from_record), error_text(from_text)) << c.name;
    // error() is valid only where both failed. A refusal on one side alone has already been
    // reported by the comparison above.
    if (!from_record && !from_text) {
      EXPECT_EQ(from_record.error().kind, from_text.error().kind) << c.name;
    }
    failures += from_record ? 0 : 1;
  }
  // Agreement would also hold if both ways let everything through; 11 refusals out of 13 cases
  // rule that out.
  EXPECT_EQ(failures, 11);  // all but the report as it is and the repaired path
}

// A large cluster's path list is checked item by item like a short one:
// a fault deep in it is found at its place, and a path that is not UTF-8
// is checked as the text written for it.
TEST(SchemaValidation, ALongPathListFailsOnTheSameFaultsAsItsText) {
  auto fixture = read_report_json(report_test::fixture_text());
  ASSERT_TRUE(fixture) << fixture.error().to_string();
  // Limits nothing but the length of these paths. The ordinary ones, "/p/100000" to "/p/139999",
  // have 9 characters and fit in 16, while "/p/far-too-long-a-path" has 22.
  const std::string schema = R"({"properties": {"duplicates": {"properties": {"top_clusters": {"items":
      {"properties": {"duplicate_file_paths": {"items": {"maxLength": 16}}}}}}}}})";
  std::vector<std::string> paths;
  for (int i = 0; i < 40'000; ++i) paths.push_back("/p/" + std::to_string(100'000 + i));
  struct Case {
    const char* name;
    std::size_t at;
    std::string path;
  };
  for (const Case& c : {Case{"too long deep in the list", 33'333, "/p/far-too-long-a-path"},
                        Case{"not UTF-8", 20'000, "/p/\xff\xfe"}}) {
    DorrikReportV1 report = *fixture;
    // Copied for each case, so the fault of one is not carried into the next.
    std::vector<std::string> faulty = paths;
    faulty[c.at] = c.path;
    report.duplicates.top_clusters[0].duplicate_file_paths = ReportTextList(faulty);
    auto text = write_report_json(report);
    ASSERT_TRUE(text) << c.name;
    const auto from_text = validate_report_json_against_schema_str(*text, schema);
    const auto from_record = validate_report_against_schema_str(report, schema);
    EXPECT_EQ(error_text(from_record), error_text(from_text)) << c.name;
  }
  // Equal messages alone do not show that the place is right, so this pins the index, counted from
  // zero, for the record form.
  DorrikReportV1 report = *fixture;
  paths[33'333] = "/p/far-too-long-a-path";
  report.duplicates.top_clusters[0].duplicate_file_paths = ReportTextList(paths);
  const auto refused = validate_report_against_schema_str(report, schema);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("/duplicate_file_paths/33333"), std::string::npos)
      << refused.error().to_string();
}

// A schema that can only check the file path lists to be arrays of texts
// (the built-in one) lets a long list be checked without its items; one
// that looks at them in any way gets every item, and a fault in a long list
// is still found as from its text.
TEST(SchemaValidation, LongPathListsAreCheckedWholeWhereTheSchemaLooksAtTheirItems) {
  const std::string builtin(builtin_report_schema());
  EXPECT_TRUE(schema_checks_file_path_lists_as_texts_only(builtin));
  const std::string at = R"("duplicate_file_paths": {)";
  // Swaps the first occurrence in a fresh copy of the built-in schema. If the wanted text is not
  // there, because the schema's layout changed for instance, the test fails instead of trying an
  // unaltered schema.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = builtin;
    const std::size_t where = text.find(from);
    EXPECT_NE(where, std::string::npos) << from;
    if (where != std::string::npos) text.replace(where, from.size(), to);
    return text;
  };
  const std::string unique_lists = with(at, at + R"("uniqueItems": true, )");
  const std::string item_length = R"({"properties": {"duplicates": {"properties": {"top_clusters": {"items":
      {"properties": {"duplicate_file_paths": {"items": {"maxLength": 16}}}}}}}}})";
  // The answer must be no for keywords on the list, on its items, or on something around them. It
  // is no even for "allOf": [true], which accepts everything: an unfamiliar construct means that
  // items are checked.
  for (const std::string& looks : {unique_lists, item_length, with(at, at + R"("maxItems": 5000, )"),
                                   with(R"("title")", R"("allOf": [true], "title")"),
                                   with(R"("maxItems": 10,)", R"("maxItems": 10, "uniqueItems": true,)"),
                                   with(R"("items": {
            "type": "object",)",
                                        R"("items": {"patternProperties": {"^d": true}, "type": "object",)")}) {
    EXPECT_FALSE(schema_checks_file_path_lists_as_texts_only(looks)) << looks.substr(0, 200);
  }

  auto fixture = read_report_json(report_test::fixture_text());
  ASSERT_TRUE(fixture) << fixture.error().to_string();
  std::vector<std::string> paths;
  for (int i = 0; i < 5'000; ++i) paths.push_back("/p/" + std::to_string(100'000 + i));
  // Puts "/p/100017" in the list twice. The built-in schema accepts a repeat, but uniqueItems does
  // not, so the refusal below can come only from looking at the items.
  paths[4'321] = paths[17];
  DorrikReportV1 report = *fixture;
  report.duplicates.top_clusters[0].duplicate_file_paths = ReportTextList(paths);
  EXPECT_TRUE(validate_report_against_schema_str(report, builtin));
  auto text = write_report_json(report);
  ASSERT_TRUE(text);
  const auto from_record = validate_report_against_schema_str(report, unique_lists);
  ASSERT_FALSE(from_record);
  EXPECT_EQ(error_text(from_record), error_text(validate_report_json_against_schema_str(*text, unique_lists)));
}

TEST(SchemaValidation, OptionalMembersThatTheSchemaDoesNotRequire) {
  ordered_json report = fixture_tree();
  report["scan"].erase("dirs_not_entered");
  report["findings"][0].erase("value_bytes");
  // value_bytes may be absent or null. A cluster's note, erased below, may be absent, yet null is
  // refused for it in the table of refusals above.
  report["findings"][1]["value_bytes"] = nullptr;
  for (const char* key : {"canonical_file_path", "duplicate_file_paths", "recoverable_bytes", "contains_sacred",
                          "review_checklist", "note"})
    report["duplicates"]["top_clusters"][0].erase(key);
  report["sacred_paths"][0].erase("source_pattern");
  EXPECT_TRUE(check(report)) << error_text(check(report));
}

// A message joins at most three violations with " | ", in the order of the report, so the fourth
// fault, in truth_flags, goes unmentioned.
TEST(SchemaValidation, FourViolationsGiveThreeJoinedParts) {
  ordered_json report = fixture_tree();
  report["_meta"]["generated_at"] = "yesterday";
  report["scan"]["is_partial"] = 0;
  report["findings"][0]["tag"] = "later";
  report["truth_flags"]["used_model"] = "no";
  const auto result = check(report);
  ASSERT_FALSE(result);
  const std::string& m = result.error().message;
  EXPECT_EQ(m.rfind("schema validation failed at /_meta/generated_at: ", 0), 0u) << m;
  EXPECT_NE(m.find(" | /scan/is_partial: "), std::string::npos) << m;
  EXPECT_NE(m.find(" | /findings/0/tag: "), std::string::npos) << m;
  EXPECT_EQ(m.find("/truth_flags"), std::string::npos) << m;
  // Two separators make three parts. Counting them also rules out a further part at some other
  // location.
  std::size_t parts = 1;
  for (std::size_t at = m.find(" | "); at != std::string::npos; at = m.find(" | ", at + 1)) ++parts;
  EXPECT_EQ(parts, 3u);
}

TEST(SchemaValidation, SchemaAndReportTextFailures) {
  const std::string report = fixture_tree().dump(2);
  // Well-formed JSON that is not a valid schema, as opposed to the next case, where the schema
  // text does not parse and the message gives a line instead.
  const auto type_five = validate_report_json_against_schema_str(report, R"({"type": 5})");
  ASSERT_FALSE(type_five);
  EXPECT_EQ(type_five.error().to_string().rfind("schema error: invalid report schema: ", 0), 0u)
      << type_five.error().to_string();

  const auto brace = validate_report_json_against_schema_str(report, "{");
  ASSERT_FALSE(brace);
  EXPECT_EQ(brace.error().kind, ReportErrorKind::Schema);
  EXPECT_EQ(brace.error().message.find("invalid report schema"), std::string::npos);
  EXPECT_NE(brace.error().message.find("line 1"), std::string::npos) << brace.error().message;

  // A reference to another document is refused while the validator is being built, and the message
  // names it.
  const auto remote = validate_report_json_against_schema_str(report, R"({"$ref": "https://example.org/s.json"})");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message.rfind("failed to build report validator: reference `https://example.org/s.json`", 0), 0u)
      << remote.error().message;

  // Empty, cut off, and followed by stray text: each has the Schema kind, but not the wording kept
  // for a report that parsed and broke the schema.
  for (const char* text : {"", "{\"_meta\": ", "{} x"}) {
    const auto bad = validate_report_json_against_schema_str(text, builtin_report_schema());
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind, ReportErrorKind::Schema);
    EXPECT_EQ(bad.error().message.find("schema validation failed"), std::string::npos) << bad.error().message;
  }
}

TEST(SchemaValidation, OperatorSchemaFromFile) {
  const std::string report = fixture_tree().dump(2);
  const auto missing = validate_report_json_against_schema(report, "/nonexistent/report-schema.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReportErrorKind::Io);
  EXPECT_EQ(missing.error().to_string().rfind("io error: ", 0), 0u);

  const vd_test::TempDir tmp("vd-schema");
  const std::filesystem::path& dir = tmp.path();
  const auto write = [&](const char* name, std::string_view text) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on. Binary mode keeps the bytes as given.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  EXPECT_TRUE(validate_report_json_against_schema(report, write("builtin.json", builtin_report_schema())));
  // A lone 0xe9 byte before the quote is not valid UTF-8, so the file is refused on reading, as an
  // io error and not a schema error.
  const auto latin1 = validate_report_json_against_schema(report, write("latin1.json", "{\"title\": \"caf\xe9\"}"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().to_string(), "io error: stream did not contain valid UTF-8");
  // A permissive schema lets the contract speak.
  ordered_json broken = fixture_tree();
  // The fixture's percentages sum to 100 with this one at 0, so 1 gives 101. The value is within
  // range by itself; only the sum is wrong.
  broken["decision_sources"]["model_pct"] = 1;
  const auto contract = validate_report_json_against_schema(broken.dump(), write("any.json", "{}"));
  EXPECT_EQ(error_text(contract), "contract validation error: decision source percentages sum to 101, expected 100");
}

}  // namespace
}  // namespace report
