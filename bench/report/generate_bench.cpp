// Report generation over a large graph held in memory: 100k file nodes in
// 1,000 folders, half of them in exact-duplicate pairs, every tenth an audio
// track, with temporal and audio clusters; and the JSON text of the result.
#include <benchmark/benchmark.h>

#include "report/generate.h"
#include "report/report_json.h"

namespace {

// Builds the file nodes first and then clusters that refer to them by id, "f" plus the number, so
// the id format must be the same in all three loops.
report::GraphContents large_graph(int files) {
  report::GraphContents g;
  g.files.reserve(static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    graph::FileNode n;
    n.id = "f" + std::to_string(i);
    n.path = "/vol/root/folder-" + std::to_string(i % 1000) + "/file-" + std::to_string(i) + ".bin";
    n.size = 1000 + static_cast<std::uint64_t>(i % 97);
    // Tracks alternate between the two sources: 0, 20 and 40 have Id3, while 10, 30 and 50 have
    // None. As only multiples of 10 get here, the tempo takes six values, 100 to 150 in steps of
    // 10.
    if (i % 10 == 0) {
      n.audio_metadata = graph::AudioMetadata{};
      n.audio_metadata->source = i % 20 == 0 ? graph::AudioSource::Id3 : graph::AudioSource::None;
      n.audio_metadata->bpm = 100.0F + static_cast<float>(i % 60);
      n.audio_metadata->hot_cue_count = 4;
    }
    if (i % 7 == 0) n.assessment = graph::NodeAssessment{};
    g.files.push_back(std::move(n));
  }
  // Pairs neighbours in the first half of the files. With 10,000 files that makes 2,500 clusters,
  // f0 with f1 up to f4998 with f4999; the 500 whose first number is a multiple of 10 are temporal
  // groups, the other 2,000 exact duplicates.
  for (int i = 0; i + 1 < files / 2; i += 2) {
    graph::ClusterNode c;
    c.id = "c" + std::to_string(i);
    c.cluster_type = i % 10 == 0 ? graph::ClusterType::TemporalGroup : graph::ClusterType::ExactDuplicate;
    c.members = {"f" + std::to_string(i), "f" + std::to_string(i + 1)};
    c.canonical = c.members.front();
    g.clusters.push_back(std::move(c));
  }
  for (int b = 0; b < 12; ++b) {
    graph::ClusterNode c;
    c.id = "a" + std::to_string(b);
    c.cluster_type = graph::ClusterType::AudioByBpm;
    c.rationale = "BPM bucket [" + std::to_string(100 + 5 * b) + ", " + std::to_string(104 + 5 * b) + "]";
    // Twelve starts 50 apart fill the step of 600, so no file is in two of these clusters. Each
    // number is a multiple of 50 and so of 10, which means every member is an audio track.
    for (int i = b * 50; i < files; i += 600) c.members.push_back("f" + std::to_string(i));
    g.clusters.push_back(std::move(c));
  }
  return g;
}

void BM_GenerateReport(benchmark::State& state) {
  const report::GraphContents graph = large_graph(static_cast<int>(state.range(0)));
  scan::pipeline::PipelineResult result;
  result.stats.scan_mode = "full";
  result.stats.stage_profile = "full";
  for (auto _ : state) {
    // The clock stops while the graph is copied. The call below takes the copy by move, so the
    // original stays whole for the next iteration.
    state.PauseTiming();
    report::GraphContents copy = graph;  // generation consumes its lists
    state.ResumeTiming();
    auto report = report::generate_report_from_graph(result, std::move(copy), "/vol/root", 1000);
    if (!report) state.SkipWithError(report.error().to_string().c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenerateReport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_WriteAndReadReport(benchmark::State& state) {
  scan::pipeline::PipelineResult result;
  auto report = report::generate_report_from_graph(result, large_graph(static_cast<int>(state.range(0))), "/vol/root",
                                                   1000);
  // Returns before the loop, because the loop dereferences the report.
  if (!report) {
    state.SkipWithError(report.error().to_string().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = report::write_report_json(*report);
    auto back = report::read_report_json(*text);
    if (!back) state.SkipWithError(back.error().to_string().c_str());
    // The same report is written each time, so the last size holds for all iterations. The bytes
    // are counted once, although each iteration both writes and reads them.
    bytes = text->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteAndReadReport)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
