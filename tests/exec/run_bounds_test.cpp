// A run of a plan under the limits of a real machine, as the built
// program: a plan of any size simulates, executes and rolls back within a
// few hundred file handles; a run that stops after it moved files (out of
// memory, of threads) says so with its journal, never as a refused plan or
// an abort; a rollback that waits for an execute to end receipts every
// file it restores.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/engine.h"
#include "exec/journal.h"
#include "exec/kept_copy.h"
#include "exec/purge.h"
#include "exec/rollback.h"
#include "program_fixture.h"
#include "support/child_process.h"
#include "support/sanitized.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::ChildPlace;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

using vd_test::kSanitized;

// A user no other test runs as: a limit on processes counts every process
// of its user, so a test of the same user running beside this one would
// take the few processes the limit leaves.
constexpr uid_t kLoneUser = 65532;

// One file a plan moves: where it is, where it goes and what it holds.
struct Moved {
  std::string source;
  std::string target;
  std::string content;
};

std::string ack_for(const plan::ActionPlan& p) { return *ex::required_acknowledgement_for_plan(p); }

// `files` files spread over `folders` folders below tree/src, the next file
// always in the next folder (so no two actions in a row share one), each
// going to a folder of its own number below tree/dest.
std::vector<Moved> spread_files(const ProgramTree& t, int files, int folders) {
  std::vector<Moved> moved;
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("d{}/f{}.txt", i % folders, i / folders);
    moved.push_back({t / ("tree/src/" + name), t / ("tree/dest/" + name), fmt::format("file {}\n", i)});
    write_file(moved.back().source, moved.back().content);
  }
  return moved;
}

plan::ActionPlan move_plan(const ProgramTree& t, const std::vector<Moved>& files) {
  std::vector<plan::PlannedAction> actions;
  actions.reserve(files.size());
  for (const auto& f : files) actions.push_back(action(ActionType::Move, f.source, f.target));
  return sealed_plan(std::move(actions), t / "tree");
}

// How many of the files are at their source (else at their target), each
// with its content; a file found in neither place, or in both, fails.
std::size_t at_source(const std::vector<Moved>& files) {
  std::size_t count = 0;
  for (const auto& f : files) {
    const bool source = exists(f.source);
    const bool target = exists(f.target);
    EXPECT_NE(source, target) << f.source;
    EXPECT_EQ(read_file(source ? f.source : f.target), f.content) << f.source;
    if (source) ++count;
  }
  return count;
}

// Simulates, executes and rolls back `p` under `handles` file handles.
void run_under_handles(const ProgramTree& t, const plan::ActionPlan& p, const std::vector<Moved>& files,
                       rlim_t handles) {
  const ChildPlace place{{{RLIMIT_NOFILE, handles}}, std::nullopt};
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::size_t n = files.size();

  auto sim = t.run({"simulate", plan_path}, {}, {}, place);
  EXPECT_EQ(sim.status, 0) << sim.err.substr(0, 2000);
  EXPECT_TRUE(sim.err.starts_with(fmt::format("simulate OK: {} actions would succeed\n", n))) << sim.err.substr(0, 2000);

  auto run = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                    ack_for(p)},
                   {}, {}, place);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  EXPECT_EQ(run.err, fmt::format("Execution complete: {} succeeded, 0 failed\n", n));
  EXPECT_EQ(at_source(files), 0u);

  auto back = t.run({"rollback", journal}, {}, {}, place);
  EXPECT_EQ(back.status, 0) << back.err.substr(0, 2000);
  EXPECT_EQ(back.err, fmt::format("Rollback complete: {} restored, 0 skipped, {} hash-verified\n", n, n));
  EXPECT_EQ(at_source(files), n);
  EXPECT_TRUE(t.receipts_verify(journal));
  EXPECT_EQ(t.receipt_count(journal), 3 * n);
}

TEST(RunBounds, TenThousandMovesAcrossThreeThousandFoldersRunUnder256Handles) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer needs descriptors of its own";
  ProgramTree t;
  const auto files = spread_files(t, 10'000, 3'000);
  run_under_handles(t, move_plan(t, files), files, 256);
}

// A quarantine reaches its files below two folders (where they lie and the
// quarantine), and compares each with the copy that is kept.
TEST(RunBounds, AQuarantineAcrossManyFoldersRunsUnder256Handles) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer needs descriptors of its own";
  ProgramTree t;
  std::vector<Moved> files;
  std::vector<plan::PlannedAction> actions;
  const std::string quarantine = t / "q";
  for (int i = 0; i < 1'800; ++i) {
    const std::string dir = t / fmt::format("tree/d{}", i % 600);
    const std::string source = fmt::format("{}/dup{}.txt", dir, i / 600);
    const std::string content = fmt::format("copy {}\n", i);
    write_file(source, content);
    write_file(fmt::format("{}/kept{}.txt", dir, i / 600), content);
    files.push_back({source, quarantine + source, content});
    actions.push_back(action(ActionType::Quarantine, source, quarantine + source));
    actions.back().preconditions.push_back(fmt::format("{}{}/kept{}.txt", ex::kKeptCopyPrefix, dir, i / 600));
  }
  run_under_handles(t, sealed_plan(std::move(actions)), files, 256);
}

// Every run of a plan that a memory limit stops ends as one of: done; the
// plan refused with nothing moved (exit 3); or stopped after it moved files
// (exit 4), naming its journal and how to undo, with a journal from which
// a rollback brings every file back. None aborts.
TEST(RunBounds, ExecuteShortOfMemoryNamesItsJournalOnceFilesMoved) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  ProgramTree t;
  const auto files = spread_files(t, 1'000, 100);
  const auto p = move_plan(t, files);
  const std::string plan_path = t.write_plan(p);
  std::size_t partial = 0, refused = 0, done = 0;
  for (rlim_t mib = 60; mib <= 400; mib += 20) {
    SCOPED_TRACE(fmt::format("address space {} MiB", mib));
    const std::string journal = t / fmt::format("run/j{}.json", mib);
    auto r = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                    ack_for(p)},
                   {}, {}, ChildPlace{{{RLIMIT_AS, mib << 20}}, std::nullopt});
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    const std::size_t left = at_source(files);
    if (r.status == 0) {
      ++done;
      EXPECT_EQ(left, 0u);
    } else if (r.status == 3) {
      ++refused;
      EXPECT_EQ(left, files.size()) << r.err;
      EXPECT_NE(r.err.find("execute failed: "), std::string::npos) << r.err;
    } else {
      ++partial;
      ASSERT_EQ(r.status, 4) << r.err;
      EXPECT_NE(r.err.find("partial/rollback-needed: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fmt::format("journal: {}", journal)), std::string::npos) << r.err;
    }
    if (left == files.size()) continue;
    // The journal names every file that moved: its rollback brings them all back.
    auto back = t.run({"rollback", journal});
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(at_source(files), files.size());
    EXPECT_TRUE(t.receipts_verify(journal));
  }
  RecordProperty("partial", static_cast<int>(partial));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("done", static_cast<int>(done));
  std::fprintf(stderr, "partial %zu refused %zu done %zu\n", partial, refused, done);
  EXPECT_GT(done, 0u) << "no limit left room for the whole run";
}

// The program started with `args` in the background; its process id.
pid_t start(const ProgramTree& t, const std::vector<std::string>& args) {
  vd_test::ChildSpec spec;
  spec.argv = args;
  spec.argv.insert(spec.argv.begin(), exec_test::kProgram);
  spec.env = vd_test::environment_with({"VD_SIGNING_KEY_FILE=" + t.key_path()});
  spec.out = vd_test::ChildStream::null();
  spec.err = vd_test::ChildStream::null();
  return vd_test::start_child(spec);
}

// A rollback asked for again and again while an execute runs gets the
// journal the moment the execute lets go of it: it continues the receipt
// log from the execute's last receipt, so every file it restores has its
// rollback receipt and it ends in success.
TEST(RunBounds, ARollbackThatRacesTheEndOfExecuteReceiptsEveryRestoredFile) {
  ProgramTree t;
  const auto files = spread_files(t, 3'000, 300);
  const auto p = move_plan(t, files);
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";
  const pid_t execute = start(t, {"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana",
                                  "--approval-ack", ack_for(p)});
  ASSERT_GT(execute, 0);
  int execute_status = -1;
  exec_test::ProgramRun back;
  for (;;) {
    bool ended = execute_status != -1;
    int status = 0;
    if (!ended && ::waitpid(execute, &status, WNOHANG) == execute) {
      execute_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    back = t.run({"rollback", journal});
    if (back.status == 0 || ended) break;  // the last try starts after the execute ended
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (execute_status == -1) {
    int status = 0;
    ASSERT_EQ(::waitpid(execute, &status, 0), execute);
    execute_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  EXPECT_EQ(execute_status, 0);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, fmt::format("Rollback complete: {} restored, 0 skipped, {} hash-verified\n", files.size(),
                                  files.size()));
  EXPECT_EQ(at_source(files), files.size());
  EXPECT_TRUE(t.receipts_verify(journal));
  auto log = exec::receipts::parse_receipt_log(read_file(exec::receipts::receipt_path_for_journal(journal)));
  ASSERT_TRUE(log.has_value());
  std::size_t rolled_back = 0;
  for (const auto& r : *log) {
    if (r.op_type == exec::receipts::ReceiptOpType::Rollback && r.status == exec::receipts::ReceiptStatus::RolledBack) {
      ++rolled_back;
    }
  }
  EXPECT_EQ(rolled_back, files.size());
}

// The same within one process, step by step: a rollback's (or purge's)
// receipt context is opened while the journal's execute has yet to append
// its receipts; once it holds the journal it continues from what the
// execute appended, and receipts every file it acts on.
TEST(RunBounds, ARollbackOrPurgeContinuesTheReceiptsAppendedWhileItWaited) {
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "rollback");
    ProgramTree t;
    ::setenv("VD_SIGNING_KEY_FILE", t.key_path().c_str(), 1);
    std::vector<plan::PlannedAction> actions;
    for (const std::string name : {"a", "b", "c"}) {
      write_file(t / ("tree/" + name), "content " + name);
      actions.push_back(action(ActionType::Quarantine, t / ("tree/" + name), t / "q" + t / ("tree/" + name)));
    }
    const std::string journal = t / "run/journal.json";
    std::filesystem::create_directories(t / "run");  // a rollback waits for a journal that is there
    auto waiting = exec::receipts::ReceiptContext::resume_from_env_for(journal);
    ASSERT_TRUE(waiting.has_value()) << waiting.error().display();
    {
      auto context = exec::receipts::ReceiptContext::from_env_for(journal);
      ASSERT_TRUE(context.has_value()) << context.error().display();
      ex::ContextReceiptSink sink(*context);
      auto run = ex::execute_approved_plan(exec_test::approve(sealed_plan(actions)), journal, {}, sink, std::nullopt);
      ASSERT_TRUE(run.has_value()) << run.error().display();
    }
    ex::ContextReceiptSink sink(*waiting);
    if (purge) {
      auto entries = ex::read_journal(journal);
      ASSERT_TRUE(entries.has_value());
      std::vector<std::string> ids;
      for (const auto& e : *entries) ids.push_back(e.op_id);
      auto purged = ex::purge_quarantine_entries(
          journal, ex::PurgeApproval::create("ana", std::string(ex::kPurgeSentence), ids, true), {},
          ex::PurgePolicy{true}, kit::now_utc(), &sink);
      ASSERT_TRUE(purged.has_value()) << purged.error().display();
      EXPECT_EQ(purged->purged.size(), 3u);
    } else {
      auto restored = ex::rollback_journal(journal, sink);
      ASSERT_TRUE(restored.has_value()) << restored.error().display();
      EXPECT_EQ(restored->restored, 3u);
    }
    ::unsetenv("VD_SIGNING_KEY_FILE");
    EXPECT_TRUE(t.receipts_verify(journal));
    EXPECT_EQ(t.receipt_count(journal), 9u);  // pending and complete of each, then what this run did
  }
}

// Under a limit on the processes (and threads) of its user, an execute
// ends with a message and its status; it never aborts, and what it did is
// undone by its rollback.
TEST(RunBounds, ExecuteShortOfThreadsEndsWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's leak check needs a thread of its own, which the process limit refuses";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ProgramTree t;
  const auto files = spread_files(t, 400, 40);
  const auto p = move_plan(t, files);
  const std::string plan_path = t.write_plan(p);
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir().path())) {
    ::lchown(e.path().c_str(), kLoneUser, kLoneUser);
  }
  ::chown(t.dir().path().c_str(), kLoneUser, kLoneUser);
  for (rlim_t processes = 2; processes <= 8; ++processes) {
    SCOPED_TRACE(fmt::format("{} processes", processes));
    const std::string journal = t / fmt::format("run/j{}.json", processes);
    auto r = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                    ack_for(p)},
                   {}, {}, ChildPlace{{{RLIMIT_NPROC, processes}}, kLoneUser});
    ASSERT_NE(r.status, 127) << "could not run as another user: " << r.err;
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 4) << r.status << ": " << r.err;
    if (r.status != 0) {
      EXPECT_NE(r.err.find("execute failed: "), std::string::npos) << r.err;
    }
    if (at_source(files) == files.size()) continue;
    auto back = t.run({"rollback", journal}, {}, {}, ChildPlace{{}, kLoneUser});
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(at_source(files), files.size());
  }
}

}  // namespace
