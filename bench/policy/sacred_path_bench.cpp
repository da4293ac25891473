// Cost of one sacred-path check against the base bundle, per path shape.
#include <string>

#include <benchmark/benchmark.h>

#include "policy/base_bundle.h"
#include "policy/bundle.h"
#include "policy/sacred_path.h"

namespace {

const policy::SacredPathRules& base_rules() {
  static const policy::SacredPathRules rules = policy::compile_sacred_paths(
      policy::parse_bundle(policy::base_bundle_text(), policy::kEmbeddedBundleLabel)
          .value()
          .sacred_paths);
  return rules;
}

// 100 bytes, ASCII, matches no pattern and no extension: the full cost.
const std::string kAsciiPath =
    "/Users/operator/Music/Library/2024/Sets/Warmup Session/Artist Name - Track Title (Extended Mix).flac";
// 100 bytes with accented letters: the Unicode lowering path.
const std::string kUnicodePath =
    "/Users/operator/Musik/Bibliothek/\xC3\x84lteres/K\xC3\xBCnstler - Stra\xC3\x9F" "e (Remix) 01 - Nachtfahrt Mix B-223.flac";
// Protected by the first pattern: the cheapest protected answer.
const std::string kGitPath = "/Users/operator/code/site/.git/objects/pack/pack-0123456789abcdef.idx";

void BM_IsSacredPath(benchmark::State& state, const std::string& path) {
  const policy::SacredPathRules& rules = base_rules();
  state.SetLabel(std::to_string(path.size()) + " bytes");
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy::is_sacred_path(path, rules));
  }
}

void BM_IsSacredPathUncompiled(benchmark::State& state) {
  const policy::SacredPathConfig config =
      policy::parse_bundle(policy::base_bundle_text(), policy::kEmbeddedBundleLabel)
          .value()
          .sacred_paths;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy::is_sacred_path(kAsciiPath, config));
  }
}

void BM_ParseBaseBundle(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        policy::parse_bundle(policy::base_bundle_text(), policy::kEmbeddedBundleLabel));
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_IsSacredPath, ascii_miss, kAsciiPath);
BENCHMARK_CAPTURE(BM_IsSacredPath, unicode_miss, kUnicodePath);
BENCHMARK_CAPTURE(BM_IsSacredPath, git_hit, kGitPath);
BENCHMARK(BM_IsSacredPathUncompiled);
BENCHMARK(BM_ParseBaseBundle);
