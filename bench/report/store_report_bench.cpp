// The report files of a scan's graph read back from its store: the graph
// named by VD_REPORT_GRAPH (a scan's database, which this opens and so
// locks; use a copy of a shared one) with paths shown below VD_REPORT_ROOT
// (default "/"), the report JSON and page written to a temporary folder.
// Skipped without a graph.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "graph/store.h"
#include "report/report_files.h"

namespace {

void BM_ReportFilesFromStore(benchmark::State& state) {
  const char* path = std::getenv("VD_REPORT_GRAPH");
  if (!path) {
    state.SkipWithError("VD_REPORT_GRAPH names no graph");
    return;
  }
  auto store = graph::GraphStore::open_with_waiter(path, std::chrono::seconds(0), {});
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "vd-store-report-bench";
  std::filesystem::create_directories(out);
  const char* root_env = std::getenv("VD_REPORT_ROOT");
  const std::filesystem::path root = root_env ? root_env : "/";
  scan::pipeline::PipelineResult result;
  result.stats.scan_mode = "full";
  result.stats.stage_profile = "full";
  report::ReportFileTargets targets;
  targets.json_path = (out / "report.json").native();
  targets.html_path = (out / "report.html").native();
  for (auto _ : state) {
    auto written = report::write_report_files(result, *store, root, 1000, targets);
    if (!written) state.SkipWithError(written.error().error.to_string().c_str());
  }
  std::filesystem::remove_all(out);
}
BENCHMARK(BM_ReportFilesFromStore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
