// What the scan command prints while the scan workflow runs and when it
// ends; once prints its scan stage the same way.
#pragma once

#include <chrono>

#include "flow/scan.h"

namespace cli {

// "Scan mode: {mode}" when the scan starts, the pipeline stage and whether
// the scan is incremental when the pipeline is ready, and a line when the
// summary and reports start being made (standard error).
flow::ScanHooks scan_print_hooks(std::string mode_word, scan::pipeline::StageProfile profile, bool json);

// The cancellation notice (a cancelled scan) on standard error.
void print_scan_cancelled();

// The summary on standard output, once everything the scan wrote is in
// place: a scan cancelled before then prints none.
void print_scan_summary(const flow::ScanOutcome& outcome);

// "Scanned {n} files in {elapsed}" on standard error, the time since
// `started` (the command's own start), not only the pipeline's.
void print_scan_done(const flow::ScanOutcome& outcome, std::chrono::steady_clock::time_point started);

}  // namespace cli
