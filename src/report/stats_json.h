// The run statistics (stats.json before the scan command adds its own
// members): the counters of one pipeline run grouped by topic, as pretty
// JSON whose object keys are sorted at every level. Every number comes from
// the pipeline result; nothing is read from the graph store.
//
// Thread rules: pure function; any thread may call it.
#pragma once

#include <expected>
#include <string>

#include "report/report_error.h"
#include "scan/pipeline/pipeline.h"

namespace report::summary {

// The statistics text (no trailing line break); a failure of the JSON writer
// is ReportError::Serialization rather than a stand-in text.
std::expected<std::string, report::ReportError> generate_stats_json(const scan::pipeline::PipelineResult& result);

}  // namespace report::summary
