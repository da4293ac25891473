// A write to the copy that stays in the very moment the other copy's last
// name goes: the built program runs under a tracer that holds that unlink
// back, and meanwhile a writer reaches the kept copy through the program's
// own descriptor of it (/proc/PID/fd/N). Purge, hard-link execute and evict
// each see the write only once the other copy's name is gone; what it held
// is on disk afterwards, written back from the descriptor the program still
// held, and the failure names where.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/purge.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using exec_test::ack_in;
using exec_test::action;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using exec_test::written_back_to;
using plan::ActionType;

// Writes over the start of `kept` through the descriptor the traced process
// `pid` holds of it; false when it holds none.
bool write_through_the_program(const std::string& pid, const std::string& kept) {
  const std::string fds = "/proc/" + pid + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() != kept) continue;
    const int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool wrote = ::pwrite(fd, "WRITTEN", 7, 0) == 7;
    ::close(fd);
    return wrote;
  }
  return false;
}

// Runs `args` under strace, every unlink in `folder` held back two seconds;
// once the trace shows the unlink of a name holding `aside`, a writer
// writes to `kept` through the program's descriptor, and then does
// `then` (takes the other copy's name, say). Whether it wrote comes back in
// `written`; none when the program cannot be traced here.
std::optional<ProgramRun> run_holding_the_last_unlink(const ProgramTree& t, const std::vector<std::string>& args,
                                                      const std::string& folder, const std::string& aside,
                                                      const std::string& kept, bool& written,
                                                      const std::function<void()>& then = {}) {
  const std::string trace = t / "trace.txt";
  fs::remove(trace);
  written = false;
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(exec_test::exists(trace) ? read_file(trace) : "");
      for (std::string line; std::getline(lines, line);) {
        if (line.find("unlinkat(") == std::string::npos || line.find(aside) == std::string::npos) continue;
        // "{pid} unlinkat(...": the thread that is held back.
        written = write_through_the_program(line.substr(0, line.find(' ')), kept);
        if (written && then) then();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ProgramRun run = t.run(args,
                         {"/usr/bin/strace", "-f", "-o", trace, "-P", folder, "-e", "trace=unlinkat", "-e",
                          "inject=unlinkat:delay_enter=2000000"},
                         {"ASAN_OPTIONS=detect_leaks=0", "HOME=" + t / "user"});
  writer.join();
  if (!written && run.err.find("ptrace") != std::string::npos) return std::nullopt;
  return run;
}

}  // namespace

TEST(LastMoment, AWriteToTheKeptCopyAsTheOtherGoesLeavesWhatItHeldOnDisk) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string content = "what both copies hold\n";
  struct Case {
    std::string name;
    // Lays out the files below `dir` and runs every step up to the one
    // traced; its command, the folder of the copy that goes, the name of
    // that copy and the kept copy.
    std::function<void(const ProgramTree&, const std::string& dir, std::vector<std::string>& args,
                       std::string& going, std::string& kept)>
        prepare;
    int status = 0;
    bool in_place = false;    // written back under its own name
    bool name_taken = false;  // a new file takes that name as the write comes
  };
  const auto purge = [&](const ProgramTree& t, const std::string& dir, std::vector<std::string>& args,
                         std::string& going, std::string& kept) {
    kept = dir + "/keep/a.txt";
    write_file(kept, content);
    write_file(dir + "/tree/a.txt", content);
    auto p = sealed_plan({action(ActionType::Quarantine, dir + "/tree/a.txt", dir + "/q" + dir + "/tree/a.txt")});
    p.actions[0].preconditions.push_back("kept_copy:" + kept);
    EXPECT_TRUE(p.seal_checksum().has_value());
    const std::string journal = dir + "/run/journal.json";
    const ProgramRun ran = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by",
                                  "ana", "--approval-ack", *exec::executor::required_acknowledgement_for_plan(p)});
    EXPECT_EQ(ran.status, 0) << ran.err;
    going = dir + "/q" + dir + "/tree/a.txt";
    args = {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
            std::string(exec::executor::kPurgeSentence), "--ttl-override"};
  };
  const std::vector<Case> cases = {
      {"purge", purge, 4, true},
      {"purge, a new file taking the name as the write comes", purge, 4, false, true},
      {"hard-link execute",
       [&](const ProgramTree& t, const std::string& dir, std::vector<std::string>& args, std::string& going,
           std::string& kept) {
         kept = dir + "/tree/keep.txt";
         going = dir + "/tree/dup.txt";
         write_file(kept, content);
         write_file(going, content);
         const auto p = sealed_plan({action(ActionType::Hardlink, kept, going)});
         args = {"execute", "--plan", t.write_plan(p), "--journal", dir + "/run/journal.json", "--approved-by",
                 "ana", "--approval-ack", *exec::executor::required_acknowledgement_for_plan(p)};
       },
       4, false},
      {"offload evict",
       [&](const ProgramTree& t, const std::string& dir, std::vector<std::string>& args, std::string& going,
           std::string& kept) {
         going = dir + "/tree/a.bin";
         kept = dir + "/tier/a.bin";
         write_file(going, content);
         const std::string plan = dir + "/run/offload.json";
         const std::string journal = dir + "/run/offload-journal.json";
         const ProgramRun planned = t.run({"offload-plan", "--dest-root", dir + "/tier", "--relative-to",
                                           dir + "/tree", "--output", plan, "--sources", going});
         EXPECT_EQ(planned.status, 0) << planned.err;
         const ProgramRun copied = t.run({"offload-copy", "--plan", plan, "--journal", journal, "--approved-by",
                                          "ana", "--approval-ack", ack_in(planned)});
         EXPECT_EQ(copied.status, 0) << copied.err;
         const ProgramRun verified = t.run({"offload-verify", "--journal", journal, "--plan", plan});
         EXPECT_EQ(verified.status, 0) << verified.err;
         args = {"offload-evict", "--plan", plan, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                 ack_in(verified), "--verified-count", "1"};
       },
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramTree t;
    const std::string dir = t / "case";
    fs::create_directories(dir + "/run");
    std::vector<std::string> args;
    std::string going;
    std::string kept;
    c.prepare(t, dir, args, going, kept);
    const std::string name = fs::path(going).filename().string();
    bool written = false;
    auto run = run_holding_the_last_unlink(t, args, fs::path(going).parent_path().string(), "\"." + name + ".",
                                           kept, written, [&] {
                                             if (c.name_taken) write_file(going, "a new file\n");
                                           });
    if (!run) GTEST_SKIP() << "ptrace not permitted";
    ASSERT_TRUE(written) << "the writer never reached " << kept << ": " << run->err;
    const std::string said = run->out + run->err;
    EXPECT_EQ(run->status, c.status) << said;
    EXPECT_NE(said.find(going + " lost its name all the same; what it held is written back to "), std::string::npos)
        << said;
    const std::string where = written_back_to(said);
    EXPECT_EQ(where == going, c.in_place) << where;
    EXPECT_EQ(where.rfind(going, 0), 0u) << where;
    ASSERT_TRUE(exec_test::exists(where)) << said;
    EXPECT_EQ(read_file(where), content);
    EXPECT_EQ(read_file(kept).substr(0, 7), "WRITTEN");
    if (!c.name_taken) continue;
    // Written back beside the name taken, the quarantined copy is kept,
    // not purged, and rollback brings it back from there; the new file
    // stays where it is.
    EXPECT_NE(said.find("it is kept in quarantine there, not purged, and rollback brings it back from there"),
              std::string::npos)
        << said;
    const std::string journal = dir + "/run/journal.json";
    EXPECT_EQ(read_file(journal).find("\"purged_at\": \"20"), std::string::npos) << read_file(journal);
    const ProgramRun back = t.run({"rollback", "--journal", journal}, {}, {"HOME=" + t / "user"});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_NE(back.err.find("Rollback complete: 1 restored"), std::string::npos) << back.err;
    EXPECT_EQ(read_file(dir + "/tree/a.txt"), content);
    EXPECT_FALSE(exec_test::exists(where)) << where;
    EXPECT_EQ(read_file(going), "a new file\n");
  }
}
