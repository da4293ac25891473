// What purge checks and says before it deletes, as the built program: its
// dry run refuses every journal the purge refuses, the same way; a
// quarantined copy that is not where the journal says is named by purge
// (which ends as a partial purge) and by rollback, with where it was looked
// for, and neither calls it purged.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/journal_store.h"
#include "exec/purge.h"
#include "exec/receipts/context.h"
#include "exec/fs_ops.h"
#include "kit/hold_mark.h"
#include "program_fixture.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

const std::vector<std::string> kNames = {"a.txt", "b.txt", "sub/c.txt"};

// A quarantine run of three files below `dir`, executed: its journal.
struct QuarantineRun {
  std::string dir;
  std::string journal;
  std::string source(const std::string& name) const { return dir + "/src/" + name; }
  std::string target(const std::string& name) const { return dir + "/q" + source(name); }
};

QuarantineRun quarantine(const ProgramTree& t, const std::string& name) {
  QuarantineRun run{t / name, t / (name + "/run/journal.json")};
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) {
    write_file(run.source(n), "content of " + n);
    actions.push_back(action(ActionType::Quarantine, run.source(n), run.target(n)));
  }
  const auto p = sealed_plan(std::move(actions));
  auto r = t.run({"execute", "--plan", t.write_plan(p, name + ".json"), "--journal", run.journal, "--approved-by",
                  "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
  EXPECT_EQ(r.status, 0) << r.err;
  return run;
}

exec_test::ProgramRun purge(const ProgramTree& t, const QuarantineRun& run, bool dry) {
  std::vector<std::string> args = {"purge", "--journal", run.journal, "--approved-by", "ana", "--approval-ack",
                                   std::string(ex::kPurgeSentence), "--ttl-override"};
  if (dry) args.push_back("--dry-run");
  return t.run(args);
}

void flip_bit(const std::string& path, std::size_t at) {
  std::string bytes = read_file(path);
  ASSERT_LT(at, bytes.size()) << path;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x04);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The log without its last `lines` lines.
void cut_lines(const std::string& path, int lines) {
  std::string bytes = read_file(path);
  for (int k = 0; k < lines; ++k) bytes.erase(bytes.rfind('\n', bytes.size() - 2) + 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each damaged journal is refused by the dry run exactly as by the purge:
// the same status and reason, and nothing is deleted by either.
TEST(PurgeChecks, ADryRunRefusesWhatThePurgeRefuses) {
  struct Case {
    std::string name;
    std::function<void(const QuarantineRun&)> damage;
  };
  const auto log = [](const QuarantineRun& run) { return exec::receipts::receipt_path_for_journal(run.journal); };
  const std::vector<Case> cases = {
      {"a bit of the seal's signature flipped",
       [](const QuarantineRun& r) { flip_bit(ex::seal_path_for(r.journal), 5); }},
      {"a bit of the seal's record flipped",
       [](const QuarantineRun& r) {
         const std::string seal = read_file(ex::seal_path_for(r.journal));
         flip_bit(ex::seal_path_for(r.journal), seal.find("\"journal_blake3\"") + 20);
       }},
      {"the seal removed", [](const QuarantineRun& r) { fs::remove(ex::seal_path_for(r.journal)); }},
      {"the journal edited",
       [](const QuarantineRun& r) { flip_bit(r.journal, read_file(r.journal).find("\"rationale\"") + 15); }},
      {"a forged state log line",
       [](const QuarantineRun& r) {
         std::ofstream(ex::state_path_for(r.journal)) << "- {\"seq\":0,\"prev\":\"x\",\"dirs\":[],\"entries\":[]}\n";
       }},
      {"a receipt damaged",
       [log](const QuarantineRun& r) { flip_bit(log(r), read_file(log(r)).find("\"op_id\"") + 10); }},
      {"the last receipts cut away", [log](const QuarantineRun& r) { cut_lines(log(r), 2); }},
      {"the receipt log removed", [log](const QuarantineRun& r) { fs::remove(log(r)); }},
  };
  ProgramTree t;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const QuarantineRun run = quarantine(t, fmt::format("case{}", k));
    cases[k].damage(run);
    const auto dry = purge(t, run, true);
    const auto real = purge(t, run, false);
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_EQ(dry.status, real.status) << dry.err;
    const std::string reason = real.err.substr(std::string("purge failed: ").size());
    EXPECT_TRUE(dry.err.ends_with(reason)) << "dry run: " << dry.err << "purge: " << real.err;
    for (const auto& n : kNames) EXPECT_TRUE(exists(run.target(n))) << n;
  }
}

// A socket made at `path`, left there once closed; false where none can be.
bool make_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return made;
}

bool can_drop_privileges() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The nth (from 1) renameat2 call of an strace output that names `name`; 0
// for none.
int nth_rename_naming(const std::string& trace, const std::string& name) {
  std::istringstream lines(read_file(trace));
  int nth = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("renameat2(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    ++nth;
    if (line.find("\"" + name + "\"") != std::string::npos) return nth;
  }
  return 0;
}

// A quarantine run of kNames below `dir` whose a.txt names the kept copy
// src/kept.txt, executed.
QuarantineRun quarantine_with_kept_copy(const ProgramTree& t, const std::string& name) {
  QuarantineRun run{t / name, t / (name + "/run/journal.json")};
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) {
    write_file(run.source(n), "content of " + n);
    actions.push_back(action(ActionType::Quarantine, run.source(n), run.target(n)));
  }
  write_file(run.source("kept.txt"), "content of a.txt");
  actions[0].preconditions.push_back("kept_copy:" + run.source("kept.txt"));
  actions[0].preconditions.push_back("kept_copy_blake3:" + exec_test::b3("content of a.txt"));
  actions[0].preconditions.push_back("kept_copy_match:exact");
  const auto p = sealed_plan(std::move(actions));
  const auto r = t.run({"execute", "--plan", t.write_plan(p, name + ".json"), "--journal", run.journal,
                        "--approved-by", "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
  EXPECT_EQ(r.status, 0) << r.err;
  return run;
}

// The dry run, then the purge, of `run`, as the user `prefix` runs them:
// both end with `status` and say `says`; a failure's reason (status 1) is
// the dry run's word for word, and each file of `kept` the purge keeps
// (status 4) the dry run names as kept.
void purge_and_dry_run_agree(const ProgramTree& t, const QuarantineRun& run, int status, const std::string& says,
                             const std::vector<std::string>& kept = {},
                             const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> args = {"purge", "--journal", run.journal, "--approved-by", "ana", "--approval-ack",
                                   std::string(ex::kPurgeSentence), "--ttl-override", "--dry-run"};
  const auto dry = t.run(args, prefix, {"ASAN_OPTIONS=detect_leaks=0"});
  args.pop_back();
  const auto real = t.run(args, prefix, {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(real.status, status) << real.err;
  EXPECT_EQ(dry.status, real.status) << "dry run: " << dry.err << "purge: " << real.err;
  EXPECT_NE(real.err.find(says), std::string::npos) << real.err;
  EXPECT_NE(dry.err.find(says), std::string::npos) << dry.err;
  if (status == 1) {
    const std::string reason = real.err.substr(std::string("purge failed: ").size());
    EXPECT_TRUE(dry.err.ends_with(reason)) << "dry run: " << dry.err << "purge: " << real.err;
  }
  for (const auto& n : kept) {
    const std::string named = " " + run.target(n) + " (" + run.source(n) + "): ";
    EXPECT_NE(real.err.find("\n  kept: "), std::string::npos) << real.err;
    EXPECT_NE(real.err.find(named), std::string::npos) << real.err;
    EXPECT_NE(dry.err.find("\n  kept: "), std::string::npos) << dry.err;
    EXPECT_NE(dry.err.find(named), std::string::npos) << dry.err;
  }
}

// Every refusal of a purge is its dry run's, with the same status and
// words, and neither deletes what the purge refuses: the quarantine's mark
// or its lock something the program never made (each put in place in turn,
// then mended), a partial write-back where a purge cut short leaves a file
// aside, a kept copy the purge cannot keep from writers (another user's),
// and a run cut short before it recorded what it moved (which only its
// rollback ends).
TEST(PurgeChecks, APurgeAndItsDryRunAgreeOnEveryRefusal) {
  ProgramTree t;
  {
    const QuarantineRun run = quarantine_with_kept_copy(t, "marks");
    const std::string mark = run.dir + "/q/" + std::string(kit::kHoldMarkName);
    const std::string lock = run.dir + "/q/" + std::string(kit::kHoldLockName);
    struct Case {
      std::string name;
      std::string at;
      char kind;  // 'p' FIFO, 'l' link, 'd' folder, 's' socket, 'c' device, 'h' a huge file
      std::string says;
    };
    std::vector<Case> cases;
    for (const auto& [kind, what] : std::vector<std::pair<char, std::string>>{
             {'p', "a FIFO"}, {'l', "a link"}, {'d', "a folder"}, {'s', "a socket"}, {'c', "a device"}}) {
      cases.push_back({"the mark " + what, mark, kind, "is not the program's mark"});
      cases.push_back({"the lock " + what, lock, kind, "cannot be changed: its lock " + lock + " is "});
    }
    cases.push_back({"the mark a huge file", mark, 'h', "it is not the program's mark: move it out of the way"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string saved = c.at + ".saved";
      fs::rename(c.at, saved);
      bool made = true;
      switch (c.kind) {
        case 'p': made = ::mkfifo(c.at.c_str(), 0600) == 0; break;
        case 'l': fs::create_symlink(saved, c.at); break;
        case 'd': fs::create_directory(c.at); break;
        case 's': made = make_socket(c.at); break;
        case 'c': made = ::mknod(c.at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; break;
        default:
          fs::copy_file(saved, c.at);
          fs::resize_file(c.at, fs::file_size(saved) + (std::uintmax_t{1} << 30));
      }
      if (made) {
        purge_and_dry_run_agree(t, run, 1, c.says);
        for (const auto& n : kNames) EXPECT_TRUE(exists(run.target(n))) << n;
      } else {
        std::cout << "[   NOTE   ] " << c.name << ": this machine cannot make it\n";
      }
      fs::remove(c.at);
      fs::rename(saved, c.at);
    }
  }
  {
    SCOPED_TRACE("a partial write-back where a purge cut short puts the file aside");
    const QuarantineRun run = quarantine_with_kept_copy(t, "aside");
    const auto entries = ex::read_journal(run.journal);
    ASSERT_TRUE(entries.has_value());
    const auto e = std::ranges::find(*entries, run.target("b.txt"), [](const ex::JournalEntry& x) { return *x.target; });
    ASSERT_NE(e, entries->end());
    fs::remove(run.target("b.txt"));
    const std::string aside = exec::fsops::temp_path_beside(run.target("b.txt"), e->op_id);
    write_file(aside, "content of");
    purge_and_dry_run_agree(t, run, 4, "1 kept in quarantine", {"b.txt"});
    EXPECT_EQ(read_file(aside), "content of");
    EXPECT_FALSE(exists(run.target("a.txt")));
  }
  if (can_drop_privileges()) {
    SCOPED_TRACE("a kept copy of another user, which the purge cannot keep from writers");
    ProgramTree other;
    const QuarantineRun run = quarantine_with_kept_copy(other, "theirs");
    for (const auto& e : fs::recursive_directory_iterator(other.dir().path())) ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(other.dir().path().c_str(), 65534, 65534);
    ::chown(run.source("kept.txt").c_str(), 0, 0);
    purge_and_dry_run_agree(other, run, 4, "cannot be kept from writers: it is another user's file (user 0)",
                            {"a.txt"}, kAsNobody);
    EXPECT_TRUE(exists(run.target("a.txt")));
    EXPECT_FALSE(exists(run.target("b.txt")));
  } else {
    std::cout << "[   NOTE   ] a kept copy of another user: needs root and setpriv\n";
  }
  if (::access("/usr/bin/strace", X_OK) == 0) {
    SCOPED_TRACE("a run cut short before it recorded what it moved");
    // Killed by its tracer as it moves its second file: the journal records
    // all three begun, one moved, none done.
    QuarantineRun run{t / "cut", t / "cut/run/journal.json"};
    std::vector<plan::PlannedAction> actions;
    const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
    for (const std::string& n : names) {
      write_file(run.source(n), "content of " + n);
      actions.push_back(action(ActionType::Quarantine, run.source(n), run.target(n)));
    }
    const auto p = sealed_plan(std::move(actions));
    const std::vector<std::string> execute = {"execute", "--plan", t.write_plan(p, "cut.json"), "--journal",
                                              run.journal, "--approved-by", "ana", "--approval-ack",
                                              *ex::required_acknowledgement_for_plan(p)};
    const std::string trace = t / "trace.txt";
    const auto traced = t.run(execute, {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=renameat2"},
                              {"ASAN_OPTIONS=detect_leaks=0"});
    if (traced.err.find("ptrace") != std::string::npos) {
      std::cout << "[   NOTE   ] a run cut short: ptrace is not permitted\n";
      return;
    }
    ASSERT_EQ(traced.status, 0) << traced.err;
    const int nth = nth_rename_naming(trace, "second.txt");
    ASSERT_GT(nth, 0) << read_file(trace);
    ASSERT_EQ(t.run({"rollback", run.journal}).status, 0);
    fs::remove_all(t / "cut/run");
    const auto killed = t.run(execute,
                              {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                               fmt::format("inject=renameat2:signal=KILL:when={}", nth)},
                              {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(exists(run.target("first.txt")));
    purge_and_dry_run_agree(t, run, 1,
                            "purge refused: the run of journal " + run.journal +
                                " was cut short: 1 file it moved has no recorded outcome with a complete receipt (2 "
                                "files it began to move were not moved yet), and nothing of a run cut short is "
                                "purged; nothing was deleted; roll the run back with: vantrel-dorrik rollback " +
                                run.journal);
    EXPECT_EQ(read_file(run.target("first.txt")), "content of first.txt");
    const auto back = t.run({"rollback", run.journal});
    EXPECT_EQ(back.status, 0) << back.err;
    for (const std::string& n : names) EXPECT_EQ(read_file(run.source(n)), "content of " + n) << n;
  } else {
    std::cout << "[   NOTE   ] a run cut short: strace is not installed\n";
  }
}

// A copy moved out of its place by hand, its folder gone, or the whole
// quarantine moved away: the dry run and the purge name each copy they do
// not find (the quarantine moved away in those words, with the folder the
// journal expects) and end as a partial purge; the others are deleted. The
// rollback names where it looked and calls only the deleted ones purged;
// once the copies are back where the journal says, it restores them.
TEST(PurgeChecks, ACopyNotWhereTheJournalSaysIsNamedAndNeverCalledPurged) {
  struct Case {
    std::string name;
    std::vector<std::string> missing;  // of kNames
    std::function<void(const QuarantineRun&, bool back)> move;
    std::string said;  // in the purge's line for each missing copy, {target} and {folder} filled in
  };
  const std::vector<Case> cases = {
      {"a copy moved by hand", {"b.txt"},
       [](const QuarantineRun& r, bool back) {
         const std::string aside = r.dir + "/aside";
         // (A rollback removes the folders the run made once they are empty.)
         if (back) fs::create_directories(fs::path(r.target("b.txt")).parent_path());
         back ? fs::rename(aside, r.target("b.txt")) : fs::rename(r.target("b.txt"), aside);
       },
       "nothing is at {target}, where the journal says its quarantined copy lies; the journal records no purge of it"},
      {"its folder moved", {"sub/c.txt"},
       [](const QuarantineRun& r, bool back) {
         const std::string folder = fs::path(r.target("sub/c.txt")).parent_path();
         if (back) fs::create_directories(fs::path(folder).parent_path());
         back ? fs::rename(r.dir + "/aside", folder) : fs::rename(folder, r.dir + "/aside");
       },
       "the folder {folder} that held its quarantined copy {target} is not there; the journal records no purge of it"},
      {"the quarantine moved away", kNames,
       [](const QuarantineRun& r, bool back) {
         back ? fs::rename(r.dir + "/moved", r.dir + "/q") : fs::rename(r.dir + "/q", r.dir + "/moved");
       },
       "the quarantine {q} is not there (moved away or removed); the journal expects its quarantined copy at "
       "{target}; the journal records no purge of it"},
  };
  ProgramTree t;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const QuarantineRun run = quarantine(t, fmt::format("case{}", k));
    c.move(run, false);
    const auto line_of = [&](const std::string& n) {
      std::string text = c.said;
      const std::pair<std::string, std::string> fills[] = {
          {"{target}", run.target(n)}, {"{folder}", fs::path(run.target(n)).parent_path()}, {"{q}", run.dir + "/q"}};
      for (const auto& [key, value] : fills) {
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
      }
      return text;
    };
    const bool all = c.missing.size() == kNames.size();
    const std::string moved = fmt::format("; the quarantine {}/q was moved away or removed: the journal expects 3 "
                                          "quarantined copies in it, and it is not there:",
                                          run.dir);
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "purge");
      const auto r = purge(t, run, dry);
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_EQ(r.err.find("purged at"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fmt::format("quarantined cop{} not found where the journal says",
                                       c.missing.size() == 1 ? "y" : "ies")),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find(moved) != std::string::npos, all) << r.err;
      for (const auto& n : c.missing) {
        EXPECT_NE(r.err.find(fmt::format(" {} ({}): {}", run.target(n), run.source(n), line_of(n))),
                  std::string::npos)
            << n << "\n" << r.err;
      }
      if (!dry && !all) EXPECT_TRUE(r.out.starts_with(fmt::format("purged:  {} file(s)\n", 3 - c.missing.size())));
      if (!dry) EXPECT_EQ(r.out.find("no quarantined entries found"), std::string::npos) << r.out;
    }
    const auto entries = ex::read_journal(run.journal);
    ASSERT_TRUE(entries.has_value());
    for (const auto& e : *entries) {
      const bool missing = std::ranges::any_of(c.missing, [&](const auto& n) { return *e.target == run.target(n); });
      EXPECT_EQ(e.purged_at.has_value(), !missing) << *e.target;
    }

    const auto back = t.run({"rollback", run.journal});
    EXPECT_EQ(back.status, 4) << back.err;
    for (const auto& n : kNames) {
      const bool missing = std::ranges::find(c.missing, n) != c.missing.end();
      const std::string named = "\n  not restored: " + run.source(n) + ": ";
      EXPECT_NE(back.err.find(named + (missing ? line_of(n) : "its quarantined copy " + run.target(n) +
                                                                  " was purged at ")),
                std::string::npos)
          << n << "\n" << back.err;
    }
    if (all) EXPECT_NE(back.err.find(moved.substr(2, moved.size() - 3) + ": put it back there"), std::string::npos)
        << back.err;
    c.move(run, true);
    const auto again = t.run({"rollback", run.journal});
    EXPECT_EQ(again.status, all ? 0 : 4) << again.err;
    for (const auto& n : c.missing) EXPECT_EQ(read_file(run.source(n)), "content of " + n);
    EXPECT_TRUE(t.receipts_verify(run.journal));
  }
}

// A rollback killed by its tracer before it recorded what it put back (it
// records a batch once every file of it is back): the dry run and the purge
// tell the files that are back at their place as put back, not in
// quarantine and not purged, naming both paths and the rollback that
// completes their record; they never call them copies not found. The copy
// still in quarantine is deleted, and the next rollback counts the others
// as already back.
TEST(PurgeChecks, AFileARollbackCutShortPutBackIsToldAsPutBackNotAsACopyNotFound) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramTree t;
  // Where the rollback moves its last file back (it goes newest first:
  // sub/c.txt, b.txt, then a.txt).
  const QuarantineRun traced = quarantine(t, "traced");
  const std::string trace = t / "trace.txt";
  const auto whole = t.run({"rollback", traced.journal}, {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                                          "trace=renameat2"},
                           {"ASAN_OPTIONS=detect_leaks=0"});
  if (whole.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace is not permitted";
  ASSERT_EQ(whole.status, 0) << whole.err;
  const int nth = nth_rename_naming(trace, "a.txt");
  ASSERT_GT(nth, 0) << read_file(trace);

  const QuarantineRun run = quarantine(t, "cut");
  const auto killed = t.run({"rollback", run.journal},
                            {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                             fmt::format("inject=renameat2:signal=KILL:when={}", nth)},
                            {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  const std::vector<std::string> back = {"b.txt", "sub/c.txt"};
  for (const auto& n : back) ASSERT_EQ(read_file(run.source(n)), "content of " + n) << n;
  ASSERT_TRUE(exists(run.target("a.txt")));
  const auto entries = ex::read_journal(run.journal);
  ASSERT_TRUE(entries.has_value());
  const auto op_of = [&](const std::string& n) {
    for (const auto& e : *entries) {
      if (*e.target == run.target(n)) return e.op_id;
    }
    return std::string();
  };
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "purge");
    const auto r = purge(t, run, dry);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    for (const auto& n : back) {
      EXPECT_NE(r.out.find(fmt::format("put back: {} {} is back at its place, holding what was quarantined: a "
                                       "rollback put it back from {} and was cut short before it recorded so; it is "
                                       "no longer in quarantine and nothing of it is purged; run vantrel-dorrik "
                                       "rollback {} to complete its record\n",
                                       op_of(n), run.source(n), run.target(n), run.journal)),
                std::string::npos)
          << n << "\n" << r.out;
    }
  }
  EXPECT_FALSE(exists(run.target("a.txt")));
  for (const auto& n : back) EXPECT_EQ(read_file(run.source(n)), "content of " + n) << n;

  const auto after = t.run({"rollback", run.journal});
  EXPECT_EQ(after.status, 4) << after.err;
  EXPECT_NE(after.err.find("not restored: " + run.source("a.txt") + ": its quarantined copy " + run.target("a.txt") +
                           " was purged at "),
            std::string::npos)
      << after.err;
  for (const auto& n : back) EXPECT_EQ(after.err.find("not restored: " + run.source(n)), std::string::npos) << n;
  const auto recorded = ex::read_journal(run.journal);
  ASSERT_TRUE(recorded.has_value());
  for (const auto& e : *recorded) {
    if (*e.target != run.target("a.txt")) EXPECT_EQ(e.status, ex::JournalStatus::RolledBack) << *e.target;
  }
  EXPECT_TRUE(t.receipts_verify(run.journal));
}

}  // namespace
