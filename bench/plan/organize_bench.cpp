// The organisation plan of a large scanned tree, the structure plan made
// from it, and its structure document.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "exports/structure_md.h"
#include "plan/organize_generator.h"
#include "plan/structure_plan.h"

namespace {

using graph::Classification;

// Indexed with % 8 for both folders and files in big_tree, so the divisors there must follow any
// change in the number of entries.
constexpr Classification kClasses[] = {
    Classification::ActiveProject, Classification::ArchiveProject, Classification::MediaArchive,
    Classification::BackupSnapshot, Classification::Unknown,       Classification::Cache,
    Classification::StagingIntake,  Classification::WorkingSet};

struct Tree {
  std::vector<graph::FileNode> files;
  std::vector<graph::DirectoryNode> dirs;
};

Tree big_tree(int file_count) {
  Tree t;
  const kit::Timestamp old = *kit::parse_rfc3339("2021-05-04T00:00:00Z");
  // One folder for every ten files. The file loop derives the same d as i / 10, which puts files
  // 40 to 49 under folder 4; the two path formats must stay alike or files would lie in folders
  // missing from dirs.
  for (int d = 0; d < file_count / 10; ++d) {
    graph::DirectoryNode dir;
    dir.path = fmt::format("/data/p{}/sub{}", d % 500, d);
    dir.total_size = 1 << 20;
    dir.assessment = graph::NodeAssessment{kClasses[d % 8], 0.8, {}, {}, {}, {}};
    t.dirs.push_back(std::move(dir));
  }
  for (int i = 0; i < file_count; ++i) {
    graph::FileNode f;
    const int d = i / 10;
    // Every twentieth file lies directly under the root instead of in a folder: file 40 is
    // /data/loose-40.jpg, while file 41 is /data/p4/sub4/file-41.jpg.
    f.path = i % 20 == 0 ? fmt::format("/data/loose-{}.jpg", i)
                         : fmt::format("/data/p{}/sub{}/file-{}.jpg", d % 500, d, i);
    f.extension = "jpg";
    f.size = 4096 + i;
    f.modified_at = old;
    // The class follows the file's number, not its folder's, so the two often disagree: file 41 is
    // an ArchiveProject inside folder 4, which is Unknown.
    graph::NodeAssessment a{kClasses[i % 8], 0.8, {}, {}, {}, {}};
    a.evidence = {{graph::EvidenceKind::PathToken, "token", 0.5,
                   graph::DecisionSource::DeterministicRule}};
    f.assessment = a;
    t.files.push_back(std::move(f));
  }
  return t;
}

// Shared by all three benchmarks and passed by address to the structure plan, so it has to outlive
// every run; at namespace scope it is built before main starts them.
const policy::StructureProfile kProfile = policy::StructureProfile::media_archive_default();

void BM_OrganisationPlan(benchmark::State& state) {
  const Tree t = big_tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        plan::organize::generate_organization_plan_with_profile(t.files, t.dirs, "/data", kProfile));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrganisationPlan)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StructurePlan(benchmark::State& state) {
  const Tree t = big_tree(static_cast<int>(state.range(0)));
  // Made once outside the loop, so only the step from this plan to the structure plan is timed.
  // The tree stays alive beside it because its files are passed in again.
  const auto organisation =
      plan::organize::generate_organization_plan_with_profile(t.files, t.dirs, "/data", kProfile);
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan::planner::generate_structure_plan_with_nodes(
        organisation, t.files, "/nonexistent-vd-bench", "/nonexistent-vd-bench", "vol", true,
        nullptr, &kProfile));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StructurePlan)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StructureDocument(benchmark::State& state) {
  const Tree t = big_tree(static_cast<int>(state.range(0)));
  const auto organisation =
      plan::organize::generate_organization_plan_with_profile(t.files, t.dirs, "/data", kProfile);
  // Left default-constructed, so what the document tells about the tree can come only from the
  // organisation plan.
  const census::CensusReport census;
  for (auto _ : state) {
    benchmark::DoNotOptimize(exports::structure_md::generate_structure_md_with_profile_source(
        census, 0, organisation, "2.3.0", "full", false, kProfile, false));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StructureDocument)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
