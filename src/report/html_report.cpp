#include "report/html_report.h"

#include "report/report_json.h"

#include "kit/json_read.h"
#include "report/text_file.h"

namespace report {

std::string embeddable_report_json(std::string_view report_json) {
  std::string out;
  out.reserve(report_json.size() + report_json.size() / 16);
  for (char c : report_json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::expected<std::string, ReportError> render_report_html_str(std::string_view report_json,
                                                               std::string_view template_text) {
  if (auto read = read_report_json(report_json); !read)
    return std::unexpected(ReportError::serialization(read.error().to_string()));
  if (template_text.find(kReportDataToken) == std::string_view::npos)
    return std::unexpected(ReportError::template_data_token_missing());
  const std::string data = embeddable_report_json(report_json);
  std::string page;
  page.reserve(template_text.size() + data.size());
  std::size_t from = 0;
  while (true) {
    const std::size_t at = template_text.find(kReportDataToken, from);
    if (at == std::string_view::npos) break;
    page.append(template_text, from, at - from);
    page += data;
    from = at + kReportDataToken.size();
  }
  page.append(template_text, from);
  return page;
}

std::expected<std::string, ReportError> render_report_html(std::string_view report_json,
                                                           const std::string& template_path) {
  auto template_text = read_utf8_file(template_path);
  if (!template_text) return std::unexpected(ReportError::io(template_text.error()));
  return render_report_html_str(report_json, *template_text);
}

}  // namespace report
