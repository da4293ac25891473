// Cost of the offload phases over many small files, each phase timed alone
// on a fresh tree: the copy (sealed journal, one durable copy per file,
// changes appended in batches), the verify (both files hashed again) and
// the evict (both files hashed before and at the removal). Copy and evict
// are meant to stay within a small multiple of the verify, whatever the
// number of files: their journal work per file must not grow with the plan.
// The bare removal of the same sources is timed beside the evict: on a file
// system that discards freed blocks, removing written files costs far more
// than reading them, whatever the evict does around it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "flow/offload.h"
#include "exec/receipts/keys.h"

namespace {

namespace off = exec::offload;
namespace fs = std::filesystem;

class Tree {
 public:
  explicit Tree(std::int64_t files) {
    std::string pattern = (fs::temp_directory_path() / "vd-offload-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const std::string key = dir_ + "/key.json";
    (void)exec::receipts::generate_key_file(key, "2025-01-01T00:00:00.000000Z");
    setenv(std::string(exec::receipts::kSigningKeyEnv).c_str(), key.c_str(), 1);
    fs::create_directories(dir_ + "/local");
    fs::create_directories(dir_ + "/run");
    std::string list;
    for (std::int64_t i = 0; i < files; ++i) {
      const std::string path = dir_ + "/local/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "small file " << i << std::string(static_cast<std::size_t>(i % 700), 'x');
      list += path + ",";
    }
    flow::OffloadPlanRequest request;
    request.output = dir_ + "/run/plan.json";
    request.dest_root = dir_ + "/remote";
    request.relative_to = dir_ + "/local";
    request.sources = list;
    plan_ = *flow::run_offload_plan(request);
  }
  ~Tree() { fs::remove_all(dir_); }

  bool copy() const {
    return flow::run_offload_copy(
               {plan_path(), journal(), "bench", *off::required_copy_acknowledgement(plan_), std::nullopt})
        .has_value();
  }
  bool verify() const { return flow::run_offload_verify({journal(), std::nullopt}).has_value(); }
  // The sources removed one by one with nothing else: the floor of an evict.
  bool unlink_sources() const {
    for (const auto& e : plan_.files) {
      if (::unlink(e.source_path.c_str()) != 0) return false;
    }
    return true;
  }
  bool evict() const {
    return flow::run_offload_evict({plan_path(), journal(), "bench", *off::required_evict_acknowledgement(plan_),
                                    plan_.files.size(), std::nullopt})
        .has_value();
  }

 private:
  std::string plan_path() const { return dir_ + "/run/plan.json"; }
  std::string journal() const { return dir_ + "/run/offload_journal.json"; }
  std::string dir_;
  off::OffloadPlan plan_;
};

enum class Phase { Copy, Verify, Evict, Unlink };

void BM_OffloadPhase(benchmark::State& state, Phase phase) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<Tree>(state.range(0));
    if (phase != Phase::Copy && !tree->copy()) state.SkipWithError("copy failed");
    if ((phase == Phase::Evict || phase == Phase::Unlink) && !tree->verify()) state.SkipWithError("verify failed");
    ::sync();  // the tree's own writes are not the phase's to flush
    state.ResumeTiming();
    bool ok = false;
    switch (phase) {
      case Phase::Copy: ok = tree->copy(); break;
      case Phase::Verify: ok = tree->verify(); break;
      case Phase::Evict: ok = tree->evict(); break;
      case Phase::Unlink: ok = tree->unlink_sources(); break;
    }
    if (!ok) state.SkipWithError("phase failed");
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_OffloadPhase, copy, Phase::Copy)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OffloadPhase, verify, Phase::Verify)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OffloadPhase, evict, Phase::Evict)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OffloadPhase, bare_unlink, Phase::Unlink)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
