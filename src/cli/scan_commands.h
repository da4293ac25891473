// What the scan command prints while the scan workflow runs and when it
// ends; once prints its scan stage the same way.
#pragma once

#include "flow/scan.h"

namespace cli {

// "Scan mode: {mode}" when the scan starts, the pipeline stage and whether
// the scan is incremental when the pipeline is ready (standard error), and
// the summary on standard output unless `json`.
flow::ScanHooks scan_print_hooks(std::string mode_word, pipeline::StageProfile profile, bool json);

// The cancellation notice (a cancelled scan) on standard error.
void print_scan_cancelled();

// "Scanned {n} files in {elapsed}" on standard error.
void print_scan_done(const flow::ScanOutcome& outcome);

}  // namespace cli
