// Renders the HTML report of the fixture in headless Chromium and reads the
// resulting DOM: the figures the page's script builds, and the hostile file
// name shown as text. Skipped where Chromium is not installed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "report/html_report.h"
#include "report_fixture.h"
#include "support/child_process.h"

namespace report {
namespace {

namespace fs = std::filesystem;

// Runs the program with its output in `out_file`, in a process group of its
// own, so that stopping it ends its children; the exit status, or -1 when
// it had to be stopped after `limit`.
int run(const std::vector<std::string>& argv, const fs::path& out_file, std::chrono::seconds limit) {
  vd_test::ChildSpec spec;
  spec.argv = argv;
  spec.out = vd_test::ChildStream::file(out_file);
  spec.err = vd_test::ChildStream::null();
  spec.own_group = true;
  const pid_t pid = vd_test::start_child(spec);
  if (pid < 0) return -1;
  return vd_test::wait_child(pid, limit, true).status;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HtmlReportInChromium, RendersFiguresAndKeepsHostileNamesInert) {
  const std::string chromium = vd_test::program_on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  auto page = render_report_html_str(report_test::fixture_text(), builtin_report_template());
  ASSERT_TRUE(page) << page.error().to_string();
  // The page stays in the build tree, where tools/report-screenshot finds it.
  const fs::path dir = fs::path(VD_BINARY_DIR) / "tests" / "report" / "html";
  fs::create_directories(dir);
  const fs::path html = dir / "fixture_report.html";
  std::ofstream(html, std::ios::binary) << *page;

  const fs::path profile = dir / ("profile-" + std::to_string(::getpid()));
  fs::remove_all(profile);
  const fs::path dom_file = dir / "fixture_report.dom.html";
  const int status = run({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                          "--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--lang=en-US", "--user-data-dir=" + profile.string(), "--dump-dom",
                          "file://" + html.string()},
                         dom_file, std::chrono::seconds(60));
  fs::remove_all(profile);
  ASSERT_EQ(status, 0) << "chromium failed or timed out";
  const std::string dom = read_file(dom_file);
  const std::string body = dom.substr(0, dom.find("<script>"));

  // The metric cards: files, size, exact duplicates (no candidates), projects.
  EXPECT_NE(body.find(">12,345<"), std::string::npos);
  EXPECT_NE(body.find(">678 directories<"), std::string::npos);
  EXPECT_NE(body.find(">1.5 GB<"), std::string::npos);
  // Of the two scan errors, one is a link not followed: shown apart.
  EXPECT_NE(body.find(">1 scan errors · 1 link not followed<"), std::string::npos);
  EXPECT_NE(body.find(">Exact Duplicates<"), std::string::npos);
  EXPECT_NE(body.find(">3.0 MB recoverable<"), std::string::npos);
  EXPECT_NE(body.find(">1 sacred paths<"), std::string::npos);
  EXPECT_EQ(body.find(">Candidates<"), std::string::npos);
  EXPECT_NE(body.find("id=\"candidates-section\" style=\"display:none\""), std::string::npos);
  // Findings with three and four pills, clusters, projects, decision sources.
  EXPECT_NE(body.find(">1. 3 exact duplicate groups<"), std::string::npos);
  EXPECT_EQ(count(body, "class=\"tag\""), 7u);
  // A cluster's card says what it frees when it frees something.
  EXPECT_NE(body.find(">2 files · 2.0 MB · "), std::string::npos);
  EXPECT_NE(body.find(" recoverable · confirmed<"), std::string::npos);
  EXPECT_NE(body.find(">/code/synth-tool · 42 files · 512.0 KB<"), std::string::npos);
  EXPECT_NE(body.find(">60%<"), std::string::npos);
  EXPECT_NE(body.find(">perceptual_review_groups<"), std::string::npos);

  // The hostile name is text in the finding, the cluster and the sacred path;
  // no element came from it.
  EXPECT_EQ(count(body, "&lt;/SCRIPT&gt;&lt;img src=x onerror=alert(1)&gt;"), 3u);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(count(dom, "<script>"), 1u);
}

}  // namespace
}  // namespace report
