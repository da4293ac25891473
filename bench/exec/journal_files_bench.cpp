// What a rollback or purge pays to read the files of a 100,000-action run
// before it acts: the seal, the journal its seal sizes, the state log and
// the receipt log (two receipts an action, every signature verified),
// each read once within its bound. The read runs in a child process so
// that its peak memory is its own: reported as peak_rss_mb (the child's
// high-water mark) and read_growth_mb (above what it held when it began).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec/journal_bounds.h"
#include "exec/journal_store.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "kit/time.h"

namespace {

namespace ex = exec::executor;
using namespace exec::receipts;

// Builds a finished quarantine entry that differs from the next only by i: 255 gives an op_id
// starting 000000ff and a source ending IMG_000255.jpg. The eight hex digits keep the op_ids
// distinct and equally long for any i from 0 to below 2^32.
ex::JournalEntry entry(std::int64_t i, const std::string& plan_id) {
  ex::JournalEntry e;
  e.op_id = fmt::format("{:08x}-5717-4562-b3fc-2c963f66afa6", i);
  e.plan_id = plan_id;
  e.action = plan::ActionType::Quarantine;
  e.source = fmt::format("/home/someone/Pictures/2019/holiday/IMG_{:06}.jpg", i);
  e.target = "/home/someone/quarantine" + e.source;
  e.status = ex::JournalStatus::Complete;
  e.rationale = "exact duplicate";
  e.content_hash = std::string(64, 'a');
  e.started_at = kit::now_utc();
  e.completed_at = e.started_at;
  e.quarantined_at = e.started_at;
  return e;
}

// Linux gives ru_maxrss in kilobytes. It is a high-water mark that never falls, so the difference
// of two readings is growth of the peak, not memory in use now.
long max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The run is written once, outside the timed loop. Each iteration then times a fork, the child's
// whole read and the wait for its figures.
void BM_ReadJournalFilesOfARun(benchmark::State& state) {
  const std::int64_t actions = state.range(0);
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "vd-journal-files-bench-XXXXXX").string();
  const std::string dir = mkdtemp(dir_pattern.data());
  const std::string key_path = dir + "/k.json";
  (void)generate_key_file(key_path, "2025-01-01T00:00:00.000000Z");
  // Must be set before the first context is made. Forked children inherit the variable and so
  // resume with the same key.
  setenv(std::string(kSigningKeyEnv).c_str(), key_path.c_str(), 1);
  const std::string journal = dir + "/journal.json";
  const std::string plan_id = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  {
    auto context = ReceiptContext::from_env_for(journal);
    if (!context) {
      state.SkipWithError(context.error().display().c_str());
      return;
    }
    ex::JournalBinding binding;
    binding.plan_id = plan_id;
    binding.kind = ex::RunKind::Quarantine;
    binding.root = "/home/someone/quarantine";
    binding.actions = static_cast<std::uint64_t>(actions);
    // The store is handed a pointer to the context's signer, so the context is declared first and
    // outlives it.
    auto store = ex::JournalStore::create(journal, binding, &context->signer);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    std::vector<ReceiptOp> ops;
    for (std::int64_t i = 0; i < actions; ++i) {
      store->entries().push_back(entry(i, plan_id));
      const auto& e = store->entries().back();
      ops.push_back({ReceiptOpType::Execute, e.op_id, plan_id, *e.content_hash, "", ReceiptStatus::Pending});
      ops.push_back({ReceiptOpType::Execute, e.op_id, plan_id, *e.content_hash, "", ReceiptStatus::Complete});
    }
    (void)store->fold();
    (void)context->emit_batch(ops);
  }
  std::uint64_t bytes = 0;
  // The sum also takes in the key file, which lies in the same folder.
  for (const auto& f : std::filesystem::directory_iterator(dir)) bytes += f.is_regular_file() ? f.file_size() : 0;

  long peak_kb = 0;
  long growth_kb = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Taken before anything is read, so that memory the child already had from the fork is left
      // out of the growth.
      const long before = max_rss_kb();
      auto context = ReceiptContext::resume_from_env_for(journal);
      bool ok = context.has_value();
      if (ok) {
        auto store = ex::JournalStore::open(journal, &context->signer, false);
        // The log's bound comes from the opened store, so the journal must be read first. A log
        // that reads well but holds other than two receipts an action still fails.
        ok = store && context->reread(ex::receipt_log_limit(store->entries(), store->binding().receipts_bytes)).has_value() &&
             context->chain.count == static_cast<std::uint64_t>(2 * actions);
      }
      // The store is already destroyed here, but the peak still counts it.
      const long figures[3] = {ok ? 1L : 0L, max_rss_kb(), max_rss_kb() - before};
      (void)!::write(pipe_fds[1], figures, sizeof figures);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Zeros stand if the child dies before writing, and the check of the first figure then reports
    // it.
    long figures[3] = {0, 0, 0};
    (void)!::read(pipe_fds[0], figures, sizeof figures);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (figures[0] != 1) state.SkipWithError("the journal files did not read");
    // Overwritten each time, so the counters show the last iteration.
    peak_kb = figures[1];
    growth_kb = figures[2];
  }
  state.counters["files_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024;
  state.counters["read_growth_mb"] = static_cast<double>(growth_kb) / 1024;
  state.SetItemsProcessed(state.iterations() * actions);
  std::filesystem::remove_all(dir);
}
// Real time, because the reading is done in the child, whose CPU time is not the parent's.
BENCHMARK(BM_ReadJournalFilesOfARun)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
