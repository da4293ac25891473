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

struct Scratch {
  const vd_test::TempDir tmp{"vd-guard"};
  const fs::path dir = tmp.path();
  std::string put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

TEST(OutputGuard, KnowsEachKindByItsFirstBytes) {
  const std::string db = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9) + std::string(40, '\0');
  struct Case {
    OutputKind kind;
    std::string head;
    bool same_kind;
  };
  const std::vector<Case> cases = {
      {OutputKind::Database, db, true},
      {OutputKind::Database, "my notes", false},
      {OutputKind::Database, "vorn", false},
      {OutputKind::Plan, "{\n  \"plan_id\": \"x\",\n  \"actions\": []", true},
      {OutputKind::Plan, "{\"proposals\": [], \"skipped\": []}", true},
      {OutputKind::Plan, "[\n  {\n    \"op_id\": \"a\", \"plan_id\": \"x\"", false},  // a journal
      {OutputKind::Plan, "{\"name\": \"my-package\"}", false},
      {OutputKind::Journal, "[\n  {\n    \"op_id\": \"a\"", true},
      {OutputKind::Journal, "[]", true},
      {OutputKind::Journal, "{\"plan_id\": \"x\"}", false},
      {OutputKind::Summary, "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n", true},
      {OutputKind::Summary, "# My diary\n", false},
      {OutputKind::ReportHtml, "<!DOCTYPE html>\n<html lang=\"en\">", true},
      {OutputKind::ReportHtml, "<svg></svg>", false},
      {OutputKind::Census, "{\"total_files\": 3}", true},
      {OutputKind::Census, "{\"plan_id\": \"x\"}", false},  // a plan is no census
      {OutputKind::Census, "\xFF\xD8\xFF\xE0 jpeg", false},
      {OutputKind::Stats, "plain words", false},
      {OutputKind::Stats, "{\n  \"audio_metadata\": {\n    \"bpm_clusters\": 0", true},
      {OutputKind::Stats, "{\"name\": \"my-package\", \"version\": \"1.0\"}", false},  // a user's JSON
      {OutputKind::ReportJson, "{\n  \"_meta\": {\n    \"schema\": \"dorrik-report-schema-v1.json\"", true},
      {OutputKind::ReportJson, "{\"audio_metadata\": {}}", false},  // statistics are no report
      {OutputKind::Document, "name = \"profile\"\n", true},
      {OutputKind::Document, db, false},
      {OutputKind::Document, std::string("binary\0bytes", 12), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::looks_like_output(c.kind, c.head), c.same_kind)
        << kit::output_kind_word(c.kind) << " vs " << c.head;
  }
}

TEST(OutputGuard, RefusesFoldersInputsAndOtherFilesAndTheWriterKeepsThem) {
  Scratch s;
  fs::create_directory(s.dir / "folder");
  const std::string plan = s.put("plan.json", "{\"plan_id\": \"x\"}");
  const std::string photo = s.put("photo.jpg", "\xFF\xD8\xFF\xE0 jpeg");
  const std::string empty = s.put("empty.json", "");
  fs::create_hard_link(plan, s.dir / "plan-link.json");
  fs::create_symlink(s.dir / "gone", s.dir / "dangling.json");

  const kit::OutputClaim as_plan{OutputKind::Plan, {plan}};
  auto reason = [&](const std::string& path, const kit::OutputClaim& claim) {
    auto checked = kit::check_output(path, claim);
    return checked ? std::string("accepted") : checked.error().display();
  };
  const std::string folder = (s.dir / "folder").string();
  EXPECT_EQ(reason(folder, as_plan), "refusing to write " + folder + ": it is a folder");
  EXPECT_EQ(reason((s.dir / "plan-link.json").string(), as_plan),
            "refusing to write " + (s.dir / "plan-link.json").string() + ": it is the same file as " + plan);
  EXPECT_EQ(reason(photo, as_plan), "refusing to write " + photo +
                                        ": it is an existing file that is not a plan (only an earlier plan is replaced)");
  EXPECT_NE(reason((s.dir / "dangling.json").string(), as_plan).find("symbolic link that leads nowhere"),
            std::string::npos);
  EXPECT_EQ(reason(empty, as_plan), "accepted");
  EXPECT_EQ(reason((s.dir / "new.json").string(), as_plan), "accepted");
  EXPECT_EQ(reason(plan, kit::OutputClaim{OutputKind::Plan, {}}), "accepted");

  kit::AtomicWriteOptions options;
  options.claim = &as_plan;
  auto written = kit::atomic_write(photo, "{\"plan_id\": \"y\"}", options);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, kit::AtomicStep::ExistingDestination);
  EXPECT_NE(written.error().refusal.find("not a plan"), std::string::npos);
  std::ifstream in(photo, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xFF\xD8\xFF\xE0 jpeg");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 6);  // no temporary left
}

}  // namespace
