// The simulate, execute, rollback and purge commands, run as the built
// program on real files.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "exec/approval.h"
#include "exec/journal.h"
#include "exec/purge.h"
#include "plan/seal.h"
#include "program_fixture.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

const std::vector<std::string> kNames = {"a.txt", "b/c.txt", "b/d.bin"};

std::string content_of(const std::string& name) { return "content of " + name + std::string(name.size() * 1000, 'x'); }

void make_tree(const ProgramTree& t) {
  for (const auto& n : kNames) write_file(t / ("src/" + n), content_of(n));
}

plan::ActionPlan move_plan(const ProgramTree& t) {
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) actions.push_back(action(ActionType::Move, t / ("src/" + n), t / ("dest/" + n)));
  return sealed_plan(actions, t.dir().path());
}

std::string ack_for(const plan::ActionPlan& p) { return *ex::required_acknowledgement_for_plan(p); }

// Makes the tree and executes its move plan into `journal`; the plan file.
std::string execute_moves(const ProgramTree& t, const std::string& journal) {
  make_tree(t);
  const auto p = move_plan(t);
  const std::string plan_path = t.write_plan(p);
  auto run = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                    ack_for(p)});
  EXPECT_EQ(run.status, 0) << run.err;
  return plan_path;
}

void expect_tree_at_source(const ProgramTree& t) {
  for (const auto& n : kNames) {
    ASSERT_TRUE(exists(t / ("src/" + n))) << n;
    EXPECT_EQ(exec_test::reference_digest(t / ("src/" + n), t.dir().path()), exec_test::b3(content_of(n))) << n;
  }
}

TEST(Commands, SimulateExecuteRollbackRoundTrip) {
  ProgramTree t;
  make_tree(t);
  const auto p = move_plan(t);
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";

  auto sim = t.run({"simulate", plan_path});
  EXPECT_EQ(sim.status, 0) << sim.err;
  // What the plan moves, action by action.
  std::string listed = "simulate OK: 3 actions would succeed\n";
  for (const auto& a : p.actions) listed += "  Move " + a.source_path.string() + " -> " + a.target_path->string() + "\n";
  EXPECT_EQ(sim.err, listed);
  EXPECT_NE(sim.out.find("\"would_succeed\": true"), std::string::npos);

  auto no_ack = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana"});
  EXPECT_EQ(no_ack.status, 1);
  EXPECT_EQ(no_ack.err, "execute failed: --approval-ack \"" + ack_for(p) + "\" is required for this structure-apply plan\n");

  auto wrong = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                      ack_for(p) + " "});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.err,
            "execute failed: approval failed: approval invalid: acknowledgement must equal the plan-bound value for this plan\n");
  EXPECT_FALSE(exists(journal));
  expect_tree_at_source(t);

  auto run = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                    ack_for(p), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Execution complete: 3 succeeded, 0 failed\n");
  const std::string receipts = t / "run/journal.receipts.jsonl";
  EXPECT_NE(run.out.find("\"receipts\": \"" + receipts + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"ok\": true"), std::string::npos);
  auto entries = ex::read_journal(journal);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ((*entries)[i].status, ex::JournalStatus::Complete);
    EXPECT_EQ((*entries)[i].content_hash, exec_test::reference_digest(t / ("dest/" + kNames[i]), t.dir().path()));
  }
  EXPECT_TRUE(t.receipts_verify(journal));
  EXPECT_EQ(t.receipt_count(journal), 6u);

  auto second = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                       ack_for(p)});
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.err.find("journal already exists: " + journal), std::string::npos) << second.err;

  auto back = t.run({"rollback", "--journal", journal});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "Rollback complete: 3 restored, 0 skipped, 3 hash-verified\n");
  expect_tree_at_source(t);
  EXPECT_TRUE(t.receipts_verify(journal));

  auto again = t.run({"rollback", journal});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Rollback complete: 0 restored, 3 skipped, 0 hash-verified\n");
  EXPECT_EQ(t.receipt_count(journal), 9u);
}

TEST(Commands, EditedPlanAndBlockedSimulationsAreRefused) {
  ProgramTree t;
  make_tree(t);
  const auto p = move_plan(t);
  std::string text = read_file(t.write_plan(p));
  const std::string edited = t / "edited.json";
  const std::string from = "\"target_path\": \"" + (t / "dest/a.txt") + "\"";
  ASSERT_NE(text.find(from), std::string::npos);
  write_file(edited, text.replace(text.find(from), from.size(), "\"target_path\": \"" + (t / "dest/z.txt") + "\""));
  const std::string recomputed = *plan::actions_checksum(plan::plan_from_json(read_file(edited))->actions);
  auto r = t.run({"execute", "--plan", edited, "--journal", t / "j.json", "--approved-by", "ana", "--approval-ack",
                  ack_for(p)});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "execute failed: approval failed: checksum mismatch: expected " + p.checksum + ", got " + recomputed +
                       "\n");

  write_file(t / "dest/taken.txt", "t");
  write_file(t / "src/.ssh/id", "secret");
  write_file(t / "src/new\nline.txt", "n");
  std::filesystem::create_directories(t / "src/now-a-folder.txt");  // a file replaced by a folder
  const std::string long_target = t / ("dest/" + std::string(300, 'L') + ".txt");
  struct Case {
    std::vector<plan::PlannedAction> actions;
    std::string issue;
    std::string line;  // the readable line simulate prints for it
    std::string refused = {};  // the line of what execution refuses first, printed before it
  };
  const std::vector<Case> cases = {
      {{action(ActionType::Move, t / "src/a.txt", t / "dest/taken.txt")},
       "PathCollision",
       t / "src/a.txt" + " -> " + t / "dest/taken.txt" + ": something already exists at the target"},
      {{action(ActionType::Move, t / "src/a.txt", t / "dest/Same.txt"),
        action(ActionType::Move, t / "src/b/c.txt", t / "dest/same.txt")},
       "CaseConflict",
       t / "src/b/c.txt" + " -> " + t / "dest/same.txt" +
           ": the target differs only in letter case from another target (" + t / "dest/Same.txt" + ")"},
      {{action(ActionType::Move, t / "src/a.txt", "no-such-folder-anywhere/a.txt")},
       "MissingParent",
       t / "src/a.txt" + " -> no-such-folder-anywhere/a.txt: no folder on the way to no-such-folder-anywhere exists",
       // A relative target leaves the plan without a root: execution refuses it before anything moves.
       t / "src/a.txt" + " -> no-such-folder-anywhere/a.txt: Move cannot be done here: plan refused: destination "
                         "no-such-folder-anywhere/a.txt is not lexically under destination root (empty volume_root: "
                         "refused) (UnsupportedOperation)"},
      {{action(ActionType::Move, t / "src/.ssh/id", t / "dest/id")},
       "SacredPathViolation",
       t / "src/.ssh/id" + " -> " + t / "dest/id" + ": " + t / "src/.ssh/id" + " is a protected path"},
      {{action(ActionType::Move, t / "src/now-a-folder.txt", t / "dest/f.txt")},
       "SourceNotFile",
       t / "src/now-a-folder.txt" + " -> " + t / "dest/f.txt" +
           ": the source is no longer a regular file (a folder, link or special file is there now)"},
      {{action(ActionType::Move, t / "src/a.txt", long_target)},
       "NameTooLong",
       t / "src/a.txt" + " -> " + long_target +
           ": the target's name or path is too long (file name of 304 bytes, the file system allows 255)"},
      // A name holding a line feed stays on its one line.
      {{action(ActionType::Move, t / "src/new\nline.txt", t / "dest/taken.txt")},
       "PathCollision",
       t / "src/new\\nline.txt" + " -> " + t / "dest/taken.txt" + ": something already exists at the target"},
  };
  for (const auto& c : cases) {
    const std::string plan_path = t.write_plan(sealed_plan(c.actions), "blocked.json");
    auto sim = t.run({"simulate", "--plan", plan_path});
    EXPECT_EQ(sim.status, 3) << c.issue;
    const std::string refused = c.refused.empty() ? "" : "  " + c.refused + "\n";
    EXPECT_EQ(sim.err, fmt::format("simulate failed: simulate BLOCKED: {} issue(s)\n{}  {} ({})\n",
                                   c.refused.empty() ? 1 : 2, refused, c.line, c.issue))
        << c.issue;
    EXPECT_NE(sim.out.find("\"" + c.issue + "\": {"), std::string::npos) << sim.out;
  }
  std::filesystem::remove(t / "src/now-a-folder.txt");
  std::filesystem::remove(t / "src/new\nline.txt");
  expect_tree_at_source(t);
}

// Runs the program as an unprivileged user; needs root and setpriv.
bool can_drop_privileges() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

TEST(Commands, PermissionDeniedItemFailsWhileTheOthersComplete) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root and setpriv";
  ProgramTree t;
  make_tree(t);
  write_file(t / "locked/held.txt", "held");
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), t / "q" + t / ("src/" + n)));
  actions.insert(actions.begin() + 1, action(ActionType::Quarantine, t / "locked/held.txt", t / "q" + t / "locked/held.txt"));
  const auto p = sealed_plan(actions);
  const std::string plan_path = t.write_plan(p);
  // Everything belongs to the unprivileged user except the locked folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir().path())) {
    ::lchown(e.path().c_str(), 65534, 65534);
  }
  ::chown(t.dir().path().c_str(), 65534, 65534);
  ::chown((t / "locked").c_str(), 0, 0);
  ::chmod((t / "locked").c_str(), 0755);
  std::filesystem::create_directories(t / "q");
  ::chown((t / "q").c_str(), 65534, 65534);

  const std::string journal = t / "journal.json";
  auto r = t.run({"execute", "--plan", plan_path, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                  ack_for(p), "--json"},
                 kAsNobody);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err,
            "failed: act-" + p.actions[1].action_id.substr(4) + " " + (t / "locked/held.txt") +
                ": Permission denied\nExecution complete: 3 succeeded, 1 failed\n"
                "execute failed: partial/rollback-needed: 3 succeeded, 1 failed; "
            "journal: " + journal + "\n");
  EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos);
  auto read = ex::read_journal(journal);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto& entries = *read;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].status, ex::JournalStatus::Failed);
  EXPECT_EQ(entries[1].error, "Permission denied");
  EXPECT_TRUE(exists(t / "locked/held.txt"));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(entries[i].status, ex::JournalStatus::Complete);
  EXPECT_TRUE(t.receipts_verify(journal));

  auto back = t.run({"rollback", journal}, kAsNobody);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "Rollback complete: 3 restored, 1 skipped, 3 hash-verified\n");
  expect_tree_at_source(t);
}

// Runs `route --plan-out` and then `route --execute` of that plan as the
// unprivileged user; the second run's result.
exec_test::ProgramRun route_as_nobody(const ProgramTree& t, const std::string& journal) {
  const std::string plan_file = t / "rp.json";
  auto dry = t.run({"route", t / "in", "--plan-out", plan_file}, kAsNobody);
  EXPECT_EQ(dry.status, 0) << dry.err;
  std::vector<std::string> execute = {"route", t / "in", "--execute", "--plan", plan_file, "--journal", journal,
                                      "--approved-by", "ana"};
  auto asked = t.run(execute, kAsNobody);
  const auto open = asked.err.find('"');
  const auto close = asked.err.rfind('"');
  EXPECT_NE(open, close) << asked.err;
  execute.push_back("--approval-ack");
  execute.push_back(asked.err.substr(open + 1, close - open - 1));
  return t.run(execute, kAsNobody);
}

// A route run whose moves fail alone names each file and why on standard
// error, as execute does: the first twenty, then how many more and the
// journal that names every one; it used to say "1 moved, 22 failed" and no
// more. The file it could move is moved.
TEST(Commands, ARouteRunNamesEachFileItCouldNotMove) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root and setpriv";
  ProgramTree t;
  write_file(t / "in/notes.txt", "plain");
  for (int i = 0; i < 22; ++i) write_file(t / fmt::format("in/locked/f{:02}.txt", i), "held");
  // Everything belongs to the unprivileged user except the locked folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir().path())) {
    ::lchown(e.path().c_str(), 65534, 65534);
  }
  ::chown(t.dir().path().c_str(), 65534, 65534);
  ::chown((t / "in/locked").c_str(), 0, 0);
  ::chmod((t / "in/locked").c_str(), 0755);

  const std::string journal = t / "j.json";
  auto r = route_as_nobody(t, journal);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "route (executed): 1 moved, 22 failed\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.err.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 22u) << r.err;
  std::set<std::string> named;
  const std::regex failed("failed: \\S+ " + (t / "in/locked/") + "(f[0-9]{2}\\.txt): Permission denied");
  for (std::size_t i = 0; i < 20; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, failed)) << lines[i];
    named.insert(m[1].str());
  }
  EXPECT_EQ(named.size(), 20u);
  EXPECT_EQ(lines[20], "failed: and 2 more; the journal " + journal + " names each");
  EXPECT_TRUE(lines[21].starts_with("route failed: partial/rollback-needed: 1 moved, 22 failed; journal: " + journal))
      << lines[21];
  EXPECT_FALSE(exists(t / "in/notes.txt"));
  for (int i = 0; i < 22; ++i) EXPECT_TRUE(exists(t / fmt::format("in/locked/f{:02}.txt", i)));
}

// Run as a user who can take no read lease on a kept copy (another user's
// file) and cannot look at every process's descriptors, purge cannot keep
// that copy from writers while its duplicate goes: the duplicate stays in
// quarantine, named with why, and the purge ends partial (exit 4); a file
// without a kept copy is purged.
TEST(Commands, PurgeKeepsAFileWhoseKeptCopyItCannotKeepFromWriters) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root and setpriv";
  ProgramTree t;
  write_file(t / "src/dup.txt", "the same bytes");
  write_file(t / "src/own.txt", "a file of its own");
  write_file(t / "keep/k.txt", "the same bytes");
  auto dup = action(ActionType::Quarantine, t / "src/dup.txt", t / "q" + t / "src/dup.txt");
  dup.preconditions.push_back("kept_copy:" + t / "keep/k.txt");
  dup.preconditions.push_back("kept_copy_blake3:" + exec_test::b3("the same bytes"));
  dup.preconditions.push_back("kept_copy_match:exact");
  const auto p = sealed_plan({dup, action(ActionType::Quarantine, t / "src/own.txt", t / "q" + t / "src/own.txt")});
  const std::string journal = t / "journal.json";
  auto run = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                    "--approval-ack", ack_for(p)});
  ASSERT_EQ(run.status, 0) << run.err;
  // Everything is the unprivileged user's but the kept copy, which stays
  // root's (and root's processes are what that user cannot look at).
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir().path())) {
    ::lchown(e.path().c_str(), 65534, 65534);
  }
  ::chown(t.dir().path().c_str(), 65534, 65534);
  ::chown((t / "keep/k.txt").c_str(), 0, 0);

  auto purged = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                       std::string(ex::kPurgeSentence), "--ttl-override"},
                      kAsNobody);
  EXPECT_EQ(purged.status, 4) << purged.err;
  EXPECT_NE(purged.err.find(t / "keep/k.txt" + " cannot be kept from writers: it is another user's file (user 0), "
                                                "on which this user takes no read lease, and not every process can "
                                                "be looked at (process "),
            std::string::npos)
      << purged.err;
  EXPECT_EQ(read_file(t / "q" + t / "src/dup.txt"), "the same bytes");
  EXPECT_FALSE(exists(t / "q" + t / "src/own.txt"));
  EXPECT_EQ(read_file(t / "keep/k.txt"), "the same bytes");
}

TEST(Commands, PurgeNeedsTheSentenceAndOnlyThenDeletes) {
  ProgramTree t;
  make_tree(t);
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), t / "q" + t / ("src/" + n)));
  const auto p = sealed_plan(actions);
  const std::string journal = t / "journal.json";
  auto run = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                    "--approval-ack", ack_for(p)});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string sentence(ex::kPurgeSentence);
  ASSERT_EQ(sentence.size(), 76u);

  auto dry = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", "", "--dry-run",
                    "--ttl-override"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("purge (dry-run): 0 eligible op(s)\npurge (dry-run): 0 bytes reclaimable\n"
                                  "purge (dry-run): --ttl-override would additionally submit 3 "))
      << dry.out;
  EXPECT_TRUE(dry.out.ends_with("purge (dry-run): no files were deleted\n"));
  for (const auto& n : kNames) {
    EXPECT_NE(dry.out.find(") " + t / "q" + t / ("src/" + n) + "\n"), std::string::npos) << "names " << n << dry.out;
  }

  // A mistyped switch is never taken for nothing: the sentence is there, so
  // ignoring it would delete for good.
  auto typo = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", sentence,
                     "--ttl-override", "--dryrun"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_TRUE(typo.err.starts_with(
      "purge failed: unknown option --dryrun (did you mean --dry-run?); nothing was deleted\nusage: vantrel-dorrik purge"))
      << typo.err;
  EXPECT_EQ(typo.out, "");
  for (const auto& n : kNames) EXPECT_TRUE(exists(t / "q" + t / ("src/" + n)));

  auto without_override = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", sentence});
  EXPECT_EQ(without_override.status, 0);
  EXPECT_EQ(without_override.out,
            "purged:  0 file(s)\nfreed:   0 bytes\n(no TTL-eligible entries; use --ttl-override to force pre-TTL purge)\n");

  auto wrong = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", sentence + ".",
                      "--ttl-override"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "purge failed: --approval-ack must equal \"" + sentence + "\"\n");
  for (const auto& n : kNames) EXPECT_TRUE(exists(t / "q" + t / ("src/" + n)));

  auto purge = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", sentence,
                      "--ttl-override"});
  ASSERT_EQ(purge.status, 0) << purge.err;
  EXPECT_TRUE(purge.out.starts_with("purged:  3 file(s)\n")) << purge.out;
  EXPECT_NE(purge.out.find("receipts: " + (t / "journal.receipts.jsonl")), std::string::npos);
  for (const auto& n : kNames) EXPECT_FALSE(exists(t / "q" + t / ("src/" + n)));
  const auto purged = ex::read_journal(journal);
  ASSERT_TRUE(purged.has_value()) << purged.error().display();
  for (const auto& e : *purged) EXPECT_TRUE(e.purged_at.has_value());
  EXPECT_TRUE(t.receipts_verify(journal));
  EXPECT_EQ(t.receipt_count(journal), 9u);

  auto back = t.run({"rollback", journal});
  EXPECT_EQ(back.status, 4);
  EXPECT_TRUE(back.err.starts_with("rollback failed: partial/rollback-needed: 0 restored, 3 not restored: their "
                                   "quarantined copies were purged\n"))
      << back.err;
  for (const auto& n : kNames) {
    EXPECT_NE(back.err.find("\n  not restored: " + t / ("src/" + n) + ": its quarantined copy "), std::string::npos)
        << n;
  }
  EXPECT_EQ(back.err.find("rollback failed: rollback failed"), std::string::npos) << back.err;
}

// The spellings of a switch that was to hold the act back, as a mistyped
// or pasted command line gives them: none of them is taken for nothing.
const std::vector<std::string> kMistypedDryRuns = {"--dry-run", "-n", "\xE2\x80\x94" "dry-run", "-dry-run",
                                                   "dry-run"};

// Words spelt like an option, as they stand where a value was forgotten.
const std::vector<std::string> kOptionLikeValues = {"--help", "-h", "--dry-run", "\xE2\x80\x94" "dry-run", "-n"};

// Each acting command given a mistyped dry run refuses before it reads or
// writes anything: the quarantined files stay, the moved files stay, no
// journal is made.
TEST(Commands, AMistypedDryRunLeavesEveryFileWhereItWas) {
  ProgramTree t;
  make_tree(t);
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), t / "q" + t / ("src/" + n)));
  const auto quarantine = sealed_plan(actions);
  const std::string journal = t / "journal.json";
  ASSERT_EQ(t.run({"execute", "--plan", t.write_plan(quarantine, "q.json"), "--journal", journal, "--approved-by",
                   "ana", "--approval-ack", ack_for(quarantine)})
                .status,
            0);
  const auto quarantined = [&] {
    for (const auto& n : kNames) {
      if (!exists(t / "q" + t / ("src/" + n)) || exists(t / ("src/" + n))) return false;
    }
    return true;
  };
  ASSERT_TRUE(quarantined());
  for (const std::string& word : kMistypedDryRuns) {
    SCOPED_TRACE(word);
    // --dry-run itself is purge's own switch, which deletes nothing (see
    // PurgeNeedsTheSentenceAndOnlyThenDeletes); every other spelling is refused.
    auto purge = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                        std::string(ex::kPurgeSentence), "--ttl-override", word});
    if (word != "--dry-run") {
      EXPECT_EQ(purge.status, 1);
      EXPECT_NE(purge.err.find("nothing was deleted"), std::string::npos) << purge.err;
      EXPECT_EQ(purge.out, "");
    }
    auto rollback = t.run({"rollback", journal, word});
    EXPECT_EQ(rollback.status, 1);
    EXPECT_NE(rollback.err.find("nothing was moved back"), std::string::npos) << rollback.err;
    EXPECT_TRUE(quarantined());
  }
  // A word spelt like an option where a value goes is not the value:
  // "--approved-by --help" prints the usage, "--approved-by --dry-run" is
  // refused; neither deletes.
  for (const std::string& word : kOptionLikeValues) {
    SCOPED_TRACE(word);
    auto purge = t.run({"purge", "--journal", journal, "--ttl-override", "--approval-ack",
                        std::string(ex::kPurgeSentence), "--approved-by", word});
    if (word == "--help" || word == "-h") {
      EXPECT_EQ(purge.status, 0);
      EXPECT_TRUE(purge.out.starts_with("usage: vantrel-dorrik purge")) << purge.out;
    } else {
      EXPECT_EQ(purge.status, 1);
      EXPECT_TRUE(purge.err.starts_with("purge failed: --approved-by needs a value, got " + word)) << purge.err;
    }
    EXPECT_TRUE(quarantined());
  }

  // A second tree, moved by execute and by route only if they misread.
  write_file(t / "in/Photo.JPG", "jpeg bytes");
  const std::string route_plan = t / "rp.json";
  ASSERT_EQ(t.run({"route", t / "in", "--plan-out", route_plan}).status, 0);
  const auto moves = sealed_plan({action(ActionType::Move, t / "in/Photo.JPG", t / "dest/Photo.JPG")});
  const std::string move_plan_path = t.write_plan(moves, "moves.json");
  for (const std::string& word : kMistypedDryRuns) {
    SCOPED_TRACE(word);
    auto execute = t.run({"execute", "--plan", move_plan_path, "--journal", t / "mj.json", "--approved-by", "ana",
                          "--approval-ack", ack_for(moves), word});
    EXPECT_EQ(execute.status, 1);
    EXPECT_NE(execute.err.find("nothing was moved"), std::string::npos) << execute.err;
    auto route = t.run({"route", t / "in", "--execute", "--plan", route_plan, "--journal", t / "rj.json",
                        "--approved-by", "ana", "--approval-ack", "x", word});
    EXPECT_EQ(route.status, 1);
    EXPECT_NE(route.err.find("nothing was moved"), std::string::npos) << route.err;
    EXPECT_EQ(read_file(t / "in/Photo.JPG"), "jpeg bytes");
    EXPECT_FALSE(exists(t / "mj.json"));
    EXPECT_FALSE(exists(t / "rj.json"));
    EXPECT_FALSE(exists(t / "dest"));
  }
  // "--journal --dry-run" once wrote a journal named --dry-run into the
  // working folder and moved every file.
  for (const std::string& word : kOptionLikeValues) {
    SCOPED_TRACE(word);
    auto execute = t.run({"execute", "--plan", move_plan_path, "--journal", word, "--approved-by", "ana",
                          "--approval-ack", ack_for(moves)});
    EXPECT_EQ(execute.status, word == "--help" || word == "-h" ? 0 : 1) << execute.err;
    EXPECT_EQ(read_file(t / "in/Photo.JPG"), "jpeg bytes");
    EXPECT_FALSE(exists(t / word));
    EXPECT_FALSE(exists(t / (word + ".lock")));
    EXPECT_FALSE(exists(t / "dest"));
  }
}

TEST(Commands, PurgeRefusesFilesThatAMovePlanPlaced) {
  ProgramTree t;
  const std::string journal = t / "journal.json";
  execute_moves(t, journal);
  auto purge = t.run({"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                      std::string(ex::kPurgeSentence), "--ttl-override"});
  EXPECT_EQ(purge.status, 0);
  EXPECT_TRUE(purge.out.ends_with("(no quarantined entries found in journal)\n"));
  for (const auto& n : kNames) EXPECT_TRUE(exists(t / ("dest/" + n)));
}

// A file system of a few inodes: the copy of the third file cannot be made.
TEST(Commands, DiskFullStopsTheRunAndRollbackRestoresTheRest) {
  ProgramTree t;
  make_tree(t);
  const std::string small = t / "small";
  std::filesystem::create_directories(small);
  // Room for the file system's root, the quarantine's folders, its mark,
  // the mark's lock and two of the three files. The folders are q, the
  // test's folder's whole path below it (as deep as the system's temporary
  // folder lies) and src/b.
  const std::filesystem::path below_root = t.dir().path().relative_path();
  const auto folders = 3 + std::distance(below_root.begin(), below_root.end());
  const std::string room = fmt::format("size=1m,nr_inodes={}", 1 + folders + 2 + 2);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, room.c_str()) != 0) GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{small};
  std::vector<plan::PlannedAction> actions;
  for (const auto& n : kNames) {
    actions.push_back(action(ActionType::Quarantine, t / ("src/" + n), small + "/q" + t / ("src/" + n)));
  }
  const auto p = sealed_plan(actions);
  const std::string journal = t / "journal.json";
  auto r = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                  "--approval-ack", ack_for(p)});
  // Two files had moved when the disk filled: the run is partial and names
  // its journal.
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("partial/rollback-needed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("disk full"), std::string::npos) << r.err;
  // Out of inodes, not of bytes: told in the system's words, with no
  // figures the run did not measure.
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bytes but only"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("journal: " + journal), std::string::npos) << r.err;
  auto read = ex::read_journal(journal);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto& entries = *read;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].status, ex::JournalStatus::Complete);
  EXPECT_EQ(entries[1].status, ex::JournalStatus::Complete);
  EXPECT_EQ(entries[2].status, ex::JournalStatus::Failed);
  auto back = t.run({"rollback", journal});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "Rollback complete: 2 restored, 1 skipped, 2 hash-verified\n");
  EXPECT_FALSE(exists(small + "/q"));  // the folders execution made are gone
  expect_tree_at_source(t);
  EXPECT_TRUE(t.receipts_verify(journal));
}

// The user put something back in a file's place after the run: rollback
// restores the others, names that one and exits 4; once it is moved out of
// the way a second rollback finishes.
TEST(Commands, RollbackRestoresTheOthersAndNamesWhatItCouldNot) {
  ProgramTree t;
  const std::string journal = t / "journal.json";
  execute_moves(t, journal);
  write_file(t / "src/b/c.txt", "the user's new file");

  auto back = t.run({"rollback", journal});
  EXPECT_EQ(back.status, 4) << back.err;
  EXPECT_NE(back.err.find("not restored: " + (t / "src/b/c.txt") + ": a file is already at"), std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("rollback failed: rollback failed"), std::string::npos) << back.err;
  EXPECT_EQ(read_file(t / "src/a.txt"), content_of("a.txt"));
  EXPECT_EQ(read_file(t / "src/b/d.bin"), content_of("b/d.bin"));
  EXPECT_EQ(read_file(t / "src/b/c.txt"), "the user's new file");
  EXPECT_EQ(read_file(t / "dest/b/c.txt"), content_of("b/c.txt"));

  std::filesystem::rename(t / "src/b/c.txt", t / "kept-aside.txt");
  auto again = t.run({"rollback", journal});
  EXPECT_EQ(again.status, 0) << again.err;
  expect_tree_at_source(t);
  EXPECT_FALSE(exists(t / "dest"));
  EXPECT_TRUE(t.receipts_verify(journal));
}

// A rollback that cannot go ahead says what it was given and what is wrong
// with it, in terms of what the user can do about it, and moves nothing:
// a plan in place of its journal, a run sealed and receipted under another
// user's key (the journal's seal is read first: it says how large the
// journal and its receipt log can be), a damaged line of the receipt log.
TEST(Commands, ARefusedRollbackSaysWhatIsWrongWithWhatItWasGiven) {
  ProgramTree t;
  const std::string journal = t / "journal.json";
  const std::string plan_path = execute_moves(t, journal);
  const std::string log = exec::receipts::receipt_path_for_journal(journal);
  const std::string good_log = read_file(log);
  const std::string signed_by = exec::receipts::parse_receipt_log(good_log)->front().key_id;
  const std::string other_key = t / "other/signing_key.json";
  std::filesystem::create_directories(t / "other");
  auto other = exec::receipts::generate_key_file(other_key, "2025-01-02T03:04:05.000000Z");
  ASSERT_TRUE(other.has_value());
  std::string damaged = good_log;
  const std::size_t second = damaged.find('\n') + 1;
  damaged.replace(second, damaged.find('\n', second) - second, "{\"schema_version\": \"vd-receipts/1\"");

  struct Case {
    std::string name;
    std::string journal_arg;
    std::string log_text;
    std::vector<std::string> env;
    std::string says;  // the whole failure line
  };
  const std::vector<Case> cases = {
      {"a plan", plan_path, good_log, {},
       "rollback failed: journal: " + plan_path +
           " is not an execution journal: it holds a plan; give the journal that the plan's run wrote (the "
           "--journal of that run)\n"},
      {"another user's key", journal, good_log, {"VD_SIGNING_KEY_FILE=" + other_key},
       "rollback failed: journal: journal " + journal + " was sealed under another key: seal " + journal +
           ".sig: it was signed by key " + signed_by + ", not by this user's signing key " + other->key_id +
           "; use the key that signed it: set VD_SIGNING_KEY_FILE to that key's file, or run as the user it belongs "
           "to\n"},
      {"a damaged receipt line", journal, damaged, {},
       "rollback failed: receipt: receipt log could not be read: " + log + " line 2 is damaged: jsonl parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log, c.log_text);
    auto back = t.run({"rollback", c.journal_arg}, {}, c.env);
    EXPECT_EQ(back.status, 1);
    EXPECT_TRUE(back.err.starts_with(c.says)) << back.err;
    for (const auto& n : kNames) EXPECT_TRUE(exists(t / ("dest/" + n))) << n;
  }
  write_file(log, good_log);
  auto back = t.run({"rollback", journal});
  EXPECT_EQ(back.status, 0) << back.err;
  expect_tree_at_source(t);
}

// A route run that stops after moving files says how to undo it and exits
// 4, as execute does. The third move is made to fail by the tracer.
TEST(Commands, StoppedRouteRunNamesTheJournalToUndoWith) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramTree t;
  write_file(t / "in/Photo.JPG", "jpeg bytes");
  write_file(t / "in/sub/a.pdf", "pdf bytes");
  write_file(t / "in/notes", "plain");
  const std::string plan_file = t / "rp.json";
  ASSERT_EQ(t.run({"route", t / "in", "--plan-out", plan_file}).status, 0);
  const std::string journal = t / "j.json";
  std::vector<std::string> execute = {"route", t / "in", "--execute", "--plan", plan_file, "--journal", journal,
                                      "--approved-by", "ana"};
  auto asked = t.run(execute);
  const auto open = asked.err.find('"');
  const auto close = asked.err.rfind('"');
  ASSERT_NE(open, close) << asked.err;
  execute.push_back("--approval-ack");
  execute.push_back(asked.err.substr(open + 1, close - open - 1));

  // renameat2 #1 to #3 create the journal (its name taken without
  // replacing anything, two names exchanged to show its folder can rewrite
  // it, its seal's name taken likewise); #4 to #6 are the three moves.
  auto stopped = t.run(execute, {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                 "inject=renameat2:error=EIO:when=6"},
                       {"ASAN_OPTIONS=detect_leaks=0"});
  if (stopped.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted";
  EXPECT_EQ(stopped.status, 4) << stopped.err;
  EXPECT_NE(stopped.err.find("route failed: partial/rollback-needed: 2 moved"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("(undo with: vantrel-dorrik rollback " + journal + ")"), std::string::npos) << stopped.err;

  auto back = t.run({"rollback", journal});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(read_file(t / "in/Photo.JPG"), "jpeg bytes");
  EXPECT_EQ(read_file(t / "in/sub/a.pdf"), "pdf bytes");
  EXPECT_EQ(read_file(t / "in/notes"), "plain");
  EXPECT_FALSE(exists(t / "in/Vantrel Routed"));
}

}  // namespace
