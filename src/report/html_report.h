// The HTML report: one self-contained page made from a template that holds
// the data token and a script that builds every visible element from the
// report object pasted in place of the token.
//
// The page carries the program's marker comment (kit::kHtmlReportMarker)
// on its own line right after the template's doctype, or first when the
// template has none: it tells a later scan that the page is a report it may
// replace.
//
// The report text is embedded unchanged except that every "<" becomes the
// JSON escape \u003c, so no text of the report can close the script element
// or open markup, whatever its letter case; the page shows the same text.
//
// Thread rules: pure functions over their arguments (render_report_html
// also reads the template file); any thread may call them.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "report/report_error.h"

namespace report {

// The placeholder of the report object in a template.
inline constexpr std::string_view kReportDataToken = "__DORRIK_REPORT_DATA__";

// The built-in template: a dark single-column page with the metric cards and
// the findings, candidate duplicates, top clusters, projects, sacred paths,
// decision sources and truth flags sections.
std::string_view builtin_report_template();

// The report text made safe to stand inside a script element.
std::string embeddable_report_json(std::string_view report_json);

// Receives the next piece of text; false refuses it.
using TextSink = std::function<bool(std::string_view)>;
// Hands the whole report text to the sink, piece by piece; false when it
// could not (or the sink refused a piece). It may be called more than once.
using ReportTextSource = std::function<bool(const TextSink&)>;

// Whether the template holds the data token at least once.
bool has_report_data_token(std::string_view template_text);

// The page written as it is made: the template's text handed to `put` with
// the report text from `report_text` (made embeddable, piece by piece) in
// place of every token, so that neither the report text nor the page is
// ever held whole. The report text is taken as it is (it is the text just
// written and checked); a template without the token is the caller's to
// refuse first. False when the source or `put` fails.
bool stream_report_html(std::string_view template_text, const ReportTextSource& report_text, const TextSink& put);

// The page for a report text and a template text. The report text is read
// first (ReportError::Serialization with the reader's message when it is not
// one JSON value, has text after it or repeats a key); then a template
// without the token is ReportError::TemplateDataTokenMissing. Every token is
// replaced.
std::expected<std::string, ReportError> render_report_html_str(std::string_view report_json,
                                                               std::string_view template_text);

// The same with the template read from a file; ReportError::Io when the
// file cannot be read or is not UTF-8.
std::expected<std::string, ReportError> render_report_html(std::string_view report_json,
                                                           const std::string& template_path);

}  // namespace report
