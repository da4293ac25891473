// The copy that stays while another copy of its content loses its name (a
// hard link's kept file, a purge's kept copy, an evicted file's copy on the
// tier) is held from its check until the other's name is gone. A write to
// it at each moment of the run (a process holding it open from before the
// run, right before the last look at the file that goes, right after it,
// once that file is put aside), of each kind (a plain write, one that sets
// the modification time back, a new file renamed over its name), with a
// read lease and with what stands in for one, fails the action naming both
// files and leaves the other copy whole under its name; one in the last
// moment, right before the other's last name goes, finds what it held
// written back from the run's descriptor, named in the failure. In the heavy rounds
// the copies are large and a writer comes at a random moment: no run that
// says it is done lost what the other copy held to a write made before it
// went.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/exec_fixture.h"
#include "exec/fs_ops.h"
#include "exec/purge.h"
#include "flow/offload/offload_fixture.h"
#include "kit/unique_fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using exec_test::written_back_to;
using plan::ActionType;

// How the copy that stays is written to.
enum class Write { kPlain, kTimesSetBack, kReplaced };

std::string_view write_name(Write w) {
  switch (w) {
    case Write::kPlain: return "a write";
    case Write::kTimesSetBack: return "a write that sets the times back";
    case Write::kReplaced: return "a new file renamed over it";
  }
  return "";
}

// Writes over the start of `path` (the same length), as `how` says.
void write_to(const std::string& path, Write how, std::size_t length = 64) {
  const std::string bytes(length, 'W');
  if (how == Write::kReplaced) {
    std::string content = read_file(path);
    content.replace(0, std::min(length, content.size()), bytes.substr(0, std::min(length, content.size())));
    write_file(path + ".new", content);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    return;
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  if (how == Write::kTimesSetBack) {
    const std::array<struct timespec, 2> times = {before.st_atim, before.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
  }
}

// A process that holds a file open for writing until told to write its
// line and end: a program that keeps the copy open through the run.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int go[2];
    int ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = vd_test::start_plain_child([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || fd < 0 || ::read(go[0], &c, 1) != 1) return 1;
      return ::pwrite(fd, "held", 4, 0) == 4 ? 0 : 1;
    });
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    char c = 'n';
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    opened_ = c == 'y';
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { finish(); }

  bool opened() const { return opened_; }
  // Writes its line and waits for the process to end.
  void finish() {
    if (go_ >= 0) {
      const char c = 'g';
      EXPECT_EQ(::write(go_, &c, 1), 1);
      ::close(go_);
      go_ = -1;
    }
    if (pid_ > 0) {
      vd_test::wait_child(pid_);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// The seams of the routine a file loses its name through, set for a scope.
class Seams {
 public:
  Seams(std::function<void(const std::string&)> at_last_look, std::function<void(const std::string&)> after_last_look,
        std::function<void(const std::string&)> once_aside,
        std::function<void(const std::string&)> at_last_unlink = nullptr) {
    exec::fsops::set_before_last_look(std::move(at_last_look));
    exec::fsops::set_after_last_look(std::move(after_last_look));
    exec::fsops::set_once_aside(std::move(once_aside));
    exec::fsops::set_before_last_unlink(std::move(at_last_unlink));
  }
  ~Seams() {
    exec::fsops::set_before_last_look(nullptr);
    exec::fsops::set_after_last_look(nullptr);
    exec::fsops::set_once_aside(nullptr);
    exec::fsops::set_before_last_unlink(nullptr);
  }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;
};

class NoLeases {
 public:
  explicit NoLeases(bool on) : on_(on) {
    if (on_) exec::fsops::set_lease_refusal(EINVAL);
  }
  ~NoLeases() {
    if (on_) exec::fsops::set_lease_refusal(0);
  }
  NoLeases(const NoLeases&) = delete;
  NoLeases& operator=(const NoLeases&) = delete;

 private:
  bool on_;
};

// The two copies of one path's run.
struct Copies {
  std::string going;   // the copy that loses its name
  std::string staying; // the copy that stays
};

// What the run came to.
struct Ran {
  bool failed = false;
  std::string said;
  bool happened = false;  // the other copy lost its name
};

// The names below `dir` that look like a temporary file of a step.
std::vector<std::string> temporaries_below(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

std::string failures_of(const ex::ExecutionError& e) {
  std::string text = e.display();
  for (const auto& line : e.failures) text += "\n" + line;
  return text;
}

// One path: lays out its two copies of `content` in scratch folders of its
// own below `dir`, calls `before` with them right before the action, and
// runs it.
using Before = std::function<void(const Copies&)>;
struct Path {
  const char* name;
  std::function<Ran(const std::string& dir, const std::string& content, const Before& before)> run;
};

const std::string kPurgedOp = "6f0c3d6e-58a1-4b8e-9f43-0d2b7c1e5a90";

std::vector<Path> paths() {
  return {
      {"hard-link execute",
       [](const std::string& dir, const std::string& content, const Before& before) {
         const Copies c{dir + "/dup", dir + "/keep"};
         write_file(c.staying, content);
         write_file(c.going, content);
         ::chmod(c.staying.c_str(), 0644);
         ::chmod(c.going.c_str(), 0644);
         const auto p = sealed_plan({action(ActionType::Hardlink, c.staying, c.going)});
         before(c);
         exec_test::RecordingSink sink;
         auto ran = ex::execute_approved_plan(exec_test::approve(p), dir + "/j.json", {}, sink, std::nullopt);
         return Ran{!ran, ran ? std::string() : failures_of(ran.error()),
                    exec_test::inode(c.staying) == exec_test::inode(c.going)};
       }},
      {"purge",
       [](const std::string& dir, const std::string& content, const Before& before) {
         const Copies c{dir + "/q/src/a", dir + "/keep/a"};
         write_file(c.going, content);
         write_file(c.staying, content);
         ex::JournalEntry e;
         e.op_id = kPurgedOp;
         e.plan_id = "p";
         e.action = ActionType::Quarantine;
         e.source = dir + "/src/a";
         e.target = c.going;
         e.status = ex::JournalStatus::Complete;
         e.rationale = "a duplicate";
         e.completed_at = kit::now_utc();
         e.content_hash = exec_test::b3(content);
         e.preconditions = {"kept_copy:" + c.staying, "kept_copy_blake3:" + exec_test::b3(content),
                            "kept_copy_match:exact", "source_blake3:" + exec_test::b3(content)};
         EXPECT_TRUE(ex::write_journal(dir + "/j.json", {e}).has_value());
         before(c);
         const auto approval = ex::PurgeApproval::create("ana", std::string(ex::kPurgeSentence), {kPurgedOp}, true);
         auto purged = ex::purge_quarantine_entries(dir + "/j.json", approval, {}, ex::PurgePolicy{true},
                                                    kit::now_utc(), nullptr);
         // As the command's failure lists a file it kept.
         const std::string said = !purged                ? purged.error().display()
                                  : purged->kept.empty() ? std::string()
                                                         : purged->kept.front().target + ": " +
                                                               purged->kept.front().reason;
         return Ran{!said.empty(), said, !exists(c.going)};
       }},
      {"offload evict",
       [](const std::string& dir, const std::string& content, const Before& before) {
         offload_test::Tiers t(dir, dir);
         const Copies c{t.src("a.bin"), t.dst("a.bin")};
         write_file(c.going, content);
         const auto plan = t.make_plan();
         EXPECT_TRUE(t.copy().has_value());
         EXPECT_TRUE(t.verify().has_value());
         before(c);
         auto evicted = t.evict(plan.files.size());
         return Ran{!evicted, evicted ? std::string() : evicted.error(), !exists(c.going)};
       }},
  };
}

// When the copy that stays is written to.
enum class Moment { kHeldFromBefore, kAtTheLastLook, kAfterTheLastLook, kOnceAside };

std::string_view moment_name(Moment m) {
  switch (m) {
    case Moment::kHeldFromBefore: return "held open for writing from before the run";
    case Moment::kAtTheLastLook: return "at the last look";
    case Moment::kAfterTheLastLook: return "after the last look";
    case Moment::kOnceAside: return "once the other copy is aside";
  }
  return "";
}

}  // namespace

TEST(CopyThatStays, AWriteToItAtAnyMomentKeepsTheOtherCopy) {
  const std::string content = "what both copies hold\n" + std::string(20000, 'c');
  int n = 0;
  for (const bool leases : {true, false}) {
    // Without a lease, /proc stands in only where it shows every process.
    if (!leases && exec::fsops::proc_blind_spot()) continue;
    for (const Path& path : paths()) {
      for (const Moment moment :
           {Moment::kHeldFromBefore, Moment::kAtTheLastLook, Moment::kAfterTheLastLook, Moment::kOnceAside}) {
        for (const Write write : {Write::kPlain, Write::kTimesSetBack, Write::kReplaced}) {
          if (moment == Moment::kHeldFromBefore && write != Write::kPlain) continue;
          SCOPED_TRACE(fmt::format("{}, {} {}, {}", path.name, write_name(write), moment_name(moment),
                                   leases ? "with a lease" : "without one"));
          vd_test::TempDir dir;
          const std::string round = dir / ("round" + std::to_string(++n));
          const NoLeases no_leases(!leases);
          std::optional<Holder> holder;
          Copies copies;
          bool written = false;
          const auto at = [&](Moment when) {
            return [&, when](const std::string& looked_at) {
              if (moment != when || written || looked_at != copies.going) return;
              written = true;
              write_to(copies.staying, write);
            };
          };
          Ran ran;
          {
            const Seams seams(at(Moment::kAtTheLastLook), at(Moment::kAfterTheLastLook), at(Moment::kOnceAside));
            ran = path.run(round, content, [&](const Copies& c) {
              copies = c;
              if (moment == Moment::kHeldFromBefore) {
                holder.emplace(c.staying);
                written = holder->opened();
              }
            });
          }
          if (holder) holder->finish();
          ASSERT_TRUE(written) << ran.said;
          // The action failed alone, named both copies, and the other
          // copy is whole under its name.
          EXPECT_TRUE(ran.failed);
          EXPECT_FALSE(ran.happened);
          EXPECT_NE(ran.said.find(copies.going), std::string::npos) << ran.said;
          EXPECT_NE(ran.said.find(copies.staying), std::string::npos) << ran.said;
          if (moment == Moment::kHeldFromBefore) {
            EXPECT_NE(ran.said.find(copies.staying + " is open for writing by process "), std::string::npos)
                << ran.said;
          }
          ASSERT_TRUE(exists(copies.going));
          EXPECT_EQ(read_file(copies.going), content);
          EXPECT_EQ(temporaries_below(round), std::vector<std::string>());
        }
      }
    }
  }
}

// A write to the copy that stays in the very last moment, once the other
// copy is aside and was looked at again, right before its last name goes
// (the write is seen only after), leaves what the other copy held in the
// descriptor the run still holds alone: it is written back, under its name
// or, where that name is taken (the link of a hard link, a FIFO someone put
// there), beside it, before the failure names where it lies.
TEST(CopyThatStays, AWriteInTheLastMomentLeavesTheOtherCopyOnDisk) {
  const std::string content = "what both copies hold\n" + std::string(20000, 'c');
  int n = 0;
  for (const bool leases : {true, false}) {
    // Without a lease, /proc stands in only where it shows every process.
    if (!leases && exec::fsops::proc_blind_spot()) continue;
    for (const Path& path : paths()) {
      const bool hard_link = std::string_view(path.name) == "hard-link execute";
      for (const Write write : {Write::kPlain, Write::kTimesSetBack, Write::kReplaced}) {
        for (const bool fifo : {false, true}) {
          if (fifo && hard_link) continue;  // its name is the link's already
          SCOPED_TRACE(fmt::format("{}, {} in the last moment, {}{}", path.name, write_name(write),
                                   leases ? "with a lease" : "without one",
                                   fifo ? ", a FIFO put at its name" : ""));
          vd_test::TempDir dir;
          const std::string round = dir / ("round" + std::to_string(++n));
          const NoLeases no_leases(!leases);
          Copies copies;
          bool written = false;
          Ran ran;
          {
            const Seams seams(nullptr, nullptr, nullptr, [&](const std::string& looked_at) {
              if (written || looked_at != copies.going) return;
              written = true;
              write_to(copies.staying, write);
              if (fifo) EXPECT_EQ(::mkfifo(copies.going.c_str(), 0600), 0) << copies.going;
            });
            ran = path.run(round, content, [&](const Copies& c) { copies = c; });
          }
          ASSERT_TRUE(written) << ran.said;
          EXPECT_TRUE(ran.failed);
          EXPECT_NE(ran.said.find(copies.staying), std::string::npos) << ran.said;
          EXPECT_NE(ran.said.find(copies.going + " lost its name all the same; what it held is written back to "),
                    std::string::npos)
              << ran.said;
          // Under its own name where that is free, else beside it, named.
          const std::string where = written_back_to(ran.said);
          if (hard_link || fifo) {
            EXPECT_TRUE(where.starts_with(copies.going + ".restored-")) << where;
          } else {
            EXPECT_EQ(where, copies.going);
          }
          ASSERT_TRUE(exists(where)) << ran.said;
          EXPECT_EQ(read_file(where), content);
          if (fifo) {
            struct stat st {};
            EXPECT_TRUE(::lstat(copies.going.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is left as it is";
          }
          if (hard_link) {
            // Its name is the link's: the action is recorded done, for its
            // rollback, whatever the failure's code.
            EXPECT_NE(read_file(round + "/j.json").find("\"status\": \"Complete\""), std::string::npos)
                << read_file(round + "/j.json");
          }
          EXPECT_EQ(temporaries_below(round), std::vector<std::string>());
        }
      }
    }
  }
}

namespace {

// Large copies, so that comparing them takes a while, and a writer that
// writes 1 MiB at the start of the copy that stays at a random moment of
// the run: a run that says it is done must have removed the other copy
// before that write could begin. The write is judged by whether the other
// copy still had a name when the writer's open came back (an open that
// breaks a lease goes on once the lease is given up): a write whose open
// began as the other copy was put aside may come after its name is gone.
void writes_at_random_moments(int rounds) {
  const std::string content(32 << 20, 'L');
  std::mt19937 random(20240612);
  int n = 0;
  int done = 0;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const bool leases : {true, false}) {
      // Without a lease, /proc stands in only where it shows every process.
      if (!leases && exec::fsops::proc_blind_spot()) continue;
      for (const Path& path : paths()) {
        SCOPED_TRACE(fmt::format("round {}, {}, {}", round + 1, path.name, leases ? "with a lease" : "without one"));
        vd_test::TempDir dir;
        const NoLeases no_leases(!leases);
        std::atomic<bool> put_aside{false};
        // The links the other copy had when the writer's open came back.
        std::atomic<nlink_t> going_links_then{0};
        kit::UniqueFd going;  // the other copy, to count its names by
        Copies copies;
        std::thread writer;
        const int delay_ms = std::uniform_int_distribution<int>(0, 120)(random);
        Ran ran;
        {
          const Seams seams(nullptr, nullptr, [&](const std::string& looked_at) {
            if (looked_at == copies.going) put_aside = true;
          });
          ran = path.run(dir / ("round" + std::to_string(++n)), content, [&](const Copies& c) {
            copies = c;
            going = kit::UniqueFd(::open(c.going.c_str(), O_PATH | O_CLOEXEC));
            ASSERT_TRUE(going) << c.going;
            writer = std::thread([&, delay_ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              const kit::UniqueFd fd(::open(copies.staying.c_str(), O_WRONLY | O_CLOEXEC));
              struct stat st {};
              if (::fstat(going.get(), &st) == 0) going_links_then = st.st_nlink;
              if (!fd) return;
              const std::string bytes(1 << 20, 'W');
              EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            });
          });
        }
        if (writer.joinable()) writer.join();
        if (ran.happened) {
          // The other copy went (said done, or failed as a writer came as
          // its name went): the write came once its name was gone, too late
          // to be seen before it went.
          if (!ran.failed) ++done;
          EXPECT_TRUE(put_aside.load());
          if (!leases && going_links_then.load() != 0) {
            // Without a lease, an open in the moment between the last look
            // and the unlink cannot be stopped: the look after it must see
            // it and say so, never "done".
            EXPECT_TRUE(ran.failed) << ran.said;
            EXPECT_NE(ran.said.find("lost its name all the same"), std::string::npos) << ran.said;
            continue;
          }
          EXPECT_EQ(going_links_then.load(), 0u)
              << "the other copy went after a write that came while it still had a name: " << ran.said;
        } else {
          ++refused;
          EXPECT_TRUE(ran.failed);
          ASSERT_TRUE(exists(copies.going)) << ran.said;
          EXPECT_EQ(read_file(copies.going), content) << ran.said;
        }
      }
    }
  }
  ::testing::Test::RecordProperty("done_rounds", done);
  ::testing::Test::RecordProperty("refused_rounds", refused);
}

}  // namespace

TEST(CopyThatStays, AWriteAtARandomMomentOfARunOnLargeCopies) { writes_at_random_moments(1); }

// The same, many rounds: a heavy test.
TEST(CopyThatStaysRounds, AWriteAtARandomMomentOfARunOnLargeCopies) { writes_at_random_moments(8); }
