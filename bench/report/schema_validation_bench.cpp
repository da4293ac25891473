// Schema validation and HTML rendering of a large report: the fixture report
// with its audio tracks multiplied (10k and 100k tracks). Validation of the
// text (parsed, then checked) beside validation of the record (its tree
// built straight from the record); the report text written whole beside
// written piece by piece to a sink that keeps nothing.
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "report/html_report.h"
#include "report/report_json.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"

namespace {

// Builds the input text for every benchmark here. If the fixture cannot be opened the text is
// empty and the parse throws, which ends the run instead of measuring nothing.
std::string large_report(int tracks) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/tests/report/fixtures/small_report.json");
  std::ostringstream text;
  text << in.rdbuf();
  // The ordered variant keeps the keys in the order of the fixture, so the enlarged text differs
  // from it only in the track list and the layout.
  auto report = nlohmann::ordered_json::parse(text.str());
  // A reference into the report, so what is assigned and pushed below changes the report itself.
  auto& list = report["audio_metadata"]["tracks"];
  // Must be a copy taken before the next line, which replaces the array that holds the original.
  // The fixture needs at least one track for this. The copies made from it differ only in their
  // path.
  const auto track = list[0];
  list = nlohmann::ordered_json::array();
  for (int i = 0; i < tracks; ++i) {
    auto t = track;
    t["path"] = "/home/op/Archive/set/track-" + std::to_string(i) + ".mp3";
    list.push_back(std::move(t));
  }
  // Indented by two spaces, so the whitespace is part of the byte counts behind the rates below.
  return report.dump(2);
}

void BM_ValidateBuiltInSchema(benchmark::State& state) {
  const std::string report = large_report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = report::validate_report_json_against_schema_str(report, report::builtin_report_schema());
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_ValidateBuiltInSchema)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The text is read into a record before the loop, so parsing is not timed here. The rate still
// uses the size of the text, which gives it the same base as BM_ValidateBuiltInSchema for an equal
// number of tracks.
void BM_ValidateRecordBuiltInSchema(benchmark::State& state) {
  const std::string text = large_report(static_cast<int>(state.range(0)));
  const auto report = report::read_report_json(text);
  if (!report) {
    state.SkipWithError(report.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = report::validate_report_against_schema_str(*report, report::builtin_report_schema());
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateRecordBuiltInSchema)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The rate is based on the input text, not on the length of what is written.
// BM_WriteReportInPieces does the same, so the two rates can be compared directly.
void BM_WriteReportWhole(benchmark::State& state) {
  const std::string text = large_report(static_cast<int>(state.range(0)));
  const auto report = report::read_report_json(text);
  for (auto _ : state) {
    auto written = report::write_report_json(*report);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteReportWhole)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_WriteReportInPieces(benchmark::State& state) {
  const std::string text = large_report(static_cast<int>(state.range(0)));
  const auto report = report::read_report_json(text);
  for (auto _ : state) {
    // Set to zero in each iteration and handed to DoNotOptimize after the call, so the sum made in
    // the sink counts as used and cannot be dropped.
    std::size_t bytes = 0;
    auto written = report::stream_report_json(*report, [&bytes](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteReportInPieces)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Starts from the report text, not from a record, so whatever the renderer does to read that text
// is part of the time.
void BM_RenderHtml(benchmark::State& state) {
  const std::string report = large_report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = report::render_report_html_str(report, report::builtin_report_template());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_RenderHtml)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
