// The kill sweep of the offload: the built program runs offload-copy, or
// offload-evict, and is killed with SIGKILL just before one of its
// file-system changes (a rename, link, unlink or mkdir), for every such
// change in turn; then the rollback runs on whatever journal is left.
// No file may be lost: a source not recorded as evicted is back with its
// content, and an evicted one has an intact copy. The kills are placed with
// strace's fault injection, so the program carries no test hooks.
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/offload/offload_phases.h"
#include "exec/offload/offload_workflow.h"
#include "exec/program_fixture.h"
#include "offload_fixture.h"

namespace {

using namespace offload_test;

// Both the recording run and the kills are limited to these calls, so a file-system change made
// through a call not listed here would get no kill point.
constexpr std::string_view kSyscalls = "rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat";

// Reads the call names in the order they were made: a line such as rename("a", "b") = 0 gives
// "rename". Lines that begin with "+++" or "---" report exits and signals and are passed over.
std::vector<std::string> traced_calls(const std::string& trace) {
  std::vector<std::string> calls;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    auto paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("+++") || line.starts_with("---")) continue;
    calls.push_back(line.substr(0, paren));
  }
  return calls;
}

// Both maps have the same keys, so a destination can be looked up for each source.
struct Layout {
  std::map<std::string, std::string> files;  // source -> content
  std::map<std::string, std::string> dests;  // source -> destination
};

class Sweep {
 public:
  // The plan is made once and lies outside the folders that lay_out clears, so it and the
  // acknowledgements bound to it stay valid for every round of the sweep.
  Sweep() {
    layout_.files = {{t_ / "tree/local/a.bin", "alpha"}, {t_ / "tree/local/sub/deep/c", std::string(5000, 'c')}};
    for (const auto& [source, content] : layout_.files) {
      // Swaps the local folder for the remote one and keeps the rest, as --relative-to does in the
      // plan: tree/local/sub/deep/c goes to tree/remote/sub/deep/c.
      layout_.dests[source] = t_ / ("tree/remote/" + source.substr((t_ / "tree/local/").size()));
    }
    lay_out();
    std::string list;
    for (const auto& [source, content] : layout_.files) list += source + ",";
    auto made = run({"offload-plan", "--output", plan(), "--dest-root", t_ / "tree/remote", "--relative-to",
                     t_ / "tree/local", "--sources", list});
    EXPECT_EQ(made.status, 0) << made.err;
    auto parsed = exec::offload::plan_from_json(read_file(plan()));
    copy_ack_ = exec::offload::required_copy_acknowledgement(*parsed).value();
    evict_ack_ = exec::offload::required_evict_acknowledgement(*parsed).value();
  }

  std::string plan() const { return t_ / "plan.json"; }
  std::string journal() const { return t_ / "run/offload_journal.json"; }
  const std::string& copy_ack() const { return copy_ack_; }

  // Copies or a journal left by the round before would change which calls the next run makes, so
  // both folders go and the sources are written anew with the content the plan was made from.
  void lay_out() const {
    std::filesystem::remove_all(t_ / "tree");
    std::filesystem::remove_all(t_ / "run");
    for (const auto& [source, content] : layout_.files) write_file(source, content);
  }

  exec_test::ProgramRun run(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    return t_.run(std::move(args), std::move(prefix), {"ASAN_OPTIONS=detect_leaks=0"});
  }

  std::vector<std::string> copy_args() const {
    return {"offload-copy", "--plan", plan(), "--journal", journal(), "--approved-by", "ana", "--approval-ack",
            copy_ack_};
  }
  std::vector<std::string> evict_args() const {
    return {"offload-evict", "--plan", plan(), "--journal", journal(), "--approved-by", "ana", "--approval-ack",
            evict_ack_, "--verified-count", std::to_string(layout_.files.size())};
  }

  // Runs `phase` killed before each traced call in turn, `prepare` first.
  void sweep(const std::function<void()>& prepare, const std::vector<std::string>& phase) const {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    prepare();
    const std::string trace = t_ / "trace.txt";
    // A run without a kill comes first, to list the calls that the rounds below then stop at one
    // by one.
    auto first = run(phase, {"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=" + std::string(kSyscalls)});
    if (first.status != 0 && first.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted";
    ASSERT_EQ(first.status, 0) << first.err;
    const auto calls = traced_calls(trace);
    ASSERT_GE(calls.size(), layout_.files.size());
    ::testing::Test::RecordProperty("kill_points", static_cast<int>(calls.size()));
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // strace counts a call among those of its own name, so the step is turned into that count:
      // for mkdir, rename, mkdir the third step is mkdir number 2. This holds only while each run
      // repeats the calls of the first.
      const int nth = ++seen[calls[k]];
      SCOPED_TRACE(fmt::format("kill before {} #{} (step {} of {})", calls[k], nth, k + 1, calls.size()));
      prepare();
      auto killed = run(phase, {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + calls[k], "-e",
                                fmt::format("inject={}:signal=KILL:when={}", calls[k], nth)});
      EXPECT_NE(killed.status, 0) << "not killed";
      std::set<std::string> evicted;
      // A kill before the journal was written leaves nothing to roll back; no source then counts
      // as evicted, and each must still be in place.
      if (exists(journal())) {
        auto rolled = exec::offload::rollback_offload(journal());
        EXPECT_TRUE(rolled.has_value()) << rolled.error().display();
        // Read after the rollback, so a record that still says Evicted is one whose source did not
        // come back, and its copy has to be intact.
        const auto records = exec::offload::read_journal(journal());
        ASSERT_TRUE(records.has_value()) << records.error().display();
        for (const auto& r : *records) {
          if (r.status.kind == exec::offload::StatusKind::Evicted) evicted.insert(r.source_path);
        }
      }
      for (const auto& [source, content] : layout_.files) {
        if (evicted.contains(source)) {
          EXPECT_EQ(read_file(layout_.dests.at(source)), content) << "lost " << source;
        } else {
          ASSERT_TRUE(exists(source)) << "lost " << source;
          EXPECT_EQ(read_file(source), content);
        }
      }
      // Ends the sweep at the first bad step. An ASSERT that fails inside prepare leaves only that
      // function, so this check is also what stops the sweep then.
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  exec_test::ProgramTree t_;
  Layout layout_;
  std::string copy_ack_;
  std::string evict_ack_;
};

TEST(OffloadKillSweep, Copy) {
  Sweep s;
  s.sweep([&] { s.lay_out(); }, s.copy_args());
}

// Eviction needs verified copies, so every round first copies and verifies through the library,
// outside strace: only the calls of the evict run become kill points.
TEST(OffloadKillSweep, Evict) {
  Sweep s;
  s.sweep(
      [&] {
        s.lay_out();
        // Cutting the journal's path at its last slash gives the run folder, which lay_out has
        // just removed.
        std::filesystem::create_directories(s.journal().substr(0, s.journal().rfind('/')));
        auto copied = exec::offload::run_offload_copy({s.plan(), s.journal(), "ana", s.copy_ack(), std::nullopt});
        ASSERT_TRUE(copied.has_value()) << copied.error();
        ASSERT_TRUE(exec::offload::run_offload_verify({s.journal(), std::nullopt}).has_value());
      },
      s.evict_args());
}

}  // namespace
