// The offload against what a careless or hostile operator leaves in its
// way: forged or foreign journals, links among sources and destinations,
// plans the copy cannot carry out, names near the system's limit, a second
// run on the same journal, and phases interrupted and run again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "exec/fs_ops.h"
#include "exec/journal_lock.h"
#include "exec/plan_lock.h"
#include "kit/beneath.h"
#include "offload_fixture.h"

namespace {

using namespace offload_test;
using off::StatusKind;

// Every file below a folder with its bytes (a link: where it leads).
std::map<std::string, std::string> contents_below(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_symlink()) {
      out[e.path().string()] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[e.path().string()] = read_file(e.path().string());
    }
  }
  return out;
}

// Copies and verifies every file of the fixture.
void copy_and_verify(const Tiers& t) {
  auto copied = t.copy();
  ASSERT_TRUE(copied.has_value()) << copied.error();
  auto verified = t.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error();
}

TEST(OffloadSafety, ForgedOrForeignJournalsAreRefusedByRollbackAndEvict) {
  struct Case {
    std::string name;
    std::function<void(Tiers&)> forge;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a record's source moved elsewhere",
       [](Tiers& t) {
         auto records = t.records();
         records[0].source_path = t / "elsewhere/planted.sh";
         std::filesystem::remove(t.src("a.bin"));
         ASSERT_TRUE(off::write_journal(t.journal(), records).has_value());
       },
       "was changed outside the program"},
      {"seal removed, as an older journal has none",
       [](Tiers& t) { std::filesystem::remove(t.journal() + ".sig"); }, "written by an older version or its seal was removed"},
      {"a forged line appended to the state log",
       [](Tiers& t) { write_file(t.journal() + ".state", "- {\"seq\":0,\"prev\":\"x\",\"dirs\":[],\"entries\":[]}\n"); },
       "journal state"},
      {"the sealed journal of another plan put in its place",
       [](Tiers& t) {
         Tiers other;
         other.make_plan();
         ASSERT_TRUE(other.copy().has_value());
         // Sealed under the other fixture's key: this user's key refuses it
         // and names that key.
         std::filesystem::copy_file(other.journal(), t.journal(), std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(other.journal() + ".sig", t.journal() + ".sig",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "was sealed under another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tiers t;
    t.make_plan();
    copy_and_verify(t);
    c.forge(t);
    const std::string journal_text = read_file(t.journal());
    auto rolled = flow::run_offload_rollback(t.journal());
    ASSERT_FALSE(rolled.has_value());
    EXPECT_NE(rolled.error().find(c.error), std::string::npos) << rolled.error();
    auto evicted = t.evict(3);
    ASSERT_FALSE(evicted.has_value());
    EXPECT_NE(evicted.error().find(c.error), std::string::npos) << evicted.error();
    EXPECT_FALSE(exists(t / "elsewhere/planted.sh"));
    EXPECT_TRUE(exists(t.src("sub/b.txt")));
    EXPECT_EQ(read_file(t.journal()), journal_text);
  }

  // A journal sealed for another plan of this machine is refused by evict
  // and by a copy of this plan, which never replaces it.
  Tiers t;
  t.make_plan();
  copy_and_verify(t);
  const auto first = t.read_plan();
  t.make_plan();  // a second plan of the same files, written over the first
  auto evicted = t.evict(3);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_NE(evicted.error().find("journal does not belong to plan"), std::string::npos) << evicted.error();
  auto copied = t.copy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_NE(copied.error().find("belongs to another run (plan " + first.plan_id), std::string::npos) << copied.error();
  EXPECT_TRUE(t.sources_intact());
}

TEST(OffloadSafety, LinkSourcesAndLinkedDestinationFoldersAreRefused) {
  Tiers t;
  // At planning: a source that is a link is named.
  std::filesystem::create_symlink(t.src("a.bin"), t.src("link.bin"));
  flow::OffloadPlanRequest request;
  request.output = t.plan_path();
  request.dest_root = t / "remote";
  request.sources = t.src("link.bin");
  auto planned = flow::run_offload_plan(request);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error(), "offload-plan: config error: source is a symbolic link: " + t.src("link.bin"));

  // At copying: a source replaced by a link after planning.
  t.make_plan();
  std::filesystem::rename(t.src("sub/b.txt"), t / "b-moved");
  std::filesystem::create_symlink(t / "b-moved", t.src("sub/b.txt"));
  auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(sim.has_value());
  ASSERT_EQ(sim->result.issues.size(), 1u);
  EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::SourceIsLink);
  auto copied = t.copy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_NE(copied.error().find("copy refused on " + t.src("sub/b.txt") + ": source is a symbolic link"),
            std::string::npos)
      << copied.error();
  EXPECT_FALSE(exists(t.dst("sub/b.txt")));
  std::filesystem::remove(t.src("sub/b.txt"));
  std::filesystem::rename(t / "b-moved", t.src("sub/b.txt"));

  // A folder below the destination root that leads outside it: simulate
  // flags it, and the copy puts nothing outside.
  Tiers u;
  u.make_plan();
  std::filesystem::create_directories(u / "outside");
  std::filesystem::create_directories(u / "remote");
  std::filesystem::create_directory_symlink("../outside", u / "remote/sub");
  auto flagged = flow::run_offload_simulate({u.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(flagged.has_value());
  EXPECT_FALSE(flagged->result.would_succeed);
  ASSERT_FALSE(flagged->result.issues.empty());
  EXPECT_EQ(flagged->result.issues[0].kind, off::SimIssueKind::DestOutsideRoot);
  auto refused = u.copy();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("destination leaves the destination root"), std::string::npos) << refused.error();
  EXPECT_TRUE(std::filesystem::is_empty(u / "outside"));
}

TEST(OffloadSafety, PlansTheCopyWouldRefuseAreRefusedOrFlagged) {
  Tiers t;
  // The planner refuses them, naming the path.
  struct PlanCase {
    std::string name;
    std::string sources;
    std::optional<std::string> relative_to;
    std::string error;
  };
  write_file(t / "local/other/a.bin", "another a");
  const std::vector<PlanCase> plan_cases = {
      {"a source listed twice", t.src("a.bin") + "," + t.src("sub/../a.bin"), std::nullopt,
       "source listed twice: " + t.src("a.bin")},
      {"two sources, one destination", t.src("a.bin") + "," + t / "local/other/a.bin", std::nullopt,
       "two sources share the destination " + t / "remote/a.bin"},
      {"a name that is not UTF-8", t / "local/\xff.bin", std::nullopt, "source path is not valid UTF-8: " + t / "local/\uFFFD.bin"},
  };
  write_file(t / "local/\xff.bin", "x");
  for (const auto& c : plan_cases) {
    SCOPED_TRACE(c.name);
    flow::OffloadPlanRequest request;
    request.output = t.plan_path();
    request.dest_root = t / "remote";
    request.sources = c.sources;
    request.relative_to = c.relative_to;
    auto planned = flow::run_offload_plan(request);
    ASSERT_FALSE(planned.has_value());
    EXPECT_NE(planned.error().find(c.error), std::string::npos) << planned.error();
  }
  // A ".." in a path is taken as the system takes it: the source is the
  // file it names, never a destination that climbs out of the root (the
  // folder before it is there: one that is not is refused, as the system
  // refuses it).
  {
    std::filesystem::create_directories(t / "remote/sub");
    flow::OffloadPlanRequest request;
    request.output = t.plan_path();
    request.dest_root = t / "remote/sub/..";
    request.sources = t / "local/sub/../a.bin";
    request.relative_to = t / "local/sub";
    auto planned = flow::run_offload_plan(request);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    ASSERT_EQ(planned->files.size(), 1u);
    EXPECT_EQ(planned->files[0].source_path, t.src("a.bin"));
    EXPECT_EQ(planned->files[0].dest_path, t / "remote/a.bin");
    std::filesystem::remove(t.plan_path());
    std::filesystem::remove_all(t / "remote");
  }

  // A plan edited into one of them (and resealed): simulate says so, and so
  // does the copy.
  struct EditCase {
    std::string name;
    std::function<void(off::OffloadPlan&)> edit;
    std::string error;
  };
  const std::vector<EditCase> edits = {
      {"a '..' destination", [&](off::OffloadPlan& p) { p.files[0].dest_path = t / "remote/../local/x"; },
       "has a '..' component"},
      {"a shared destination", [](off::OffloadPlan& p) { p.files[2].dest_path = p.files[1].dest_path; },
       "two entries share the destination"},
      {"one source twice", [](off::OffloadPlan& p) { p.files[2].source_path = p.files[1].source_path; },
       "source listed twice"},
  };
  for (const auto& c : edits) {
    SCOPED_TRACE(c.name);
    t.make_plan();
    auto p = t.read_plan();
    c.edit(p);
    p.checksum = p.checksum_now();
    t.write_plan(p);
    auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(sim.has_value());
    EXPECT_FALSE(sim->result.would_succeed);
    ASSERT_FALSE(sim->result.issues.empty());
    EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::InvalidPlan);
    EXPECT_NE(sim->result.issues[0].path.find(c.error), std::string::npos) << sim->result.issues[0].path;
    auto copied = t.copy();
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().find(c.error), std::string::npos) << copied.error();
    EXPECT_FALSE(exists(t / "remote"));
  }
}

TEST(OffloadSafety, LongNamesAreOffloadedAndNamesTooLongAreFlagged) {
  Tiers t;
  const std::string long_name(250, 'L');
  write_file(t.src(long_name), "long");
  flow::OffloadPlanRequest request;
  request.output = t.plan_path();
  request.dest_root = t / "remote";
  request.sources = t.src(long_name) + "," + t.src("a.bin");
  ASSERT_TRUE(flow::run_offload_plan(request).has_value());
  auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(sim.has_value());
  EXPECT_TRUE(sim->result.would_succeed) << sim->json;
  copy_and_verify(t);
  EXPECT_EQ(read_file(t.dst(long_name)), "long");
  EXPECT_EQ(read_file(t.dst("a.bin")), "alpha contents");

  auto p = t.read_plan();
  p.files[1].dest_path = t.dst(std::string(300, 'x'));
  p.checksum = p.checksum_now();
  t.write_plan(p);
  auto flagged = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(flagged.has_value());
  EXPECT_FALSE(flagged->result.would_succeed);
  ASSERT_EQ(flagged->result.issues.size(), 2u) << flagged->json;  // the first copy is there already
  EXPECT_EQ(flagged->result.issues[1].kind, off::SimIssueKind::DestNameTooLong);
  EXPECT_NE(flagged->json.find("name of 300 bytes"), std::string::npos) << flagged->json;
}

TEST(OffloadSafety, EvictResumesPastWhatIsGoneAndSaysWhenAllIsEvicted) {
  Tiers t;
  const auto plan = t.make_plan();
  copy_and_verify(t);
  // An eviction killed after removing one source, before recording it.
  t.evict_cut_short({1});
  auto evicted = t.evict(3);
  ASSERT_TRUE(evicted.has_value()) << evicted.error();
  EXPECT_EQ(evicted->evicted, 2u);
  EXPECT_FALSE(evicted->already_evicted);
  for (const auto& r : t.records()) EXPECT_EQ(r.status.kind, StatusKind::Evicted) << r.source_path;
  for (const auto& e : plan.files) EXPECT_EQ(read_file(e.dest_path), t.files().at(e.source_path));

  auto again = t.evict(3);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->evicted, 0u);
  EXPECT_TRUE(again->already_evicted);

  // A source gone whose copy no longer holds the verified content is not
  // taken for evicted, nor one no eviction was about to remove (another run
  // moved it away).
  Tiers u;
  const auto other = u.make_plan();
  copy_and_verify(u);
  std::filesystem::remove(other.files[0].source_path);
  write_file(other.files[0].dest_path, "damaged");
  auto refused = u.evict(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("source missing at evict time"), std::string::npos) << refused.error();
  EXPECT_TRUE(exists(other.files[1].source_path));
}

TEST(OffloadSafety, CopyClearsItsOwnLeftoversAndOneRunHoldsTheJournal) {
  Tiers t;
  const auto plan = t.make_plan();
  // What a killed copy of the second entry left, and a stranger's file.
  const std::string temp_name = off::copy_temp_name(plan.files[1].entry_id);
  EXPECT_EQ(temp_name.size(), 25u);
  const std::string leftover = t.dst("sub/" + temp_name);
  write_file(leftover, "partial");
  write_file(t.dst("sub/.notes.tmp"), "not ours");
  auto copied = t.copy();
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_FALSE(exists(leftover));
  EXPECT_EQ(read_file(t.dst("sub/.notes.tmp")), "not ours");
  EXPECT_EQ(read_file(t.dst("sub/b.txt")), "beta");

  // While one run holds the journal, every other phase on it is refused.
  auto held = exec::executor::JournalLock::acquire(t.journal());
  ASSERT_TRUE(held.has_value()) << held.error();
  const std::string journal_text = read_file(t.journal());
  std::vector<std::string> errors;
  if (auto r = t.copy(); !r) errors.push_back(r.error());
  if (auto r = t.verify(); !r) errors.push_back(r.error());
  if (auto r = t.evict(3); !r) errors.push_back(r.error());
  if (auto r = flow::run_offload_rollback(t.journal()); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_NE(e.find("is in use by another process"), std::string::npos) << e;
  EXPECT_EQ(read_file(t.journal()), journal_text);
}

// One run of a plan at a time, whatever journal each names, as execute
// holds its plans: while the plan's lock is held, every phase is refused at
// once, naming the lock, and nothing is written.
TEST(OffloadSafety, ASecondRunOfThePlanIsRefusedWhateverJournalItNames) {
  Tiers t;
  const auto plan = t.make_plan();
  copy_and_verify(t);
  auto lock_path = exec::executor::PlanLock::lock_path_for(plan.plan_id, plan.checksum);
  ASSERT_TRUE(lock_path.has_value()) << lock_path.error();
  auto held = exec::executor::PlanLock::acquire(plan.plan_id, plan.checksum);
  ASSERT_TRUE(held.has_value()) << held.error();
  const std::string journal_text = read_file(t.journal());
  const std::string other = t / "run2/offload_journal.json";
  std::vector<std::string> errors;
  const std::string copy_ack = off::required_copy_acknowledgement(plan).value();
  if (auto r = flow::run_offload_copy({t.plan_path(), other, "ana", copy_ack, std::nullopt}); !r) {
    errors.push_back(r.error());
  }
  if (auto r = t.verify(); !r) errors.push_back(r.error());
  if (auto r = t.evict(3); !r) errors.push_back(r.error());
  if (auto r = flow::run_offload_rollback(t.journal()); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) {
    EXPECT_NE(e.find("plan " + plan.plan_id + " is being executed by another process (lock " + *lock_path +
                     " is held)"),
              std::string::npos)
        << e;
  }
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(read_file(t.journal()), journal_text);
  EXPECT_TRUE(t.sources_intact());
}

// The folders the offload makes hold files taken from folders of any mode:
// each is private whatever the umask, so that nobody reaches a copy (or a
// restored file) who could not reach it where it lay.
TEST(OffloadSafety, FoldersMadeForCopiesAndRestoresArePrivate) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_EQ(::chmod(t.src("sub").c_str(), 0700), 0);
  const mode_t umask_before = ::umask(022);
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  copy_and_verify(t);
  for (const std::string folder : {t / "remote", t.dst("sub"), t.dst("sub/deep")}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  // An eviction cut short took a source and its folder: the rollback makes
  // the folder again, private too.
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].source_path.starts_with(t.src("sub/deep/"))) t.evict_cut_short({i});
  }
  std::filesystem::remove_all(t.src("sub/deep"));
  auto rolled = flow::run_offload_rollback(t.journal());
  ::umask(umask_before);
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_TRUE(t.sources_intact());
  EXPECT_EQ(mode_of(t.src("sub/deep")), 0700u);
}

// The local folder "sub" swapped for a link to an outside folder that
// holds files of the same names and content, at each moment between the
// phases. The phase that meets it refuses the entry, naming its path; the
// link is never followed: nothing outside is read as the source, removed,
// or written, and the entries before it go on as planned.
TEST(OffloadSafety, ASourceFolderSwappedForALinkIsNeverFollowed) {
  enum class When { BeforeCopy, BeforeVerify, BeforeEvict, BeforeRollback };
  for (const When when : {When::BeforeCopy, When::BeforeVerify, When::BeforeEvict, When::BeforeRollback}) {
    SCOPED_TRACE(static_cast<int>(when));
    Tiers t;
    const auto plan = t.make_plan();
    const std::string b = t.src("sub/b.txt");
    write_file(t / "outside/b.txt", t.files().at(b));
    write_file(t / "outside/deep/c", t.files().at(t.src("sub/deep/c")));
    const auto outside = contents_below(t / "outside");
    auto swap = [&t] {
      std::filesystem::rename(t / "local/sub", t / "stash");
      std::filesystem::create_directory_symlink("../outside", t / "local/sub");
    };
    auto names_the_link = [&b](const std::string& error) {
      return error.find(b) != std::string::npos && error.find("symbolic link") != std::string::npos;
    };
    if (when == When::BeforeCopy) {
      swap();
      auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
      ASSERT_TRUE(sim.has_value());
      ASSERT_EQ(sim->result.issues.size(), 2u) << sim->json;
      EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::SourceIsLink);
      EXPECT_EQ(sim->result.issues[0].path, b);
      EXPECT_NE(sim->result.issues[0].detail.find(t / "local/sub"), std::string::npos) << sim->json;
      auto copied = t.copy();
      ASSERT_FALSE(copied.has_value());
      EXPECT_TRUE(names_the_link(copied.error())) << copied.error();
      EXPECT_EQ(read_file(t.dst("a.bin")), "alpha contents") << "the entry before it was copied";
      EXPECT_FALSE(exists(t.dst("sub/b.txt")));
      EXPECT_EQ(t.records()[1].status, off::OffloadStatus::failed("source folder is a symbolic link"));
    } else {
      ASSERT_TRUE(t.copy().has_value());
      if (when == When::BeforeVerify) {
        swap();
        auto verified = t.verify();
        ASSERT_FALSE(verified.has_value());
        EXPECT_TRUE(names_the_link(verified.error())) << verified.error();
        EXPECT_EQ(t.records()[1].status.kind, StatusKind::Copied);
      } else {
        ASSERT_TRUE(t.verify().has_value());
      }
    }
    if (when == When::BeforeEvict) {
      swap();
      auto evicted = t.evict(3);
      ASSERT_FALSE(evicted.has_value());
      EXPECT_TRUE(names_the_link(evicted.error())) << evicted.error();
      EXPECT_EQ(read_file(t.src("a.bin")), "alpha contents") << "every source is checked before the first removal";
      EXPECT_EQ(read_file(t / "stash/b.txt"), "beta");
    }
    if (when == When::BeforeRollback) {
      // An eviction cut short: two sources gone, the journal still says
      // Verified; then the folder of one is swapped.
      t.evict_cut_short({0, 1});
      swap();
      auto rolled = flow::run_offload_rollback(t.journal());
      ASSERT_FALSE(rolled.has_value());
      EXPECT_NE(rolled.error().find("1 restored, 2 not restored"), std::string::npos) << rolled.error();
      EXPECT_NE(rolled.error().find("\n  not restored: " + b + ": "), std::string::npos) << rolled.error();
      EXPECT_EQ(read_file(t.src("a.bin")), "alpha contents") << "the other entry is restored";
      EXPECT_FALSE(exists(t / "stash/b.txt"));
      const auto records = t.records();
      EXPECT_EQ(records[0].status.kind, StatusKind::RolledBack);
      EXPECT_EQ(records[1].status.kind, StatusKind::Verified);
      EXPECT_NE(records[1].error.value_or("").find("rollback refused: "), std::string::npos);
      // With the folder put back, the rollback finishes the work.
      std::filesystem::remove(t / "local/sub");
      std::filesystem::rename(t / "stash", t / "local/sub");
      auto again = flow::run_offload_rollback(t.journal());
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->result.rolled_back_count, 1u);  // b.txt copied back
      EXPECT_EQ(again->result.in_place_count, 1u);     // its neighbour never left
      EXPECT_TRUE(t.sources_intact());
    }
    EXPECT_EQ(contents_below(t / "outside"), outside);
    for (const auto& e : plan.files) {
      if (exists(e.dest_path)) {
        EXPECT_EQ(read_file(e.dest_path), t.files().at(e.source_path));
      }
    }
  }
}

// Eviction removes a source only while its name still names the file it
// hashed: a file put in its place (even with the same content), or the
// file written to since, is left where it is with the reason naming it.
TEST(OffloadSafety, EvictRemovesOnlyTheFileItHashed) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;  // none: left as it was
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr},
      {"replaced by a file of the same content",
       [](const std::string& path) {
         write_file(path + ".new", "payload");
         std::filesystem::rename(path + ".new", path);
       }},
      {"written in place", [](const std::string& path) { write_file(path, "payload, longer"); }},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    const std::string path = dir / "sub/f";
    write_file(path, "payload");
    auto root = kit::Beneath::open(dir.path().string());
    ASSERT_TRUE(root.has_value());
    auto slot = root->slot(path);
    ASSERT_TRUE(slot.has_value());
    auto fd = exec::fsops::open_regular_at(*slot, path);
    ASSERT_TRUE(fd.has_value());
    struct stat hashed {};
    ASSERT_EQ(::fstat(fd->get(), &hashed), 0);
    if (c.change) c.change(path);
    const bool was_there = exists(path);
    const std::string there = was_there ? read_file(path) : "";
    auto removed = exec::fsops::remove_if_unchanged_at(*slot, hashed, path);
    if (!c.change) {
      EXPECT_TRUE(removed.has_value());
      EXPECT_FALSE(exists(path));
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, 0);
    EXPECT_EQ(removed.error().text, path + " is no longer the file that was checked");
    EXPECT_EQ(exists(path), was_there);
    if (was_there) {
      EXPECT_EQ(read_file(path), there);
    }
  }
}

// A tier copy whose mode or owner changed after verification would be left
// as the only copy with bits its file never had (world-writable, say):
// evict refuses it, naming it, and removes no source. The owner is looked at
// only where the run may give one away (as root).
TEST(OffloadSafety, EvictRefusesACopyWhoseModeOrOwnerChanged) {
  struct Case {
    std::string name;
    std::function<int(const std::string& copy)> change;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"mode", [](const std::string& copy) { return ::chmod(copy.c_str(), 0777); }, false},
      {"owner", [](const std::string& copy) { return ::chown(copy.c_str(), 4242, 4242); }, true},
      {"group", [](const std::string& copy) { return ::chown(copy.c_str(), static_cast<uid_t>(-1), 4242); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    Tiers t;
    const auto plan = t.make_plan();
    for (const auto& e : plan.files) ::chmod(e.source_path.c_str(), 0640);
    copy_and_verify(t);
    const std::string copy = plan.files[1].dest_path;
    ASSERT_EQ(c.change(copy), 0);
    auto evicted = t.evict(3);
    ASSERT_FALSE(evicted.has_value());
    EXPECT_NE(evicted.error().find("its copy " + copy + " has mode"), std::string::npos) << evicted.error();
    EXPECT_NE(evicted.error().find(plan.files[1].source_path), std::string::npos) << evicted.error();
    EXPECT_TRUE(t.sources_intact());
  }
}

// The sources are reached below their folder as the plan names them: a
// source that is not an absolute path or climbs with "..", and sources whose
// folder is named through a symbolic link, are refused by simulate and copy.
TEST(OffloadSafety, SourcesNotNamedAsTheyLieAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const Tiers&, off::OffloadPlan&)> edit;
    std::function<std::string(const Tiers&)> error;
  };
  const std::vector<Case> cases = {
      {"a relative source", [](const Tiers&, off::OffloadPlan& p) { p.files[0].source_path = "local/a.bin"; },
       [](const Tiers&) { return std::string("source local/a.bin is not an absolute path"); }},
      {"a climbing source", [](const Tiers&, off::OffloadPlan& p) { p.files[0].source_path = "/tmp/../a.bin"; },
       [](const Tiers&) { return std::string("source /tmp/../a.bin has a '..' component"); }},
      {"the sources' folder named through a link",
       [](const Tiers& t, off::OffloadPlan& p) {
         std::filesystem::create_directory_symlink("local", t / "alias");
         for (auto& e : p.files) e.source_path.replace(0, (t / "local").size(), t / "alias");
       },
       [](const Tiers& t) { return "root " + t / "alias" + " passes through a symbolic link"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tiers t;
    t.make_plan();
    auto p = t.read_plan();
    c.edit(t, p);
    p.checksum = p.checksum_now();
    t.write_plan(p);
    const std::string error = c.error(t);
    auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(sim.has_value());
    ASSERT_FALSE(sim->result.issues.empty());
    EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::InvalidPlan);
    EXPECT_NE(sim->result.issues[0].path.find(error), std::string::npos) << sim->json;
    auto copied = t.copy();
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().find(error), std::string::npos) << copied.error();
    EXPECT_FALSE(exists(t / "remote"));
    EXPECT_TRUE(t.sources_intact());
  }
}

}  // namespace
