// Sealing, reading and filtering plans of many actions, and choosing move
// targets in a folder that does not exist.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "plan/plan_filter.h"
#include "plan/plan_json.h"
#include "plan/plan_targets.h"
#include "plan/seal.h"

namespace {

// Builds the same unsealed plan for a given count each time, so the benchmarks here work on equal
// data. Callers that need a checksum seal it themselves.
plan::ActionPlan big_plan(int count) {
  plan::ActionPlan p;
  p.plan_id = "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11";
  p.schema_version = "1.0.0";
  p.volume_root = "/data";
  for (int i = 0; i < count; ++i) {
    plan::PlannedAction a;
    a.action_id = fmt::format("structure-move:{}:0", i);
    a.source_path = fmt::format("/data/inbox/{}/file-{}.jpg", i % 97, i);
    a.target_path = fmt::format("/data/photos/{}/file-{}.jpg", i % 13, i);
    // Reads target_path back through the optional, so the target must be set before this line. The
    // inverse is the same move with its two ends swapped.
    a.inverse = plan::InverseAction{plan::ActionType::Move, *a.target_path, a.source_path};
    a.confidence = 0.75;
    a.rationale = "soft type pack: images";
    a.preconditions = {"source_exists", "target_parent_writable"};
    a.category = "images";
    // Sizes run in a cycle of 50 from 4,096 to 204,800 bytes, and the scores below in a cycle of
    // 100 from 0.00 to 0.99, which gives the filters values on both sides of a limit.
    a.source_allocated_bytes = 4096 * (i % 50 + 1);
    a.stale_score = (i % 100) / 100.0;
    p.actions.push_back(std::move(a));
  }
  // Adding to actions does not touch the summary, so the total is set by hand and must equal the
  // number of actions pushed.
  p.summary.total_actions = count;
  return p;
}

void BM_Seal(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Sealing works on a fresh copy, so every iteration starts from an unsealed plan. The copy is
    // made inside the timed loop and counts towards the result.
    plan::ActionPlan copy = p;
    benchmark::DoNotOptimize(copy.seal_checksum());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadPlanFile(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  (void)p.seal_checksum();
  std::string text = *plan::plan_to_json(p);
  for (auto _ : state) benchmark::DoNotOptimize(plan::plan_from_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadPlanFile)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Filter(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  (void)p.seal_checksum();
  plan::plan_filter::PlanFilter filter;
  // Scores spread evenly from 0.00 to 0.99, so this limit splits the plan about in half. The byte
  // limit lies between the largest single size, 204,800, and the sum over 10,000 actions,
  // 1,044,480,000. BM_FilterFile uses the same values so that the two can be compared.
  filter.min_stale_score = 0.5;
  filter.max_source_bytes = 100'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(plan::plan_filter::filter_action_plan(p, filter));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Filter)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same filter cut from the plan's file and written to nowhere, as
// plan-filter does it.
void BM_FilterFile(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  (void)p.seal_checksum();
  // mkdtemp overwrites the six X characters in place, so the name needs a writable buffer, and the
  // file path can be put together only after the call.
  std::string dir = "/tmp/vd-plan-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = dir + "/plan.json";
  if (!kit::atomic_write(path, *plan::plan_to_json(p))) state.SkipWithError("write");
  plan::plan_filter::PlanFilter filter;
  filter.min_stale_score = 0.5;
  filter.max_source_bytes = 100'000'000;
  // Opened once and handed to every cut, so the time of opening the file is not measured.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    // The result has two layers, a failure outside and a possibly empty value inside. Both must be
    // ruled out before **cut is read. The break leaves only the loop, so the descriptor and the
    // folder are still cleaned up.
    auto cut = plan::plan_filter::cut_from_file(fd, filter);
    if (!cut || !*cut) {
      state.SkipWithError("cut");
      break;
    }
    std::size_t bytes = 0;
    // The sink only adds up lengths, so no output file enters the timing.
    benchmark::DoNotOptimize(plan::plan_filter::write_child(**cut, [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    }));
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterFile)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_UniqueMoveTarget(benchmark::State& state) {
  // One set serves all iterations, while i gives each call a new name: file-0.jpg, file-1.jpg and
  // so on. No two calls ask for the same target.
  plan::plan_targets::ClaimedSet claimed;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan::plan_targets::unique_move_target(
        "/nonexistent/photos", fmt::format("file-{}.jpg", i), i, claimed));
    ++i;
  }
}
BENCHMARK(BM_UniqueMoveTarget);

}  // namespace

namespace {
// Unlike BM_ReadPlanFile, this works on a plan that was not sealed, and it times only the making
// of the text, with no disk access.
void BM_WritePlanFile(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plan::plan_to_json(p));
}
BENCHMARK(BM_WritePlanFile)->Arg(10000)->Unit(benchmark::kMillisecond);
void BM_CanonicalText(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plan::canonical_actions_text(p.actions));
}
BENCHMARK(BM_CanonicalText)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
void BM_ReadCompactActions(benchmark::State& state) {
  plan::ActionPlan p = big_plan(static_cast<int>(state.range(0)));
  // The input is the bare action list from canonical_actions_text, without the plan around it, so
  // this reading time can be set beside that of the whole plan in BM_ReadPlanFile.
  std::string text = *plan::canonical_actions_text(p.actions);
  for (auto _ : state) benchmark::DoNotOptimize(plan::actions_from_json(text));
}
BENCHMARK(BM_ReadCompactActions)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace

// A plan of n actions taken the whole way a planner and execute take it:
// built, sealed, written to a file, loaded back and its checksum verified.
// Each phase is reported in seconds; run once per size. With
// VD_PLAN_BENCH_KEEP set to a folder, the plan file of each size is kept
// there as "plan-{n}.json" (to time the program loading it).
namespace {
// Uses the steady clock, so a change of the system time during a long phase cannot distort the
// figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlanLifecycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = "/tmp/vd-plan-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = dir + "/plan.json";
  // Each phase assigns its time instead of adding to it, so the counters hold the last iteration
  // only. That fits the single iteration set at registration; with more, the values would need
  // summing and averaging.
  double build_s = 0, seal_s = 0, write_s = 0, load_s = 0, verify_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    plan::ActionPlan p = big_plan(n);
    build_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (auto sealed = p.seal_checksum(); !sealed) state.SkipWithError(sealed.error().display().c_str());
    seal_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto text = plan::plan_to_json(p);
    if (!text || !kit::atomic_write(path, *text)) state.SkipWithError("write");
    write_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto loaded = plan::load_plan_file(path);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    load_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    // A loaded plan may agree with its own checksum and still not be the one written, so its
    // checksum is also compared with that of the plan in memory.
    if (!plan::checksum_matches(*loaded) || loaded->checksum != p.checksum) state.SkipWithError("checksum");
    verify_s = seconds_since(start);
  }
  // Has to come before the folder is removed. A failed copy lands in ec and does not fail the
  // benchmark, and a file kept by an earlier run is replaced.
  if (const char* keep = std::getenv("VD_PLAN_BENCH_KEEP")) {
    std::error_code ec;
    std::filesystem::copy_file(path, fmt::format("{}/plan-{}.json", keep, n),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::filesystem::remove_all(dir);
  state.counters["build_s"] = build_s;
  state.counters["seal_s"] = seal_s;
  state.counters["write_s"] = write_s;
  state.counters["load_s"] = load_s;
  state.counters["verify_s"] = verify_s;
}
BENCHMARK(BM_PlanLifecycle)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace
