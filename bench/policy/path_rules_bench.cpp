// Per-file cost of placing a file under a structure profile: category of the
// path, the already-organised test and the destination through 20 path
// rules; and the glob on a hostile pattern (many stars, long text).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "policy/organised_paths.h"
#include "policy/path_category.h"
#include "policy/path_rules.h"

namespace {

std::vector<std::string> sample_paths() {
  const char* names[] = {"IMG_0001.JPG",   "report.pdf", "main.rs",      "song.flac", "clip.mov",
                         "archive.tar.gz", "notes.md",   "weights.gguf", "data.csv",  "README"};
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back("/Volumes/Archive/Users/someone/Projects/p" + std::to_string(i % 37) +
                    "/Downloads/sub" + std::to_string(i % 11) + "/" + names[i % 10]);
  }
  return paths;
}

policy::StructureProfile rules_profile() {
  policy::StructureProfile profile = policy::StructureProfile::media_archive_default();
  for (int i = 0; i < 18; ++i) {
    profile.glob_rules.push_back({"Clients/c" + std::to_string(i) + "/*.pdf", "01-projects/c"});
  }
  profile.glob_rules.push_back({"Downloads/*/*.zip", "00-inbox/other"});
  profile.date_bucket_rules.push_back({"*/20*/*.jpg", "02-media/photos"});
  return profile;
}

void BM_PlaceFile(benchmark::State& state) {
  const std::vector<std::string> paths = sample_paths();
  const policy::StructureProfile profile = rules_profile();
  std::size_t placed = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      if (policy::structure_profile::path_already_profiled(path)) continue;
      const std::string category = policy::classify_path_for_structure(path, false);
      placed += policy::destination_for_path(profile, path, category).has_value();
    }
  }
  benchmark::DoNotOptimize(placed);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_PlaceFile);

void BM_GlobHostile(benchmark::State& state) {
  // Ends in "*" so that no quick refusal applies: the full match runs.
  const std::string pattern = "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*";
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(policy::simple_glob_matches(pattern, text));
}
BENCHMARK(BM_GlobHostile)->Arg(256)->Arg(4096);

}  // namespace
