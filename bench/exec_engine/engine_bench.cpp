// Execution and rollback of Move plans of n small files: state changes go
// to the journal's state log in batches, so the cost per file stays flat
// (bench/exec_loose_files compares whole runs with find -exec mv). Runs in
// a scratch folder under /tmp; receipts go to a sink that keeps nothing.
// The files lie in one folder, or spread over many with no two actions in
// a row sharing one (a run keeps only so many folders open: the cost of
// reaching a folder again when it is no longer held shows there). The
// largest, 100,000 moves, is a structure plan's size: each move leases its
// file around the rename, so that a file in use keeps its place.
// The same for hard-link plans: each duplicate's name becomes a name of
// its kept file (hashed both, the duplicate held from writers until its
// name is taken by the link), and the rollback makes it a file of its own
// again (a verified copy of the pair's content given the name, the pair
// held from writers until the split has landed and been looked at). Pairs
// of small files in a few folders, or a few large pairs, where the copy
// home costs what the bytes cost.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "exec/engine.h"
#include "exec/rollback.h"
#include "kit/time.h"

namespace {

namespace ex = exec::executor;

class NullSink : public ex::ReceiptSink {
 public:
  std::expected<void, std::string> emit(const ex::ReceiptRequest&) override { return {}; }
};

struct Scratch {
  std::string root;
  Scratch() {
    std::string pattern = "/tmp/vd-exec-bench-XXXXXX";
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(root); }
};

// `folders` 0: every file in src/ and dst/; else file i in folder i % folders.
std::string file_of(int i, int folders) {
  if (folders == 0) return "f" + std::to_string(i);
  return "d" + std::to_string(i % folders) + "/f" + std::to_string(i);
}

plan::ActionPlan move_plan(const std::string& root, int n, int folders = 0) {
  plan::ActionPlan p;
  p.plan_id = "bench";
  p.schema_version = "1.0.0";
  p.created_at = kit::Timestamp{kit::now_utc().seconds - 3600, 0};
  p.volume_root = root;
  for (int i = 0; i < n; ++i) {
    plan::PlannedAction a;
    a.action_id = "a" + std::to_string(i);
    a.action_type = plan::ActionType::Move;
    a.source_path = root + "/src/" + file_of(i, folders);
    a.target_path = root + "/dst/" + file_of(i, folders);
    a.rationale = "bench";
    a.filesystem_compatible = true;
    p.actions.push_back(std::move(a));
  }
  (void)p.seal_checksum();
  return p;
}

// Each iteration executes `plan` under a journal of its own in `root`,
// then rolls that journal back; `items` files a round.
void execute_then_roll_back(benchmark::State& state, const plan::ActionPlan& plan, const std::string& root,
                            int items) {
  const std::string ack = *ex::required_acknowledgement_for_plan(plan);
  NullSink sink;
  int run = 0;
  for (auto _ : state) {
    const std::string journal = root + "/j" + std::to_string(run++) + ".json";
    auto approved = ex::ApprovedActionPlan::create(plan, ex::ExecutionApproval::for_plan(plan, "bench", ack));
    auto result = ex::execute_approved_plan(*approved, journal, {}, sink, std::nullopt);
    if (!result) state.SkipWithError(result.error().display().c_str());
    auto back = ex::rollback_journal(journal, sink);
    if (!back) state.SkipWithError(back.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_ExecuteThenRollback(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int folders = state.range(1) > 0 ? static_cast<int>(state.range(1)) : 0;
  Scratch scratch;
  for (int k = 0; k < std::max(folders, 1); ++k) {
    std::filesystem::create_directories(scratch.root + "/src/" + (folders == 0 ? "" : "d" + std::to_string(k)));
  }
  for (int i = 0; i < n; ++i) std::ofstream(scratch.root + "/src/" + file_of(i, folders)) << std::string(4096, 'x');
  execute_then_roll_back(state, move_plan(scratch.root, n, folders), scratch.root, n);
}
BENCHMARK(BM_ExecuteThenRollback)
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({400, 0})
    ->Args({10000, 3000})
    ->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond);

// `pairs` pairs of files of `bytes` bytes each, pair i in folder i % 40;
// the plan links each pair's second file to its first.
plan::ActionPlan lay_out_pairs(const std::string& root, int pairs, std::size_t bytes) {
  plan::ActionPlan p;
  p.plan_id = "bench";
  p.schema_version = "1.0.0";
  p.created_at = kit::Timestamp{kit::now_utc().seconds - 3600, 0};
  p.volume_root = root;
  std::string content(bytes, '\0');
  for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>(k * 2654435761u >> 24);
  for (int i = 0; i < pairs; ++i) {
    const std::string dir = root + "/d" + std::to_string(i % 40);
    std::filesystem::create_directories(dir);
    const std::string kept = dir + "/keep" + std::to_string(i);
    const std::string dup = dir + "/dup" + std::to_string(i);
    const std::string mine = content + std::to_string(i);
    std::ofstream(kept, std::ios::binary) << mine;
    std::ofstream(dup, std::ios::binary) << mine;
    plan::PlannedAction a;
    a.action_id = "a" + std::to_string(i);
    a.action_type = plan::ActionType::Hardlink;
    a.source_path = kept;
    a.target_path = dup;
    a.inverse = plan::InverseAction{plan::ActionType::Copy, dup, kept};
    a.rationale = "bench";
    a.filesystem_compatible = true;
    p.actions.push_back(std::move(a));
  }
  (void)p.seal_checksum();
  return p;
}

void BM_HardlinkThenRollback(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  Scratch scratch;
  execute_then_roll_back(state, lay_out_pairs(scratch.root, pairs, bytes), scratch.root, pairs);
}
BENCHMARK(BM_HardlinkThenRollback)
    ->Args({100, 4096})
    ->Args({400, 4096})
    ->Args({2000, 4096})
    ->Args({4, 32 << 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
