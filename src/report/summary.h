// The run summary (summary.md): a short Markdown document for a person, the
// numbered top findings first, then one section per topic, and the graph's
// entry counts. Bytes are shown by kit::format_bytes in its gigabyte form.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "graph/store.h"
#include "report/report_error.h"
#include "scan/pipeline/pipeline.h"

namespace report::summary {

// The summary text of a run and the graph store's entry counts; it ends
// with exactly one line feed. `model_used` selects the method line (the scan
// command passes false).
std::string render_summary(const scan::pipeline::PipelineResult& result, const graph::StoreStats& counts,
                           bool model_used);

// One line per folder where runs hold files that the scan left out
// (ScanStats::held): "left out: {n} file(s), {bytes} in {folder}, held for
// {held_by}", the bytes as kit::format_bytes gives them and the folder below
// the scanned root (as the walk named it when it lies elsewhere), followed
// for a structure styles' quarantine folder, left out whole, by " (every
// folder of that name is left out whole)"; and one
// per mark met that holds nothing, or run of a mark that holds nothing:
// "a mark {folder}/.vantrel-dorrik-hold that {why}; nothing is left out for
// it" (why: "its journal does not bear out: ...", "was written for another
// folder (...)", ...); then one per reason the walk left out files of a
// passing shape (kit::Passing), each "left out: {n} file(s), {bytes}" with
// its paths (below the root, or whole: the first few, then "and {n}
// more"): the files a run set aside as it moved them to another file system
// ("...: {paths}, set aside by the run of journal {J} as it moved it (them)
// to another file system; `vantrel-dorrik rollback {J}` puts it (them)
// back"), those at a run's temporary names ("... under temporary names of
// {held_by} (...): {paths}"), those the program's by their names alone
// ("... under names the program gives its own passing files (...):
// {paths}") and those written to too lately to be told apart from one a
// command is writing ("... with the names of the program's temporary
// files, written to in the last 10 minutes (...): {paths}"). The summary
// lists them under its scan section, and the scan prints them on standard
// error.
std::vector<std::string> left_out_lines(const scan::pipeline::ScanStats& stats);

// The same with the counts read from the store; a failure to count is
// ReportError::Store rather than a summary with an empty graph section.
std::expected<std::string, report::ReportError> generate_summary(const scan::pipeline::PipelineResult& result,
                                                                 const graph::GraphStore& store, bool model_used);

}  // namespace report::summary
