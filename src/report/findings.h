// The report's ranked findings: one headline and one explanatory sentence
// per kind of result the scan produced, in a fixed order, ranked 1 to n (at
// most nine).
//
// Thread rules: pure function; any thread may call it.
#pragma once

#include <vector>

#include "report/report_records.h"
#include "scan/pipeline/pipeline.h"

namespace report {

// Reads the duplicate, candidate, sacred and project sections already filled
// in `report` and the derived-stage counters of `result`.
std::vector<ReportFinding> build_findings(const DorrikReportV1& report, const scan::pipeline::PipelineResult& result);

// "group" for exactly one, else "groups".
std::string_view group_word(std::uint64_t n);

}  // namespace report
