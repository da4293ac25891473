// The names the program makes beside a journal (its state log, its lock,
// its receipt log), taken by a file of the user's in the very instant
// before the run makes them: every command that changes files (execute,
// route --execute, offload-copy, rollback, purge) stops at that step,
// names the path, leaves what it found there as it was and moves no file;
// once the operator moved it away, the same command goes through. The
// built program runs under strace, every open in the journal's folder
// slowed, while a thread of the test watches the trace for the open that
// makes the name and puts the user's file there first. The same for the
// names a run takes from a file or gives to one (a set-aside, the
// exchange of a link or of a copy that splits a hard link, a rollback's
// landing): another program's file saved at that name in the instant (as
// `mv -f` saves it), or a writer that opens it then, is never overwritten,
// hidden or taken from its writer.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/journal_lock.h"
#include "exec/journal_store.h"
#include "exec/purge.h"
#include "exec/receipts/context.h"
#include "program_fixture.h"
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

const std::vector<std::string> kSources = {"a.txt", "b/c.txt"};
std::string content_of(const std::string& name) { return "content of " + name + std::string(3000, 'x'); }

// Every file, link and folder below the folders a run may change (the
// sources, the quarantine, the tier, the routed tree), with its bytes.
std::map<std::string, std::string> user_tree(const ProgramTree& t) {
  std::map<std::string, std::string> out;
  for (const std::string& root : {t / "src", t / "q", t / "tier", t / "sorted"}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = S_ISDIR(st.st_mode)   ? std::string("folder")
                               : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(e.path()).string()
                                                     : fmt::format("{} names, {}", st.st_nlink, read_file(e.path()));
    }
  }
  return out;
}

std::string quarantined(const ProgramTree& t, const std::string& name) { return t / "q" + t / ("src/" + name); }

// A command of the table: `prepare` makes what it acts on in `t` (for
// rollback and purge, a quarantine run journalled at `journal`) and gives
// its command line; `done` says, after a run that went through, that it
// did its work.
struct Command {
  std::string name;
  std::function<std::vector<std::string>(const ProgramTree& t, const std::string& journal)> prepare;
  std::function<void(const ProgramTree& t)> done;
};

std::vector<std::string> quarantine_args(const ProgramTree& t, const std::string& journal) {
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kSources) actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), quarantined(t, n)));
  const auto p = sealed_plan(actions);
  return {"execute",   "--plan",         t.write_plan(p),
          "--journal", journal,          "--approved-by",
          "ana",       "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
}

std::vector<std::string> purge_args(const std::string& journal) {
  return {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", std::string(ex::kPurgeSentence),
          "--ttl-override"};
}

void all_quarantined(const ProgramTree& t) {
  for (const auto& n : kSources) {
    EXPECT_FALSE(exists(t / ("src/" + n))) << n;
    EXPECT_EQ(read_file(quarantined(t, n)), content_of(n)) << n;
  }
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"execute", quarantine_args, all_quarantined},
      {"route --execute",
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun planned =
             t.run({"route", t / "src", "--destination-root", t / "sorted", "--plan-out", t / "route.json"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         return std::vector<std::string>{
             "route",     t / "src", "--execute",     "--plan", t / "route.json", "--destination-root", t / "sorted",
             "--journal", journal,   "--approved-by", "ana",    "--approval-ack", ack_in(planned)};
       },
       [](const ProgramTree& t) {
         EXPECT_FALSE(exists(t / "src/a.txt"));
         EXPECT_TRUE(fs::exists(t / "sorted"));
       }},
      {"offload-copy",
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun planned = t.run({"offload-plan", "--dest-root", t / "tier", "--relative-to", t / "src",
                                           "--output", t / "offload.json", "--sources", t / "src/a.txt"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         return std::vector<std::string>{"offload-copy",  "--plan", t / "offload.json", "--journal",    journal,
                                         "--approved-by", "ana",    "--approval-ack",   ack_in(planned)};
       },
       [](const ProgramTree& t) {
         EXPECT_EQ(read_file(t / "tier/a.txt"), content_of("a.txt"));
         EXPECT_EQ(read_file(t / "src/a.txt"), content_of("a.txt"));
       }},
      {"rollback",
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun run = t.run(quarantine_args(t, journal));
         EXPECT_EQ(run.status, 0) << run.err;
         return std::vector<std::string>{"rollback", journal};
       },
       [](const ProgramTree& t) {
         for (const auto& n : kSources) EXPECT_EQ(read_file(t / ("src/" + n)), content_of(n)) << n;
       }},
      {"purge",
       [](const ProgramTree& t, const std::string& journal) {
         const ProgramRun run = t.run(quarantine_args(t, journal));
         EXPECT_EQ(run.status, 0) << run.err;
         return purge_args(journal);
       },
       [](const ProgramTree& t) {
         for (const auto& n : kSources) EXPECT_FALSE(exists(quarantined(t, n))) << n;
       }},
  };
  return table;
}

const Command& command(const std::string& name) {
  for (const Command& c : commands()) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no command " << name;
  return commands().front();
}

// A name beside the journal.
struct Name {
  std::string name;
  std::function<std::string(const std::string& journal)> path;
};
const Name kStateLog{"the state log", [](const std::string& j) { return ex::state_path_for(j); }};
const Name kLock{"the lock", [](const std::string& j) { return ex::JournalLock::lock_path_for(j); }};
const Name kReceiptLog{"the receipt log",
                       [](const std::string& j) { return exec::receipts::receipt_path_for_journal(j); }};

// What the user's file put at the name is: one made where nothing was, a
// second name of a file of the user's, a link to it, or a file saved over
// what was at the name (a new file renamed onto it, as an editor saves).
enum class Planted { kFile, kHardLink, kSymlink, kSavedOver };
constexpr Planted kEveryKind[] = {Planted::kFile, Planted::kHardLink, Planted::kSymlink};
std::string kind_name(Planted p) {
  switch (p) {
    case Planted::kFile:
      return "a file of the user's";
    case Planted::kHardLink:
      return "a hard link to a file of the user's";
    case Planted::kSymlink:
      return "a symbolic link to a file of the user's";
    case Planted::kSavedOver:
      return "a file of the user's saved over it";
  }
  return "?";
}

// What is at a name, as lstat and a read show it.
std::string looks(const std::string& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return fmt::format("link to {}, inode {}", fs::read_symlink(at).string(), st.st_ino);
  return fmt::format("mode {:o}, {} names, inode {}, {}", st.st_mode, st.st_nlink, st.st_ino, read_file(at));
}

// The run stopped at the name `at`, naming it, and left what the user put
// there (`as_planted`) and the file a link there leads to (`users`) as
// they were.
void expect_stopped_at(const ProgramRun& run, const std::string& at, const std::string& as_planted,
                       const std::string& users, Planted kind) {
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find(at), std::string::npos) << run.err;
  EXPECT_EQ(looks(at), as_planted) << "what the user put there changed";
  EXPECT_EQ(read_file(users), "the user's notes\n");
  EXPECT_EQ(fs::hard_link_count(users), kind == Planted::kHardLink ? 2u : 1u);
}

// How a race went.
enum class Race { kUntraced, kLate, kPlanted };

// Puts a user's file of the kind `kind` at `at` (`users` is the file a
// link leads to), made exclusively: false when the name was taken first.
bool plant(Planted kind, const std::string& at, const std::string& users) {
  switch (kind) {
    case Planted::kFile: {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const std::string notes = "the user's other notes\n";
      const bool made = fd >= 0 && ::write(fd, notes.data(), notes.size()) == static_cast<ssize_t>(notes.size());
      if (fd >= 0) ::close(fd);
      return made;
    }
    case Planted::kHardLink:
      return ::link(users.c_str(), at.c_str()) == 0;
    case Planted::kSymlink:
      return ::symlink(users.c_str(), at.c_str()) == 0;
    case Planted::kSavedOver: {
      const std::string saving = at + ".saving";
      write_file(saving, "the user's other notes\n");
      return ::rename(saving.c_str(), at.c_str()) == 0;
    }
  }
  return false;
}

// Runs `args` under strace tracing `calls` in `folder`, the first of them
// held back `delay_us` at each call; a thread of the test reads the trace
// as it grows (strace writes a call as it enters it), and once `found`
// finds in it the name the run is about to make, plants the user's file
// there with `put` (which says whether it came first).
Race run_racing(const ProgramTree& t, const std::vector<std::string>& args, const std::string& folder,
                const std::string& calls, int delay_us,
                const std::function<std::optional<std::string>(const std::string& trace)>& found,
                const std::function<bool(const std::string& at)>& put, ProgramRun& run) {
  const std::string trace = t / "trace.txt";
  std::error_code ignored;
  fs::remove(trace, ignored);
  std::atomic<bool> over = false;
  std::optional<bool> planted;
  std::thread planter([&] {
    while (!over) {
      if (const auto name = found(exists(trace) ? read_file(trace) : std::string())) {
        planted = put(folder + "/" + *name);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string held = calls.substr(0, calls.find(','));
  run = t.run(args,
              {"/usr/bin/strace", "-f", "-s", "256", "-o", trace, "-P", folder, "-e", "trace=" + calls, "-e",
               fmt::format("inject={}:delay_enter={}", held, delay_us)},
              {"ASAN_OPTIONS=detect_leaks=0"});
  over = true;
  planter.join();
  if (!planted && run.err.find("ptrace") != std::string::npos) return Race::kUntraced;
  EXPECT_TRUE(planted.has_value()) << "the run never came to the name in " << folder << ": " << run.err;
  return planted.value_or(false) ? Race::kPlanted : Race::kLate;
}

// The sources of the plans, a file of the user's elsewhere and the folder
// of the journal, laid out in `t`; the user's file's path.
std::string lay_out(const ProgramTree& t) {
  for (const auto& n : kSources) write_file(t / ("src/" + n), content_of(n));
  const std::string users = t / "elsewhere/notes.txt";
  write_file(users, "the user's notes\n");
  fs::create_directories(t / "run");
  return users;
}

// run_racing with a file of the user's of the kind `planted` (`users`: the
// file a link leads to) as what is put at the name; `as_planted` is what
// the name then showed.
Race run_planting(const ProgramTree& t, const std::vector<std::string>& args, const std::string& folder,
                  const std::string& calls, int delay_us,
                  const std::function<std::optional<std::string>(const std::string& trace)>& found, Planted planted,
                  const std::string& users, std::string& as_planted, ProgramRun& run) {
  const auto put = [&](const std::string& there) {
    const bool made = plant(planted, there, users);
    as_planted = looks(there);
    return made;
  };
  return run_racing(t, args, folder, calls, delay_us, found, put, run);
}

// Races one row (`race`, given how long each traced call is held back):
// held back a little, and much longer when the test's thread was too
// slow for that (a busy machine); counts a run strace refused in
// `untraced`.
void race_held_back(const std::function<Race(int delay_us)>& race, std::size_t& untraced) {
  Race raced = race(150000);
  if (raced == Race::kLate) raced = race(1500000);
  EXPECT_NE(raced, Race::kLate) << "the run came to the name before the test could put a file there";
  if (raced == Race::kUntraced) ++untraced;
}

// Runs `rows` in a mount namespace of its own, with a tmpfs mounted at
// `far` (a file system apart from the test's folders): "" once they ran,
// "no tmpfs" when none could be mounted, none where no namespace can be
// had.
std::optional<std::string> on_a_far_tmpfs(const fs::path& far, const std::function<void()>& rows) {
  return vd_test::in_mount_namespace([&]() -> std::string {
    if (::mount("vd-far", far.c_str(), "tmpfs", 0, "mode=0755") != 0) return "no tmpfs";
    rows();
    return "";
  });
}

// The open that makes `name` (not one that only reads it), as a trace
// shows it; with `prefix`, one that makes any name beginning so (the
// writer's temporary file of a name), and then `name` is the name given.
std::function<std::optional<std::string>(const std::string&)> made_by_open(const std::string& name,
                                                                           const std::string& prefix = {}) {
  const std::string quoted = "\"" + (prefix.empty() ? name + "\"" : prefix);
  return [quoted, name](const std::string& text) -> std::optional<std::string> {
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
      if (text.substr(at, text.find('\n', at) - at).find("O_CREAT") != std::string::npos) return name;
    }
    return std::nullopt;
  };
}

// The exchange that gives `name` to the file written for it, as a trace
// shows it.
std::function<std::optional<std::string>(const std::string&)> taken_by_exchange(const std::string& name) {
  return [quoted = "\"" + name + "\", RENAME_EXCHANGE", name](const std::string& text) -> std::optional<std::string> {
    if (text.find(quoted) != std::string::npos) return name;
    return std::nullopt;
  };
}

// The name a rename sets "a.txt" aside under, as a trace shows it.
std::optional<std::string> a_set_aside(const std::string& text) {
  const std::string key = ", \".a.txt.";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 3;
  const auto end = text.find('"', from);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(from, end - from);
}

struct Row {
  std::string command;
  const Name* name;
  Planted planted;
};

// Every command with its state log, execute with its receipt log, execute
// and purge with their lock (purge's, left by the run before it, removed
// first so that purge makes it), each taken by each kind of file of the
// user's.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Command& c : commands()) {
    for (const Planted p : kEveryKind) out.push_back({c.name, &kStateLog, p});
  }
  for (const Planted p : kEveryKind) out.push_back({"execute", &kReceiptLog, p});
  for (const Planted p : kEveryKind) out.push_back({"execute", &kLock, p});
  for (const Planted p : kEveryKind) out.push_back({"purge", &kLock, p});
  return out;
}

// One row in a tree of its own: the run that meets the user's file, then
// the same command once it is moved away.
Race race_row(const Row& row, int delay_us) {
  const Command& cmd = command(row.command);
  ProgramTree t;
  const std::string users = lay_out(t);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> args = cmd.prepare(t, journal);
  const std::string at = row.name->path(journal);
  if (row.name == &kLock && exists(at)) fs::remove(at);  // made anew by the run under test
  const auto tree_before = user_tree(t);

  std::string as_planted;
  ProgramRun run;
  const std::string folder = fs::path(journal).parent_path();
  const Race race = run_planting(t, args, folder, "openat,open", delay_us, made_by_open(fs::path(at).filename()),
                                 row.planted, users, as_planted, run);
  if (race != Race::kPlanted) return race;
  expect_stopped_at(run, at, as_planted, users, row.planted);
  EXPECT_EQ(user_tree(t), tree_before) << "a file of the plan moved or changed";

  // Moved away by the operator: the same command goes through.
  fs::remove(at);
  const ProgramRun again = t.run(args);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  cmd.done(t);
  EXPECT_EQ(read_file(users), "the user's notes\n");
  EXPECT_EQ(fs::hard_link_count(users), 1u);
  return race;
}

// Whatever the user's file at a name the run makes beside its journal, the
// run stops at that step and names it, writes nothing into it and removes
// nothing; no file of the plan moves. None of these names is one the run
// may take over as it finds it: a state log the run did not make may hold
// another run's lines, a receipt log holding what are no receipts (or a
// second name of a file, or a link) is no log of the program's, and a lock
// is never written, so one holding bytes is the user's (an empty lock an
// earlier run left is taken, as any lock is: it is never written nor
// removed).
TEST(NameRaces, AFileOfTheUsersAtANameTheRunMakesBesideItsJournalStopsItAndStays) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::size_t untraced = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(fmt::format("{}, {}, {}", row.command, row.name->name, kind_name(row.planted)));
    race_held_back([&](int delay_us) { return race_row(row, delay_us); }, untraced);
  }
  if (untraced != 0) GTEST_SKIP() << "not traced here (strace refused): " << untraced << " runs";
}

// The name a file is set aside under beside its old name, as it leaves
// that name for good (a quarantine onto another file system, a rollback
// of one, a purge), taken by a file of the user's in the instant before
// the rename: that file stays as it is, and so does the file the move was
// about to set aside; the copy the move had placed goes, being the run's
// own; the run says which name was taken, and once the operator moved
// the user's file away, the same command finishes the work.
struct AsideRow {
  std::string command;
  Planted planted;
};

Race race_aside_row(const AsideRow& row, int delay_us, const fs::path& far) {
  ProgramTree t;
  for (const auto& n : kSources) write_file(t / ("src/" + n), content_of(n));
  const std::string journal = t / "run/journal.json";
  fs::create_directories(t / "run");
  // The quarantine lies on a file system of its own (a tmpfs), and so,
  // beside it, does the user's file when the name taken is on that file
  // system, where a hard link to it can be made.
  for (const auto& e : fs::directory_iterator(far)) fs::remove_all(e.path());
  const fs::path quarantine = far / "Q";
  const std::string users =
      row.command == "execute" ? t / "elsewhere/notes.txt" : (far / "elsewhere/notes.txt").native();
  write_file(users, "the user's notes\n");
  const std::string q_of_a = quarantine.native() + (t / "src/a.txt");
  const auto quarantine_args_here = [&] {
    std::vector<plan::PlannedAction> actions;
    for (const auto& n : kSources) {
      actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), quarantine.native() + (t / ("src/" + n))));
    }
    const auto p = sealed_plan(actions);
    return std::vector<std::string>{"execute",   "--plan",         t.write_plan(p),
                                    "--journal", journal,          "--approved-by",
                                    "ana",       "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
  };
  std::vector<std::string> args;
  std::string folder;  // where a.txt is set aside
  if (row.command == "execute") {
    args = quarantine_args_here();
    folder = t / "src";
  } else {
    const ProgramRun run = t.run(quarantine_args_here());
    EXPECT_EQ(run.status, 0) << run.err;
    folder = fs::path(q_of_a).parent_path();
    args = row.command == "rollback" ? std::vector<std::string>{"rollback", journal} : purge_args(journal);
  }
  const std::string a_before = looks(folder + "/a.txt");

  std::string at;
  std::string as_planted;
  const auto put = [&](const std::string& there) {
    at = there;
    const bool made = plant(row.planted, there, users);
    as_planted = looks(there);
    return made;
  };
  ProgramRun run;
  const Race race = run_racing(t, args, folder, "renameat2,renameat,rename", delay_us, a_set_aside, put, run);
  if (race != Race::kPlanted) return race;
  expect_stopped_at(run, at, as_planted, users, row.planted);
  // The file to be set aside stays where it was, as it was, and its copy
  // the move placed is gone.
  EXPECT_EQ(looks(folder + "/a.txt"), a_before);
  if (row.command == "execute") EXPECT_FALSE(exists(q_of_a));
  if (row.command == "rollback") EXPECT_FALSE(exists(t / "src/a.txt"));

  // Moved away by the operator: the same command finishes (an execute cut
  // short is rolled back, which takes the file it moved home).
  fs::remove(at);
  const ProgramRun again = t.run(row.command == "execute" ? std::vector<std::string>{"rollback", journal} : args);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  if (row.command == "purge") {
    for (const auto& n : kSources) EXPECT_FALSE(exists(quarantine.native() + (t / ("src/" + n)))) << n;
  } else {
    for (const auto& n : kSources) EXPECT_EQ(read_file(t / ("src/" + n)), content_of(n)) << n;
  }
  EXPECT_EQ(read_file(users), "the user's notes\n");
  EXPECT_EQ(fs::hard_link_count(users), 1u);
  return race;
}

TEST(NameRaces, AFileOfTheUsersAtTheNameAFileIsSetAsideUnderStopsThatMoveAndStays) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const vd_test::TempDir far;
  std::size_t untraced = 0;
  const std::optional<std::string> ran = on_a_far_tmpfs(far.path(), [&] {
    for (const std::string command : {"execute", "rollback", "purge"}) {
      for (const Planted p : kEveryKind) {
        const AsideRow row{command, p};
        SCOPED_TRACE(fmt::format("{}, {}", command, kind_name(p)));
        race_held_back([&](int delay_us) { return race_aside_row(row, delay_us, far.path()); }, untraced);
      }
    }
  });
  if (!ran) GTEST_SKIP() << "no mount namespace here";
  if (*ran == "no tmpfs") GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(*ran, "");
  if (untraced != 0) GTEST_SKIP() << "not traced here (strace refused): " << untraced << " runs";
}

// A name the one writer gives a file it wrote whole, taken by a file of
// the user's in the instant before: the seal of a new run, which is made
// where nothing is, as its journal is (a file put there the instant after
// the journal appeared), and an output written over the earlier one of
// its kind (a file saved over that output in the instant before the
// exchange that was to replace it). The command stops and names the path;
// the user's file stays at its name with its bytes; no file of the plan
// moves, and a run's empty journal goes again; once the user's file is
// moved away, the same command finishes.
struct WrittenRow {
  std::string name;
  // Makes in `t` what the command needs (an earlier output among it) and
  // gives its command line.
  std::function<std::vector<std::string>(const ProgramTree& t)> prepare;
  std::string at;     // the name taken, in the tree
  std::string calls;  // traced in its folder, the first held back
  std::function<std::optional<std::string>(const std::string& trace)> found;
  Planted planted;
  std::function<void(const ProgramTree& t)> done;  // the command did its work
};

std::vector<WrittenRow> written_rows() {
  std::vector<WrittenRow> out;
  for (const std::string name : {"execute", "route --execute", "offload-copy"}) {
    out.push_back({name + ", a new run's seal",
                   [name](const ProgramTree& t) { return command(name).prepare(t, t / "run/journal.json"); },
                   "run/journal.json.sig", "openat,open", made_by_open("journal.json.sig", ".journal.json.sig."),
                   Planted::kFile, [name](const ProgramTree& t) { command(name).done(t); }});
  }
  // An output made once, then made again over it.
  const auto again = [](std::vector<std::string> args) {
    return [args](const ProgramTree& t) {
      std::vector<std::string> line;
      for (const std::string& a : args) line.push_back(a.starts_with("/") ? t / a.substr(1) : a);
      const ProgramRun first = t.run(line);
      EXPECT_EQ(first.status, 0) << first.err;
      return line;
    };
  };
  const auto holds = [](const std::string& at, const std::string& opening) {
    return [at, opening](const ProgramTree& t) {
      EXPECT_TRUE(read_file(t / at).starts_with(opening)) << read_file(t / at);
    };
  };
  out.push_back({"offload-plan, its plan",
                 again({"offload-plan", "--dest-root", "/tier", "--relative-to", "/src", "--output",
                        "/out/offload.json", "--sources", "/src/a.txt"}),
                 "out/offload.json", "renameat2,renameat,rename", taken_by_exchange("offload.json"),
                 Planted::kSavedOver, holds("out/offload.json", "{\n  \"plan_id\"")});
  out.push_back({"route, its plan",
                 again({"route", "/src", "--destination-root", "/sorted", "--plan-out", "/out/route.json"}),
                 "out/route.json", "renameat2,renameat,rename", taken_by_exchange("route.json"), Planted::kSavedOver,
                 holds("out/route.json", "{")});
  out.push_back({"scan, its summary",
                 again({"scan", "/src", "--db", "/out/graph.vorn", "--output", "/out/summary.md"}), "out/summary.md",
                 "renameat2,renameat,rename", taken_by_exchange("summary.md"), Planted::kSavedOver,
                 holds("out/summary.md", "# Vantrel Dorrik")});
  return out;
}

Race race_written_row(const WrittenRow& row, int delay_us) {
  ProgramTree t;
  const std::string users = lay_out(t);
  fs::create_directories(t / "out");
  const std::vector<std::string> args = row.prepare(t);
  const std::string at = t / row.at;
  const auto tree_before = user_tree(t);

  std::string as_planted;
  ProgramRun run;
  const Race race = run_planting(t, args, fs::path(at).parent_path(), row.calls, delay_us, row.found, row.planted,
                                 users, as_planted, run);
  if (race != Race::kPlanted) return race;
  expect_stopped_at(run, at, as_planted, users, row.planted);
  EXPECT_EQ(user_tree(t), tree_before) << "a file of the plan moved or changed";
  if (row.at.ends_with(".sig")) EXPECT_FALSE(exists(t / "run/journal.json")) << "the run's empty journal stayed";

  // Moved away by the operator: the same command finishes.
  fs::remove(at);
  const ProgramRun again = t.run(args);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  row.done(t);
  EXPECT_EQ(read_file(users), "the user's notes\n");
  return race;
}

TEST(NameRaces, AFileOfTheUsersAtANameTheWriterGivesStopsTheCommandAndStays) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::size_t untraced = 0;
  for (const WrittenRow& row : written_rows()) {
    SCOPED_TRACE(row.name);
    Race race = race_written_row(row, 150000);
    if (race == Race::kLate) race = race_written_row(row, 1500000);
    EXPECT_NE(race, Race::kLate) << "the command took the name before the test could put a file there";
    if (race == Race::kUntraced) ++untraced;
  }
  if (untraced != 0) GTEST_SKIP() << "not traced here (strace refused): " << untraced << " runs";
}

// The first line of a trace that holds every one of `parts`: `name` once
// it is there.
std::function<std::optional<std::string>(const std::string&)> traced(std::vector<std::string> parts,
                                                                     std::string name) {
  return [parts = std::move(parts), name = std::move(name)](const std::string& text) -> std::optional<std::string> {
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t end = std::min(text.find('\n', begin), text.size());
      const std::string_view line(text.data() + begin, end - begin);
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string_view::npos;
      if (all) return name;
      begin = end + 1;
    }
    return std::nullopt;
  };
}

// Saves `text` at `at` as another program saves a file: written beside
// the folder, then renamed over whatever has the name (`mv -f`).
bool save_over(const std::string& at, const std::string& text) {
  const std::string fresh = fs::path(at).parent_path().parent_path() / ".users-save";
  write_file(fresh, text);
  return ::rename(fresh.c_str(), at.c_str()) == 0;
}

// A hard-link plan of the two files (the first kept), its execute's
// command line.
std::vector<std::string> hardlink_args(const ProgramTree& t, const std::string& journal, const std::string& kept,
                                       const std::string& duplicate) {
  const auto p = sealed_plan({action(ActionType::Hardlink, kept, duplicate)});
  return {"execute",   "--plan",         t.write_plan(p, "hardlink.json"),
          "--journal", journal,          "--approved-by",
          "ana",       "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
}

std::string one_file_text(const std::string& a, const std::string& b) {
  return fs::equivalent(a, b) ? "one file" : "two files";
}

// A name a run gives to a file or takes from one, and the command that
// renames there.
struct TakenRow {
  std::string name;
  // Lays out the tree in `t` (the far folder `far` on a file system of its
  // own) and runs every step before the command under test; gives that
  // command and, in `raced`, the name raced.
  std::function<std::vector<std::string>(const ProgramTree& t, const std::string& journal, const fs::path& far,
                                         std::string& raced)>
      prepare;
  // True: the user's file is saved over the file at the name (`mv -f`);
  // false: it is made at a name that was free.
  bool over;
  // Once the user's file is moved away: the command that finishes the
  // work, and what it left.
  std::function<std::vector<std::string>(const std::string& journal, const std::vector<std::string>& args)> again;
  std::function<void(const ProgramTree& t, const fs::path& far)> done;
  // How it ends, when not with 0, and what it then says.
  int again_status = 0;
  std::string again_says = {};
};

const std::string kKept = "src/a/f.bin";
const std::string kDuplicate = "src/b/f.bin";
const std::string kUsers = "the user's file, saved in the instant\n";

std::vector<TakenRow> taken_rows() {
  const auto two_files = [](const ProgramTree& t, const fs::path&) {
    EXPECT_EQ(read_file(t / kKept), content_of("f.bin"));
    EXPECT_EQ(read_file(t / kDuplicate), content_of("f.bin"));
    EXPECT_EQ(one_file_text(t / kKept, t / kDuplicate), "two files");
  };
  const auto rollback_again = [](const std::string& journal, const std::vector<std::string>&) {
    return std::vector<std::string>{"rollback", journal};
  };
  const auto linked = [](const ProgramTree& t, const std::string& journal) {
    write_file(t / kKept, content_of("f.bin"));
    write_file(t / kDuplicate, content_of("f.bin"));
    const ProgramRun run = t.run(hardlink_args(t, journal, t / kKept, t / kDuplicate));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(one_file_text(t / kKept, t / kDuplicate), "one file");
  };
  const auto quarantine_onto = [](const ProgramTree& t, const std::string& journal, const fs::path& far) {
    std::vector<plan::PlannedAction> actions;
    for (const auto& n : kSources) {
      actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), far.native() + "/Q" + (t / ("src/" + n))));
    }
    const auto p = sealed_plan(actions);
    return std::vector<std::string>{"execute",   "--plan",         t.write_plan(p),
                                    "--journal", journal,          "--approved-by",
                                    "ana",       "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
  };
  return {
      {"a hard-link rollback's split",
       [=](const ProgramTree& t, const std::string& journal, const fs::path&, std::string& raced) {
         linked(t, journal);
         raced = t / kDuplicate;
         return std::vector<std::string>{"rollback", journal};
       },
       true, rollback_again, two_files},
      {"a hard-link execute's exchange",
       [=](const ProgramTree& t, const std::string& journal, const fs::path&, std::string& raced) {
         write_file(t / kKept, content_of("f.bin"));
         write_file(t / kDuplicate, content_of("f.bin"));
         raced = t / kDuplicate;
         return hardlink_args(t, journal, t / kKept, t / kDuplicate);
       },
       true, rollback_again,
       [](const ProgramTree& t, const fs::path&) {
         EXPECT_EQ(read_file(t / kKept), content_of("f.bin"));
         EXPECT_EQ(fs::hard_link_count(t / kKept), 1u);
       }},
      {"the set-aside of a quarantine onto another file system",
       [=](const ProgramTree& t, const std::string& journal, const fs::path& far, std::string& raced) {
         raced = t / "src/a.txt";
         return quarantine_onto(t, journal, far);
       },
       true, rollback_again,
       [](const ProgramTree& t, const fs::path& far) {
         EXPECT_EQ(read_file(t / "src/b/c.txt"), content_of("b/c.txt"));
         // What the user's save replaced stays in its verified copy, named
         // by the failure.
         EXPECT_EQ(read_file(far.native() + "/Q" + (t / "src/a.txt")), content_of("a.txt"));
       }},
      {"the set-aside of an offload's eviction",
       [=](const ProgramTree& t, const std::string& journal, const fs::path&, std::string& raced) {
         const ProgramRun planned = t.run({"offload-plan", "--dest-root", t / "tier", "--relative-to", t / "src",
                                           "--output", t / "offload.json", "--sources", t / "src/a.txt"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         const ProgramRun copied = t.run({"offload-copy", "--plan", t / "offload.json", "--journal", journal,
                                          "--approved-by", "ana", "--approval-ack", ack_in(planned)});
         EXPECT_EQ(copied.status, 0) << copied.err;
         const ProgramRun verified = t.run({"offload-verify", "--journal", journal, "--plan", t / "offload.json"});
         EXPECT_EQ(verified.status, 0) << verified.err;
         raced = t / "src/a.txt";
         return std::vector<std::string>{"offload-evict", "--plan",         t / "offload.json", "--journal",
                                         journal,         "--approved-by",  "ana",              "--approval-ack",
                                         ack_in(verified), "--verified-count", "1"};
       },
       true,
       [](const std::string& journal, const std::vector<std::string>&) {
         return std::vector<std::string>{"offload-rollback", "--journal", journal};
       },
       [](const ProgramTree& t, const fs::path&) { EXPECT_EQ(read_file(t / "tier/a.txt"), content_of("a.txt")); },
       // Its source is gone for good (the user's save took its name): what
       // it held is its copy on the tier, which the rollback leaves as
       // the user's.
       1, "its copy {t}/tier/a.txt is yours now"},
      {"a rollback's landing",
       [=](const ProgramTree& t, const std::string& journal, const fs::path&, std::string& raced) {
         const ProgramRun run = t.run(quarantine_args(t, journal));
         EXPECT_EQ(run.status, 0) << run.err;
         raced = t / "src/a.txt";
         return std::vector<std::string>{"rollback", journal};
       },
       false, rollback_again,
       [](const ProgramTree& t, const fs::path&) {
         for (const auto& n : kSources) EXPECT_EQ(read_file(t / ("src/" + n)), content_of(n)) << n;
       }},
  };
}

// Every file of the tree that is no name of the program's own (its
// temporary names), for what the race left.
std::vector<std::string> temporaries_in(const ProgramTree& t, const fs::path& far) {
  std::vector<std::string> found;
  for (const fs::path& root : {fs::path(t / "src"), far}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
    }
  }
  return found;
}

Race race_taken_row(const TakenRow& row, int delay_us, const fs::path& far) {
  ProgramTree t;
  for (const auto& n : kSources) write_file(t / ("src/" + n), content_of(n));
  for (const auto& e : fs::directory_iterator(far)) fs::remove_all(e.path());
  const std::string journal = t / "run/journal.json";
  fs::create_directories(t / "run");
  std::string raced;
  const std::vector<std::string> args = row.prepare(t, journal, far, raced);
  const std::string name = fs::path(raced).filename();
  const auto put = [&](const std::string& there) {
    if (row.over) return save_over(there, kUsers);
    const int fd = ::open(there.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ::write(fd, kUsers.data(), kUsers.size()) == static_cast<ssize_t>(kUsers.size());
    if (fd >= 0) ::close(fd);
    return made;
  };
  ProgramRun run;
  // The rename of that name, to or from the program's temporary name
  // beside it (a set-aside, an exchange), or to it (a landing).
  std::vector<std::string> parts = {"\"" + name + "\""};
  if (row.over) parts.push_back("\"." + name + ".");
  const Race race = run_racing(t, args, fs::path(raced).parent_path(), "renameat2,renameat,rename", delay_us,
                               traced(parts, name), put, run);
  if (race != Race::kPlanted) return race;
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find(raced), std::string::npos) << run.err;
  EXPECT_EQ(read_file(raced), kUsers) << "the user's file is not at its name";
  EXPECT_EQ(temporaries_in(t, far), std::vector<std::string>{}) << "a file was left under a temporary name";

  // Moved away by the user: the same command finishes.
  const std::string moved = t / "elsewhere/users.txt";
  fs::create_directories(t / "elsewhere");
  fs::rename(raced, moved);
  const ProgramRun again = t.run(row.again(journal, args));
  EXPECT_EQ(again.status, row.again_status) << again.out << again.err;
  if (!row.again_says.empty()) {
    const std::string says = fmt::format(fmt::runtime(row.again_says), fmt::arg("t", t.dir().path().string()));
    EXPECT_NE(again.err.find(says), std::string::npos) << again.err;
  }
  row.done(t, far);
  EXPECT_EQ(read_file(moved), kUsers);
  return race;
}

// A name a run gives to a file or takes from one, saved over by another
// program in the instant before the rename (or, for a rollback's landing,
// made where the name was free): the rollback of a hard-link run that
// splits the names, a hard-link execute's exchange, a move onto another
// file system (the set-aside of its source), an offload's eviction, and a
// rollback that brings a file home. The user's file is at its name with
// its bytes, the action fails naming it, nothing is left under a name of
// the program's, and once the user moved it away the same command
// finishes the work.
TEST(NameRaces, AFileSavedAtANameARunTakesOrGivesStaysThereWhole) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const vd_test::TempDir far;
  std::size_t untraced = 0;
  const std::optional<std::string> ran = on_a_far_tmpfs(far.path(), [&] {
    for (const TakenRow& row : taken_rows()) {
      SCOPED_TRACE(row.name);
      race_held_back([&](int delay_us) { return race_taken_row(row, delay_us, far.path()); }, untraced);
    }
  });
  if (!ran) GTEST_SKIP() << "no mount namespace here";
  if (*ran == "no tmpfs") GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(*ran, "");
  if (untraced != 0) GTEST_SKIP() << "not traced here (strace refused): " << untraced << " runs";
}

// A program that opens the linked name for appending while a hard-link
// rollback copies it, and writes after the rollback: its line is in the
// file at that name, the names stay one file, and the rollback fails
// naming the program. Once it let go, the rollback finishes: a file it
// changed stays one file, said so (a rollback brings back no changed
// file); one it only opened is split.
TEST(NameRaces, AWriterOfTheLinkedNameKeepsItsLineAndTheNamesOneFile) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::size_t untraced = 0;
  const std::string line = "a line written after the rollback\n";
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "it writes a line" : "it writes nothing");
    const auto race_once = [&](int delay_us) {
      ProgramTree t;
      const std::string journal = t / "run/journal.json";
      fs::create_directories(t / "run");
      write_file(t / kKept, content_of("f.bin"));
      write_file(t / kDuplicate, content_of("f.bin"));
      const ProgramRun linked = t.run(hardlink_args(t, journal, t / kKept, t / kDuplicate));
      EXPECT_EQ(linked.status, 0) << linked.err;
      int writer = -1;
      const auto open_writer = [&](const std::string& at) {
        writer = ::open(at.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return writer >= 0;
      };
      ProgramRun run;
      // While the rollback makes the copy that is to take the name.
      const Race race = run_racing(t, {"rollback", journal}, fs::path(t / kDuplicate).parent_path(), "openat", delay_us,
                                   traced({"\".f.bin.", "O_CREAT"}, "f.bin"), open_writer, run);
      if (race != Race::kPlanted) {
        if (writer >= 0) ::close(writer);
        return race;
      }
      if (writes) EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      EXPECT_NE(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.err.find(t / kDuplicate + " was opened for writing by process " + std::to_string(::getpid())),
                std::string::npos)
          << run.err;
      EXPECT_EQ(read_file(t / kDuplicate), content_of("f.bin") + (writes ? line : ""));
      EXPECT_EQ(one_file_text(t / kKept, t / kDuplicate), "one file");
      EXPECT_EQ(temporaries_in(t, t / "src"), std::vector<std::string>{});

      // Gone: the same command finishes.
      ::close(writer);
      const ProgramRun again = t.run({"rollback", journal});
      if (writes) {
        EXPECT_NE(again.err.find("it changed since it was linked"), std::string::npos) << again.out << again.err;
        EXPECT_EQ(one_file_text(t / kKept, t / kDuplicate), "one file");
        EXPECT_EQ(read_file(t / kDuplicate), content_of("f.bin") + line);
      } else {
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(one_file_text(t / kKept, t / kDuplicate), "two files");
        EXPECT_EQ(read_file(t / kDuplicate), content_of("f.bin"));
      }
      return race;
    };
    race_held_back(race_once, untraced);
  }
  if (untraced != 0) GTEST_SKIP() << "not traced here (strace refused): " << untraced << " runs";
}

}  // namespace
