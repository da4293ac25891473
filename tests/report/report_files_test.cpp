// The report files written from a real store: the JSON text and the page,
// each produced as it is written.
#include "report/report_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "graph/store_fixture.h"
#include "support/temp_dir.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "report/generate.h"
#include "report/html_report.h"
#include "scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using report::ReportFileStep;

class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / "graph.vorn", std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
    report::GraphContents g = report_test::fixture_graph();
    for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
    ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
    ASSERT_TRUE(store_->put_dir_nodes_batch(g.dirs));
    ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
  }

  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  std::expected<void, report::ReportFileError> write(const report::ReportFileTargets& targets) {
    return report::write_report_files(report_test::fixture_result(), *store_, report_test::kRoot, 60'250, targets);
  }

  static std::string read(const std::string& p) { return kit::read_file(p).value_or("(missing)"); }

  // Puts an earlier file at `name` (in place of any there); the file put,
  // which a write may replace.
  kit::LookedFile earlier(const char* name, const std::string& text) const {
    fs::remove(path(name));
    EXPECT_TRUE(kit::atomic_write(path(name), text));
    struct stat st {};
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0);
    return kit::LookedFile::of(st);
  }

  vd_test::TempDir dir_;
  std::optional<graph::GraphStore> store_;
};

TEST_F(ReportFiles, BothFilesAreByteForByteTheWholeTexts) {
  const std::string golden = report_test::read_text(report_test::golden_path("report.json"));
  const std::string page = report::render_report_html_str(golden, report::builtin_report_template()).value();

  report::ReportFileTargets both;
  both.json_path = path("report.json");
  both.html_path = path("report.html");
  std::uint64_t counted = 0;
  both.written = [&counted](std::uint64_t bytes) { counted += bytes; };
  auto written = write(both);
  ASSERT_TRUE(written) << written.error().error.to_string();
  EXPECT_EQ(read(path("report.json")), golden);
  EXPECT_EQ(read(path("report.html")), page);
  EXPECT_EQ(counted, golden.size() + page.size());  // what the heartbeat counts

  // The page alone (no JSON file to read back), and a template with the
  // token twice, from a file.
  ASSERT_TRUE(kit::atomic_write(path("two.tpl"), "<a>__DORRIK_REPORT_DATA__</a><b>__DORRIK_REPORT_DATA__</b>\n"));
  report::ReportFileTargets page_only;
  page_only.html_path = path("alone.html");
  page_only.template_path = path("two.tpl");
  written = write(page_only);
  ASSERT_TRUE(written) << written.error().error.to_string();
  EXPECT_EQ(read(path("alone.html")), report::render_report_html_str(golden, read(path("two.tpl"))).value());
}

TEST_F(ReportFiles, EachFailureNamesItsStepAndLeavesItsFileUntouched) {
  const kit::LookedFile old_json = earlier("report.json", "old json");
  const kit::LookedFile old_page = earlier("report.html", "old page");
  ASSERT_TRUE(kit::atomic_write(path("no-token.tpl"), "<html>no data</html>"));
  ASSERT_TRUE(kit::atomic_write(path("strict.schema.json"),
                                R"({"type": "object", "required": ["nothing_we_write"]})"));
  report::ReportFileTargets targets;
  targets.json_path = path("report.json");
  targets.html_path = path("report.html");
  targets.json_replaces = old_json;
  targets.html_replaces = old_page;

  // A schema that refuses the report: nothing is written.
  targets.schema_path = path("strict.schema.json");
  auto failed = write(targets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReportFileStep::Validate);
  EXPECT_EQ(failed.error().error.kind, report::ReportErrorKind::Schema);
  EXPECT_EQ(read(path("report.json")), "old json");
  EXPECT_EQ(read(path("report.html")), "old page");
  // The same for the page alone, and before a write that fails itself.
  for (bool page_only : {true, false}) {
    report::ReportFileTargets other = targets;
    if (page_only) other.json_path.reset();
    if (!page_only) other.json_path = path("gone/report.json");
    other.write_options.create_parent = false;
    failed = write(other);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, ReportFileStep::Validate) << page_only;
    EXPECT_EQ(read(path("report.html")), "old page");
  }

  // A template without the token: the JSON is written, the page is not begun.
  targets.schema_path.reset();
  targets.template_path = path("no-token.tpl");
  failed = write(targets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReportFileStep::Render);
  EXPECT_EQ(failed.error().error.kind, report::ReportErrorKind::TemplateDataTokenMissing);
  EXPECT_NE(read(path("report.json")), "old json");
  EXPECT_EQ(read(path("report.html")), "old page");

  // A destination in a folder that is not there (and is not made).
  targets.template_path.reset();
  targets.json_path = path("gone/report.json");
  targets.write_options.create_parent = false;
  failed = write(targets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReportFileStep::WriteJson);
  ASSERT_TRUE(failed.error().write);
  EXPECT_EQ(failed.error().write->error_number, ENOENT);
  EXPECT_EQ(read(path("report.html")), "old page");
}

}  // namespace

// A stop asked at any moment, while the graph is read or either file is
// written, ends the call with an error; a file whose writing was stopped
// keeps what it held, no temporary file is left, and once nothing stops it
// the same call writes both files whole.
TEST_F(ReportFiles, AStopAtAnyMomentLeavesEachFileWholeOrAsItWas) {
  const std::string golden = report_test::read_text(report_test::golden_path("report.json"));
  std::set<ReportFileStep> stopped_in;
  for (int allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 10'000) << "the stop was never asked for";
    int asked = 0;
    report::ReportFileTargets targets;
    targets.json_path = path("report.json");
    targets.html_path = path("report.html");
    targets.json_replaces = earlier("report.json", "old json");
    targets.html_replaces = earlier("report.html", "old page");
    targets.cancel = [&] { return ++asked > allowed; };
    auto written = write(targets);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
    if (written) {
      EXPECT_EQ(read(path("report.json")), golden);
      EXPECT_EQ(read(path("report.html")).find("old page"), std::string::npos);
      break;
    }
    stopped_in.insert(written.error().step);
    const std::string json = read(path("report.json"));
    EXPECT_TRUE(json == "old json" || json == golden) << "allowed " << allowed;
    EXPECT_EQ(read(path("report.html")), "old page") << "allowed " << allowed;
    // graph.vorn and its lock beside the two outputs: nothing else.
    EXPECT_EQ(entries, 4u) << "allowed " << allowed;
  }
  EXPECT_TRUE(stopped_in.contains(ReportFileStep::Generate));
  EXPECT_TRUE(stopped_in.contains(ReportFileStep::WriteJson));
  EXPECT_TRUE(stopped_in.contains(ReportFileStep::WriteHtml));
}
