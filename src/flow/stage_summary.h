// The scan's shorter documents: the bounded status of a run limited to one
// stage, and the migration-cleanup section the migration preset puts in
// front of the summary. Texts are exact; lines are joined with a line feed
// and the documents end without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/store.h"
#include "scan/pipeline/pipeline.h"

namespace flow {

struct MigrationTally {
  std::uint64_t groups = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

std::string generate_bounded_stage_summary(const scan::pipeline::PipelineResult& result,
                                           scan::pipeline::StageProfile profile);

MigrationTally tally_migration_duplicates(const graph::GraphStore& store);

std::string render_migration_preset_summary(std::string_view summary, const MigrationTally& tally);

}  // namespace flow
