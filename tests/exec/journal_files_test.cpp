// The files beside a journal as every command that reads them finds them:
// a receipt log ending in what an interrupted append leaves, or in damage; a
// FIFO, a link or a huge hole where a journal's file should be. Every reader
// gives one verdict, at once and before anything is moved or deleted, and a
// run that goes ahead can always record what it did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/journal.h"
#include "exec/purge.h"
#include "program_fixture.h"

namespace {

namespace ex = exec::executor;
using exec_test::ack_in;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

const std::vector<std::string> kNames = {"a.txt", "b/c.txt", "b/d.bin"};

std::string content_of(const std::string& name) { return "content of " + name + std::string(2000, 'x'); }
std::string quarantined(const ProgramTree& t, const std::string& name) { return t / "q" + t / ("src/" + name); }

// A quarantine run of the three files into t/q, journalled at t/journal.json.
std::string quarantine_run(const ProgramTree& t) {
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) {
    write_file(t / ("src/" + n), content_of(n));
    actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), quarantined(t, n)));
  }
  const auto p = sealed_plan(actions);
  const std::string journal = t / "journal.json";
  auto run = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                    "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
  EXPECT_EQ(run.status, 0) << run.err;
  return journal;
}

const std::string kSentence(ex::kPurgeSentence);

// Every command that reads the journal's files, bounded by `timeout` so
// that one that waits on what it reads fails the test rather than hangs it.
ProgramRun run_bounded(const ProgramTree& t, std::vector<std::string> args) {
  return t.run(std::move(args), {"/usr/bin/timeout", "60"});
}
ProgramRun dry_run(const ProgramTree& t, const std::string& journal) {
  return run_bounded(t, {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", kSentence,
                         "--ttl-override", "--dry-run"});
}
ProgramRun purge(const ProgramTree& t, const std::string& journal) {
  return run_bounded(t, {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", kSentence,
                         "--ttl-override"});
}
ProgramRun rollback(const ProgramTree& t, const std::string& journal) { return run_bounded(t, {"rollback", journal}); }
ProgramRun verify(const ProgramTree& t, const std::string& log, const std::string& public_key) {
  return run_bounded(t, {"verify-receipts", "--receipt-file", log, "--pubkey", public_key});
}

std::size_t in_quarantine(const ProgramTree& t) {
  std::size_t n = 0;
  for (const auto& name : kNames) n += exists(quarantined(t, name)) ? 1 : 0;
  return n;
}

// A receipt log's tail: what an append cut short leaves (mended: set aside
// and the run goes on) or damage (refused before anything acts), one
// verdict from verify-receipts, the dry run, purge and rollback, and the
// commands after them finish or refuse the same way: never "changed by
// another writer".
TEST(JournalFiles, AReceiptLogsTailGetsOneVerdictFromEveryReaderAndTheRunCanRecord) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& log)> tail;  // bytes appended to the log
    bool mended;
    std::string refusal;  // the refusal every reader gives
  };
  const auto nul = [](std::size_t n) { return [n](const std::string&) { return std::string(n, '\0'); }; };
  const auto text = [](std::size_t n) {
    return [n](const std::string&) {
      std::string t;
      while (t.size() < n) t += "{\"schema_version\":\"vd-receipts/1\",\"op_id\":\"torn\"";
      return t.substr(0, n);
    };
  };
  // A receipt cut in its middle: what a crash in its append leaves.
  const auto torn_last = [](const std::string& log) {
    const std::string whole = read_file(log);
    const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
    return whole.substr(last, (whole.size() - last) / 2);
  };
  const auto unverified_line = [](const std::string& log) {
    std::string whole = read_file(log);
    const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
    std::string line = whole.substr(last);
    write_file(log, whole.substr(0, last));
    const std::size_t sig = line.find("\"signature\":\"") + 13;
    line[sig] = line[sig] == '0' ? '1' : '0';
    return line;
  };
  const std::vector<Case> cases = {
      {"a torn last line", torn_last, true, ""},
      {"5 NUL bytes", nul(5), true, ""},
      {"32 KB of NUL bytes", nul(32 << 10), true, ""},
      {"64 KB of text without a line feed", text(64 << 10), true, ""},
      {"1 MB of NUL bytes", nul(1 << 20), true, ""},
      {"3 MB of NUL bytes", nul(3 << 20), false, "after its last whole line, more than an append cut short leaves"},
      // One byte past what an append leaves, read from the end: told as
      // the least it is, never as more than it is.
      {"2 MiB and a byte of NUL bytes", nul((2 << 20) + 1), false,
       "ends in at least 2097153 bytes ("},
      {"a whole line that does not verify", unverified_line, false, "invalid signature for op "},
  };
  for (const Case& c : cases) {
    for (const bool rollback_first : {false, true}) {
      SCOPED_TRACE(c.name + (rollback_first ? ", rolled back first" : ", purged first"));
      ProgramTree t;
      const std::string journal = quarantine_run(t);
      const std::string log = exec::receipts::receipt_path_for_journal(journal);
      const std::string tail = c.tail(log);
      const std::string whole = read_file(log);  // the whole lines the tail follows
      {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        ::close(fd);
      }
      const auto refused_alike = [&](const ProgramRun& r, const std::string& what) {
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("changed by another writer"), std::string::npos) << what << ": " << r.err;
      };

      const ProgramRun verified = verify(t, log, t.public_key());
      const ProgramRun dry = dry_run(t, journal);
      if (c.mended) {
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_NE(verified.err.find("receipt log " + log + " ends in " + std::to_string(tail.size()) +
                                    " bytes after its last whole line"),
                  std::string::npos)
            << verified.err;
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_NE(dry.err.find("ends in " + std::to_string(tail.size()) + " bytes"), std::string::npos) << dry.err;
      } else {
        refused_alike(verified, "verify-receipts");
        refused_alike(dry, "purge --dry-run");
      }
      EXPECT_EQ(read_file(log), whole + tail) << "a reader changes nothing";

      const ProgramRun first = rollback_first ? rollback(t, journal) : purge(t, journal);
      if (!c.mended) {
        refused_alike(first, "the first acting command");
        EXPECT_EQ(in_quarantine(t), kNames.size()) << "nothing moved nor deleted";
        EXPECT_EQ(read_file(log), whole + tail);
        refused_alike(rollback_first ? purge(t, journal) : rollback(t, journal), "the second acting command");
        EXPECT_EQ(in_quarantine(t), kNames.size());
        continue;
      }
      ASSERT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(in_quarantine(t), 0u);
      // Set aside whole beside the log, said in one line naming both.
      EXPECT_EQ(read_file(log + ".torn-1"), tail);
      EXPECT_NE(first.err.find("receipt log " + log + " ended in " + std::to_string(tail.size()) +
                               " bytes after its last whole line"),
                std::string::npos)
          << first.err;
      EXPECT_NE(first.err.find("they were set aside in " + log + ".torn-1"), std::string::npos) << first.err;
      EXPECT_TRUE(read_file(log).starts_with(whole));
      EXPECT_TRUE(t.receipts_verify(journal));
      EXPECT_EQ(verify(t, log, t.public_key()).status, 0);
      // The commands after it find a whole log, and finish or refuse as
      // they would have without the tail.
      const ProgramRun again = rollback_first ? rollback(t, journal) : purge(t, journal);
      EXPECT_EQ(again.status, 0) << again.err;
      const ProgramRun other = rollback_first ? purge(t, journal) : rollback(t, journal);
      EXPECT_EQ(other.err.find("changed by another writer"), std::string::npos) << other.err;
      EXPECT_EQ(other.status, rollback_first ? 0 : 4) << other.err;  // purged copies cannot come back
      for (const auto& n : kNames) EXPECT_EQ(exists(t / ("src/" + n)), rollback_first) << n;
      EXPECT_FALSE(exists(log + ".torn-2")) << "mended once";
      EXPECT_TRUE(t.receipts_verify(journal));
    }
  }
}

// A FIFO, a link or a folder where a file of the journal should be: every
// reader fails at once, naming it, and nothing moves. A second name of
// another file (a hard link to a file of the operator's) where the run
// writes is never written through: the run stops before it moves a file.
TEST(JournalFiles, EveryReaderFailsAtOnceOnWhatIsNoRegularFileBesideAJournal) {
  struct Case {
    std::string name;
    std::string file;  // beside the journal
    char kind;         // 'p' FIFO, 'l' link to a copy, 'd' folder, 'h' a second name of the copy
  };
  const std::vector<Case> cases = {
      {"the journal a FIFO", "journal.json", 'p'},      {"the journal a link", "journal.json", 'l'},
      {"the seal a FIFO", "journal.json.sig", 'p'},     {"the receipts a FIFO", "journal.receipts.jsonl", 'p'},
      {"the receipts a link", "journal.receipts.jsonl", 'l'}, {"the state log a FIFO", "journal.json.state", 'p'},
      {"the lock a FIFO", "journal.json.lock", 'p'},    {"the journal a folder", "journal.json", 'd'},
      {"the receipts a hard link", "journal.receipts.jsonl", 'h'}, {"the lock a hard link", "journal.json.lock", 'h'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramTree t;
    const std::string journal = quarantine_run(t);
    const std::string path = t / c.file;
    if (exists(path)) std::filesystem::rename(path, t / "copy");
    switch (c.kind) {
      case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case 'l': std::filesystem::create_symlink(t / "copy", path); break;
      case 'h': std::filesystem::create_hard_link(t / "copy", path); break;
      default: std::filesystem::create_directory(path);
    }
    const std::string copy_before = c.kind == 'h' ? read_file(t / "copy") : "";
    const std::string log = exec::receipts::receipt_path_for_journal(journal);
    std::vector<std::pair<std::string, ProgramRun>> runs = {{"purge", purge(t, journal)},
                                                            {"rollback", rollback(t, journal)}};
    // Reading through a second name changes nothing: only the writers stop.
    if (c.kind != 'h') runs.emplace_back("purge --dry-run", dry_run(t, journal));
    if (c.file == "journal.receipts.jsonl" && c.kind != 'h') {
      runs.emplace_back("verify-receipts", verify(t, log, t.public_key()));
    }
    for (const auto& [what, r] : runs) {
      EXPECT_NE(r.status, 0) << what;
      EXPECT_NE(r.status, 124) << what << " waited on what it read";
      EXPECT_NE(r.err.find(path), std::string::npos) << what << ": " << r.err;
    }
    EXPECT_EQ(in_quarantine(t), kNames.size()) << "nothing moved nor deleted";
    if (c.kind == 'h') EXPECT_EQ(read_file(t / "copy"), copy_before) << "nothing written through the second name";
  }
}

// A gigabyte hole appended to the journal or to its receipt log is refused
// as soon as its size is seen, with the failure line, and nothing moves.
TEST(JournalFiles, AHugeJournalFileIsRefusedBySizeBeforeItIsRead) {
  for (const std::string file : {"journal.json", "journal.receipts.jsonl", "journal.json.sig"}) {
    SCOPED_TRACE(file);
    ProgramTree t;
    const std::string journal = quarantine_run(t);
    const std::string path = t / file;
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size + (std::uintmax_t{1} << 30));
    for (const ProgramRun& r : {purge(t, journal), rollback(t, journal), dry_run(t, journal)}) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("can hold"), std::string::npos) << r.err;
    }
    EXPECT_EQ(in_quarantine(t), kNames.size());
  }
}

// Something of the user's at the state log's name before a journal's first
// run (a note, a link, a FIFO, a huge hole): every command that starts a
// journal (execute, offload-copy, route --execute) refuses it by name, as
// it refuses a seal there, before anything is written or moved, and leaves
// it as it was.
TEST(JournalFiles, AFileAtTheStateLogsNameBeforeTheFirstRunIsRefusedAndLeftAlone) {
  struct Start {
    std::string name;
    int status;
    // Plans the run of src/a.txt journalled at `journal` and gives its
    // command line.
    std::function<std::vector<std::string>(const ProgramTree&, const std::string& journal)> plan;
  };
  const std::vector<Start> starts = {
      {"execute", 3,
       [](const ProgramTree& t, const std::string& journal) {
         const auto p = sealed_plan({action(ActionType::Quarantine, t / "src/a.txt", t / "q" + t / "src/a.txt")});
         return std::vector<std::string>{"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by",
                                         "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
       }},
      {"offload-copy", 1,
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun planned = t.run({"offload-plan", "--dest-root", t / "tier", "--relative-to", t / "src",
                                           "--output", t / "offload.json", "--sources", t / "src/a.txt"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         return std::vector<std::string>{"offload-copy", "--plan", t / "offload.json", "--journal", journal,
                                         "--approved-by", "ana", "--approval-ack", ack_in(planned)};
       }},
      {"route --execute", 1,
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun planned =
             t.run({"route", t / "src", "--destination-root", t / "sorted", "--plan-out", t / "route.json"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         return std::vector<std::string>{"route", t / "src", "--execute", "--plan", t / "route.json",
                                         "--destination-root", t / "sorted", "--journal", journal,
                                         "--approved-by", "ana", "--approval-ack", ack_in(planned)};
       }},
  };
  struct Put {
    std::string name;
    std::function<void(const std::string& at, const std::string& beside)> make;
  };
  const std::vector<Put> puts = {
      {"a file of notes", [](const std::string& at, const std::string&) { write_file(at, "my notes\n"); }},
      {"a link",
       [](const std::string& at, const std::string& beside) {
         write_file(beside, "what the link names\n");
         std::filesystem::create_symlink(beside, at);
       }},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a huge sparse file",
       [](const std::string& at, const std::string&) {
         write_file(at, "notes, then a hole");
         std::filesystem::resize_file(at, std::uintmax_t{20} << 30);
       }},
  };
  // What is at a name, as lstat and a read (a regular file) show it.
  const auto looks = [](const std::string& at) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::string("nothing");
    std::string seen = fmt::format("mode {:o}, size {}, inode {}", st.st_mode, st.st_size, st.st_ino);
    if (S_ISREG(st.st_mode) && st.st_size < 4096) seen += ", " + read_file(at);
    return seen;
  };
  for (const Start& start : starts) {
    ProgramTree t;
    write_file(t / "src/a.txt", content_of("a.txt"));
    const std::string journal = t / "run/journal.json";
    const std::vector<std::string> args = start.plan(t, journal);
    std::filesystem::create_directories(t / "run");
    const std::string state = ex::state_path_for(journal);
    for (const Put& put : puts) {
      SCOPED_TRACE(start.name + ", " + put.name);
      put.make(state, t / "elsewhere.txt");
      const std::string before = looks(state);
      const ProgramRun r = run_bounded(t, args);
      EXPECT_EQ(r.status, start.status) << r.err;
      EXPECT_NE(r.err.find(state + " already exists and is not the state log of a run of this journal; a run never "
                                   "replaces a file beside its journal that it did not write (choose a new journal "
                                   "path)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(looks(state), before);
      if (put.name == "a link") {
        EXPECT_EQ(read_file(t / "elsewhere.txt"), "what the link names\n");
      }
      EXPECT_EQ(read_file(t / "src/a.txt"), content_of("a.txt")) << "nothing moved";
      for (const std::string& made : {journal, ex::seal_path_for(journal), t / "q", t / "tier", t / "sorted"}) {
        EXPECT_FALSE(exists(made)) << made;
      }
      std::filesystem::remove(state);
      std::filesystem::remove(t / "elsewhere.txt");
    }
  }
}

}  // namespace
