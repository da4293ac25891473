/*
 * Checks how a JSON report becomes an HTML page, comparing strings without a browser. The tests
 * take the fixture report, fill it into a built-in, literal or on-disk template, and build the
 * expected page from embeddable_report_json and the marker, so those two define what a correct
 * page holds. The string, stream and file entry points are held to the same layout, and failures
 * are told apart by error kind or exact message.
 */
#include "report/html_report.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/output_guard.h"
#include "report_fixture.h"
#include "support/temp_dir.h"

namespace report {
namespace {

// Overlapping matches count too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HtmlReport, EveryLessThanSignOfTheReportIsEscaped) {
  nlohmann::ordered_json report = report_test::fixture_tree();
  // Closing tags in both cases are planted because HTML matches tag names without regard to case.
  report["scan"]["target_root"] = "/a/</script><b>x</SCRIPT>";
  const std::string text = report.dump(2);
  auto page = render_report_html_str(text, builtin_report_template());
  ASSERT_TRUE(page) << page.error().to_string();
  const std::string embedded = embeddable_report_json(text);
  EXPECT_EQ(embedded.find('<'), std::string::npos);
  EXPECT_NE(page->find("const DATA = " + embedded + ";"), std::string::npos);
  EXPECT_EQ(page->find("</SCRIPT><img"), std::string::npos);
  // The search is case-sensitive, so this covers the lowercase planted tag; the check for '<'
  // above covers both.
  EXPECT_EQ(count(*page, "</script>"), 1u);  // the template's own
  // Apart from the escape, the text is embedded byte for byte.
  std::string restored;
  for (std::size_t at = 0; at < embedded.size();) {
    const bool escape = embedded.compare(at, 6, "\\u003c") == 0;
    restored += escape ? '<' : embedded[at];
    at += escape ? 6 : 1;
  }
  EXPECT_EQ(restored, text);
}

TEST(HtmlReport, TokenPlacesAndErrorOrder) {
  const std::string text = report_test::fixture_text();
  const std::string marker = std::string(kit::kHtmlReportMarker) + "\n";
  // With no doctype the marker goes at the very front, and each of the two tokens is replaced.
  auto twice = render_report_html_str(text, "[__DORRIK_REPORT_DATA__|__DORRIK_REPORT_DATA__]");
  ASSERT_TRUE(twice) << twice.error().to_string();
  const std::string data = embeddable_report_json(text);
  EXPECT_EQ(*twice, marker + "[" + data + "|" + data + "]");
  // The marker that tells a later scan the page is its own report comes
  // right after a doctype, and a page made from any template carries it.
  auto typed = render_report_html_str(text, " <!doctype HTML>\n<p>__DORRIK_REPORT_DATA__</p>");
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, " <!doctype HTML>\n" + marker + "<p>" + data + "</p>");
  auto builtin = render_report_html_str(text, builtin_report_template());
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->starts_with("<!DOCTYPE html>\n" + marker + "<html lang=\"en\">")) << builtin->substr(0, 80);
  // A page written before the marker was the built-in template filled in:
  // it is still known for a report.
  EXPECT_TRUE(kit::looks_like_output(kit::OutputKind::ReportHtml, builtin_report_template().substr(0, 4096)));
  // Only the first 4096 characters are passed, so the marker has to stand near the start, ahead of
  // the report data.
  for (const std::string& page : {*twice, *typed, *builtin}) {
    EXPECT_TRUE(kit::looks_like_output(kit::OutputKind::ReportHtml, page.substr(0, 4096))) << page.substr(0, 80);
  }
  std::string streamed;
  // The pieces joined in order must equal the page built in memory from the same template and
  // text.
  ASSERT_TRUE(stream_report_html(
      " <!doctype HTML>\n<p>__DORRIK_REPORT_DATA__</p>", [&](const TextSink& sink) { return sink(text); },
      [&](std::string_view piece) {
        streamed += piece;
        return true;
      }));
  EXPECT_EQ(streamed, *typed);

  // Text that is JSON but not a report is refused before the template is used.
  auto not_report = render_report_html_str(R"({"a": 1})", "__DORRIK_REPORT_DATA__");
  ASSERT_FALSE(not_report);
  EXPECT_EQ(not_report.error().kind, ReportErrorKind::Serialization);

  // The token is matched by exact case, so the lowercase spelling counts as missing.
  auto no_token = render_report_html_str(text, "<html>__dorrik_report_data__</html>");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().to_string(), "template data token missing");

  // Empty text, trailing text, a repeated key and a missing value are each refused. The template
  // lacks the token as well, so getting Serialization shows that the report is checked first.
  for (const char* bad : {"", "{\"a\": 1} x", "{\"a\": 1, \"a\": 2}", "{\"a\": }"}) {
    auto refused = render_report_html_str(bad, "no token here");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ReportErrorKind::Serialization) << bad;
    EXPECT_EQ(refused.error().to_string().rfind("serialization error: ", 0), 0u);
  }
}

TEST(HtmlReport, TemplateFromFile) {
  const vd_test::TempDir tmp("vd-html");
  const std::filesystem::path& dir = tmp.path();
  const auto write = [&](const char* name, std::string_view content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const std::string text = report_test::fixture_text();
  auto page = render_report_html(text, write("t.html", "<p>__DORRIK_REPORT_DATA__</p>"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, std::string(kit::kHtmlReportMarker) + "\n<p>" + embeddable_report_json(text) + "</p>");
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8. The token is present, so only the
  // encoding can cause the failure.
  auto latin1 = render_report_html(text, write("latin1.html", "caf\xe9 __DORRIK_REPORT_DATA__"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().to_string(), "io error: stream did not contain valid UTF-8");
  auto missing = render_report_html(text, (dir / "absent.html").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReportErrorKind::Io);
}

TEST(HtmlReport, BuiltInTemplateHoldsTheTokenOnceAndEveryContainer) {
  const std::string_view page = builtin_report_template();
  EXPECT_EQ(count(page, kReportDataToken), 1u);
  // The closing quote is part of the search, so "candidates-section" can't stand in for
  // "candidates".
  for (const char* id : {"subtitle", "metrics", "findings", "candidates-section", "candidates", "clusters", "projects",
                         "sacred", "decision-sources", "truth-flags"})
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string_view::npos) << id;
}

}  // namespace
}  // namespace report
