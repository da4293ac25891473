#include "exec/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "exec/plan_lock.h"
#include "exec/quarantine_roots.h"
#include "exec/rollback.h"
#include "exec/simulation.h"
#include "exec_fixture.h"
#include "kit/beneath.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "kit/unique_fd.h"
#include "kit/path_confine.h"

namespace {

namespace ex = exec::executor;
using exec::receipts::ReceiptStatus;
using exec_test::action;
using exec_test::b3;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

std::expected<ex::ExecutionResult, ex::ExecutionError> run(const plan::ActionPlan& p, const std::string& journal,
                                                           exec_test::RecordingSink& sink,
                                                           std::optional<std::uint32_t> retention = std::nullopt) {
  return ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, retention);
}

std::vector<ReceiptStatus> statuses(const exec_test::RecordingSink& sink) {
  std::vector<ReceiptStatus> out;
  for (const auto& r : sink.requests) out.push_back(r.status);
  return out;
}

TEST(Engine, MovesEveryFileJournalsAndSignsEachStep) {
  vd_test::TempDir dir;
  write_file(dir / "in/a.txt", "alpha");
  write_file(dir / "in/b.txt", "beta");
  const auto p = sealed_plan({action(ActionType::Move, dir / "in/a.txt", dir / "out/x/a.txt"),
                              action(ActionType::Move, dir / "in/b.txt", dir / "out/b.txt")},
                             dir.path());
  exec_test::RecordingSink sink;
  auto result = run(p, dir / "j/journal.json", sink);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->succeeded, 2u);
  EXPECT_EQ(read_file(dir / "out/x/a.txt"), "alpha");
  EXPECT_FALSE(exists(dir / "in/a.txt"));

  auto journal = ex::read_journal(dir / "j/journal.json");
  ASSERT_TRUE(journal.has_value());
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].status, ex::JournalStatus::Complete);
  EXPECT_EQ((*journal)[0].content_hash, b3("alpha"));
  EXPECT_EQ((*journal)[1].content_hash, b3("beta"));
  EXPECT_FALSE((*journal)[0].ttl_days.has_value());
  EXPECT_EQ(*journal, result->entries);
  // Actions go in batches: every Pending receipt before the moves, every
  // outcome after them.
  EXPECT_EQ(statuses(sink), (std::vector{ReceiptStatus::Pending, ReceiptStatus::Pending, ReceiptStatus::Complete,
                                         ReceiptStatus::Complete}));
  EXPECT_EQ(sink.requests[2].op_id, (*journal)[0].op_id);
  EXPECT_EQ(sink.requests[2].outputs_hash, b3("alpha"));

  // A second run of the same plan is refused before any change.
  auto again = run(p, dir / "j/journal2.json", sink);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ex::ExecutionErrorKind::SimulationFailed);
  EXPECT_FALSE(exists(dir / "j/journal2.json"));
}

TEST(Engine, RefusesAnExistingJournalAndAJournalInUse) {
  vd_test::TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "old.json", "[]");
  const auto p = sealed_plan({action(ActionType::Quarantine, dir / "a", dir / "q" + dir / "a")});
  exec_test::RecordingSink sink;
  auto refused = run(p, dir / "old.json", sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ex::ExecutionErrorKind::Journal);
  EXPECT_NE(refused.error().display().find("already exists"), std::string::npos);
  EXPECT_EQ(read_file(dir / "old.json"), "[]");

  auto held = ex::JournalLock::acquire(dir / "new.json");
  ASSERT_TRUE(held.has_value());
  auto busy = run(p, dir / "new.json", sink);
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().display().find("in use by another process"), std::string::npos);
  EXPECT_TRUE(exists(dir / "a"));
  EXPECT_TRUE(sink.requests.empty());
}

TEST(Engine, ConfinesSourcesAndTargets) {
  struct Case {
    ActionType type;
    std::string source;
    std::string target;
    std::string root;
    std::string refused_path;  // empty: accepted
    std::string shown_root;
  };
  vd_test::TempDir dir;
  const std::string root = dir / "dest";
  const std::string nul_target = root + std::string("/a\0/../../etc/x", 15);
  const std::vector<Case> cases = {
      {ActionType::Move, root + "/src", dir / "dest/../etc/x", root, dir / "dest/../etc/x", root},
      {ActionType::Move, root + "/src", dir / "dest/a/b", root, "", ""},
      {ActionType::Move, root + "/src", dir / "link/b", root, dir / "link/b", root},  // links are judged on disk
      {ActionType::Move, dir / "src", dir / "dest/b", root, dir / "src", root},       // sources stay inside too
      {ActionType::Move, root + "/src", root, root, root, root},
      {ActionType::Move, root + "/src", dir / "dest/b", "", dir / "dest/b", "(empty volume_root: refused)"},
      {ActionType::Move, root + "/src", dir / "dest/b", "dest", dir / "dest/b", "dest"},  // a relative root
      {ActionType::Move, root + "/src", nul_target, root, nul_target, root},  // read only up to the NUL
      {ActionType::Move, root + "/src", root + "/./a//b", root, "", ""},
      {ActionType::Quarantine, dir / "src", dir / "q/../x", root, dir / "q/../x", "(lexical)"},
      {ActionType::Quarantine, dir / "src", dir / "q" + dir / "src", root, "", ""},
  };
  for (const auto& c : cases) {
    auto p = sealed_plan({action(c.type, c.source, c.target)}, c.root);
    p.volume_root = c.root;
    auto checked = ex::check_destination_confinement(p);
    if (c.refused_path.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.target << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.target;
      EXPECT_EQ(checked.error().display(), "plan refused: destination " + c.refused_path +
                                               " is not lexically under destination root " + c.shown_root);
    }
  }
}

// The folder a quarantined file's kept path begins at: what the plan's
// targets keep of their sources, taken off the sources' ends; "/" whenever
// the two do not agree, so that nothing is trusted that the plan does not say.
TEST(Engine, QuarantineSourcesAreConfinedBelowWhereTheirKeptPathsBegin) {
  struct Case {
    std::string q, source, target, base;
  };
  const std::vector<Case> cases = {
      {"/q", "/data/scan/a/x.txt", "/q/data/scan/a/x.txt", "/"},       // the whole path kept
      {"/q", "/data/scan/a/x.txt", "/q/a/x.txt", "/data/scan"},         // the part below the scanned root
      {"/q", "/data/scan/a/x.txt", "/q/b/x.txt", "/"},                  // not the source's names
      {"/q", "/data/../etc/x.txt", "/q/etc/x.txt", "/"},                // ".." in the source
      {"/q", "/data/x.txt", "/elsewhere/x.txt", "/"},                   // target outside the quarantine
      {"/q", "/x.txt", "/q/data/x.txt", "/"},                           // more kept than the source has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::quarantine_source_base(c.q, c.source, c.target), c.base) << c.source << " -> " << c.target;
  }
  auto p = sealed_plan({action(ActionType::Quarantine, "/data/scan/a/x.txt", "/q/a/x.txt"),
                        action(ActionType::Quarantine, "/data/scan/b/y.txt", "/q/b/y.txt")});
  EXPECT_EQ(ex::quarantine_sources_root(p, "/q"), "/data/scan");
  p.actions.push_back(action(ActionType::Quarantine, "/data/other/z.txt", "/q/z.txt"));
  EXPECT_EQ(ex::quarantine_sources_root(p, "/q"), "/data");
}

// The folder holding a set of files is folded as the files are read, with
// the result the kit gives for the whole list of their folders at once; the
// hard-link plan and journal forms fold both files of every link.
TEST(Engine, TheFolderHoldingFilesIsFoldedAsTheyAreRead) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"none", {}, "/"},
      {"one file", {"/data/a/x.txt"}, "/data/a"},
      {"nested", {"/data/a/x.txt", "/data/a/b/c/y.txt", "/data/a/b/z.txt"}, "/data/a"},
      {"deeper first", {"/data/a/b/c/y.txt", "/data/a/x.txt"}, "/data/a"},
      {"siblings", {"/data/a/x.txt", "/data/b/y.txt"}, "/data"},
      {"a name that only begins alike", {"/data/ab/x.txt", "/data/a/y.txt"}, "/data"},
      {"nothing in common below the root", {"/data/x.txt", "/srv/y.txt"}, "/"},
      {"a file at the root", {"/x.txt", "/data/y.txt"}, "/"},
      {"relative", {"data/a/x.txt", "data/b/y.txt"}, "/data"},
      {"relative and absolute", {"data/a/x.txt", "/data/a/y.txt"}, "/data/a"},
      {"a bare name", {"x.txt", "/data/y.txt"}, "/"},
      {"dots and doubled slashes", {"/data/./a//x.txt", "/data/a/b/y.txt"}, "/data/a"},
      {"parent names kept", {"/data/../a/x.txt", "/data/../a/y.txt", "/data/../b/z.txt"}, "/data/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ex::CommonFolder fold;
    std::vector<std::string> folders;
    for (const auto& f : c.files) {
      fold.add_folder_of(f);
      folders.push_back(exec::fsops::parent_dir(f));
    }
    EXPECT_EQ(fold.result(), c.folder);
    EXPECT_EQ(fold.result(), kit::common_folder(folders));
    if (c.files.size() < 2) continue;
    // One link per pair of files: the plan's and the journal's forms agree.
    std::vector<plan::PlannedAction> links;
    std::vector<ex::JournalEntry> entries;
    for (std::size_t i = 0; i + 1 < c.files.size(); i += 2) {
      links.push_back(action(ActionType::Hardlink, c.files[i], c.files[i + 1]));
      ex::JournalEntry e;
      e.action = ActionType::Hardlink;
      e.status = ex::JournalStatus::Complete;
      e.source = c.files[i];
      e.target = c.files[i + 1];
      entries.push_back(e);
    }
    if (c.files.size() % 2 == 1) continue;
    EXPECT_EQ(ex::hardlink_files_root(sealed_plan(links)), c.folder);
    EXPECT_EQ(ex::hardlink_files_root(entries), c.folder);
  }
}

TEST(Engine, CrossDeviceMoveIsAVerifiedCopyWithNothingLeftBehind) {
  vd_test::TempDir here;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
  write_file(here / "src/a.bin", std::string(200000, 'z'));
  ::chmod((here / "src/a.bin").c_str(), 0640);
  ::chown((here / "src/a.bin").c_str(), 65534, 65534);
  const std::string target = shm / "q" + here / "src/a.bin";
  const auto p = sealed_plan({action(ActionType::Quarantine, here / "src/a.bin", target)});
  exec_test::RecordingSink sink;
  auto result = run(p, here / "journal.json", sink, 30);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(exists(here / "src/a.bin"));
  EXPECT_EQ(read_file(target), std::string(200000, 'z'));
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(exec_test::names_in(std::filesystem::path(target).parent_path().string()),
            std::vector<std::string>{"a.bin"});
  const auto& e = result->entries[0];
  EXPECT_EQ(e.content_hash, b3(std::string(200000, 'z')));
  ASSERT_TRUE(e.ttl_days.has_value());
  EXPECT_EQ(*e.quarantined_at, *e.completed_at);
  EXPECT_EQ(e.purge_eligible_at->seconds, e.completed_at->seconds + 30 * 86400);
}

// A move across file systems reads its source from, and removes it
// through, the folder the confined walk reached: that folder swapped for a
// link afterwards (to a copy of the same file outside) neither feeds the
// copy nor loses its file, and a link put in the file's own place is
// refused; nothing outside changes and no temporary file stays.
TEST(FsOps, AMoveAcrossDevicesStaysInTheFolderItReached) {
  enum class Swap { Folder, File };
  for (const Swap swap : {Swap::Folder, Swap::File}) {
    SCOPED_TRACE(static_cast<int>(swap));
    vd_test::TempDir dir;
    vd_test::TempDir shm("vd-exec", "/dev/shm");
    const vd_test::TempDir& far = shm.ok() ? shm : dir;  // the copy does not depend on a second mount
    write_file(dir / "root/in/a", "alpha");
    write_file(dir / "outside/a", "alpha");
    std::filesystem::create_directories(far / "q");
    auto root = kit::Beneath::open(dir / "root");
    auto quarantine = kit::Beneath::open(far / "q");
    ASSERT_TRUE(root && quarantine);
    auto from = root->slot(dir / "root/in/a");
    auto to = quarantine->slot(far / "q/a");
    ASSERT_TRUE(from && to);
    if (swap == Swap::Folder) {
      std::filesystem::rename(dir / "root/in", dir / "stash");
      std::filesystem::create_directory_symlink("../outside", dir / "root/in");
    } else {
      std::filesystem::rename(dir / "root/in/a", dir / "stash");
      std::filesystem::create_symlink(dir / "outside/a", dir / "root/in/a");
    }
    auto moved = exec::fsops::move_across_devices_at(*from, dir / "root/in/a", *to, far / "q/a", "t", b3("alpha"));
    EXPECT_EQ(read_file(dir / "outside/a"), "alpha");
    if (swap == Swap::Folder) {
      ASSERT_TRUE(moved.has_value()) << moved.error().text;
      EXPECT_EQ(read_file(far / "q/a"), "alpha");
      EXPECT_FALSE(exists(dir / "stash/a")) << "the file reached is the one moved";
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().code, ELOOP) << moved.error().text;
      EXPECT_TRUE(exec_test::names_in(far / "q").empty());
    }
  }
}

// A root is taken as written, a link on its way refused; a root written
// with a final "/", "//" or "." is the same folder and runs as such, and one
// with ".." (which a link on the way would make lead elsewhere) is refused
// as outside its own tree, never as a link.
TEST(Engine, ARootWrittenWithExtraSlashesOrDotsIsTheSameFolder) {
  for (const std::string tail : {"/", "//", "/.", "/./", "/sub/.."}) {
    SCOPED_TRACE(tail);
    vd_test::TempDir dir;
    write_file(dir / "root/in/a", "alpha");
    std::filesystem::create_directories(dir / "root/sub");
    auto p = sealed_plan({action(ActionType::Move, dir / "root/in/a", dir / "root/out/a")}, dir / "root" + tail);
    exec_test::RecordingSink sink;
    auto result = run(p, dir / "journal.json", sink);
    if (tail.find("..") == std::string::npos) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(read_file(dir / "root/out/a"), "alpha");
      EXPECT_TRUE(ex::rollback_journal(dir / "journal.json", sink).has_value());
      EXPECT_EQ(read_file(dir / "root/in/a"), "alpha");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ex::ExecutionErrorKind::DestinationOutsideRoot) << result.error().display();
      EXPECT_EQ(read_file(dir / "root/in/a"), "alpha");
    }
  }
}

TEST(Engine, ASecondRunOfOnePlanIsRefusedWhateverItsJournal) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same bytes");
  write_file(dir / "dup", "same bytes");
  const auto p = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup")});
  exec_test::RecordingSink sink;
  {
    auto running = ex::PlanLock::acquire(p.plan_id, p.checksum);
    ASSERT_TRUE(running.has_value()) << running.error();
    auto busy = run(p, dir / "other-journal.json", sink);
    ASSERT_FALSE(busy.has_value());
    EXPECT_NE(busy.error().display().find("is being executed by another process"), std::string::npos)
        << busy.error().display();
    EXPECT_FALSE(exists(dir / "other-journal.json"));
    EXPECT_NE(exec_test::inode(dir / "dup"), exec_test::inode(dir / "keep"));
  }
  auto done = run(p, dir / "journal.json", sink);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(exec_test::inode(dir / "dup"), exec_test::inode(dir / "keep"));
}

// The plan's lock file goes with the run that held it; one a killed run
// left is taken and removed the same way; while a run holds it, the file is
// there and a second run is refused.
TEST(Engine, APlanLockIsRemovedByTheRunThatHeldIt) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same bytes");
  write_file(dir / "dup", "same bytes");
  const auto p = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup")});
  const auto lock_path = ex::PlanLock::lock_path_for(p.plan_id, p.checksum);
  ASSERT_TRUE(lock_path.has_value()) << lock_path.error();
  std::filesystem::remove(*lock_path);
  {
    auto held = ex::PlanLock::acquire(p.plan_id, p.checksum);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_TRUE(exists(*lock_path));
    EXPECT_FALSE(ex::PlanLock::acquire(p.plan_id, p.checksum).has_value());
  }
  EXPECT_FALSE(exists(*lock_path));
  write_file(*lock_path, "");  // what a killed run leaves
  exec_test::RecordingSink sink;
  auto done = run(p, dir / "journal.json", sink);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_FALSE(exists(*lock_path));
  // A lock file opened by a run that then lost the race to one that ended
  // (and removed it) is no lock at all: a new acquire locks the file at the
  // name, never the one that was removed.
  auto acquired = ex::PlanLock::acquire(p.plan_id, p.checksum);
  ASSERT_TRUE(acquired.has_value()) << acquired.error();
  std::optional<ex::PlanLock> first(std::move(*acquired));
  const kit::UniqueFd stale(::open(lock_path->c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(stale);
  first.reset();  // the first run ends: its file is removed
  ASSERT_EQ(exec::fsops::lock_now(stale.get()), 0);  // the late opener now holds the removed file
  auto next = ex::PlanLock::acquire(p.plan_id, p.checksum);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(exists(*lock_path));
  EXPECT_FALSE(ex::PlanLock::acquire(p.plan_id, p.checksum).has_value());
}

// Folders a quarantine makes (its folder, the folders above it that did not
// exist, the folders mirroring the sources') let no one but the owner in,
// whatever the folders they mirror allowed; the files keep their own modes,
// and a rollback puts them back as they were. A move's folders are made as
// any folder is.
TEST(Engine, QuarantineFoldersArePrivateAndFilesKeepTheirModes) {
  const mode_t umask_before = ::umask(022);
  struct Case {
    ActionType type;
    std::string target_root;  // below the test folder
    mode_t folders;
  };
  for (const Case& c : {Case{ActionType::Quarantine, "new/q", 0700}, Case{ActionType::Move, "moved", 0755}}) {
    SCOPED_TRACE(plan::action_type_name(c.type));
    vd_test::TempDir dir;
    write_file(dir / "tree/open/a.txt", "alpha");
    write_file(dir / "tree/closed/b.txt", "beta");
    ::chmod((dir / "tree/open/a.txt").c_str(), 0644);
    ::chmod((dir / "tree/closed/b.txt").c_str(), 0640);
    ::chmod((dir / "tree/closed").c_str(), 0700);
    const std::string base = dir / c.target_root;
    const auto target = [&](const std::string& rel) {
      return c.type == ActionType::Quarantine ? base + (dir / ("tree/" + rel)) : base + "/" + rel;
    };
    const auto p = c.type == ActionType::Quarantine
                       ? sealed_plan({action(c.type, dir / "tree/open/a.txt", target("open/a.txt")),
                                      action(c.type, dir / "tree/closed/b.txt", target("closed/b.txt"))})
                       : sealed_plan({action(c.type, dir / "tree/open/a.txt", target("open/a.txt")),
                                      action(c.type, dir / "tree/closed/b.txt", target("closed/b.txt"))},
                                     dir.path());
    exec_test::RecordingSink sink;
    auto result = run(p, dir / "journal.json", sink);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto mode = [](const std::string& path) {
      struct stat st {};
      ::lstat(path.c_str(), &st);
      return st.st_mode & 07777;
    };
    // Every folder the run made, from the first one missing down.
    const std::string made = c.type == ActionType::Quarantine ? dir / "new" : base;
    EXPECT_EQ(mode(made), c.folders) << made;
    for (const auto& e : std::filesystem::recursive_directory_iterator(made)) {
      if (e.is_directory()) {
        EXPECT_EQ(mode(e.path()), c.folders) << e.path();
      }
    }
    EXPECT_EQ(mode(target("open/a.txt")), 0644u);
    EXPECT_EQ(mode(target("closed/b.txt")), 0640u);

    auto back = ex::rollback_journal(dir / "journal.json", sink);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(read_file(dir / "tree/closed/b.txt"), "beta");
    EXPECT_EQ(mode(dir / "tree/open/a.txt"), 0644u);
    EXPECT_EQ(mode(dir / "tree/closed/b.txt"), 0640u);
    EXPECT_EQ(mode(dir / "tree/closed"), 0700u);
    EXPECT_FALSE(exists(made));
  }
  ::umask(umask_before);
}

// A quarantine run names each file in its folder's mark once it is there,
// and a later run into it joins the mark: the files of both are the
// program's, on the word of their sealed journals. The operator's file at
// the mark's name is never replaced (the run stops before anything moves,
// leaving no journal: the folder is not one of its own), and a quarantine
// around the files it takes is refused.
TEST(Engine, AQuarantineRunHoldsItsFolder) {
  vd_test::TempDir dir;
  write_file(dir / "in/a", "alpha");
  write_file(dir / "in/b", "beta");
  write_file(dir / "in/c", "gamma");
  exec_test::SealingSink sink(dir / "key.json");
  for (const char* name : {"a", "b"}) {
    const std::string source = dir / (std::string("in/") + name);
    auto p = sealed_plan({action(ActionType::Quarantine, source, dir / "q" + source)});
    p.plan_id = std::string("plan-") + name;
    ASSERT_TRUE(p.seal_checksum().has_value());
    auto done = run(p, dir / (std::string(name) + ".json"), sink);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  const kit::UniqueFd q(::open((dir / "q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto mark = kit::honoured_hold_mark(q.get(), dir / "q");
  ASSERT_TRUE(mark.has_value());
  ASSERT_EQ(mark->runs.size(), 2u);
  EXPECT_EQ(mark->runs[0].journal, dir / "a.json");
  EXPECT_EQ(mark->runs[1].journal, dir / "b.json");
  EXPECT_EQ(mark->runs[1].files, std::vector<std::string>{(dir / "in/b").substr(1)});
  EXPECT_TRUE(kit::is_own_file(dir / "q" + dir / "in/b", {}));

  write_file(dir / "mine/.vantrel-dorrik-hold", "my notes");
  auto refused = run(sealed_plan({action(ActionType::Quarantine, dir / "in/c", dir / "mine" + dir / "in/c")}),
                     dir / "c.json", sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("mine/.vantrel-dorrik-hold, which is not the program's"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(read_file(dir / "mine/.vantrel-dorrik-hold"), "my notes");
  EXPECT_FALSE(exists(dir / "c.json"));
  EXPECT_FALSE(exists(dir / "c.json.sig"));

  auto around = run(sealed_plan({action(ActionType::Quarantine, dir / "in/c", dir.path().native() + (dir / "in/c"))}),
                    dir / "d.json", sink);
  ASSERT_FALSE(around.has_value());
  EXPECT_NE(around.error().display().find("give the quarantine a folder of its own"), std::string::npos)
      << around.error().display();
  EXPECT_EQ(read_file(dir / "in/c"), "gamma");
}

TEST(Engine, LinkingOntoAnExistingLinkOfThePrimaryLeavesNoTemporaryName) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same bytes");
  std::filesystem::create_hard_link(dir / "keep", dir / "dup");
  // The rename of one link onto another of the same file does nothing.
  auto folder = kit::Beneath::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  auto keep = folder->slot("keep");
  auto dup = folder->slot("dup");
  ASSERT_TRUE(keep && dup);
  ASSERT_TRUE(exec::fsops::replace_with_link_at(*keep, dir / "keep", *dup, dir / "dup", "b"));
  EXPECT_EQ(exec_test::names_in(dir.path()), (std::vector<std::string>{"dup", "keep"}));
  EXPECT_EQ(exec_test::inode(dir / "dup"), exec_test::inode(dir / "keep"));
}

TEST(Engine, HardlinkReplacesTheDuplicateInPlace) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same bytes");
  write_file(dir / "dup", "same bytes");
  write_file(dir / "other", "different");
  std::filesystem::create_hard_link(dir / "keep", dir / "linked");
  const auto p = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup"),
                              action(ActionType::Hardlink, dir / "keep", dir / "linked"),
                              action(ActionType::Hardlink, dir / "keep", dir / "other")});
  exec_test::RecordingSink sink;
  auto result = run(p, dir / "journal.json", sink, 30);
  ASSERT_FALSE(result.has_value());
  // "linked" was a name of the kept file already: done, but not by this run.
  EXPECT_EQ(result.error().display(), "execution completed with failed items: 1 failed, 1 succeeded, 1 already done");
  EXPECT_EQ(exec_test::inode(dir / "dup"), exec_test::inode(dir / "keep"));
  EXPECT_EQ(read_file(dir / "other"), "different");
  EXPECT_EQ(exec_test::names_in(dir.path()),
            (std::vector<std::string>{"dup", "journal.json", "journal.json.lock", "journal.json.sig", "keep", "linked",
                                      "other"}));
  // The refused action is checked before anything is recorded for it.
  auto journal = *ex::read_journal(dir / "journal.json");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].status, ex::JournalStatus::Complete);
  EXPECT_EQ(journal[1].status, ex::JournalStatus::AlreadyDone);
  EXPECT_FALSE(journal[0].ttl_days.has_value());
  EXPECT_EQ(sink.requests.back().status, ReceiptStatus::Complete);
}

TEST(Engine, AReceiptFailureStopsTheRunWithTheStepRecorded) {
  vd_test::TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  const auto p = sealed_plan({action(ActionType::Quarantine, dir / "a", dir / "q" + dir / "a"),
                              action(ActionType::Quarantine, dir / "b", dir / "q" + dir / "b")});
  exec_test::RecordingSink sink;
  sink.fail_at = 1;  // the Pending receipt of the second action: nothing has moved
  auto result = run(p, dir / "journal.json", sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "receipt: write receipt temp: disk gone");
  EXPECT_FALSE(result.error().changed);
  // Nothing was recorded, so nothing moved: the run leaves no journal, and
  // its path stays free for the same run.
  EXPECT_FALSE(exists(dir / "journal.json"));
  EXPECT_FALSE(exists(dir / "journal.json.sig"));
  EXPECT_TRUE(exists(dir / "a"));
  EXPECT_TRUE(exists(dir / "b"));
}

TEST(Engine, RetentionStampingAndEstimates) {
  ex::JournalEntry e;
  e.completed_at = kit::Timestamp{1709287200, 0};  // 2024-03-01T10:00:00Z
  ex::stamp_quarantine_ttl(e, 30);
  EXPECT_EQ(kit::format_rfc3339(*e.purge_eligible_at), "2024-03-31T10:00:00Z");
  ex::JournalEntry none;
  ex::stamp_quarantine_ttl(none, std::nullopt);
  EXPECT_FALSE(none.quarantined_at.has_value());

  EXPECT_EQ(ex::lexical_normalize("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(ex::lexical_normalize("a/.."), "");
  EXPECT_FALSE(ex::lexical_normalize("../a").has_value());
  EXPECT_FALSE(ex::lexical_normalize(std::string("/a\0b", 4)).has_value());
}

}  // namespace

namespace {

TEST(Engine, HardlinksOnlyFilesOfOneOwnerGroupAndModeAndRollbackKeepsTheMode) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same bytes");
  write_file(dir / "private", "same bytes");
  write_file(dir / "public", "same bytes");
  ::chmod((dir / "keep").c_str(), 0644);
  ::chmod((dir / "private").c_str(), 0600);
  ::chmod((dir / "public").c_str(), 0644);
  const auto p = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "private"),
                              action(ActionType::Hardlink, dir / "keep", dir / "public")});
  EXPECT_FALSE(ex::simulate_plan(p, {}).would_succeed);  // simulation reports the mode difference
  exec_test::RecordingSink sink;
  auto result = ex::execute_approved_plan(exec_test::approve(p), dir / "journal.json", {}, sink, std::nullopt);
  // Execution never gets past its own simulation for such a plan; the
  // engine's own check is exercised through the rollback below.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ex::ExecutionErrorKind::SimulationFailed);
  EXPECT_NE(exec_test::inode(dir / "private"), exec_test::inode(dir / "keep"));

  const auto same = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "public")});
  auto linked = ex::execute_approved_plan(exec_test::approve(same), dir / "j2.json", {}, sink, std::nullopt);
  ASSERT_TRUE(linked.has_value()) << linked.error().display();
  EXPECT_EQ(exec_test::inode(dir / "public"), exec_test::inode(dir / "keep"));
  auto back = ex::rollback_journal(dir / "j2.json", sink);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  struct stat st {};
  ::stat((dir / "public").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(exec_test::inode(dir / "public"), exec_test::inode(dir / "keep"));
  ::stat((dir / "private").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

namespace {

// A plan longer than a batch: sources are hashed and recorded a batch at a
// time and the outcomes settled together; every file still moves, every
// action has its Pending receipt before its outcome, and rollback puts
// every file back.
TEST(Engine, APlanOfManyBatchesMovesAndRollsBackEveryFile) {
  vd_test::TempDir dir;
  constexpr int kFiles = 2300;
  std::vector<plan::PlannedAction> actions;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_file(dir / ("in/" + std::to_string(i % 37) + "/" + name), name);
    actions.push_back(action(ActionType::Move, dir / ("in/" + std::to_string(i % 37) + "/" + name),
                             dir / ("out/" + std::to_string(i % 5) + "/" + name)));
  }
  const auto p = sealed_plan(actions, dir.path());
  exec_test::RecordingSink sink;
  auto result = run(p, dir / "j/journal.json", sink);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->succeeded, static_cast<std::uint64_t>(kFiles));
  auto journal = ex::read_journal(dir / "j/journal.json");
  ASSERT_TRUE(journal.has_value());
  ASSERT_EQ(journal->size(), static_cast<std::size_t>(kFiles));
  std::map<std::string, std::size_t> pending_at;
  for (std::size_t k = 0; k < sink.requests.size(); ++k) {
    const auto& r = sink.requests[k];
    if (r.status == ReceiptStatus::Pending) {
      pending_at[r.op_id] = k;
    } else {
      ASSERT_EQ(r.status, ReceiptStatus::Complete);
      ASSERT_TRUE(pending_at.contains(r.op_id)) << "an outcome before its Pending receipt";
    }
  }
  EXPECT_EQ(sink.requests.size(), 2u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const auto& e = (*journal)[static_cast<std::size_t>(i)];
    ASSERT_EQ(e.status, ex::JournalStatus::Complete) << i;
    ASSERT_EQ(e.source, p.actions[static_cast<std::size_t>(i)].source_path.string());
    ASSERT_EQ(e.content_hash, b3("f" + std::to_string(i)));
  }

  auto back = ex::rollback_journal(dir / "j/journal.json", sink);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->restored, static_cast<std::uint64_t>(kFiles));
  for (int i = 0; i < kFiles; i += 97) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(read_file(dir / ("in/" + std::to_string(i % 37) + "/" + name)), name);
  }
  EXPECT_FALSE(exists(dir / "out"));
}

}  // namespace
