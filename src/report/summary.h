// The run summary (summary.md): a short Markdown document for a person, the
// numbered top findings first, then one section per topic, and the graph's
// entry counts. It has its own byte formatter, distinct from the report's.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "scan/pipeline.h"

namespace summary {

// The graph store's entry counts, in the store's order.
struct GraphCounts {
  std::uint64_t file_nodes = 0;
  std::uint64_t dir_nodes = 0;
  std::uint64_t clusters = 0;
  std::uint64_t edges = 0;
};

// The summary text of a run; it ends with exactly one line feed.
// `model_used` selects the method line (the scan command passes false).
std::string render_summary(const pipeline::PipelineResult& result, const GraphCounts& counts, bool model_used);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", "1.00 GB"; no unit above GB.
std::string format_bytes(std::uint64_t bytes);

}  // namespace summary
