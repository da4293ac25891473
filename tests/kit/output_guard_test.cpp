/*
 * Checks the rule that an output may replace an existing file only if that file looks like an
 * earlier output of the same kind. looks_like_output judges the opening bytes alone; check_output
 * applies it to a path and also looks at what the path is, such as a folder, a dangling link or
 * one of the inputs. Both take the kind from the caller, check_output as part of an OutputClaim.
 * atomic_write receives the same claim through its options, so the last test shows that the
 * refusal also holds at the moment of writing and leaves the file as it was.
 */
#include "kit/output_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/atomic_write.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using kit::OutputKind;

// A temporary folder for one test. tmp must be declared before dir, because members are
// initialised in the order of declaration and dir is taken from tmp.
struct Scratch {
  const vd_test::TempDir tmp{"vd-guard"};
  const fs::path dir = tmp.path();
  std::string put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a caller that reads the file.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

TEST(OutputGuard, KnowsEachKindOnlyByWhatThatKindAloneHas) {
  // The length 9 covers the whole mark at the start, and the zero bytes stand for the content
  // after it. The first four letters alone are refused in the cases below.
  const std::string db = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9) + std::string(40, '\0');
  // The markers are taken from the library, so these cases follow a change of the marker text.
  const std::string style_marker(kit::kStyleTemplateMarker);
  const std::string report_marker(kit::kHtmlReportMarker);
  // One opening of a file, the kind it is held against, and whether it should pass. A head need
  // not be complete: several stop in the middle of an object, as the first bytes of a longer file
  // would.
  struct Case {
    OutputKind kind;
    std::string head;
    bool same_kind;
  };
  // Kinds that resemble each other are tried against one another. Action and offload plans share
  // three leading keys and are told apart by source_run_id and source_tier_id; the two journals by
  // op_id and entry_id. An empty array says nothing about its kind and passes as either journal.
  // The brackets inside the string "]}" must not end the nested value of the route plan. A key may
  // also need the right value: a transcript has the number 1 as its version, while a package file
  // with the string "1.0.0" is refused, and an envelope has to name the right engine.
  const std::vector<Case> cases = {
      {OutputKind::Database, db, true},
      {OutputKind::Database, "my notes", false},
      {OutputKind::Database, "vorn", false},
      {OutputKind::ActionPlan,
       "{\n  \"plan_id\": \"x\",\n  \"schema_version\": \"1.0.0\",\n  \"created_at\": \"t\",\n  \"source_run_id\": \"r\"",
       true},
      {OutputKind::ActionPlan,
       "{\"plan_id\": \"x\", \"schema_version\": \"1.0.0\", \"created_at\": \"t\", \"source_tier_id\": \"t0\"}",
       false},  // an offload plan
      {OutputKind::ActionPlan, "{\"proposals\": [], \"skipped\": []}", false},  // a route plan
      {OutputKind::OffloadPlan,
       "{\"plan_id\": \"x\", \"schema_version\": \"1.0.0\", \"created_at\": \"t\", \"source_tier_id\": \"t0\"}",
       true},
      {OutputKind::OffloadPlan,
       "{\"plan_id\": \"x\", \"schema_version\": \"1.0.0\", \"created_at\": \"t\", \"source_run_id\": \"r\"}",
       false},  // an action plan
      {OutputKind::RoutePlan, "{\"proposals\": [{\"source\": \"a\", \"x\": [1, {\"y\": \"]}\"}]}], \"skipped\": []}", true},
      {OutputKind::RoutePlan, "{\"plan_id\": \"x\", \"schema_version\": \"1.0.0\", \"created_at\": \"t\"}", false},
      {OutputKind::ActionPlan, "{\"plan_id\": \"x\", \"notes\": \"mine\"}", false},
      {OutputKind::ActionPlan, "[\n  {\n    \"op_id\": \"a\", \"plan_id\": \"x\", \"action\": \"Move\"", false},  // a journal
      {OutputKind::ActionPlan, "{\"name\": \"my-package\"}", false},
      {OutputKind::RunJournal, "[\n  {\n    \"op_id\": \"a\",\n    \"plan_id\": \"x\",\n    \"action\": \"Move\"", true},
      {OutputKind::RunJournal, "[{\"entry_id\": \"e\", \"plan_id\": \"x\", \"source_path\": \"/a\"}]", false},
      {OutputKind::OffloadJournal, "[{\"entry_id\": \"e\", \"plan_id\": \"x\", \"source_path\": \"/a\"}]", true},
      {OutputKind::OffloadJournal, "[{\"op_id\": \"a\", \"plan_id\": \"x\", \"action\": \"Move\"}]", false},
      {OutputKind::RunJournal, " [ ] ", true},
      {OutputKind::OffloadJournal, " [ ] ", true},
      {OutputKind::RunJournal, "[{\"op_id\": \"a\"}]", false},
      {OutputKind::RunJournal, "{\"plan_id\": \"x\"}", false},
      {OutputKind::Summary, "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n\n## Top Findings", true},
      {OutputKind::Summary, "# Vantrel Dorrik \xE2\x80\x94 Volume Summary of my own thoughts\n", false},
      {OutputKind::Summary, "# Vantrel Dorrik - Bounded Status\n\n## Run", true},
      {OutputKind::Summary, "# Vantrel Dorrik \xE2\x80\x94 Migration Cleanup Summary\n\n## Migration findings", true},
      {OutputKind::Summary, "# My diary\n", false},
      {OutputKind::Stats,
       "{\n  \"audio_metadata\": {\"bpm_clusters\": 0},\n  \"backup_artifacts\": 0,\n"
       "  \"candidate_duplicates\": {}",
       true},
      {OutputKind::Stats, "{\"audio_metadata\": {}}", false},
      {OutputKind::ReportJson, "{\"_meta\": {\"schema\": \"s\"}, \"scan\": {}, \"findings\": []}", true},
      {OutputKind::ReportJson, "{\"_meta\": {}, \"data\": 1}", false},
      {OutputKind::ReportHtml, "<!DOCTYPE html>\n" + report_marker + "\n<html lang=\"en\">", true},
      {OutputKind::ReportHtml, report_marker + "\n<html>", true},
      {OutputKind::ReportHtml,
       "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<meta name=\"viewport\" "
       "content=\"width=device-width, initial-scale=1.0\">\n<title>Vantrel Dorrik \xE2\x80\x94 Volume "
       "Report</title>\n<style>",
       true},  // a report from before the marker, by the built-in template's opening
      {OutputKind::ReportHtml, "<!doctype html>\n<html><head><title>My site</title>", false},
      {OutputKind::ReportHtml, "<svg></svg>", false},
      {OutputKind::CensusPacket, "{\"schema_version\": \"kvr/census/v1\", \"run_id\": \"r\"}", true},
      {OutputKind::CensusPacket, "{\"total_files\": 0, \"total_allocated_bytes\": 0, \"reclaim_allocated_bytes\": 0}",
       false},
      {OutputKind::CachesCensus, "{\"total_files\": 0, \"total_allocated_bytes\": 0, \"reclaim_allocated_bytes\": 0}",
       true},
      {OutputKind::PhotosCensus, "{\"total_files\": 0, \"total_allocated_bytes\": 0, \"reclaim_allocated_bytes\": 0}",
       false},
      {OutputKind::LocalityCensus, "{\"schema_version\": \"kvr/census/v1\", \"run_id\": \"r\"}", false},
      {OutputKind::DjCensus, "{\"total_audio_files\": 0, \"total_allocated_bytes\": 0, \"pioneer_protected_count\": 0}",
       true},
      {OutputKind::InboxCensus, "{\"roots\": [], \"total_files\": 0, \"total_allocated_bytes\": 0, \"by_tier\": {}}",
       false},  // a models census
      {OutputKind::ModelsCensus, "{\"roots\": [], \"total_files\": 0, \"total_allocated_bytes\": 0, \"by_tier\": {}}",
       true},
      {OutputKind::PhotosCensus, "{\"total_files\": 3}", false},
      {OutputKind::CensusPacket, "{\"schema_version\": \"kvr/census-delta/v1\", \"before_label\": \"a\"}", false},
      {OutputKind::MigrationCensus, "\xFF\xD8\xFF\xE0 jpeg", false},
      {OutputKind::CensusDelta, "{\"schema_version\": \"kvr/census-delta/v1\", \"before_label\": \"a\"}", true},
      {OutputKind::StaleReport,
       "{\"candidates\": [{\"path\": \"/a\"}], \"min_allocated\": 0, \"min_score\": 0.45, \"schema_version\": "
       "\"kvr/stale-report/v1\"}",
       true},
      {OutputKind::StaleReport, "{\"candidates\": [], \"min_allocated\": 0, \"min_score\": 0.45}", false},
      {OutputKind::Envelope, "{\"schema_version\": \"kvr/federation-envelope/v1\", \"engine\": \"vantrel-dorrik\"}",
       true},
      {OutputKind::Envelope, "{\"schema_version\": \"kvr/federation-envelope/v1\", \"engine\": \"other\"}", false},
      {OutputKind::ReceiptReport, "{\"schema_version\": \"vd-receipts/1\", \"verified_at\": \"t\"}", true},
      {OutputKind::ReceiptReport, "{\"schema_version\": \"vd-receipts/1\", \"receipt_id\": \"r\"}",
       false},  // a receipt
      {OutputKind::Transcript, "{\"version\": 1, \"source_path\": \"/m.wav\", \"tier\": \"local\"}", true},
      {OutputKind::Transcript, "{\"version\": \"1.0.0\", \"name\": \"pkg\"}", false},
      {OutputKind::StyleTemplate, style_marker + "\nid = \"x\"\n", true},
      {OutputKind::StyleTemplate, "id = \"x\"\ntitle = \"mine\"\n\n[[folders]]\n", false},
      {OutputKind::StyleTemplate, "# Notes\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::looks_like_output(c.kind, c.head), c.same_kind)
        << kit::output_kind_word(c.kind) << " vs " << c.head;
  }
}

TEST(OutputGuard, ReadsAJsonFileAsFarAsItsLeadingKeysReach) {
  // A stale-file report names its schema after its candidates, which may
  // run far past the first bytes.
  std::string report = "{\"candidates\": [";
  // Two thousand entries make about 60,000 bytes, so the schema name that comes after them lies
  // well beyond the 32,768 bytes asserted below. The first entry gets no comma before it.
  for (int i = 0; i < 2000; ++i)
    report += std::string(i ? "," : "") + "{\"path\": \"/a/b/c/d/file-" + std::to_string(i) + "\"}";
  report += "], \"min_allocated\": 0, \"min_score\": 0.45, \"schema_version\": \"kvr/stale-report/v1\"}";
  ASSERT_GT(report.size(), 4096u * 8);
  Scratch s;
  const std::string path = s.put("stale.json", report);
  EXPECT_TRUE(kit::check_output(path, {OutputKind::StaleReport, {}}));
  // The last 40 bytes are exactly the schema_version member and the closing brace. The file keeps
  // the same candidates and thresholds but never names the schema, and that alone must be enough
  // to refuse it.
  const std::string other = s.put("other.json", report.substr(0, report.size() - 40) + "\"mine\"}");
  auto refused = kit::check_output(other, {OutputKind::StaleReport, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "refusing to replace " + other + ": it is not an earlier stale-file report; remove it or choose another path");
}

TEST(OutputGuard, RefusesFoldersInputsAndOtherFilesAndTheWriterKeepsThem) {
  Scratch s;
  fs::create_directory(s.dir / "folder");
  const std::string plan =
      s.put("plan.json", "{\"plan_id\": \"x\", \"schema_version\": \"1\", \"created_at\": \"t\", \"source_run_id\": \"r\"}");
  const std::string photo = s.put("photo.jpg", "\xFF\xD8\xFF\xE0 jpeg");
  const std::string empty = s.put("empty.json", "");
  // The hard link gives the input a second name. Its content would pass as an earlier action plan,
  // so only a comparison of the files themselves, not of their paths or contents, can refuse it.
  fs::create_hard_link(plan, s.dir / "plan-link.json");
  // The target is never created, so the link exists while nothing can be read through it.
  fs::create_symlink(s.dir / "gone", s.dir / "dangling.json");

  // The plan is listed as an input here, which forbids writing over it under any of its names.
  const kit::OutputClaim as_plan{OutputKind::ActionPlan, {plan}};
  // Turns both outcomes into text, so that an unexpected refusal shows its reason in the test
  // output.
  auto reason = [&](const std::string& path, const kit::OutputClaim& claim) {
    auto checked = kit::check_output(path, claim);
    return checked ? std::string("accepted") : checked.error().display();
  };
  const std::string folder = (s.dir / "folder").string();
  EXPECT_EQ(reason(folder, as_plan), "refusing to write " + folder + ": it is a folder");
  EXPECT_EQ(reason((s.dir / "plan-link.json").string(), as_plan),
            "refusing to write " + (s.dir / "plan-link.json").string() + ": it is the same file as " + plan);
  EXPECT_EQ(reason(photo, as_plan),
            "refusing to replace " + photo + ": it is not an earlier action plan; remove it or choose another path");
  EXPECT_NE(reason((s.dir / "dangling.json").string(), as_plan).find("symbolic link that leads nowhere"),
            std::string::npos);
  // An empty file has nothing that could be lost, so it is accepted although it shows no sign of
  // its kind.
  EXPECT_EQ(reason(empty, as_plan), "accepted");
  EXPECT_EQ(reason((s.dir / "new.json").string(), as_plan), "accepted");
  // The same file that was refused as an input is a valid destination once the claim lists no
  // inputs, because it is an action plan itself.
  EXPECT_EQ(reason(plan, kit::OutputClaim{OutputKind::ActionPlan, {}}), "accepted");

  kit::AtomicWriteOptions options;
  // The options hold only a pointer, so the claim has to outlive the call to atomic_write.
  options.claim = &as_plan;
  auto written = kit::atomic_write(photo, "{\"plan_id\": \"y\"}", options);
  ASSERT_FALSE(written.has_value());
  // The step tells this refusal apart from a failure while writing, and the refusal text carries
  // the same reason that check_output gave for the photo.
  EXPECT_EQ(written.error().step, kit::AtomicStep::ExistingDestination);
  EXPECT_NE(written.error().refusal.find("not an earlier action plan"), std::string::npos);
  std::ifstream in(photo, std::ios::binary);
  // The old bytes are compared in full, since a writer that truncated the file before it checked
  // would still report the refusal.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xFF\xD8\xFF\xE0 jpeg");
  // The six entries are folder, plan.json, photo.jpg, empty.json, plan-link.json and
  // dangling.json. new.json was only checked and never written, so a seventh entry would be
  // something the refused write left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 6);  // no temporary left
}

}  // namespace
