/*
 * Pins down how a report is read from JSON and written back. Most tests start from the golden
 * report, change one thing in its tree and give the result to two readers, one working on the text
 * and one on a parsed tree, which agree on most faults but differ on repeated keys and on
 * positions in messages. Others build a record in memory, write it and look for exact pieces of
 * text, or read it back and compare. The last two check the contract rules on a full record and
 * the shortening of paths for display.
 */
#include "report/report_json.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/json_tree.h"
#include "report/display.h"
#include "report_fixture.h"
#include "scan_fixture.h"

namespace report {
namespace {

using ::testing::HasSubstr;
using Tree = nlohmann::ordered_json;

// Parsed anew at each call, so a caller may edit its tree freely. The ordered tree keeps the keys
// in file order, which the array cases below rely on.
Tree golden_tree() { return Tree::parse(report_test::read_text(report_test::golden_path("report.json"))); }

// Reads a text with both readers; "ok" or each reader's message.
std::pair<std::string, std::string> read_both(const std::string& text) {
  auto by_text = read_report_json(text);
  std::string a = by_text ? "ok" : by_text.error().to_string();
  auto tree = kit::json::parse(text);
  // A text that does not parse gives the tree parser's own message as the second result, since
  // there is no tree to read.
  if (!tree) return {a, tree.error().to_string()};
  auto by_tree = read_report_value(*tree);
  // Only the bare message is returned for the tree, while the text reader's result is the full
  // error with its position.
  return {a, by_tree ? "ok" : by_tree.error().message};
}

TEST(ReportJson, MalformedInputs) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> edit;
    const char* error;  // "ok", or a part of both readers' messages
  };
  // The numbers sit just past their limits: 1.8446744073709552e19 is 2^64 and 4294967296 is 2^32,
  // each one more than the field can hold. A percentage of 101 still reads, because the readers
  // check types and not sensible ranges. An enumeration may also come as an object with its name
  // as the one key, but only with null as the value.
  const Case cases[] = {
      {"undeclared key in _meta", [](Tree& t) { t["_meta"]["comment"] = "x"; },
       "unknown field `comment`, expected one of `schema`, `report_contract_version`, `renderer_template_version`, "
       "`generated_at`"},
      {"undeclared key at top", [](Tree& t) { t["extra"] = 1; }, "unknown field `extra`"},
      {"user_override counter", [](Tree& t) { t["sacred_summary"]["by_reason"]["user_override"] = 0; },
       "unknown field `user_override`"},
      {"missing error_count", [](Tree& t) { t["scan"].erase("error_count"); }, "missing field `error_count`"},
      {"missing dirs_not_entered", [](Tree& t) { t["scan"].erase("dirs_not_entered"); }, "ok"},
      {"missing report member", [](Tree& t) { t.erase("truth_flags"); }, "missing field `truth_flags`"},
      {"negative count", [](Tree& t) { t["scan"]["file_count"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"fractional count", [](Tree& t) { t["scan"]["file_count"] = 1.5; }, "expected u64"},
      {"count beyond 64 bits", [](Tree& t) { t["scan"]["file_count"] = 1.8446744073709552e19; }, "expected u64"},
      {"percentage beyond 32 bits", [](Tree& t) { t["decision_sources"]["model_pct"] = 4294967296ULL; },
       "expected u32"},
      {"percentage 101 (schema's business)", [](Tree& t) { t["decision_sources"]["model_pct"] = 101; }, "ok"},
      {"hot cues beyond 32 bits",
       [](Tree& t) { t["audio_metadata"]["tracks"][0]["hot_cue_count"] = 4294967296ULL; }, "expected u32"},
      {"boolean as number", [](Tree& t) { t["scan"]["is_partial"] = 0; }, "expected a boolean"},
      {"null for a required field", [](Tree& t) { t["audio_metadata"]["bpm_clusters"][0]["bpm_min"] = nullptr; },
       "invalid type: null, expected f32"},
      {"enumeration in other case", [](Tree& t) { t["findings"][0]["kind"] = "Exact_Duplicate"; },
       "unknown variant `Exact_Duplicate`, expected one of `exact_duplicate`, `hash_matched_candidate`"},
      {"enumeration as one-member object", [](Tree& t) { t["findings"][0]["kind"] = {{"exact_duplicate", nullptr}}; },
       "ok"},
      {"enumeration object with a value", [](Tree& t) { t["findings"][0]["kind"] = {{"exact_duplicate", 1}}; },
       "invalid type"},
      {"enumeration as number", [](Tree& t) { t["sacred_paths"][0]["reason"] = 3; }, "expected string or map"},
      {"month 13", [](Tree& t) { t["_meta"]["generated_at"] = "2026-13-01T00:00:00Z"; }, "input is out of range"},
      {"not a date-time", [](Tree& t) { t["scan"]["started_at"] = "yesterday"; }, "input contains invalid characters"},
      {"scan as empty array", [](Tree& t) { t["scan"] = Tree::array(); },
       "invalid length 0, expected struct ReportScan with 16 elements"},
      {"truth_conflict missing", [](Tree& t) { t["audio_metadata"]["tracks"][0].erase("truth_conflict"); },
       "missing field `truth_conflict`"},
      {"report as array of 10", [](Tree& t) {
         // The values are collected in key order, as an array form has no names and each value
         // counts by its place. Ten of the eleven are kept, so the report ends one short.
         Tree a = Tree::array();
         for (auto& [k, v] : t.items())
           if (a.size() < 10) a.push_back(v);
         // Assigned only after the loop, which is still walking the old contents of t.
         t = a;
       },
       "invalid length 10, expected struct DorrikReportV1 with 11 elements"},
  };
  for (const Case& c : cases) {
    Tree t = golden_tree();
    c.edit(t);
    // The edited tree is turned into text again, so both readers start from the same input.
    const auto [by_text, by_tree] = read_both(kit::json::to_pretty(t));
    // The view makes this a comparison of characters; two plain pointers would be compared by
    // address.
    if (std::string_view(c.error) == "ok") {
      EXPECT_EQ(by_text, "ok") << c.name;
      EXPECT_EQ(by_tree, "ok") << c.name;
    } else {
      EXPECT_THAT(by_text, HasSubstr(c.error)) << c.name;
      // Only the text reader can say where the fault is, so the position is asked of it alone.
      EXPECT_THAT(by_text, HasSubstr(" at line ")) << c.name;
      EXPECT_THAT(by_tree, HasSubstr(c.error)) << c.name;
    }
  }
}

// A record may also be given as an array of its values in field order. Fields with defaults may
// then be missing only at the end, since a gap in the middle would shift every later value.
TEST(ReportJson, ArrayFormsAndDefaults) {
  Tree t = golden_tree();
  Tree scan = Tree::array();
  for (auto& [k, v] : t["scan"].items()) scan.push_back(v);
  // Gives the scan as an array of its first n values; n must not exceed the 16 there are, or the
  // range would run past the end.
  auto with_scan = [&](std::size_t n) {
    Tree copy = t;
    copy["scan"] = Tree(std::vector<Tree>(scan.begin(), scan.begin() + static_cast<long>(n)));
    return read_both(kit::json::to_pretty(copy));
  };
  EXPECT_EQ(with_scan(16).first, "ok");
  EXPECT_EQ(with_scan(15).second, "ok");
  EXPECT_EQ(with_scan(14).second, "ok");  // the links not followed and the folders not entered read as 0
  // With 13 values a field without a default is missing as well, so the array is refused and the
  // message gives the length found.
  EXPECT_THAT(with_scan(13).first, HasSubstr("invalid length 13, expected struct ReportScan with 16 elements"));
  Tree one_more = t;
  one_more["scan"] = scan;
  // A seventeenth value is refused too: the text reader expects the array to close after the
  // sixteenth.
  one_more["scan"].push_back(0);
  EXPECT_THAT(read_both(kit::json::to_pretty(one_more)).first, HasSubstr("trailing characters"));

  // A top cluster without its five defaulted keys reads them as empty, 0 and
  // false and writes them back; with 11 values in array form it fails at 11.
  Tree lean = t;
  // A reference into lean, so the keys erased below are gone from the text that is read.
  Tree& cluster = lean["duplicates"]["top_clusters"][0];
  for (const char* k : {"canonical_file_path", "duplicate_file_paths", "recoverable_bytes", "contains_sacred",
                        "review_checklist"})
    cluster.erase(k);
  auto read = read_report_json(kit::json::to_pretty(lean));
  ASSERT_TRUE(read) << read.error().to_string();
  // Refers into the report held by read, which must stay alive while c is used.
  const ReportTopCluster& c = read->duplicates.top_clusters[0];
  EXPECT_EQ(std::tuple(c.canonical_file_path, c.duplicate_file_paths.size(), c.recoverable_bytes, c.contains_sacred,
                       c.review_checklist.size()),
            std::tuple(std::string(), 0U, 0U, false, 0U));
  EXPECT_THAT(*write_report_json(*read), HasSubstr("\"recoverable_bytes\": 0,"));
  Tree eleven = t;  // the first entry is an exact one: eleven values, no note
  Tree values = Tree::array();
  for (auto& [k, v] : eleven["duplicates"]["top_clusters"][0].items()) values.push_back(v);
  // Guards the case below: if the golden entry gained a note it would have twelve values and read
  // without error.
  ASSERT_EQ(values.size(), 11U);
  eleven["duplicates"]["top_clusters"][0] = values;
  // The same missing note is accepted in object form, as the lean report above shows; in array
  // form the twelfth value is required.
  EXPECT_THAT(read_both(kit::json::to_pretty(eleven)).second,
              HasSubstr("invalid length 11, expected struct ReportTopCluster with 12 elements"));
}

// The text reader sees both keys as it goes and refuses the second. The parsed tree keeps one
// value for a key, the later one, so its reader has nothing left to object to.
TEST(ReportJson, RepeatedKeyRefusedInTextLastWinsInTree) {
  const std::string golden = report_test::read_text(report_test::golden_path("report.json"));
  std::string text = golden;
  const std::string first = "\"schema\": \"dorrik-report-schema-v1.json\",";
  // Puts the second key straight after the first, inside the same object.
  text.replace(text.find(first), first.size(), first + " \"schema\": \"later\",");
  auto by_text = read_report_json(text);
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_text.error().message, "duplicate field `schema`");
  auto tree = kit::json::parse(text);
  ASSERT_TRUE(tree);
  auto by_tree = read_report_value(*tree);
  ASSERT_TRUE(by_tree) << by_tree.error().to_string();
  EXPECT_EQ(by_tree->meta.schema, "later");

  // A second JSON value after the report is refused, even when it is well formed itself.
  EXPECT_THAT(read_report_json(golden + " {}").error().message, HasSubstr("trailing characters"));
  EXPECT_FALSE(read_report_json(""));
}

TEST(ReportJson, ValuesWrittenAsTheRulesSay) {
  // The second part of a timestamp is in nanoseconds and sets the digits written: 0 gives no
  // fraction, 250'000 gives .000250 and 1 gives .000000001.
  DorrikReportV1 r;
  r.meta.generated_at = kit::Timestamp{1772356500, 0};
  r.scan.started_at = kit::Timestamp{1772356500, 250'000};
  r.scan.completed_at = kit::Timestamp{1772356500, 1};
  // Single-precision values must be written with their own short digits: 127.99F widened to a
  // double would show a longer tail. A whole number keeps its .0.
  r.audio_metadata.bpm_clusters.push_back({120, 125, 3, 127.99F, 128.0F, 7, false});
  r.audio_metadata.tracks.push_back({"/m/a.mp3", "id3", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, {}});
  // Missing values are written in two ways: a track's become null, while a protected path's
  // pattern and source folder are left out with their keys.
  r.sacred_paths.push_back({"/a", ReportSacredReason::UserOverride, std::nullopt, std::nullopt});
  r.sacred_paths.push_back({"/b", ReportSacredReason::DirectPatternMatch, "*.key", "/"});
  // JSON has no infinity, so the confidence comes out as null.
  r.projects.push_back({"p", ReportProjectType::Node, "/p", {}, std::numeric_limits<double>::infinity(), 0, 0});
  auto text = write_report_json(r);
  ASSERT_TRUE(text);
  for (const char* piece : {
           R"("generated_at": "2026-03-01T09:15:00Z")", R"("started_at": "2026-03-01T09:15:00.000250Z")",
           R"("completed_at": "2026-03-01T09:15:00.000000001Z")", R"("bpm_min": 127.99,)", R"("bpm_max": 128.0,)",
           "\"bpm\": null,\n        \"initial_key\": null,\n        \"beat_grid_present\": null,\n"
           "        \"hot_cue_count\": null,\n        \"duration_ms\": null,\n        \"truth_conflict\": []",
           "\"path\": \"/a\",\n      \"reason\": \"user_override\"\n    }",
           R"("reason": "direct_pattern_match",
      "source_pattern": "*.key",
      "inherited_from": "/")",
           R"("confidence": null,)", R"("findings": [],)", R"("unresolved": [],)"}) {
    EXPECT_THAT(*text, HasSubstr(piece));
  }
  EXPECT_FALSE(text->ends_with("\n"));
  // A non-finite confidence cannot be read back.
  EXPECT_THAT(read_report_json(*text).error().message, HasSubstr("invalid type: null, expected f64"));

  // Without the project whose confidence became null, the rest of the record must survive writing
  // and reading unchanged.
  r.projects.clear();
  auto again = read_report_json(*write_report_json(r));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, r);

  // An offset reads as the same instant and is written back with Z.
  Tree t = Tree::parse(*text);
  // The text was written before the projects were cleared and still holds the null confidence, so
  // they are emptied here as well.
  t["projects"] = Tree::array();
  // 11:15 at two hours ahead of UTC is 09:15Z, the instant the record began with.
  t["_meta"]["generated_at"] = "2026-03-01T11:15:00+02:00";
  auto shifted = read_report_json(kit::json::to_pretty(t));
  ASSERT_TRUE(shifted) << shifted.error().to_string();
  EXPECT_THAT(*write_report_json(*shifted), HasSubstr(R"("generated_at": "2026-03-01T09:15:00Z")"));
}

TEST(ReportJson, HandWrittenFixtureRoundTrips) {
  const std::string text = report_test::fixture_text();
  auto read = read_report_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  // The writer ends without a newline, so one is added to its output, and to the fixture only if
  // it has none; a final newline in the fixture makes no difference.
  EXPECT_EQ(*write_report_json(*read) + "\n", text.ends_with("\n") ? text : text + "\n");
}

// Runs the contract rules through the report record itself, so a field passed on wrongly between
// the record and the facts would show here.
TEST(ReportJson, ContractThroughTheRecord) {
  auto base = [] {
    DorrikReportV1 r;
    // Ten findings with a 120-byte headline and a 300-byte detail stand at every limit at once, so
    // adding a single byte or item breaks exactly one rule.
    for (std::uint64_t i = 1; i <= 10; ++i) r.findings.push_back({i, {}, {}, std::string(120, 'h'), std::string(300, 'd'), {}, {}});
    // Counts and percentages alternate: 34 + 33 + 33 + 0 makes 100.
    r.decision_sources = {1, 34, 1, 33, 1, 33, 0, 0};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(DorrikReportV1&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"ten findings at the limits", [](DorrikReportV1&) {}, "ok"},
      {"eleven findings and eleven clusters",
       [](DorrikReportV1& r) {
         r.findings.push_back(r.findings.back());
         // The copied finding gets the rank its place calls for, so its rank is not at fault; of
         // the two counts over the limit, the findings' is reported.
         r.findings.back().rank = 11;
         r.duplicates.top_clusters.resize(11);
       },
       "findings exceeds 10 ranked items"},
      {"eleven clusters", [](DorrikReportV1& r) { r.duplicates.top_clusters.resize(11); }, "top_clusters exceeds 10 items"},
      {"ranks out of sequence", [](DorrikReportV1& r) { r.findings[2].rank = 4; }, "finding rank 4 is out of sequence"},
      {"121-byte headline", [](DorrikReportV1& r) { r.findings[4].headline += "h"; }, "headline too long at rank 5"},
      {"301-byte detail", [](DorrikReportV1& r) { r.findings[1].detail += "d"; }, "detail too long at rank 2"},
      {"percentages sum to 99", [](DorrikReportV1& r) { r.decision_sources.deterministic_rule_pct = 33; },
       "decision source percentages sum to 99, expected 100"},
      {"all counts zero",
       [](DorrikReportV1& r) {
         // With every count at zero the percentages are not checked, so a sum of 7 passes.
         r.decision_sources = {};
         r.decision_sources.model_pct = 7;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    DorrikReportV1 r = base();
    c.edit(r);
    auto checked = r.validate_contract();
    if (std::string_view(c.error) == "ok") {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().to_string(), std::string("contract validation error: ") + c.error) << c.name;
    }
  }
}

TEST(ReportDisplay, RelativePaths) {
  EXPECT_EQ(display_relative_path("/vol/root", "/vol/root"), "/");
  EXPECT_EQ(display_relative_path("/vol/root/", "/vol/root"), "/");
  EXPECT_EQ(display_relative_path("/vol/root/photos/a.jpg", "/vol/root"), "/photos/a.jpg");
  // Backslashes become slashes only in paths under the root; the path outside it below keeps its
  // own.
  EXPECT_EQ(display_relative_path("/vol/root/a\\b", "/vol/root"), "/a/b");
  // The root must match up to a whole folder name: /vol/rooted merely starts with the same
  // letters, so the path is returned as it is.
  EXPECT_EQ(display_relative_path("/vol/rooted/a", "/vol/root"), "/vol/rooted/a");
  EXPECT_EQ(display_relative_path("/other/a\\b", "/vol/root"), "/other/a\\b");
  // A byte that is not valid UTF-8 is shown as the replacement character U+FFFD, which takes three
  // bytes.
  EXPECT_EQ(display_relative_path("/vol/root/\xff.jpg", "/vol/root"), "/\xef\xbf\xbd.jpg");
}

}  // namespace
}  // namespace report
