/*
 * Turns a template and the report JSON into the HTML page, either as one string or handed on in
 * pieces as it is made. Both ways put the marker line at the offset marker_offset finds, then walk
 * the template from there and place the report text, with its < escaped, where a data token
 * stands. The string way checks the JSON and the token itself; the streaming way checks neither.
 * Tokens are looked for in the template alone, so one spelled inside the report text stays as it
 * is.
 */
#include "report/html_report.h"

#include "report/report_json.h"

#include "kit/json_read.h"
#include "kit/output_guard.h"
#include "kit/text.h"
#include "report/text_file.h"

namespace report {
namespace {

// Where the page's marker goes: right after a leading doctype (and the line
// feed that ends it), else first. Never past a data token.
std::size_t marker_offset(std::string_view template_text) {
  std::size_t at = template_text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return 0;
  if (kit::ascii_lower(template_text.substr(at, 9)) != "<!doctype") return 0;
  // For "<!DOCTYPE html>\n<html>" the > is at 14, so the offset becomes 15 and, past the line
  // feed, 16.
  const std::size_t close = template_text.find('>', at);
  if (close == std::string_view::npos) return 0;
  at = close + 1;
  if (template_text.substr(at).starts_with("\r\n"))
    at += 2;
  else if (template_text.substr(at).starts_with('\n'))
    at += 1;
  // Both renderers start their token search at this offset. A token inside the doctype would be
  // passed over and left unreplaced, so the marker then goes first instead.
  return template_text.substr(0, at).find(kReportDataToken) == std::string_view::npos ? at : 0;
}

std::string marker_line() { return std::string(kit::kHtmlReportMarker) + "\n"; }

}  // namespace

std::string embeddable_report_json(std::string_view report_json) {
  std::string out;
  // An escape turns one byte into six, so the extra sixteenth covers 20 escapes in a text of 1600
  // bytes; beyond that the string grows by itself.
  out.reserve(report_json.size() + report_json.size() / 16);
  for (char c : report_json) {
    // JSON syntax has no < of its own, so in valid JSON it stands inside a string, where the
    // escape reads back as the same character.
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

bool has_report_data_token(std::string_view template_text) {
  return template_text.find(kReportDataToken) != std::string_view::npos;
}

bool stream_report_html(std::string_view template_text, const ReportTextSource& report_text, const TextSink& put) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::string held;
  held.reserve(kPiece + kPiece / 8);
  bool refused = false;
  // Gathers small texts until at least 65536 bytes are held, then hands them to put in one call.
  // The view given to put points into held, which is cleared right after, so put must be done with
  // it when it returns.
  auto emit = [&](std::string_view text) {
    held.append(text);
    if (held.size() < kPiece) return true;
    refused = !put(held);
    held.clear();
    return !refused;
  };
  const TextSink embed = [&](std::string_view piece) {
    std::size_t from = 0;
    for (std::size_t at = piece.find('<'); at != std::string_view::npos; at = piece.find('<', from)) {
      held.append(piece, from, at - from);
      held += "\\u003c";
      from = at + 1;
    }
    return emit(piece.substr(from));
  };
  const std::size_t marker_at = marker_offset(template_text);
  if (!emit(template_text.substr(0, marker_at)) || !emit(marker_line())) return false;
  std::size_t from = marker_at;
  while (true) {
    const std::size_t at = template_text.find(kReportDataToken, from);
    if (at == std::string_view::npos) break;
    if (!emit(template_text.substr(from, at - from))) return false;
    // The flag is tested as well, so a source that returns true after its sink was refused still
    // ends the page.
    if (!report_text(embed) || refused) return false;
    from = at + kReportDataToken.size();
  }
  if (!emit(template_text.substr(from))) return false;
  // What is left is shorter than kPiece and has not been handed on yet; without this last call the
  // page would lose its end.
  return held.empty() || put(held);
}

std::expected<std::string, ReportError> render_report_html_str(std::string_view report_json,
                                                               std::string_view template_text) {
  if (auto read = read_report_json(report_json); !read)
    return std::unexpected(ReportError::serialization(read.error().to_string()));
  if (template_text.find(kReportDataToken) == std::string_view::npos)
    return std::unexpected(ReportError::template_data_token_missing());
  // Escaped once and pasted for each token, so a template with several tokens repeats the same
  // text.
  const std::string data = embeddable_report_json(report_json);
  std::string page;
  page.reserve(template_text.size() + data.size() + kit::kHtmlReportMarker.size() + 1);
  const std::size_t marker_at = marker_offset(template_text);
  page.append(template_text, 0, marker_at);
  page += marker_line();
  std::size_t from = marker_at;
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
  // The template is read before the report is looked at, so when both are bad the file's error is
  // the one returned.
  auto template_text = read_utf8_file(template_path);
  if (!template_text) return std::unexpected(ReportError::io(template_text.error()));
  return render_report_html_str(report_json, *template_text);
}

}  // namespace report
