// Executing and rolling back a plan that moves n loose files into a sorted
// folder, against `find SRC -type f -exec mv {} DST/ ;` moving the same
// files (one process per file, as an operator's script would). Execution
// and rollback run as the program does: a real signing key, a receipt log
// beside the journal, the journal's seal and state log. Each case runs once
// on fresh files in a scratch folder under /tmp; the counters are seconds
// and the ratios of ours to find's (below 1 is faster). Run with nice.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/engine.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec/rollback.h"
#include "kit/time.h"

extern char** environ;

namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Scratch {
  std::string root;
  Scratch() {
    std::string pattern = "/tmp/vd-loose-bench-XXXXXX";
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(root); }
};

void make_files(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    std::ofstream(fmt::format("{}/note-{:05}.txt", dir, i)) << fmt::format("loose file {} {}\n", i, std::string(200, 'x'));
  }
}

plan::ActionPlan move_plan(const std::string& root, int n) {
  plan::ActionPlan p;
  p.plan_id = "2f0c3a8e-5d4b-4e6f-9a1b-7c8d9e0f1a2b";
  p.schema_version = "1.0.0";
  p.created_at = kit::Timestamp{kit::now_utc().seconds - 3600, 0};
  p.volume_root = root;
  for (int i = 0; i < n; ++i) {
    plan::PlannedAction a;
    a.action_id = fmt::format("move:{}", i);
    a.action_type = plan::ActionType::Move;
    a.source_path = fmt::format("{}/inbox/note-{:05}.txt", root, i);
    a.target_path = fmt::format("{}/00-inbox/other/note-{:05}.txt", root, i);
    a.rationale = "bench";
    a.filesystem_compatible = true;
    a.requires_approval = true;
    p.actions.push_back(std::move(a));
  }
  p.summary.total_actions = p.actions.size();
  (void)p.seal_checksum();
  return p;
}

// find SRC -type f -exec mv {} DST/ ;  run by argument vector.
double find_exec_mv(const std::string& src, const std::string& dst) {
  std::filesystem::create_directories(dst);
  std::vector<std::string> args = {"/usr/bin/find", src, "-type", "f", "-exec", "/bin/mv", "{}", dst + "/", ";"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds_since(start);
}

void BM_LooseFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double execute_s = 0, rollback_s = 0, find_s = 0;
  for (auto _ : state) {
    Scratch scratch;
    const std::string key = scratch.root + "/key/signing_key.json";
    std::filesystem::create_directories(scratch.root + "/key");
    if (!rc::generate_key_file(key, rc::receipt_time_text(kit::now_utc()))) state.SkipWithError("key");
    ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);

    // The same files moved by find, one mv process each.
    make_files(scratch.root + "/find/inbox", n);
    find_s = find_exec_mv(scratch.root + "/find/inbox", scratch.root + "/find/00-inbox/other");

    const std::string root = scratch.root + "/tree";
    make_files(root + "/inbox", n);
    const auto plan = move_plan(root, n);
    auto approved = ex::ApprovedActionPlan::create(
        plan, ex::ExecutionApproval::for_plan(plan, "bench", *ex::required_acknowledgement_for_plan(plan)));
    const std::string journal = scratch.root + "/run/journal.json";
    auto start = Clock::now();
    {
      auto context = rc::ReceiptContext::from_env_for(journal);
      ex::ContextReceiptSink sink(*context);
      auto result = ex::execute_approved_plan(*approved, journal, {}, sink, std::nullopt);
      if (!result) state.SkipWithError(result.error().display().c_str());
    }
    execute_s = seconds_since(start);
    start = Clock::now();
    {
      auto context = rc::ReceiptContext::resume_from_env_for(journal);
      ex::ContextReceiptSink sink(*context);
      auto summary = ex::rollback_journal(journal, sink);
      if (!summary) state.SkipWithError(summary.error().display().c_str());
    }
    rollback_s = seconds_since(start);
    ::unsetenv("VD_SIGNING_KEY_FILE");
  }
  state.counters["execute_s"] = execute_s;
  state.counters["rollback_s"] = rollback_s;
  state.counters["find_exec_mv_s"] = find_s;
  state.counters["execute_vs_find"] = execute_s / find_s;
  state.counters["rollback_vs_find"] = rollback_s / find_s;
}
BENCHMARK(BM_LooseFiles)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
