// Every path that copies a file and then removes or replaces the original
// (a quarantine or a move onto another file system, a rollback copying back
// across file systems, an offload eviction, a hard link's replacement, and
// a purge) against a writer that appends at the moment the copy is in place,
// a writer that holds the file open through the run and writes only after
// it, and an extended attribute the destination cannot hold: each action
// either keeps the write and the attribute somewhere, or fails and leaves
// the original as it is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "exec/rollback.h"
#include "flow/offload/offload_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

const std::string kLine = "a line written as the copy completed\n";
// Larger than one ext4 block: a tmpfs holds it, ext4 refuses it.
const std::string kBig(8000, 'v');

enum class Fault { kWriter, kAttribute };

// The seam of the copy-and-remove routine, set for one scope.
class LastLook {
 public:
  explicit LastLook(std::function<void(const std::string&)> hook) { exec::fsops::set_before_last_look(std::move(hook)); }
  ~LastLook() { exec::fsops::set_before_last_look(nullptr); }
  LastLook(const LastLook&) = delete;
  LastLook& operator=(const LastLook&) = delete;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The size of the attribute's value, a final link not followed; -1 when it
// is absent.
ssize_t xattr_size(const std::string& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0); }

// The names below `dir` that look like a temporary copy.
std::vector<std::string> temporaries_below(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

bool same_device(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// What a path's run left: whether it failed, what it said, and the file
// that must still be the original (with the write, or the attribute).
struct Left {
  bool failed = false;
  std::string said;
  std::string original;
};

std::string failures_of(const ex::ExecutionError& e) {
  std::string text = e.display();
  for (const auto& line : e.failures) text += "\n" + line;
  return text;
}

// Quarantines `source` into `quarantine`, with `fault` at its moment.
Left quarantine(const std::string& source, const std::string& quarantine, const std::string& journal, Fault fault,
                bool across_fault_at_execute) {
  const auto p = sealed_plan({action(ActionType::Quarantine, source, quarantine + source)});
  if (across_fault_at_execute && fault == Fault::kAttribute) {
    EXPECT_TRUE(vd_test::set_xattr(source, "user.big", kBig));
  }
  LastLook look([&](const std::string& path) {
    if (across_fault_at_execute && fault == Fault::kWriter && path == source) append(source, kLine);
  });
  exec_test::RecordingSink sink;
  auto ran = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
  if (across_fault_at_execute) {
    EXPECT_FALSE(exists(quarantine + source)) << "the copy was taken away again";
  }
  return {!ran.has_value(), ran ? "" : failures_of(ran.error()), source};
}

}  // namespace

TEST(CopyThenRemove, EveryPathKeepsTheWriteAndTheAttributeOrLeavesTheOriginal) {
  vd_test::TempDir shm("vd-ctr", "/dev/shm");
  vd_test::TempDir disk("vd-ctr");
  if (!shm.ok() || same_device(shm.path(), disk.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  write_file(shm / "probe", "p");
  if (!vd_test::set_xattr(shm / "probe", "user.big", kBig)) GTEST_SKIP() << "the tmpfs here keeps no user attributes";
  write_file(disk / "probe", "p");
  if (vd_test::set_xattr(disk / "probe", "user.big", kBig)) GTEST_SKIP() << "this disk holds an 8000-byte attribute";
  if (!vd_test::set_xattr(disk / "probe", "user.small", "s")) GTEST_SKIP() << "this disk keeps no user attributes";

  const std::string content = "the original content\n";
  struct Path {
    const char* name;
    // Runs the path with the fault in a scratch folder of its own (`n`
    // names it); returns what it left.
    std::function<Left(Fault, const std::string& n)> run;
    // What the failure says for each fault.
    const char* writer_said;
    const char* attribute_said;
  };
  const std::vector<Path> paths = {
      {"quarantine onto another file system",
       [&](Fault fault, const std::string& n) {
         const std::string source = shm / (n + "/src/a.txt");
         write_file(source, content);
         return quarantine(source, disk / (n + "/q"), disk / (n + "/j.json"), fault, true);
       },
       "changed while it was being copied; it is left in place and its copy removed",
       "extended attribute user.big not kept on the copy"},
      {"rollback copying back across file systems",
       [&](Fault fault, const std::string& n) {
         const std::string source = disk / (n + "/src/a.txt");
         const std::string q = shm / (n + "/q");
         write_file(source, content);
         Left executed = quarantine(source, q, disk / (n + "/j.json"), fault, false);
         EXPECT_FALSE(executed.failed) << executed.said;
         const std::string held = q + source;  // the quarantined file, now the original
         if (fault == Fault::kAttribute) {
           EXPECT_TRUE(vd_test::set_xattr(held, "user.big", kBig));
         }
         LastLook look([&](const std::string& path) {
           if (fault == Fault::kWriter && path == held) append(held, kLine);
         });
         exec_test::RecordingSink sink;
         auto back = ex::rollback_journal(disk / (n + "/j.json"), sink);
         EXPECT_FALSE(exists(source)) << "the copy put back was taken away again";
         return Left{!back.has_value(), back ? "" : back.error().display(), held};
       },
       "changed while it was being copied; it is left in place and its copy removed",
       "extended attribute user.big not kept on the copy"},
      {"offload evict",
       [&](Fault fault, const std::string& n) {
         std::filesystem::create_directories(shm / n);
         std::filesystem::create_directories(disk / n);
         offload_test::Tiers t(disk / n, shm / n);
         const std::string source = t.src("a.bin");
         write_file(source, content);
         if (fault == Fault::kAttribute) {
           EXPECT_TRUE(vd_test::set_xattr(source, "user.big", kBig));
         }
         const auto plan = t.make_plan();
         // The tier cannot hold the attribute: the copy is still made, with a warning.
         auto copied = t.copy();
         EXPECT_TRUE(copied.has_value()) << (copied ? "" : copied.error());
         auto verified = t.verify();
         EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error());
         LastLook look([&](const std::string& path) {
           if (fault == Fault::kWriter && path == source) append(source, kLine);
         });
         auto evicted = t.evict(plan.files.size());
         return Left{!evicted.has_value(), evicted ? "" : evicted.error(), source};
       },
       "is no longer the file that was checked; it and its copy are left as they are",
       "lacks the extended attribute user.big that"},
      {"hard link",
       [&](Fault fault, const std::string& n) {
         const std::string keep = disk / (n + "/keep");
         const std::string dup = disk / (n + "/dup");
         write_file(keep, content);
         write_file(dup, content);
         ::chmod(keep.c_str(), 0644);
         ::chmod(dup.c_str(), 0644);
         const auto p = sealed_plan({action(ActionType::Hardlink, keep, dup)});
         // A link replaces the duplicate: what is written to it, or any
         // attribute it is given, right before the rename would be lost.
         LastLook look([&](const std::string& path) {
           if (path != dup) return;
           if (fault == Fault::kWriter) append(dup, kLine);
           if (fault == Fault::kAttribute) {
             EXPECT_TRUE(vd_test::set_xattr(dup, "user.big", "on the duplicate"));
           }
         });
         exec_test::RecordingSink sink;
         auto ran = ex::execute_approved_plan(exec_test::approve(p), disk / (n + "/j.json"), {}, sink, std::nullopt);
         EXPECT_NE(exec_test::inode(keep), exec_test::inode(dup));
         EXPECT_EQ(read_file(keep), content);
         return Left{!ran.has_value(), ran ? "" : failures_of(ran.error()), dup};
       },
       "dup changed after its content was compared", "dup changed after its content was compared"},
  };
  int n = 0;
  for (const Path& path : paths) {
    for (const Fault fault : {Fault::kWriter, Fault::kAttribute}) {
      const bool writer = fault == Fault::kWriter;
      SCOPED_TRACE(std::string(path.name) + (writer ? ", a writer" : ", a refused attribute"));
      const std::string name = "case" + std::to_string(++n);
      const Left left = path.run(fault, name);
      // None of these runs may lose the write or the attribute: each fails,
      // and the original is left whole.
      EXPECT_TRUE(left.failed);
      EXPECT_NE(left.said.find(writer ? path.writer_said : path.attribute_said), std::string::npos) << left.said;
      EXPECT_EQ(read_file(left.original), writer ? content + kLine : content);
      if (!writer) {
        EXPECT_GT(xattr_size(left.original, "user.big"), 0) << left.original;
      }
      for (const std::string& dir : {shm / name, disk / name}) {
        if (exists(dir)) {
          EXPECT_EQ(temporaries_below(dir), std::vector<std::string>());
        }
      }
    }
  }
}

namespace {

// A process that opens a file for appending and writes its lines only when
// told, one write a line: a log writer that keeps its file open.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    for (int i = 1; i <= 6; ++i) lines_.push_back(fmt::format("line {} of the writer\n", i));
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = vd_test::start_plain_child([&] {
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || fd < 0 || ::read(go[0], &c, 1) != 1) return 1;
      for (const std::string& line : lines_) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
      }
      return 0;
    });
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 'n';
    while (pid_ > 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    opened_ = pid_ > 0 && c == 'y';
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vd_test::wait_child(pid_);
    }
  }

  bool opened() const { return opened_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // Writes the lines, the run being over, and waits for the process to end.
  bool write_lines() {
    const char c = 'g';
    const bool told = ::write(go_, &c, 1) == 1;
    ::close(go_);
    go_ = -1;
    const vd_test::ChildEnd end = vd_test::wait_child(pid_);
    pid_ = -1;
    return told && end.status == 0;
  }

 private:
  std::vector<std::string> lines_;
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// Every read lease refused, as a file system without leases refuses it,
// for one scope.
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

}  // namespace

// A file another process holds open for writing keeps its name: every path
// that removes a file after copying it, or replaces it by a link, fails
// that action while a writer holds the file open (from before the run, or
// from the moment its copy is in place), and leaves it where it was, so
// that every line the writer writes after the run is in a file with a
// name. With a read lease (the kernel's word on writers), and with what
// stands in for one where none can be had.
TEST(CopyThenRemove, AFileHeldOpenForWritingKeepsItsName) {
  vd_test::TempDir shm("vd-held", "/dev/shm");
  vd_test::TempDir disk("vd-held");
  if (!shm.ok() || same_device(shm.path(), disk.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string content = "what the file held before the run\n";
  using Before = std::function<void(const std::string& file)>;
  struct Path {
    const char* name;
    // Runs the path in scratch folders of its own (`n` names them), calling
    // `before` with the file that loses its name right before the run;
    // what the run said of it, "" when it went through.
    std::function<std::string(const std::string& n, const Before& before)> run;
  };
  const auto execute = [](const plan::ActionPlan& p, const std::string& journal) {
    exec_test::RecordingSink sink;
    auto ran = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
    return ran ? std::string() : failures_of(ran.error());
  };
  const std::vector<Path> paths = {
      {"quarantine onto another file system",
       [&](const std::string& n, const Before& before) {
         const std::string source = shm / (n + "/src/a.log");
         write_file(source, content);
         const auto p = sealed_plan({action(ActionType::Quarantine, source, disk / (n + "/q") + source)});
         before(source);
         return execute(p, disk / (n + "/j.json"));
       }},
      {"move onto another file system",
       [&](const std::string& n, const Before& before) {
         const std::string source = shm / (n + "/src/a.log");
         write_file(source, content);
         const auto p = sealed_plan({action(ActionType::Move, source, disk / (n + "/dest/a.log"))}, "/");
         before(source);
         return execute(p, disk / (n + "/j.json"));
       }},
      {"rollback copying back across file systems",
       [&](const std::string& n, const Before& before) {
         const std::string source = disk / (n + "/src/a.log");
         write_file(source, content);
         const std::string q = shm / (n + "/q");
         const std::string journal = disk / (n + "/j.json");
         const std::string executed = execute(sealed_plan({action(ActionType::Quarantine, source, q + source)}), journal);
         EXPECT_EQ(executed, "");
         before(q + source);  // the quarantined file, now the original
         exec_test::RecordingSink sink;
         auto back = ex::rollback_journal(journal, sink);
         EXPECT_FALSE(exists(source)) << "the copy put back was taken away again";
         return back ? std::string() : back.error().display();
       }},
      {"offload evict",
       [&](const std::string& n, const Before& before) {
         std::filesystem::create_directories(shm / n);
         std::filesystem::create_directories(disk / n);
         offload_test::Tiers t(disk / n, shm / n);
         write_file(t.src("a.bin"), content);
         const auto plan = t.make_plan();
         EXPECT_TRUE(t.copy().has_value());
         EXPECT_TRUE(t.verify().has_value());
         before(t.src("a.bin"));
         auto evicted = t.evict(plan.files.size());
         return evicted ? std::string() : evicted.error();
       }},
      {"hard link",
       [&](const std::string& n, const Before& before) {
         const std::string keep = disk / (n + "/keep");
         const std::string dup = disk / (n + "/dup");
         write_file(keep, content);
         write_file(dup, content);
         ::chmod(keep.c_str(), 0644);
         ::chmod(dup.c_str(), 0644);
         const auto p = sealed_plan({action(ActionType::Hardlink, keep, dup)});
         before(dup);
         const std::string said = execute(p, disk / (n + "/j.json"));
         EXPECT_NE(exec_test::inode(keep), exec_test::inode(dup));
         return said;
       }},
      {"purge",
       [&](const std::string& n, const Before& before) {
         const std::string source = disk / (n + "/src/a.log");
         write_file(source, content);
         const std::string held = disk / (n + "/q") + source;
         const std::string journal = disk / (n + "/j.json");
         EXPECT_EQ(execute(sealed_plan({action(ActionType::Quarantine, source, held)}), journal), "");
         auto entries = ex::read_journal(journal);
         if (!entries || entries->size() != 1) return std::string("no journal entry");
         before(held);
         const auto approval = ex::PurgeApproval::create("ana", std::string(ex::kPurgeSentence),
                                                         {entries->front().op_id}, true);
         auto purged = ex::purge_quarantine_entries(journal, approval, {}, ex::PurgePolicy{true}, kit::now_utc(),
                                                    nullptr);
         if (!purged) return purged.error().display();
         return purged->kept.empty() ? std::string() : purged->kept.front().reason;
       }},
  };
  enum class Opens { kBeforeTheRun, kAsTheCopyIsInPlace };
  int n = 0;
  for (const bool leases : {true, false}) {
    // Without a lease, /proc stands in only where it shows every process.
    if (!leases && exec::fsops::proc_blind_spot()) continue;
    for (const Path& path : paths) {
      for (const Opens opens : {Opens::kBeforeTheRun, Opens::kAsTheCopyIsInPlace}) {
        const bool early = opens == Opens::kBeforeTheRun;
        SCOPED_TRACE(fmt::format("{}, a writer opening {}, {}", path.name,
                                 early ? "before the run" : "as the copy is in place",
                                 leases ? "with a lease" : "without one"));
        const NoLeases no_leases(!leases);
        std::optional<Writer> writer;
        std::string file;
        const Before before = [&](const std::string& f) {
          file = f;
          if (early) writer.emplace(f);
        };
        LastLook look([&](const std::string& looked_at) {
          if (!early && !writer && !file.empty() && looked_at == file) writer.emplace(looked_at);
        });
        const std::string said = path.run("case" + std::to_string(++n), before);
        ASSERT_TRUE(writer && writer->opened()) << said;
        // The run refused to take the file from its writer, and said so.
        const std::string expected = early || !leases ? " is open for writing by process " : " was opened for writing by ";
        EXPECT_NE(said.find(file + expected), std::string::npos) << said;
        // Every line written after the run is in the file, under its name.
        ASSERT_TRUE(writer->write_lines());
        std::string lines;
        for (const std::string& line : writer->lines()) lines += line;
        EXPECT_EQ(read_file(file), content + lines);
      }
    }
  }
}

namespace {

// A process that appends 20 lines to a file, 1 ms apart, from the moment
// it is told to open it: a log writer that comes at any moment of a run.
// It opens the file by its name without creating it (a name that is gone
// by then is never written).
class LineWriter {
 public:
  static constexpr int kLines = 20;

  LineWriter(const std::string& path, const std::string& tag) {
    for (int i = 1; i <= kLines; ++i) lines_.push_back(fmt::format("{} line {} of {}\n", tag, i, kLines));
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = vd_test::start_plain_child([&] {
      ::close(ready[0]);
      ::close(go[1]);
      char c = 'n';
      if (::read(go[0], &c, 1) != 1) return 1;
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || fd < 0) return 0;
      for (const std::string& line : lines_) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        const struct timespec ms = {0, 1000000};
        ::nanosleep(&ms, nullptr);
      }
      return 0;
    });
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() {
    if (go_ >= 0) ::close(go_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vd_test::wait_child(pid_);
    }
  }

  // Tells it to open the file (from any thread, once).
  void open_now() {
    const char c = 'g';
    if (go_ >= 0 && ::write(go_, &c, 1) != 1) ADD_FAILURE() << "the writer was not told";
  }
  // Waits until it opened the file or found no file to open.
  void wait_opened() {
    char c = 'n';
    while (::read(ready_, &c, 1) < 0 && errno == EINTR) {
    }
    opened_ = c == 'y';
    answered_ = true;
  }
  // Waits for its last line; whether it opened the file.
  bool finish() {
    if (!answered_) wait_opened();
    const vd_test::ChildEnd end = vd_test::wait_child(pid_);
    pid_ = -1;
    EXPECT_EQ(end.status, 0) << "the writer failed";
    return opened_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  pid_t pid_ = -1;
  int go_ = -1;
  int ready_ = -1;
  bool opened_ = false;
  bool answered_ = false;
};

// Everything the regular files below `dirs` hold, one after the other.
std::string all_held_below(const std::vector<std::string>& dirs) {
  std::string held;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) held += read_file(it->path().string());
    }
  }
  return held;
}

// When the writer opens the file that loses its name.
enum class Opens { kBeforeTheRun, kMidRun, kAtTheLastLook, kAfterTheLastLook };

std::string_view moment_name(Opens opens) {
  switch (opens) {
    case Opens::kBeforeTheRun: return "before the run";
    case Opens::kMidRun: return "at a moment of the run";
    case Opens::kAtTheLastLook: return "at the last look";
    case Opens::kAfterTheLastLook: return "after the last look";
  }
  return "";
}

// What one path's run came to.
struct Ran {
  bool failed = false;
  std::string said;
  bool happened = false;  // the file lost its name
};

// Every path where a file loses its name, against a writer that opens it
// at several moments of the run and appends its lines: every line is
// found in a file with a name, and an action that did not happen fails,
// naming the file.
void writers_lose_no_line(int rounds) {
  vd_test::TempDir shm("vd-lines", "/dev/shm");
  vd_test::TempDir disk("vd-lines");
  if (!shm.ok() || same_device(shm.path(), disk.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  // Large enough that reading and copying it take a while.
  const std::string content = std::string(256 << 10, 'c') + "\n";
  using Before = std::function<void(const std::string& file)>;
  struct Path {
    const char* name;
    // Runs the path in scratch folders of its own (`n` names them), calling
    // `before` with the file that loses its name right before the run.
    std::function<Ran(const std::string& n, const Before& before)> run;
  };
  const auto execute = [](const plan::ActionPlan& p, const std::string& journal) {
    exec_test::RecordingSink sink;
    auto ran = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
    return ran ? std::string() : failures_of(ran.error());
  };
  const std::vector<Path> paths = {
      {"replacement by a hard link",
       [&](const std::string& n, const Before& before) {
         const std::string keep = disk / (n + "/keep");
         const std::string dup = disk / (n + "/dup");
         write_file(keep, content);
         write_file(dup, content);
         ::chmod(keep.c_str(), 0644);
         ::chmod(dup.c_str(), 0644);
         const auto p = sealed_plan({action(ActionType::Hardlink, keep, dup)});
         before(dup);
         const std::string said = execute(p, disk / (n + "/j.json"));
         return Ran{!said.empty(), said, exec_test::inode(keep) == exec_test::inode(dup)};
       }},
      {"move to another file system",
       [&](const std::string& n, const Before& before) {
         const std::string source = shm / (n + "/src/a.log");
         const std::string target = disk / (n + "/dest/a.log");
         write_file(source, content);
         const auto p = sealed_plan({action(ActionType::Move, source, target)}, "/");
         before(source);
         const std::string said = execute(p, disk / (n + "/j.json"));
         return Ran{!said.empty(), said, !exists(source) && exists(target)};
       }},
      {"purge",
       [&](const std::string& n, const Before& before) {
         const std::string source = disk / (n + "/src/a.log");
         write_file(source, content);
         const std::string held = disk / (n + "/q") + source;
         const std::string journal = disk / (n + "/j.json");
         EXPECT_EQ(execute(sealed_plan({action(ActionType::Quarantine, source, held)}), journal), "");
         auto entries = ex::read_journal(journal);
         if (!entries || entries->size() != 1) return Ran{true, "no journal entry", false};
         before(held);
         const auto approval = ex::PurgeApproval::create("ana", std::string(ex::kPurgeSentence),
                                                         {entries->front().op_id}, true);
         auto purged = ex::purge_quarantine_entries(journal, approval, {}, ex::PurgePolicy{true}, kit::now_utc(),
                                                    nullptr);
         const std::string said = !purged           ? purged.error().display()
                                  : purged->kept.empty() ? std::string()
                                                         : purged->kept.front().reason;
         return Ran{!said.empty(), said, !exists(held)};
       }},
      {"offload evict",
       [&](const std::string& n, const Before& before) {
         std::filesystem::create_directories(shm / n);
         std::filesystem::create_directories(disk / n);
         offload_test::Tiers t(disk / n, shm / n);
         const std::string source = t.src("a.bin");
         write_file(source, content);
         const auto plan = t.make_plan();
         EXPECT_TRUE(t.copy().has_value());
         EXPECT_TRUE(t.verify().has_value());
         before(source);
         auto evicted = t.evict(plan.files.size());
         return Ran{!evicted, evicted ? std::string() : evicted.error(), !exists(source)};
       }},
      {"rollback's copy home",
       [&](const std::string& n, const Before& before) {
         const std::string source = disk / (n + "/src/a.log");
         write_file(source, content);
         const std::string held = shm / (n + "/q") + source;
         const std::string journal = disk / (n + "/j.json");
         EXPECT_EQ(execute(sealed_plan({action(ActionType::Quarantine, source, held)}), journal), "");
         before(held);  // the quarantined file, now the one that loses its name
         exec_test::RecordingSink sink;
         auto back = ex::rollback_journal(journal, sink);
         return Ran{!back, back ? std::string() : back.error().display(), exists(source) && !exists(held)};
       }},
  };
  int n = 0;
  std::mt19937 random(20240611);
  for (int round = 0; round < rounds; ++round) {
    for (const Path& path : paths) {
      for (const Opens opens : {Opens::kBeforeTheRun, Opens::kMidRun, Opens::kAtTheLastLook, Opens::kAfterTheLastLook}) {
        const std::string name = "case" + std::to_string(++n);
        SCOPED_TRACE(fmt::format("round {}, {}, a writer opening {}", round + 1, path.name, moment_name(opens)));
        std::optional<LineWriter> writer;
        std::string file;
        std::thread timer;
        const Before before = [&](const std::string& f) {
          file = f;
          writer.emplace(f, name);
          if (opens == Opens::kBeforeTheRun) {
            writer->open_now();
            writer->wait_opened();
          } else if (opens == Opens::kMidRun) {
            const int delay_us = std::uniform_int_distribution<int>(0, 20000)(random);
            timer = std::thread([&writer, delay_us] {
              std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
              writer->open_now();
            });
          }
        };
        bool hooked = false;
        const auto open_at = [&](Opens moment) {
          return [&, moment](const std::string& looked_at) {
            if (opens != moment || hooked || file.empty() || looked_at != file) return;
            hooked = true;
            writer->open_now();
            writer->wait_opened();
          };
        };
        Ran ran;
        {
          LastLook at(open_at(Opens::kAtTheLastLook));
          exec::fsops::set_after_last_look(open_at(Opens::kAfterTheLastLook));
          ran = path.run(name, before);
          exec::fsops::set_after_last_look(nullptr);
        }
        if (timer.joinable()) timer.join();
        ASSERT_TRUE(writer.has_value());
        if (!writer->finish()) continue;  // its name was gone when it came: it wrote nothing
        // Every line the writer wrote is in a file with a name.
        const std::string held = all_held_below({shm / name, disk / name});
        for (const std::string& line : writer->lines()) {
          EXPECT_NE(held.find(line), std::string::npos) << "lost: " << line << "the run said: " << ran.said;
        }
        // An action that did not happen failed, naming the file.
        if (!ran.happened) {
          EXPECT_TRUE(ran.failed);
          EXPECT_NE(ran.said.find(file), std::string::npos) << ran.said;
        }
      }
    }
  }
}

}  // namespace

TEST(CopyThenRemove, AWriterOpeningAtAnyMomentLosesNoLine) { writers_lose_no_line(1); }

// The same, many rounds: a heavy test.
TEST(CopyThenRemoveRounds, AWriterOpeningAtAnyMomentLosesNoLine) { writers_lose_no_line(20); }
