#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "exec/offload/offload_receipt.h"
#include "kit/blake3.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "kit/unique_fd.h"
#include "policy/resolve_bundle.h"
#include "offload_fixture.h"

namespace {

using namespace offload_test;
using off::StatusKind;

TEST(OffloadPhases, RoundTripCopiesVerifiesEvictsAndCountsEvictedAsIrreversible) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_EQ(plan.files.size(), 3u);
  EXPECT_EQ(plan.files[1].dest_path, t.dst("sub/b.txt"));

  auto copied = t.copy();
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(copied->result.copied_count, 3u);
  EXPECT_TRUE(t.sources_intact());
  for (const auto& e : plan.files) {
    EXPECT_EQ(kit::blake3_file_hex(e.source_path).value(), kit::blake3_file_hex(e.dest_path).value());
  }

  auto verified = t.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->result.verified_count, 3u);
  EXPECT_EQ(verified->json, "{\n  \"verified_count\": 3,\n  \"failed_count\": 0,\n  \"mismatched_entries\": []\n}");
  auto again = t.verify();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->result.verified_count, 0u);

  auto evicted = t.evict(3);
  ASSERT_TRUE(evicted.has_value()) << evicted.error();
  EXPECT_EQ(evicted->evicted, 3u);
  for (const auto& [path, content] : t.files()) {
    EXPECT_FALSE(exists(path)) << path;
  }
  for (const auto& e : plan.files) EXPECT_EQ(read_file(e.dest_path), t.files().at(e.source_path));

  // The journal is now the only record of where the files went.
  const std::string journal_text = read_file(t.journal());
  auto recopy = t.copy();
  ASSERT_FALSE(recopy.has_value());
  EXPECT_NE(recopy.error().find("records evicted files"), std::string::npos) << recopy.error();
  EXPECT_EQ(read_file(t.journal()), journal_text);

  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->result.rolled_back_count, 0u);
  EXPECT_EQ(rolled->result.irreversible_count, 3u);
  for (const auto& r : t.records()) {
    EXPECT_EQ(r.status.kind, StatusKind::Evicted);
    EXPECT_EQ(r.error, "rollback impossible: source already evicted");
  }

  // Every phase receipt seals its own body.
  for (const std::string phase : {"copy", "verify", "evict"}) {
    const std::string path = off::receipt_path_for(t.journal(), phase);
    EXPECT_EQ(path, t / ("run/offload_journal." + phase + ".receipt.json"));
    const std::string text = read_file(path);
    EXPECT_TRUE(off::receipt_checksum_holds(text)) << text;
    EXPECT_NE(text.find("\"plan_checksum\": \"" + plan.checksum + "\""), std::string::npos);
    std::string tampered = text;
    tampered.replace(tampered.find("\"phase\": \"") + 10, 1, "X");
    EXPECT_FALSE(off::receipt_checksum_holds(tampered));
  }
  EXPECT_NE(read_file(off::receipt_path_for(t.journal(), "evict")).find("\"verified_entry_count\": 3"),
            std::string::npos);
}

TEST(OffloadPhases, SecondTierOnAnotherFileSystem) {
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat("/tmp", &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  Tiers t(shm.path());
  const auto plan = t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  ASSERT_TRUE(t.verify().has_value());
  // An interrupted eviction: one source already gone, the journal still says Verified.
  t.evict_cut_short({2});
  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->result.rolled_back_count, 1u);  // copied back; the other two never left
  EXPECT_EQ(rolled->result.in_place_count, 2u);
  EXPECT_TRUE(t.sources_intact());
  EXPECT_EQ(read_file(plan.files[2].dest_path), t.files().at(plan.files[2].source_path));
}

// A source edited since its copy was made (a file still written to) is
// left as it is and the run ends for it at once, named, its copy staying
// on the tier as the operator's file: the next rollback has nothing left
// to do, where it used to refuse it on every run.
TEST(OffloadPhases, RollbackBeforeEvictionRestoresOnlyMissingSources) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  ASSERT_TRUE(t.verify().has_value());
  // One source vanished (an interrupted evict), one was edited since.
  t.evict_cut_short({0});
  write_file(plan.files[1].source_path, "edited by the operator");

  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->result.rolled_back_count, 1u);
  EXPECT_EQ(rolled->result.in_place_count, 2u);
  EXPECT_TRUE(rolled->result.refused_entries.empty());
  ASSERT_EQ(rolled->result.changed_entries,
            std::vector<std::string>{plan.files[1].source_path + " (its copy " + plan.files[1].dest_path + ")"});
  EXPECT_EQ(read_file(plan.files[0].source_path), t.files().at(plan.files[0].source_path));
  EXPECT_EQ(read_file(plan.files[1].source_path), "edited by the operator");
  EXPECT_EQ(read_file(plan.files[1].dest_path), t.files().at(plan.files[1].source_path));
  const auto records = t.records();
  EXPECT_EQ(records[0].status.kind, StatusKind::RolledBack);
  EXPECT_EQ(records[1].status.kind, StatusKind::RolledBack);
  EXPECT_EQ(records[1].error, plan.files[1].source_path + " changed since it was copied: it is left as it is, and "
                                                          "its copy " +
                                  plan.files[1].dest_path + " stays on the tier as your file");
  auto again = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->result.rolled_back_before_count, 3u);
  EXPECT_TRUE(again->result.changed_entries.empty());
}

// From the copy on, the tier's copies are the program's, each until evict
// has removed its source or a rollback put it back: then it is the
// operator's file, and the mark goes with the last copy held.
TEST(OffloadPhases, TheTierHoldsItsCopiesUntilEvictOrRollbackEndsTheRun) {
  for (const bool evicting : {true, false}) {
    SCOPED_TRACE(evicting ? "evict" : "rollback");
    Tiers t;
    const auto plan = t.make_plan();
    const std::string copy = plan.files[1].dest_path;
    const std::string mark = t.dst(std::string(kit::kHoldMarkName));
    ASSERT_TRUE(t.copy().has_value());
    EXPECT_TRUE(kit::is_own_file(copy, {}));
    ASSERT_TRUE(t.verify().has_value());
    if (evicting) {
      ASSERT_TRUE(t.evict(3).has_value());
    } else {
      // A rollback that leaves one record waiting (a link put where its
      // source was: its copy may be all there is) keeps that copy held.
      const std::string& source = plan.files[0].source_path;
      std::filesystem::remove(source);
      std::filesystem::create_symlink(plan.files[1].source_path, source);
      ASSERT_TRUE(flow::run_offload_rollback(t.journal()).has_value());
      EXPECT_TRUE(kit::is_own_file(plan.files[0].dest_path, {}));
      EXPECT_FALSE(kit::is_own_file(copy, {}));
      EXPECT_TRUE(exists(mark));
      std::filesystem::remove(source);
      write_file(source, t.files().at(source));
      auto rolled = flow::run_offload_rollback(t.journal());
      ASSERT_TRUE(rolled.has_value()) << rolled.error();
    }
    EXPECT_FALSE(exists(mark));
    EXPECT_FALSE(kit::is_own_file(copy, {}));
    EXPECT_EQ(read_file(copy), t.files().at(plan.files[1].source_path));
  }
}

TEST(OffloadPhases, RollbackRefusesAnAlteredCopyAndLeavesTheJournal) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  t.evict_cut_short({0});
  write_file(plan.files[0].dest_path, "not the copy");
  const std::string before = read_file(t.journal());
  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(rolled.error(),
            "offload-rollback: hash mismatch on entry " + plan.files[0].source_path + ": source and dest differ");
  EXPECT_EQ(read_file(t.journal()), before);
  EXPECT_FALSE(exists(plan.files[0].source_path));
}

TEST(OffloadPhases, VerifyMarksAnAlteredCopyFailedAndBlocksEviction) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  write_file(plan.files[1].dest_path, "corrupted");
  auto verified = t.verify();
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), "offload-verify: hash mismatch on entry " + plan.files[1].source_path +
                                  ": source and dest differ; next: its copy " + plan.files[1].dest_path +
                                  " changed since it was made: offload-rollback --journal " + t.journal() +
                                  " ends the run for it and leaves " + plan.files[1].source_path +
                                  " as it is, the copy staying on the tier as your file");
  const auto records = t.records();
  EXPECT_EQ(records[1].status, off::OffloadStatus::failed("hash mismatch"));
  EXPECT_EQ(records[1].error, "source and dest BLAKE3 differ");
  auto evicted = t.evict(1);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_EQ(evicted.error(),
            "offload-evict: evict blocked: 2 entr(y/ies) not verified:\n  not verified: " + plan.files[1].source_path +
                " (failed: source and dest BLAKE3 differ)\n  not verified: " + plan.files[2].source_path +
                " (copied, not verified yet: offload-verify checks it)");
  EXPECT_TRUE(t.sources_intact());
}

// An entry evict refused (its source changed since it was verified) is
// checked again by the next verify: while its source differs it fails
// again, and once the source is as it was it is verified and evicted.
// Entries with no copy are named, never passed over in silence.
TEST(OffloadPhases, VerifyChecksAgainWhatFailedAfterItsCopyAndNamesWhatHasNoCopy) {
  Tiers t;
  const auto plan = t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  ASSERT_TRUE(t.verify().has_value());
  const std::string& edited = plan.files[0].source_path;
  write_file(edited, "alpha, edited");
  auto refused = t.evict(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("source and destination differ"), std::string::npos) << refused.error();
  EXPECT_EQ(t.records()[0].status.kind, StatusKind::Failed);
  EXPECT_TRUE(
      t.evict(3).error().starts_with("offload-evict: evict blocked: 1 entr(y/ies) not verified:\n  not "
                                     "verified: " +
                                     edited +
                                     " (failed: evict refused: source and destination "
                                     "differ"))
      << t.evict(3).error();

  auto still = t.verify();
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error(), "offload-verify: hash mismatch on entry " + edited + ": source and dest differ; next: " +
                               edited + " changed since it was copied (a file still written to is not offloaded): "
                                        "offload-rollback --journal " +
                               t.journal() + " ends the run for it and leaves it as it is, its copy " +
                               plan.files[0].dest_path +
                               " staying on the tier as your file; a new offload-plan takes it once it is no longer "
                               "written to");

  write_file(edited, t.files().at(edited));
  auto verified = t.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->result.verified_count, 1u);
  EXPECT_TRUE(verified->result.ready_to_evict);
  EXPECT_TRUE(verified->result.not_copied.empty());
  EXPECT_FALSE(t.records()[0].error.has_value());
  auto evicted = t.evict(3);
  ASSERT_TRUE(evicted.has_value()) << evicted.error();
  EXPECT_EQ(evicted->evicted, 3u);

  // A copy stopped by a missing source: what was copied verifies, the rest
  // is named with the reason it has no copy.
  Tiers u;
  const auto stopped_plan = u.make_plan();
  std::filesystem::remove(stopped_plan.files[1].source_path);
  ASSERT_FALSE(u.copy().has_value());
  auto partial = u.verify();
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(partial->result.verified_count, 1u);
  EXPECT_FALSE(partial->result.ready_to_evict);
  EXPECT_EQ(partial->result.not_copied,
            (std::vector<std::string>{stopped_plan.files[1].source_path + ": source missing at copy time",
                                      stopped_plan.files[2].source_path + ": not copied yet"}));
  EXPECT_EQ(flow::offload_verify_not_copied_text(partial->result),
            "offload-verify: 2 entr(y/ies) not verified, as they have no copy: " + stopped_plan.files[1].source_path +
                ": source missing at copy time; " + stopped_plan.files[2].source_path +
                ": not copied yet (offload-copy with this journal copies them)");
}

// A file of several names some of which the plan does not name: the plan
// and the dry run name it before anything is copied, verify names it once
// its copy verifies, evict leaves each such entry in place with its copy,
// names every one and evicts the others ("partial" only when something of
// the plan is gone), and the rollback counts every entry of the journal.
TEST(OffloadPhases, AFileWithNamesThePlanLeavesIsNamedAtEveryPhaseAndTheOthersAreEvicted) {
  const auto left = [](const std::string& path) {
    return path + ": " + off::names_left_text(path, 1) + "; it and its copy are left as they are";
  };
  {
    Tiers t;
    const std::string a = t.src("a.bin"), b = t.src("sub/b.txt"), c = t.src("sub/deep/c");
    ASSERT_EQ(::link(a.c_str(), (t / "a-elsewhere").c_str()), 0);
    ASSERT_EQ(::link(b.c_str(), (t / "b-elsewhere").c_str()), 0);
    const auto plan = t.make_plan();
    ASSERT_EQ(plan.files[0].source_path, a);
    const auto notes = flow::offload_plan_notes(plan);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(notes[0].starts_with(a + " has 1 other names this plan does not name, so offload-evict would leave "
                                          "it and its copy in place"))
        << notes[0];
    EXPECT_TRUE(notes[1].starts_with(b + " has 1 other names")) << notes[1];

    auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    EXPECT_FALSE(sim->result.would_succeed);
    EXPECT_EQ(sim->result.entries_ok, 1u);
    ASSERT_EQ(sim->result.issues.size(), 2u) << sim->json;
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(sim->result.issues[k].kind, off::SimIssueKind::NamesLeftBehind);
      EXPECT_EQ(sim->result.issues[k].path, plan.files[k].source_path);
      EXPECT_EQ(sim->result.issues[k].detail, notes[k]);
    }

    ASSERT_TRUE(t.copy().has_value());
    auto verified = t.verify();
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->result.evict_leaves,
              (std::vector<std::string>{off::names_left_text(a, 1), off::names_left_text(b, 1)}));
    const auto road = flow::offload_verify_evict_leaves_text(verified->result, t.journal());
    ASSERT_TRUE(road.has_value());
    EXPECT_NE(road->find("offload-rollback --journal " + t.journal()), std::string::npos) << *road;

    auto evicted = t.evict(3);
    ASSERT_FALSE(evicted.has_value());
    EXPECT_EQ(evicted.error(),
              "offload-evict: partial failure: 1 of the plan's 3 files evicted (1 by this run); 2 entr(y/ies) "
              "refused, left in place with their copies:\n  refused: " +
                  left(a) + "\n  refused: " + left(b) +
                  "\n  next: a file of several names is evicted by a plan that names every one of them "
                  "(offload-plan); or offload-rollback --journal " +
                  t.journal() + " ends the run for the entries left (their copies stay on the tier as your files)");
    EXPECT_EQ(read_file(a), t.files().at(a));
    EXPECT_EQ(read_file(b), t.files().at(b));
    EXPECT_FALSE(exists(c));
    for (const auto& f : plan.files) EXPECT_EQ(read_file(f.dest_path), t.files().at(f.source_path));
    // The copies of the entries left stay the run's, held by the tier's
    // mark, until the rollback ends them; the evicted one is the
    // operator's.
    const std::string mark = t.dst(std::string(kit::kHoldMarkName));
    EXPECT_TRUE(exists(mark));
    EXPECT_TRUE(kit::is_own_file(plan.files[0].dest_path, {}));
    EXPECT_TRUE(kit::is_own_file(plan.files[1].dest_path, {}));
    EXPECT_FALSE(kit::is_own_file(plan.files[2].dest_path, {}));

    auto rolled = flow::run_offload_rollback(t.journal());
    ASSERT_TRUE(rolled.has_value()) << rolled.error();
    EXPECT_EQ(rolled->result.in_place_count, 2u);
    EXPECT_EQ(rolled->result.irreversible_count, 1u);
    EXPECT_EQ(rolled->result.rolled_back_count + rolled->result.not_copied_count, 0u);
    EXPECT_FALSE(exists(mark));
    EXPECT_FALSE(kit::is_own_file(plan.files[0].dest_path, {}));
  }
  {
    // Every file of the plan has a name it leaves: nothing is evicted, and
    // nothing is called partial.
    Tiers t;
    for (const auto& [path, content] : t.files()) {
      ASSERT_EQ(::link(path.c_str(), (path + ".elsewhere").c_str()), 0);
    }
    const auto plan = t.make_plan();
    ASSERT_TRUE(t.copy().has_value());
    ASSERT_TRUE(t.verify().has_value());
    auto evicted = t.evict(3);
    ASSERT_FALSE(evicted.has_value());
    EXPECT_TRUE(evicted.error().starts_with("offload-evict: evict refused: nothing was evicted; 3 entr(y/ies) left "
                                            "in place with their copies:\n  refused: " +
                                            left(plan.files[0].source_path) + "\n  refused: " +
                                            left(plan.files[1].source_path) + "\n  refused: " +
                                            left(plan.files[2].source_path) + "\n  next: "))
        << evicted.error();
    EXPECT_EQ(evicted.error().find("partial"), std::string::npos);
    EXPECT_TRUE(t.sources_intact());
    auto rolled = flow::run_offload_rollback(t.journal());
    ASSERT_TRUE(rolled.has_value()) << rolled.error();
    EXPECT_EQ(rolled->result.in_place_count, 3u);
  }
  {
    // A copy stopped by a missing source: the rollback counts what has
    // nothing to undo too.
    Tiers t;
    const auto plan = t.make_plan();
    std::filesystem::remove(plan.files[1].source_path);
    ASSERT_FALSE(t.copy().has_value());
    auto rolled = flow::run_offload_rollback(t.journal());
    ASSERT_TRUE(rolled.has_value()) << rolled.error();
    EXPECT_EQ(rolled->result.in_place_count, 1u);
    EXPECT_EQ(rolled->result.not_copied_count, 2u);
  }
}

// The temporary copies a copy stopped before they landed left on the tier
// go with the rollback, for every entry of its journal, whatever its state
// (copied, failed, not reached); a name of that shape that is no entry's, or
// a folder, stays.
TEST(OffloadPhases, RollbackRemovesTheTemporaryCopiesOfItsEntries) {
  Tiers t;
  const auto plan = t.make_plan();
  std::filesystem::remove(plan.files[1].source_path);
  ASSERT_FALSE(t.copy().has_value());
  std::vector<std::string> temps;
  for (const auto& e : plan.files) {
    const std::string folder = std::filesystem::path(e.dest_path).parent_path();
    std::filesystem::create_directories(folder);
    temps.push_back(folder + "/" + off::copy_temp_name(e.entry_id));
  }
  write_file(temps[0], "a whole copy");
  write_file(temps[1], "half a co");
  std::filesystem::create_directory(temps[2]);
  const std::string foreign = t.dst(".vdo-0123456789abcdef.tmp");
  write_file(foreign, "not an entry's");

  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->result.in_place_count, 1u);
  EXPECT_FALSE(exists(temps[0]));
  EXPECT_FALSE(exists(temps[1]));
  EXPECT_TRUE(std::filesystem::is_directory(temps[2]));
  EXPECT_EQ(read_file(foreign), "not an entry's");
  EXPECT_EQ(read_file(plan.files[0].dest_path), t.files().at(plan.files[0].source_path));
}

// A file at the destination of an entry the copy never reached is not the
// run's, though it holds what the source holds: the rollback leaves it. (A
// copy the run did put there before it recorded it goes: the kill sweep.)
TEST(OffloadPhases, RollbackLeavesAFileTheRunDidNotMakeAtAnEntrysDestination) {
  Tiers t;
  const auto plan = t.make_plan();
  std::filesystem::remove(plan.files[1].source_path);
  ASSERT_FALSE(t.copy().has_value());
  const auto& last = plan.files[2];
  write_file(last.dest_path, t.files().at(last.source_path));
  auto rolled = flow::run_offload_rollback(t.journal());
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->result.in_place_count, 1u);
  EXPECT_EQ(read_file(last.dest_path), t.files().at(last.source_path));
  EXPECT_EQ(t.records()[2].status.kind, StatusKind::Planned);
}

// Each attack happens at one point of the run; every one must leave all
// files as they were and never remove a source.
TEST(OffloadPhases, AttacksLeaveEveryFileIntact) {
  struct Case {
    std::string name;
    std::function<void(Tiers&)> before_copy;   // may edit the plan or the disk
    std::function<void(Tiers&)> before_evict;  // after copy and verify
    std::string copy_error;                    // empty: copy must succeed
    std::string evict_error;
    bool reapproved = false;  // the operator approved the edited plan anew
  };
  const std::vector<Case> cases = {
      {"entry edited, stored checksum kept",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[0].dest_path = t / "elsewhere/a.bin";
         t.write_plan(p);
       },
       nullptr, "plan checksum mismatch: the plan's entries do not match its stored checksum", ""},
      {"entry edited and checksum resealed",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[0].dest_path = t / "elsewhere/a.bin";
         p.checksum = p.checksum_now();
         t.write_plan(p);
       },
       nullptr, "invalid copy ack; need plan-bound", ""},
      {"destination is the source",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[1].dest_path = p.files[1].source_path;
         p.checksum = p.checksum_now();
         t.write_plan(p);
       },
       nullptr, "is not inside the destination root", "", true},
      {"destination is a hard link of the source",
       [](Tiers& t) {
         auto p = t.read_plan();
         std::filesystem::create_directories(t.dst("sub"));
         ASSERT_EQ(::link(p.files[1].source_path.c_str(), p.files[1].dest_path.c_str()), 0);
       },
       nullptr, "destination is the source itself", ""},
      {"destination reached through ..",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[0].dest_path = t / "remote/../local/x";
         p.checksum = p.checksum_now();
         t.write_plan(p);
       },
       nullptr, "has a '..' component", "", true},
      {"two entries, one destination",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[2].dest_path = p.files[1].dest_path;
         p.checksum = p.checksum_now();
         t.write_plan(p);
       },
       nullptr, "two entries share the destination", "", true},
      {"one entry's destination is another's source",
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[0].dest_path = p.files[1].source_path;
         p.checksum = p.checksum_now();
         t.write_plan(p);
       },
       nullptr, "is not inside the destination root", "", true},
      {"destination folder replaced by a link to the source folder",
       [](Tiers& t) { std::filesystem::create_directories(t / "remote"); std::filesystem::create_directory_symlink(t / "local/sub", t / "remote/sub"); },
       nullptr, "destination leaves the destination root", ""},
      {"a different file already at the destination",
       [](Tiers& t) { write_file(t.dst("sub/b.txt"), "someone else's file"); }, nullptr,
       "destination exists and differs", ""},
      {"destination edited after verify", nullptr,
       [](Tiers& t) { write_file(t.dst("sub/b.txt"), "beta, edited"); }, "", "source and destination differ"},
      {"destination removed after verify", nullptr,
       [](Tiers& t) { std::filesystem::remove(t.dst("sub/deep/c")); }, "", "destination unusable at evict time"},
      {"source edited after verify", nullptr, [](Tiers& t) { write_file(t.src("a.bin"), "alpha, edited"); }, "",
       "source and destination differ"},
      {"destination replaced by a link to the source", nullptr,
       [](Tiers& t) {
         std::filesystem::remove(t.dst("a.bin"));
         std::filesystem::create_symlink(t.src("a.bin"), t.dst("a.bin"));
       },
       "", "is a symbolic link"},
      {"destination folder swapped for a link to the source folder", nullptr,
       [](Tiers& t) {
         std::filesystem::rename(t / "remote/sub", t / "remote/sub-moved");
         std::filesystem::create_directory_symlink(t / "local/sub", t / "remote/sub");
       },
       "", "a symbolic link is on the way below the root"},
      {"source folder swapped for a link to the destination folder", nullptr,
       [](Tiers& t) {
         std::filesystem::rename(t / "local/sub", t / "local-sub-moved");
         std::filesystem::create_directory_symlink(t / "remote/sub", t / "local/sub");
       },
       "", "a symbolic link is on the way below the root"},
      {"plan edited after verify", nullptr,
       [](Tiers& t) {
         auto p = t.read_plan();
         p.files[0].size_bytes += 1;
         t.write_plan(p);
       },
       "", "plan checksum mismatch"},
      {"journal of another plan", nullptr,
       [](Tiers& t) {
         auto records = t.records();
         for (auto& r : records) r.plan_id = "00000000-0000-4000-8000-000000000000";
         ASSERT_TRUE(off::write_journal(t.journal(), records).has_value());
       },
       "", "was changed outside the program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tiers t;
    const std::string original_ack = off::required_copy_acknowledgement(t.make_plan()).value();
    if (c.before_copy) c.before_copy(t);
    auto copied = c.reapproved ? t.copy() : t.copy(original_ack);
    if (!c.copy_error.empty()) {
      ASSERT_FALSE(copied.has_value());
      EXPECT_NE(copied.error().find(c.copy_error), std::string::npos) << copied.error();
      EXPECT_TRUE(t.sources_intact());
      EXPECT_FALSE(exists(t / "elsewhere/a.bin"));
      EXPECT_FALSE(exists(t / "local/x"));
      if (c.name == "a different file already at the destination") {
        EXPECT_EQ(read_file(t.dst("sub/b.txt")), "someone else's file");
      }
      continue;
    }
    ASSERT_TRUE(copied.has_value()) << copied.error();
    ASSERT_TRUE(t.verify().has_value());
    c.before_evict(t);
    std::map<std::string, std::string> contents;
    for (const auto& [path, content] : t.files()) contents[path] = exists(path) ? read_file(path) : "";
    auto evicted = t.evict(3);
    ASSERT_FALSE(evicted.has_value());
    EXPECT_NE(evicted.error().find(c.evict_error), std::string::npos) << evicted.error();
    for (const auto& [path, content] : contents) {
      ASSERT_TRUE(exists(path)) << path;
      EXPECT_EQ(read_file(path), content);
    }
  }
}

TEST(OffloadPhases, GatesRefuseBeforeAnythingIsWritten) {
  Tiers t;
  const auto plan = t.make_plan();
  const std::string copy_ack = off::required_copy_acknowledgement(plan).value();
  EXPECT_EQ(copy_ack, std::string(off::kCopyPhrase) + " [plan:" + plan.checksum.substr(0, 16) + "]");

  auto wrong = t.copy("I understand");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "invalid copy ack; need plan-bound: " + copy_ack);
  EXPECT_FALSE(exists(t.journal()));

  // A plan whose stored checksum is too short binds no acknowledgement.
  auto short_plan = plan;
  short_plan.checksum = "abc";
  EXPECT_EQ(off::required_copy_acknowledgement(short_plan).error().display(),
            "approval invalid: plan checksum too short/malformed to bind copy acknowledgement");
  EXPECT_EQ(off::required_evict_acknowledgement(short_plan).error().display(),
            "approval invalid: plan checksum too short/malformed to bind evict acknowledgement");
  // The same rule as every plan's: a cut that a stray byte continues binds
  // nothing either.
  short_plan.checksum = plan.checksum.substr(0, 16) + "\x80";
  EXPECT_FALSE(off::required_copy_acknowledgement(short_plan));

  // The phases refuse without an approval, or with one for another plan.
  policy::SacredPathConfig none;
  EXPECT_EQ(off::execute_offload_copy(plan, std::nullopt, t.journal(), none).error().display(),
            "missing approval for copy (gate #1)");
  EXPECT_EQ(off::execute_offload_evict(plan, std::nullopt, t.journal(), none).error().display(),
            "missing approval for evict (gate #2)");
  auto approval = off::OffloadApproval::for_plan(plan, "id", "ana", copy_ack);
  approval.plan_id = "other";
  EXPECT_EQ(off::execute_offload_copy(plan, approval, t.journal(), none).error().display(),
            "approval invalid: approval plan_id does not match plan");
  EXPECT_FALSE(exists(t.journal()));

  ASSERT_TRUE(t.copy().has_value());
  ASSERT_TRUE(t.verify().has_value());
  auto miscounted = t.evict(2);
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error(),
            "offload-evict: approval invalid: verified_entry_count 2 does not match journal verified count 3: "
            "--verified-count names every entry of the journal (3, as offload-verify prints it), and evict leaves "
            "each entry it refuses in place, naming it");
  auto wrong_evict = t.evict(3, copy_ack);
  ASSERT_FALSE(wrong_evict.has_value());
  EXPECT_EQ(wrong_evict.error().find("invalid evict ack; need plan-bound: " + std::string(off::kEvictPhrase)), 0u);
  EXPECT_TRUE(t.sources_intact());
}

// A copy run again takes the copies an earlier run of its journal made (the
// very files it recorded, still identical) and never replaces one; a file
// of the operator's at a destination, even one of the same bytes, is never
// taken for a copy: the copy stops there, as the dry run's DestCollision
// says, and the file stays theirs, unheld.
TEST(OffloadPhases, CopyTakesItsOwnCopiesAgainButNeverTheOperatorsIdenticalFile) {
  Tiers t;
  const auto plan = t.make_plan();
  write_file(t.dst("a.bin"), "alpha contents");  // the same bytes, the operator's
  auto refused = t.copy();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("copy refused on " + t.src("a.bin") +
                                 ": destination exists and is not a copy this run made"),
            std::string::npos)
      << refused.error();
  EXPECT_EQ(read_file(t.dst("a.bin")), "alpha contents");
  EXPECT_EQ(read_file(t / "remote/.vantrel-dorrik-hold").find("a.bin"), std::string::npos);
  std::filesystem::remove(t.dst("a.bin"));
  auto copied = t.copy();
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(copied->result.copied_count, 3u);
  // A second copy run starts over and meets its three copies.
  ASSERT_TRUE(t.copy().has_value());
  EXPECT_TRUE(t.sources_intact());
  for (const auto& r : t.records()) {
    EXPECT_EQ(r.status.kind, StatusKind::Copied);
    EXPECT_TRUE(r.copy_device && r.copy_size && r.copy_modified_at) << r.dest_path;
  }
}

// An earlier build took the operator's identical file at a destination for
// its copy: its journal records that entry Copied with no copy of its own
// (no device or inode), and its mark names it with no file. Read now, that
// entry holds nothing and the file is the operator's again; the run's own
// copies stay held.
TEST(OffloadPhases, AFileAnEarlierBuildTookForACopyIsTheOperatorsAgain) {
  Tiers t;
  t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  auto signer = exec::receipts::ReceiptSigner::load(exec::receipts::KeyConfig{t / "signing_key.json"});
  ASSERT_TRUE(signer.has_value());
  std::string copy_was;
  {
    auto store = off::OffloadJournal::open(t.journal(), &*signer);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    auto& records = store->entries();
    const auto a = static_cast<std::size_t>(
        std::ranges::find_if(records, [&](const auto& r) { return r.dest_path == t.dst("a.bin"); }) - records.begin());
    ASSERT_LT(a, records.size());
    copy_was = kit::placed_text(*off::copy_placed(records[a]));
    off::forget_copy(records[a]);
    ASSERT_TRUE(store->record({a}).has_value());
    ASSERT_TRUE(store->fold().has_value());
  }
  const std::string mark_path = t / "remote/.vantrel-dorrik-hold";
  std::string mark = read_file(mark_path);
  const auto at = mark.find("\"" + copy_was + "\"");
  ASSERT_NE(at, std::string::npos) << mark;
  mark.replace(at, copy_was.size() + 2, "\"\"");
  write_file(mark_path, mark);
  EXPECT_FALSE(kit::is_own_file(t.dst("a.bin"), {}));
  EXPECT_TRUE(kit::is_own_file(t.dst("sub/b.txt"), {}));
  EXPECT_TRUE(kit::is_own_file(t.dst("sub/deep/c"), {}));
}

TEST(OffloadPhases, SacredSourcesAreRefusedByCopyEvictAndSimulation) {
  Tiers t;
  write_file(t.src("keys/server.pem"), "-----BEGIN-----");
  flow::OffloadPlanRequest request;
  request.output = t.plan_path();
  request.dest_root = t / "remote";
  request.sources = t.src("a.bin") + "," + t.src("keys/server.pem");
  // Planning refuses the protected source by name and writes nothing ...
  auto refused = flow::run_offload_plan(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "offload-plan: sacred path refused: " + t.src("keys/server.pem"));
  EXPECT_FALSE(exists(t.plan_path()));
  // A file named through a link into a protected folder lies in it:
  // refused, naming both the path and where it leads.
  write_file(t / "home/.ssh/known_hosts", "host key");
  std::filesystem::create_symlink(t / "home/.ssh", t / "to-ssh");
  request.sources = t.src("a.bin") + "," + t / "to-ssh/known_hosts";
  auto through_link = flow::run_offload_plan(request);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), "offload-plan: sacred path refused: " + t / "to-ssh/known_hosts" + " (it leads to " +
                                      t / "home/.ssh/known_hosts" + ")");
  EXPECT_FALSE(exists(t.plan_path()));
  // ... so the later phases meet it only in a plan made by other means.
  auto forged = off::build_offload_plan("tier0-local", "tier2-dest", t / "remote",
                                        {{t.src("a.bin"), std::nullopt}, {t.src("keys/server.pem"), std::nullopt}},
                                        std::nullopt);
  ASSERT_TRUE(forged.has_value());
  write_file(t.plan_path(), *off::plan_to_json(*forged));

  auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  EXPECT_FALSE(sim->result.would_succeed);
  // The source, and its destination, a file of a protected name too.
  ASSERT_EQ(sim->result.issues.size(), 2u) << sim->json;
  EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::SacredViolation);
  EXPECT_EQ(sim->result.issues[1].kind, off::SimIssueKind::SacredViolation);

  auto copied = t.copy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "offload-copy: sacred path refused: " + t.src("keys/server.pem"));
  EXPECT_FALSE(exists(t.dst("a.bin")));

  // A bundle that does not load is an error, not an empty protection list.
  auto bad = flow::run_offload_simulate({t.plan_path(), std::nullopt, t / "missing.toml"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("failed to load bundle " + t / "missing.toml"), 0u) << bad.error();

  // Evict refuses too, even for a journal that claims the file verified: the
  // command refuses the forged journal itself, and the phase, handed it
  // without a key to check its seal, refuses the sacred source.
  auto plan = t.read_plan();
  std::vector<off::OffloadJournalEntry> records;
  for (const auto& e : plan.files) {
    auto r = off::OffloadJournalEntry::from_entry(plan.plan_id, e);
    r.status = {StatusKind::Verified, {}};
    records.push_back(r);
  }
  std::filesystem::create_directories(t / "run");
  ASSERT_TRUE(off::write_journal(t.journal(), records).has_value());
  auto evicted = t.evict(2);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_NE(evicted.error().find("has no seal"), std::string::npos) << evicted.error();
  const std::vector<std::string> no_args;
  auto bundle = policy::resolve_bundle(std::span<const std::string>(no_args));
  ASSERT_TRUE(bundle.has_value());
  const auto& sacred = bundle->sacred_paths;
  auto approval = off::OffloadEvictApproval::for_plan(plan, "a", "ana", off::required_evict_acknowledgement(plan).value(), 2);
  auto direct = off::execute_offload_evict(plan, approval, t.journal(), sacred);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), "sacred path refused: " + t.src("keys/server.pem"));
  EXPECT_TRUE(exists(t.src("keys/server.pem")));
  EXPECT_TRUE(exists(t.src("a.bin")));
}

// A folder of the plan that became a Git working tree after planning (a
// ".git" folder, or the ".git" file of a linked tree) protects its files
// from every phase: each refuses before acting, naming the source and the
// folder, and leaves the files, the copies and the journal as they were.
TEST(OffloadPhases, AFolderProtectedSincePlanningStopsEveryPhase) {
  enum class Phase { Copy, Verify, Evict };
  for (const Phase phase : {Phase::Copy, Phase::Verify, Phase::Evict}) {
    for (const bool git_file : {false, true}) {
      SCOPED_TRACE(fmt::format("phase {} git_file {}", static_cast<int>(phase), git_file));
      Tiers t;
      t.make_plan();
      if (phase != Phase::Copy) ASSERT_TRUE(t.copy().has_value());
      if (phase == Phase::Evict) ASSERT_TRUE(t.verify().has_value());
      if (git_file) {
        write_file(t.src("sub/.git"), "gitdir: /elsewhere/.git/worktrees/sub\n");
      } else {
        std::filesystem::create_directories(t.src("sub/.git"));
      }
      const std::string journal = exists(t.journal()) ? read_file(t.journal()) : "";
      const std::string refusal = "sacred path refused: " + t.src("sub/b.txt") + " (it lies in " + t.src("sub") +
                                  ", which is protected)";
      std::string error;
      switch (phase) {
        case Phase::Copy: {
          auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
          ASSERT_TRUE(sim.has_value());
          EXPECT_FALSE(sim->result.would_succeed);
          ASSERT_EQ(sim->result.issues.size(), 2u) << sim->json;
          EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::SacredViolation);
          EXPECT_EQ(sim->result.issues[0].path, t.src("sub/b.txt"));
          EXPECT_EQ(sim->result.issues[0].detail, t.src("sub"));
          error = t.copy().error();
          EXPECT_FALSE(exists(t / "remote"));
          break;
        }
        case Phase::Verify: error = t.verify().error(); break;
        case Phase::Evict: error = t.evict(3).error(); break;
      }
      EXPECT_NE(error.find(refusal), std::string::npos) << error;
      EXPECT_TRUE(t.sources_intact());
      EXPECT_EQ(exists(t.journal()) ? read_file(t.journal()) : "", journal);
    }
  }

  // A plan written by hand for a file inside an application bundle.
  Tiers t;
  write_file(t.src("Foo.app/Contents/model.bin"), "weights");
  auto forged = off::build_offload_plan("tier0-local", "tier2-dest", t / "remote",
                                        {{t.src("Foo.app/Contents/model.bin"), std::nullopt}}, std::nullopt);
  ASSERT_TRUE(forged.has_value());
  t.write_plan(*forged);
  auto copied = t.copy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "offload-copy: sacred path refused: " + t.src("Foo.app/Contents/model.bin") +
                                " (it lies in " + t.src("Foo.app") + ", which is protected)");
  EXPECT_FALSE(exists(t / "remote"));
}

// A destination in a Git working tree is refused as a source there is: by
// offload-plan, by the simulation and by offload-copy of a plan made by
// other means, naming the folder; nothing is written there.
TEST(OffloadPhases, AProtectedDestinationIsRefusedByPlanSimulationAndCopy) {
  Tiers t;
  std::filesystem::create_directories(t / "repo/.git");
  const std::string refusal = "sacred path refused: destination " + t / "repo/tier" + " lies in " + t / "repo" +
                              ", which is protected";
  flow::OffloadPlanRequest request;
  request.output = t.plan_path();
  request.dest_root = t / "repo/tier";
  request.sources = t.src("a.bin");
  auto refused = flow::run_offload_plan(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().find("offload-plan: " + refusal), 0u) << refused.error();
  EXPECT_FALSE(exists(t.plan_path()));

  auto forged = off::build_offload_plan("tier0-local", "tier2-dest", t / "repo/tier",
                                        {{t.src("a.bin"), std::nullopt}}, std::nullopt);
  ASSERT_TRUE(forged.has_value());
  t.write_plan(*forged);
  auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  EXPECT_FALSE(sim->result.would_succeed);
  ASSERT_EQ(sim->result.issues.size(), 1u) << sim->json;
  EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::SacredViolation);
  EXPECT_EQ(sim->result.issues[0].path, forged->files.front().dest_path);
  auto copied = t.copy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().find("offload-copy: " + refusal), 0u) << copied.error();
  EXPECT_FALSE(exists(t / "repo/tier"));
  EXPECT_TRUE(t.sources_intact());
}

// A phase run again never replaces the receipt of the run before it: the
// receipt of the real eviction keeps its count, and the run that found
// nothing left writes its own record beside it.
TEST(OffloadPhases, APhaseRunAgainKeepsTheEarlierReceipt) {
  Tiers t;
  t.make_plan();
  ASSERT_TRUE(t.copy().has_value());
  ASSERT_TRUE(t.verify().has_value());
  auto evicted = t.evict(3);
  ASSERT_TRUE(evicted.has_value()) << evicted.error();
  const std::string first = off::receipt_path_for(t.journal(), "evict");
  EXPECT_EQ(evicted->receipt.path, first);
  EXPECT_FALSE(evicted->receipt.kept.has_value());
  const std::string receipt = read_file(first);
  EXPECT_NE(receipt.find("\"evicted_count\": 3"), std::string::npos) << receipt;
  for (unsigned repeat : {2u, 3u}) {
    auto again = t.evict(3);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->already_evicted);
    EXPECT_EQ(again->receipt.path, t / fmt::format("run/offload_journal.evict.{}.receipt.json", repeat));
    EXPECT_EQ(again->receipt.kept, first);
    const std::string noop = read_file(again->receipt.path);
    EXPECT_NE(noop.find("\"evicted_count\": 0"), std::string::npos) << noop;
    EXPECT_TRUE(off::receipt_checksum_holds(noop));
  }
  EXPECT_EQ(read_file(first), receipt);
  // The same for a verify run again, which finds nothing left to verify.
  const std::string verify_receipt = read_file(off::receipt_path_for(t.journal(), "verify"));
  auto verified = t.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error();
  ASSERT_TRUE(verified->receipt.has_value());
  EXPECT_EQ(verified->receipt->path, t / "run/offload_journal.verify.2.receipt.json");
  EXPECT_EQ(read_file(off::receipt_path_for(t.journal(), "verify")), verify_receipt);
}

// A tier of 4 MiB: a file of 6 MiB is refused by the simulation and by the
// copy before anything is copied; a 64 MiB image holding 512 KiB of data
// fits, and its copy takes what it took.
TEST(OffloadPhases, ATierLackingRoomIsRefusedButNotForTheHolesOfASparseFile) {
  vd_test::TempDir dir("vd-room");
  const std::string small = dir / "tier";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{small};
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint64_t data;  // bytes written at its start
    bool fits;
  };
  for (const Case& c : {Case{"dense", 6u << 20, 6u << 20, false}, Case{"sparse", 64u << 20, 512u << 10, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(small + "/" + c.name);
    Tiers t(small + "/" + c.name);
    const std::string image = t.src("image.bin");
    {
      kit::UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      const std::string data(c.data, 'i');
      ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.length)), 0);
    }
    flow::OffloadPlanRequest request;
    request.output = t.plan_path();
    request.dest_root = std::filesystem::path(t.dst("x")).parent_path().string();
    request.sources = image;
    ASSERT_TRUE(flow::run_offload_plan(request).has_value());
    auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(sim.has_value());
    auto copied = t.copy();
    if (c.fits) {
      EXPECT_TRUE(sim->result.would_succeed) << sim->json;
      ASSERT_TRUE(copied.has_value()) << copied.error();
      struct stat there {};
      ASSERT_EQ(::stat(t.dst("image.bin").c_str(), &there), 0);
      EXPECT_EQ(static_cast<std::uint64_t>(there.st_size), c.length);
      EXPECT_LE(static_cast<std::uint64_t>(there.st_blocks) * 512, c.data + 8192);
      continue;
    }
    ASSERT_EQ(sim->result.issues.size(), 1u) << sim->json;
    EXPECT_EQ(sim->result.issues[0].kind, off::SimIssueKind::InsufficientSpace);
    EXPECT_EQ(sim->result.issues[0].detail.find(fmt::format("need {} bytes, have ", c.length)), 0u) << sim->json;
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().find(fmt::format("offload-copy: insufficient space: need {} bytes, have ", c.length)), 0u)
        << copied.error();
    EXPECT_FALSE(exists(t.dst("image.bin")));
  }
}

TEST(OffloadSimulation, ReportsMissingSourcesAndCollisionsInPlanOrder) {
  Tiers t;
  const auto plan = t.make_plan();
  std::filesystem::remove(plan.files[0].source_path);
  write_file(plan.files[0].dest_path, "x");
  std::filesystem::create_directories(plan.files[2].dest_path);  // a folder is a collision too
  auto sim = flow::run_offload_simulate({t.plan_path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(sim.has_value());
  const auto& issues = sim->result.issues;
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].kind, off::SimIssueKind::SourceMissing);
  EXPECT_EQ(issues[1].kind, off::SimIssueKind::DestCollision);
  EXPECT_EQ(issues[2].kind, off::SimIssueKind::DestCollision);
  EXPECT_EQ(issues[2].entry_id, plan.files[2].entry_id);
  EXPECT_EQ(sim->result.entries_ok, 1u);
  EXPECT_NE(sim->json.find("{\n      \"SourceMissing\": {\n        \"entry_id\": \"" + plan.files[0].entry_id),
            std::string::npos)
      << sim->json;
}

}  // namespace
