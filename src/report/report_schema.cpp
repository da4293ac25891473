#include "report/report_schema.h"

#include <cstddef>

namespace report {

// report_schema.json, compiled in at build time.
extern const char kReportSchemaBytes[];
extern const std::size_t kReportSchemaSize;

std::string_view builtin_report_schema() { return {kReportSchemaBytes, kReportSchemaSize}; }

}  // namespace report
