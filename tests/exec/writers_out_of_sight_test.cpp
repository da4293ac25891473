// Every command that takes a file from its place (purge, offload-evict, a
// hard link's execute, a quarantine within one file system and onto
// another, route) against writers the program cannot see or stop: another
// user's program holding the file (or the copy that stays) open, seen
// from the host, from a PID namespace of the run's own and through a /proc
// mounted with hidepid; a log held open through an offload and its
// rollback, and one written to after its copy; a file-size limit under a
// purge's write-back; a copy that cannot be given its file's owner. Each
// row is run in a mount namespace of its own (a tmpfs there is the other
// file system), the program as the unprivileged user where the row needs
// it, and ends with every line the writer wrote in one file, the file's
// owner as it was, and an exit the command's help lists.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/purge.h"
#include "program_fixture.h"
#include "support/child_process.h"
#include "support/mount_namespace.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::ack_in;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

constexpr uid_t kNobody = 65534;
const std::string kContent = "what the file held before the run\n";
const std::string kLater = "a line written after the run\n";

// Where the program looks from: the host's /proc, a PID namespace of its
// own (its /proc shows its own processes alone), or a /proc mounted with
// hidepid=2.
enum class View { kHost, kPidNamespace, kHidepid };

std::string view_name(View v) {
  switch (v) {
    case View::kHost:
      return "from the host";
    case View::kPidNamespace:
      return "in a PID namespace of its own";
    case View::kHidepid:
      return "with hidepid";
  }
  return "";
}

// Another program holding a file open for writing (O_APPEND) from before
// the run until it writes its later line through that descriptor and ends.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    int go[2];
    int ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    const char* const later = kLater.data();
    const std::size_t later_size = kLater.size();
    pid_ = vd_test::start_plain_child([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || fd < 0 || ::read(go[0], &c, 1) != 1) return 1;
      return ::write(fd, later, later_size) == static_cast<ssize_t>(later_size) ? 0 : 1;
    });
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    char c = 'n';
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vd_test::wait_child(pid_);
    }
    if (go_ >= 0) ::close(go_);
  }

  bool opened() const { return opened_; }
  // Writes the later line and ends; true when it did.
  bool later() {
    char c = 'g';
    if (pid_ <= 0 || ::write(go_, &c, 1) != 1) return false;
    const vd_test::ChildEnd end = vd_test::wait_child(pid_);
    pid_ = -1;
    return end.status == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

uid_t owner_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// What a row found wrong, one line each; empty when all held.
struct Findings {
  std::string text;
  void expect(bool ok, const std::string& what) {
    if (!ok) text += "\n  " + what;
  }
  // The run ended with `status`, and said each of `parts`.
  void said(const ProgramRun& r, int status, const std::vector<std::string>& parts, const std::string& step) {
    expect(r.status == status, fmt::format("{} exited {}, not {}: {}{}", step, r.status, status, r.out, r.err));
    for (const std::string& part : parts) {
      expect((r.out + r.err).find(part) != std::string::npos,
             fmt::format("{} did not say \"{}\": {}{}", step, part, r.out, r.err));
    }
  }
  // The file at `path` holds what it held and every later line, and is
  // still `owner`'s.
  void whole(const std::string& path, const std::string& held, uid_t owner, const std::string& what) {
    expect(read_file(path) == held, fmt::format("{} {} holds \"{}\"", what, path, read_file(path)));
    expect(owner_of(path) == owner, fmt::format("{} {} belongs to user {}, not {}", what, path, owner_of(path), owner));
  }
};

// A scratch tree with a signing key, a tmpfs at "far" (the other file
// system), as seen from `view`.
struct Scene {
  const ProgramTree& t;
  View view;
  Findings found;

  std::string operator/(const std::string& rel) const { return t / rel; }

  // The program as root, as the test is.
  ProgramRun root(std::vector<std::string> args, const exec_test::ChildPlace& place = {}) const {
    return t.run(std::move(args), {}, {}, place);
  }
  // The program as the unprivileged user, from the row's view.
  ProgramRun nobody(std::vector<std::string> args) const {
    std::vector<std::string> prefix;
    if (view == View::kPidNamespace) prefix = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    for (const char* word : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
      prefix.emplace_back(word);
    }
    return t.run(std::move(args), std::move(prefix));
  }
  // Everything below the tree becomes the unprivileged user's but `kept`,
  // which stays root's.
  void give_away(const std::vector<std::string>& kept = {}) const {
    for (const auto& e : fs::recursive_directory_iterator(t.dir().path())) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(t.dir().path().c_str(), kNobody, kNobody);
    for (const std::string& path : kept) ::lchown(path.c_str(), 0, 0);
  }
  std::string execute(const plan::ActionPlan& p, const std::string& journal, bool as_nobody) {
    const std::string plan_path = t.write_plan(p, fs::path(journal).stem().string() + "-plan.json");
    const std::vector<std::string> args = {"execute",   "--plan",         plan_path,
                                           "--journal", journal,          "--approved-by",
                                           "ana",       "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
    last = as_nobody ? nobody(args) : root(args);
    return plan_path;
  }
  ProgramRun last;
};

// A duplicate put in quarantine whose kept copy is `keep`: the plan's action.
plan::PlannedAction duplicate_of(const std::string& dup, const std::string& keep, const std::string& q) {
  auto a = action(ActionType::Quarantine, dup, q + dup);
  a.preconditions.push_back("kept_copy:" + keep);
  a.preconditions.push_back("kept_copy_blake3:" + exec_test::b3(read_file(keep)));
  a.preconditions.push_back("kept_copy_match:exact");
  return a;
}

ProgramRun purge(const Scene& s, const std::string& journal, bool as_nobody, const exec_test::ChildPlace& place = {}) {
  const std::vector<std::string> args = {
      "purge",         "--journal", journal, "--approved-by", "ana", "--approval-ack", std::string(ex::kPurgeSentence),
      "--ttl-override"};
  return as_nobody ? s.nobody(args) : s.root(args, place);
}

// Why another user's file cannot be kept from writers, as seen from `view`.
std::string blind_because(View view) {
  switch (view) {
    case View::kHost:
      return "and not every process can be looked at (process ";
    case View::kPidNamespace:
      return "and not every process can be looked at (this process runs in a PID namespace of its own";
    case View::kHidepid:
      return "and not every process can be looked at (/proc shows this user's processes alone";
  }
  return "";
}

// An offload of `source` to the tier on the other file system, planned,
// copied and (`verify`) verified as root; the plan's path, or "" once a
// step failed (said in the findings).
struct Offload {
  std::string plan;
  std::string journal;
  std::string evict_ack;
};

Offload offload_as_root(Scene& s, const std::string& source, int copy_status, bool verify,
                        const std::vector<std::string>& copy_says = {}) {
  Offload o{s / "offload.json", s / "offload-journal.json", {}};
  const ProgramRun planned =
      s.root({"offload-plan", "--dest-root", s / "far/tier", "--output", o.plan, "--sources", source});
  s.found.said(planned, 0, {}, "offload-plan");
  s.found.said(s.root({"offload-copy", "--plan", o.plan, "--journal", o.journal, "--approved-by", "ana",
                       "--approval-ack", ack_in(planned)}),
               copy_status, copy_says, "offload-copy");
  if (verify) {
    const ProgramRun verified = s.root({"offload-verify", "--journal", o.journal, "--plan", o.plan});
    s.found.said(verified, 0, {}, "offload-verify");
    o.evict_ack = ack_in(verified);
  }
  return o;
}

struct Row {
  std::string name;
  std::function<void(Scene&)> run;
};

// The rows of one command from each view named.
template <typename Road>
void rows_of(std::vector<Row>& rows, const std::string& name, std::initializer_list<View> views, Road road) {
  for (const View v : views) {
    rows.push_back({name + " " + view_name(v), [road, v](Scene& s) {
                      s.view = v;
                      road(s);
                    }});
  }
}

TEST(WritersOutOfSight, NoFileIsTakenFromAWriterTheRunCannotSeeOrStop) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and unshare";
  }
  std::vector<Row> rows;

  // The kept copy of a duplicate is another user's, held open by its owner:
  // the duplicate stays in quarantine.
  rows_of(rows, "purge, the kept copy held", {View::kHost, View::kPidNamespace, View::kHidepid}, [](Scene& s) {
    write_file(s / "src/dup.txt", kContent);
    write_file(s / "keep/k.txt", kContent);
    const std::string journal = s / "q-journal.json";
    s.execute(sealed_plan({duplicate_of(s / "src/dup.txt", s / "keep/k.txt", s / "q")}), journal, false);
    s.found.said(s.last, 0, {}, "execute");
    s.give_away({s / "keep/k.txt"});
    HeldOpen writer(s / "keep/k.txt");
    s.found.expect(writer.opened(), "the writer could not open the kept copy");
    s.found.said(purge(s, journal, true), 4,
                 {s / "keep/k.txt" +
                  " cannot be kept from writers: it is another user's file (user 0), on which this "
                  "user takes no read lease, " +
                  blind_because(s.view)},
                 "purge");
    s.found.expect(writer.later(), "the writer could not write its later line");
    s.found.whole(s / "q" + s / "src/dup.txt", kContent, kNobody, "the duplicate in quarantine");
    s.found.whole(s / "keep/k.txt", kContent + kLater, 0, "the kept copy");
  });

  // Another user's file held open by its owner, quarantined onto another
  // file system: it stays in place, and nothing is copied.
  rows_of(rows, "a quarantine onto another file system, the file held",
          {View::kHost, View::kPidNamespace, View::kHidepid}, [](Scene& s) {
            write_file(s / "src/a.log", kContent);
            const auto p =
                sealed_plan({action(ActionType::Quarantine, s / "src/a.log", s / "far/q" + s / "src/a.log")});
            s.give_away({s / "src/a.log"});
            HeldOpen writer(s / "src/a.log");
            s.execute(p, s / "journal.json", true);
            s.found.said(s.last, 4,
                         {s / "src/a.log" +
                              " cannot be kept from writers: it is another user's file (user 0), on "
                              "which this user takes no read lease, " +
                              blind_because(s.view),
                          "it is left in place and nothing was copied"},
                         "execute");
            s.found.expect(writer.later(), "the writer could not write its later line");
            s.found.whole(s / "src/a.log", kContent + kLater, 0, "the file");
            s.found.expect(!exists(s / "far/q" + s / "src/a.log"), "a copy was left in the quarantine");
          });

  // The same within one file system: a rename takes nothing from the
  // writer, whose later line lands in the file where the run put it.
  rows_of(rows, "a quarantine within one file system, the file held", {View::kPidNamespace}, [](Scene& s) {
    write_file(s / "src/a.log", kContent);
    const auto p = sealed_plan({action(ActionType::Quarantine, s / "src/a.log", s / "q" + s / "src/a.log")});
    s.give_away({s / "src/a.log"});
    HeldOpen writer(s / "src/a.log");
    s.execute(p, s / "journal.json", true);
    s.found.said(s.last, 0, {"1 succeeded"}, "execute");
    s.found.expect(writer.later(), "the writer could not write its later line");
    s.found.whole(s / "q" + s / "src/a.log", kContent + kLater, 0, "the quarantined file");
    s.found.expect(!exists(s / "src/a.log"), "a file is left at the old place");
  });

  rows_of(rows, "route, the file held", {View::kHost}, [](Scene& s) {
    write_file(s / "in/notes.txt", kContent);
    s.give_away({s / "in/notes.txt"});
    HeldOpen writer(s / "in/notes.txt");
    const std::string plan_file = s / "rp.json";
    s.found.said(s.nobody({"route", s / "in", "--plan-out", plan_file}), 0, {}, "route --plan-out");
    std::vector<std::string> execute = {"route",     s / "in",           "--execute",     "--plan", plan_file,
                                        "--journal", s / "journal.json", "--approved-by", "ana"};
    const ProgramRun asked = s.nobody(execute);
    const auto open = asked.err.find('"');
    const auto close = asked.err.rfind('"');
    s.found.expect(open != close, "route did not name its acknowledgement: " + asked.err);
    execute.push_back("--approval-ack");
    execute.push_back(open == close ? std::string() : asked.err.substr(open + 1, close - open - 1));
    s.found.said(s.nobody(execute), 0, {"1 moved"}, "route --execute");
    s.found.expect(writer.later(), "the writer could not write its later line");
    std::string moved = s / "in/notes.txt";
    std::error_code none;
    for (const auto& e : fs::recursive_directory_iterator(s / "in/Vantrel Routed", none)) {
      if (e.path().filename() == "notes.txt") moved = e.path().string();
    }
    s.found.whole(moved, kContent + kLater, 0, "the routed file");
    s.found.expect(!exists(s / "in/notes.txt"), "a file is left at the old place");
  });

  // A duplicate another user holds open, linked to its kept file: neither
  // can be kept from writers, and the duplicate stays a file of its own.
  rows_of(rows, "a hard link, the duplicate held", {View::kHost, View::kPidNamespace}, [](Scene& s) {
    write_file(s / "keep/a.txt", kContent);
    write_file(s / "dup/b.txt", kContent);
    const auto p = sealed_plan({action(ActionType::Hardlink, s / "keep/a.txt", s / "dup/b.txt")});
    s.give_away({s / "keep/a.txt", s / "dup/b.txt"});
    HeldOpen writer(s / "dup/b.txt");
    s.execute(p, s / "journal.json", true);
    s.found.said(s.last, 4, {"cannot be kept from writers", blind_because(s.view)}, "execute");
    s.found.expect(writer.later(), "the writer could not write its later line");
    s.found.whole(s / "dup/b.txt", kContent + kLater, 0, "the duplicate");
    s.found.whole(s / "keep/a.txt", kContent, 0, "the kept file");
  });

  // An offload's source another user holds open, evicted: it stays in
  // place with its copy.
  rows_of(rows, "offload-evict, the file held", {View::kHost, View::kPidNamespace}, [](Scene& s) {
    write_file(s / "src/big.bin", kContent);
    const Offload o = offload_as_root(s, s / "src/big.bin", 0, true);
    s.give_away({s / "src/big.bin", s / "far/tier/big.bin"});
    HeldOpen writer(s / "src/big.bin");
    s.found.said(s.nobody({"offload-evict", "--plan", o.plan, "--journal", o.journal, "--approved-by", "ana",
                           "--approval-ack", o.evict_ack, "--verified-count", "1"}),
                 1,
                 {s / "src/big.bin" + " cannot be kept from writers: it is another user's file (user 0)",
                  blind_because(s.view), "it and its copy are left as they are"},
                 "offload-evict");
    s.found.expect(writer.later(), "the writer could not write its later line");
    s.found.whole(s / "src/big.bin", kContent + kLater, 0, "the file");
    s.found.whole(s / "far/tier/big.bin", kContent, 0, "its copy");
  });

  // A log its program holds open through the offload: the copy refuses it
  // alone, verify and rollback say so, and nothing is left on the tier.
  rows.push_back(
      {"an offload of a log held open, and its rollback", [](Scene& s) {
         const std::string log = s / "src/service.log";
         write_file(log, kContent);
         HeldOpen writer(log);
         const Offload o =
             offload_as_root(s, log, 1, false,
                             {"refused: " + log + ": " + log + " is open for writing by process ", "it is not copied",
                              "next: offload-copy with this journal copies a file once nothing writes to it"});
         s.found.said(s.root({"offload-verify", "--journal", o.journal}), 1,
                      {"not verified, as they have no copy: " + log}, "offload-verify");
         s.found.said(s.root({"offload-rollback", "--journal", o.journal}), 0, {"never copied=1"}, "offload-rollback");
         s.found.expect(writer.later(), "the writer could not write its later line");
         s.found.whole(log, kContent + kLater, 0, "the log");
         s.found.expect(!exists(s / "far/tier/service.log"), "a copy of the log is on the tier");
       }});

  // A log written to once its copy is made (opened, appended to, closed):
  // verify says what to do, and the rollback ends the run for it, at once
  // and for good.
  rows.push_back({"an offload of a log written to after its copy, and its rollback", [](Scene& s) {
                    const std::string log = s / "src/service.log";
                    write_file(log, kContent);
                    const Offload o = offload_as_root(s, log, 0, false);
                    write_file(log, kContent + kLater);
                    s.found.said(s.root({"offload-verify", "--journal", o.journal}), 1,
                                 {"hash mismatch on entry " + log + ": source and dest differ; next: " + log +
                                      " changed since it was copied",
                                  "offload-rollback --journal " + o.journal + " ends the run for it"},
                                 "offload-verify");
                    s.found.said(s.root({"offload-rollback", "--journal", o.journal}), 0,
                                 {"changed: " + log + " (its copy " + s / "far/tier/service.log" + ")"},
                                 "offload-rollback");
                    s.found.said(s.root({"offload-rollback", "--journal", o.journal}), 0, {"rolled back before=1"},
                                 "offload-rollback run again");
                    s.found.whole(log, kContent + kLater, 0, "the log");
                  }});

  // A file-size limit below the duplicate's size: were its kept copy to
  // change as it goes, it could not be written back whole, so it stays.
  rows.push_back({"purge under a file-size limit below the duplicate's size", [](Scene& s) {
                    const std::string big(256 * 1024, 'b');
                    write_file(s / "src/dup.bin", big);
                    write_file(s / "keep/k.bin", big);
                    const std::string journal = s / "q-journal.json";
                    s.execute(sealed_plan({duplicate_of(s / "src/dup.bin", s / "keep/k.bin", s / "q")}), journal,
                              false);
                    s.found.said(s.last, 0, {}, "execute");
                    exec_test::ChildPlace place;
                    place.limits.emplace_back(RLIMIT_FSIZE, 64 * 1024);
                    s.found.said(purge(s, journal, false, place), 4,
                                 {s / "q" + s / "src/dup.bin" +
                                  " is not removed: what it holds (262144 bytes) could "
                                  "not be written back whole"},
                                 "purge");
                    s.found.whole(s / "q" + s / "src/dup.bin", big, 0, "the duplicate in quarantine");
                    s.found.whole(s / "keep/k.bin", big, 0, "the kept copy");
                  }});

  // A file of a group its user is not in, moved onto another file system
  // by that user: the copy could not be given the group, so nothing moves.
  rows.push_back({"a quarantine onto another file system of a file whose group cannot be kept", [](Scene& s) {
                    const std::string mine = s / "src/mine.txt";
                    write_file(mine, kContent);
                    const auto p = sealed_plan({action(ActionType::Quarantine, mine, s / "far/q" + mine)});
                    s.give_away();
                    ::lchown(mine.c_str(), kNobody, 0);
                    ::chmod(mine.c_str(), 0640);
                    s.execute(p, s / "journal.json", true);
                    s.found.said(s.last, 4, {"owner 65534:0 not kept on the copy"}, "execute");
                    s.found.whole(mine, kContent, kNobody, "the file");
                    struct stat st {};
                    s.found.expect(::lstat(mine.c_str(), &st) == 0 && st.st_gid == 0, "the file's group changed");
                    s.found.expect(!exists(s / "far/q" + mine), "a copy was left in the quarantine");
                  }});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramTree t;
    const std::string far = t / "far";
    fs::create_directories(far);
    const bool hidepid = row.name.ends_with(view_name(View::kHidepid));
    auto found = vd_test::in_mount_namespace([&]() -> std::string {
      if (::mount("vd-far", far.c_str(), "tmpfs", 0, "mode=0755") != 0) return "no tmpfs could be mounted";
      if (hidepid && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
        return "no /proc with hidepid could be mounted";
      }
      Scene scene{t, View::kHost, {}, {}};
      row.run(scene);
      return scene.found.text;
    });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "");
  }
}

}  // namespace
