#include "exec/purge.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "exec/rollback.h"
#include "exec_fixture.h"

namespace {

namespace ex = exec::executor;
using exec_test::b3;
using exec_test::exists;
using exec_test::write_file;

const kit::Timestamp kNow{1709287200, 0};  // 2024-03-01T10:00:00Z

kit::Timestamp at(std::int64_t seconds_from_now) { return kit::Timestamp{kNow.seconds + seconds_from_now, 0}; }

// A completed Quarantine entry whose file lies at dir/q/{name}.
ex::JournalEntry quarantined(const vd_test::TempDir& dir, const std::string& name,
                             std::optional<std::int64_t> due_in = std::nullopt) {
  write_file(dir / ("q/" + name), "content of " + name);
  ex::JournalEntry e;
  // The file put there, as execution records it.
  struct stat placed {};
  if (::stat((dir / ("q/" + name)).c_str(), &placed) == 0) ex::record_placed(e, placed);
  e.op_id = "op-" + name;
  e.plan_id = "p";
  e.action = plan::ActionType::Quarantine;
  e.source = dir / ("src/" + name);
  e.target = dir / ("q/" + name);
  e.status = ex::JournalStatus::Complete;
  e.rationale = "r";
  e.completed_at = at(-86400);
  e.content_hash = b3("content of " + name);
  e.preconditions = {"source_blake3:" + b3("content of " + name)};
  if (due_in) {
    e.quarantined_at = e.completed_at;
    e.ttl_days = 1;
    e.purge_eligible_at = at(*due_in);
  }
  return e;
}

ex::PurgeApproval approval(std::vector<std::string> ids, bool override_ttl) {
  return ex::PurgeApproval::create("op", std::string(ex::kPurgeSentence), std::move(ids), override_ttl);
}

TEST(Reclaim, CandidatesWarningsAndWindowEdges) {
  vd_test::TempDir dir;
  auto moved = quarantined(dir, "moved", -10);
  moved.action = plan::ActionType::Move;  // not a quarantined file
  std::vector<ex::JournalEntry> journal = {
      quarantined(dir, "due-now", 0),       quarantined(dir, "due-later", 1),  quarantined(dir, "seven-days", 7 * 86400),
      quarantined(dir, "36h", 36 * 3600),   quarantined(dir, "too-far", 7 * 86400 + 1),
      quarantined(dir, "no-retention"),     moved,
  };
  ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
  auto report = ex::query_reclaim_eligibility(dir / "j.json", kNow, 7);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->candidates.size(), 1u);
  EXPECT_EQ(report->candidates[0].op_id, "op-due-now");
  EXPECT_EQ(report->reclaimable_bytes, report->candidates[0].allocated_bytes);
  ASSERT_EQ(report->warnings.size(), 3u);
  EXPECT_EQ(report->warnings[0].days_remaining, 0);
  EXPECT_EQ(report->warnings[1].days_remaining, 7);
  EXPECT_EQ(report->warnings[2].days_remaining, 1);

  auto ids = ex::quarantined_op_ids(dir / "j.json");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 6u);  // every Quarantine entry whose file is there, not the Move
}

TEST(Purge, RefusesTheWholeRequestBeforeDeletingAnything) {
  struct Case {
    std::string name;
    std::function<void(const vd_test::TempDir&, std::vector<ex::JournalEntry>&)> edit;
    bool override_ttl;
    bool policy_allows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not past retention", [](const auto&, auto&) {}, false, false,
       "purge refused: op_id op-b is not past TTL \xE2\x80\x94 use ttl_override with explicit approval"},
      {"override not allowed", [](const auto&, auto&) {}, true, false, "ttl override not permitted by policy"},
      {"moved, not quarantined", [](const auto&, auto& j) { j[1].action = plan::ActionType::Move; }, true, true,
       "purge refused: op_id op-b is a Move entry; only files placed by a Quarantine action can be purged"},
      {"file deleted by hand", [](const auto& d, auto&) { std::filesystem::remove(d / "q/b"); }, true, true,
       "purge refused: op_id op-b target not in quarantine (path missing or already purged)"},
      {"rolled back", [](const auto&, auto& j) { j[1].status = ex::JournalStatus::RolledBack; }, true, true,
       "purge refused: journal entry op-b status is not Complete"},
      {"protected", [](const auto&, auto& j) { j[1].target = *j[1].target; }, true, true, ""},
  };
  for (const auto& c : cases) {
    vd_test::TempDir dir;
    std::vector<ex::JournalEntry> journal = {quarantined(dir, "a", -5), quarantined(dir, "b", 100)};
    c.edit(dir, journal);
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    policy::SacredPathConfig sacred;
    std::string expected = c.error;
    if (expected.empty()) {
      sacred.patterns = {"**/q/b"};
      expected = "purge refused: op_id op-b is a sacred path";
    }
    exec_test::RecordingSink sink;
    auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a", "op-b"}, c.override_ttl), sacred,
                                          ex::PurgePolicy{c.policy_allows}, kNow, &sink);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(expected)) << c.name << ": " << r.error().display();
    EXPECT_TRUE(exists(dir / "q/a")) << c.name;
    EXPECT_EQ(*ex::read_journal(dir / "j.json"), journal) << c.name;
    EXPECT_TRUE(sink.requests.empty());
  }
}

// Each file is hashed right before its deletion and compared with what was
// quarantined, with what it was decided on and with its kept copy: a file
// that is no duplicate of what is left, or was put aside by a plan that
// recorded no content, stays in quarantine, named, and the others are
// deleted.
TEST(Purge, KeepsAFileThatIsNoLongerADuplicateAndDeletesTheOthers) {
  struct Case {
    std::string name;
    std::function<void(const vd_test::TempDir&)> edit;
    std::string kept_copy;  // what the kept copy held when reviewed
    std::string reason;     // in the kept file's reason
    bool restorable;        // rollback brings it back afterwards
    bool recorded = true;   // the plan recorded what the file was decided on
  };
  const std::vector<Case> cases = {
      {"the copy was edited before it was quarantined", [](const auto&) {}, "content of b before the edit",
       "the quarantined copy {q} of {src} no longer holds the content it was reviewed as (it holds ", true},
      {"put aside by a plan of an earlier build, its kept copy edited",
       [](const auto& d) { write_file(d / "keep/b", "edited"); }, "content of b",
       "the kept copy {keep} of {src} no longer holds its recorded content", true, false},
      {"the copy was edited in quarantine", [](const auto& d) { write_file(d / "q/b", "content of b, edited"); },
       "content of b", "{q} no longer holds the quarantined content (expected ", false},
      {"its kept copy was edited", [](const auto& d) { write_file(d / "keep/b", "edited"); }, "content of b",
       "the kept copy {keep} of {src} no longer holds its recorded content", true},
      {"its kept copy is gone", [](const auto& d) { std::filesystem::remove(d / "keep/b"); }, "content of b",
       "the kept copy {keep} of {src} is missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    std::vector<ex::JournalEntry> journal = {quarantined(dir, "a", -5), quarantined(dir, "b", -5)};
    write_file(dir / "keep/b", c.kept_copy);
    journal[1].preconditions = {"kept_copy:" + dir / "keep/b", "kept_copy_blake3:" + b3(c.kept_copy)};
    if (c.recorded) journal[1].preconditions.push_back("source_blake3:" + b3(c.kept_copy));
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    c.edit(dir);
    const std::string q_before = exec_test::read_file(dir / "q/b");

    exec_test::RecordingSink sink;
    auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a", "op-b"}, false), {}, {}, kNow, &sink);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->purged.size(), 1u);
    EXPECT_EQ(r->purged[0].op_id, "op-a");
    EXPECT_FALSE(exists(dir / "q/a"));
    ASSERT_EQ(r->kept.size(), 1u);
    EXPECT_EQ(r->kept[0].op_id, "op-b");
    EXPECT_EQ(r->kept[0].target, dir / "q/b");
    std::string reason = c.reason;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{q}", dir / "q/b"},
                                     {"{src}", dir / "src/b"}, {"{keep}", dir / "keep/b"}}) {
      if (auto at = reason.find(key); at != std::string::npos) reason.replace(at, key.size(), value);
    }
    EXPECT_TRUE(r->kept[0].reason.starts_with(reason)) << r->kept[0].reason;
    EXPECT_EQ(exec_test::read_file(dir / "q/b"), q_before);
    const auto after = *ex::read_journal(dir / "j.json");
    EXPECT_TRUE(after[0].purged_at.has_value());
    EXPECT_EQ(after[1], journal[1]);
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].op_id, "op-a");

    auto rollback = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_FALSE(rollback.has_value());  // op-a was purged
    EXPECT_EQ(exists(dir / "src/b"), c.restorable) << rollback.error().display();
    if (c.restorable) EXPECT_EQ(exec_test::read_file(dir / "src/b"), q_before);
  }
}

// A journal of an earlier build records no content its files were decided
// on: an exact copy whose kept copy still holds its content is deleted (that
// build compared the two before it put the file aside); a file put aside
// alone stays in quarantine, and the reason says what to do.
TEST(Purge, AJournalOfAnEarlierBuildDeletesOnlyCopiesOfAKeptCopy) {
  vd_test::TempDir dir;
  std::vector<ex::JournalEntry> journal = {quarantined(dir, "a", -5), quarantined(dir, "b", -5)};
  write_file(dir / "keep/a", "content of a");
  journal[0].preconditions = {"source_exists", "kept_copy:" + dir / "keep/a"};
  journal[1].preconditions = {"source_exists"};
  ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
  auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a", "op-b"}, false), {}, {}, kNow, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->purged.size(), 1u);
  EXPECT_EQ(r->purged[0].op_id, "op-a");
  ASSERT_EQ(r->kept.size(), 1u);
  EXPECT_EQ(r->kept[0].reason, "no content " + dir / "src/b" +
                                   " was decided on is recorded: the plan was made by an earlier build; rollback "
                                   "puts it back, and a plan made again holds it to its content");
  EXPECT_TRUE(exists(dir / "q/b"));
}

TEST(Purge, ApprovalNeedsTheExactSentence) {
  vd_test::TempDir dir;
  ASSERT_TRUE(ex::write_journal(dir / "j.json", {quarantined(dir, "a", -5)}).has_value());
  for (std::string ack : {std::string(ex::kPurgeSentence) + " ", std::string(ex::kPurgeSentence) + ".",
                          "i" + std::string(ex::kPurgeSentence).substr(1)}) {
    auto a = approval({"op-a"}, false);
    a.acknowledgement = ack;
    auto r = ex::purge_quarantine_entries(dir / "j.json", a, {}, {}, kNow, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "approval invalid: acknowledgement does not match required phrase");
  }
  auto none = ex::purge_quarantine_entries(dir / "j.json", approval({}, false), {}, {}, kNow, nullptr);
  EXPECT_EQ(none.error().display(), "approval invalid: op_ids must be non-empty");
  auto unknown = ex::purge_quarantine_entries(dir / "j.json", approval({"op-x"}, false), {}, {}, kNow, nullptr);
  EXPECT_EQ(unknown.error().display(), "approval invalid: op_id op-x not in journal");
  EXPECT_TRUE(exists(dir / "q/a"));
}

// A journal without a seal names only its targets: each is removed through
// its own folder taken as written, so a link put where a folder was (to a
// place holding a file with the very content recorded) deletes nothing.
TEST(Purge, UnsealedJournalNeverRemovesThroughALinkPutWhereAFolderWas) {
  struct Case {
    std::string name;
    std::string link;    // below dir: the folder swapped for a link to dir/outside
    std::string target;  // below dir
    std::string error;   // the start of the failure
  };
  const std::vector<Case> cases = {
      {"the quarantine folder", "q", "q/a", "io: remove {}: root {}/q passes through a symbolic link"},
      {"a folder above it", "q", "q/deep/a", "io: remove {}: root {}/q/deep passes through a symbolic link"},
      {"the file's own folder", "q/deep", "q/deep/a", "io: remove {}: root {}/q/deep passes through a symbolic link"},
  };
  for (const auto& c : cases) {
    vd_test::TempDir dir;
    ex::JournalEntry e = quarantined(dir, "a", -5);
    e.target = dir / c.target;
    write_file(dir / c.target, "content of a");
    // The folder goes outside, and a link to it takes its place.
    const std::string outside = dir / "outside";
    std::filesystem::rename(dir / c.link, outside);
    std::filesystem::create_directory_symlink(outside, dir / c.link);
    ASSERT_TRUE(ex::write_journal(dir / "j.json", {e}).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a"}, false), {}, {}, kNow, &sink);
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string expected = fmt::format(fmt::runtime(c.error), *e.target, dir.path().string());
    EXPECT_TRUE(r.error().display().starts_with(expected)) << c.name << ": " << r.error().display();
    EXPECT_TRUE(exists(*e.target)) << c.name;  // the file outside, reached through the link
    EXPECT_EQ(*ex::read_journal(dir / "j.json"), std::vector<ex::JournalEntry>{e}) << c.name;
    EXPECT_TRUE(sink.requests.empty()) << c.name;
  }
  // A target that is not a plain absolute path is refused the same way.
  vd_test::TempDir dir;
  ex::JournalEntry e = quarantined(dir, "a", -5);
  e.target = dir / "q/../q/a";
  ASSERT_TRUE(ex::write_journal(dir / "j.json", {e}).has_value());
  auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a"}, false), {}, {}, kNow, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("is not an absolute path without . or .. components"), std::string::npos)
      << r.error().display();
  EXPECT_TRUE(exists(dir / "q/a"));
}

TEST(Purge, DeletesStampsSignsAndThenRollbackRefuses) {
  vd_test::TempDir dir;
  std::vector<ex::JournalEntry> journal = {quarantined(dir, "a", -5), quarantined(dir, "b")};
  write_file(dir / "q/sub/unrelated", "x");
  ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
  exec_test::RecordingSink sink;
  auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a", "op-b"}, true), {}, ex::PurgePolicy{true},
                                        kNow, &sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->purged.size(), 2u);
  EXPECT_FALSE(exists(dir / "q/a"));
  EXPECT_FALSE(exists(dir / "q/b"));
  EXPECT_TRUE(exists(dir / "q/sub/unrelated"));
  EXPECT_EQ(r->bytes_freed, r->purged[0].allocated_bytes + r->purged[1].allocated_bytes);
  EXPECT_EQ(r->df_delta_bytes, static_cast<std::int64_t>(r->bytes_freed));
  EXPECT_EQ(r->df_before.dir, dir / "q");
  auto after = *ex::read_journal(dir / "j.json");
  EXPECT_EQ(after[0].purged_at, kNow);
  EXPECT_EQ(after[1].purged_at, kNow);
  ASSERT_EQ(sink.requests.size(), 2u);
  EXPECT_EQ(sink.requests[0].op_type, exec::receipts::ReceiptOpType::Purge);
  EXPECT_EQ(sink.requests[0].inputs_hash, b3("content of a"));

  auto rollback = ex::rollback_journal(dir / "j.json", sink);
  ASSERT_FALSE(rollback.has_value());
  EXPECT_EQ(rollback.error().kind, ex::RollbackErrorKind::NotRestored);
  EXPECT_NE(rollback.error().display().find(" was purged at "), std::string::npos) << rollback.error().display();
}

// Two names of one quarantined file: the reclaim report and the purge
// count its blocks once, at the last name, and the folder's figures see
// one file.
TEST(Purge, AFileOfTwoNamesFreesItsBlocksOnceWhenItsLastNameGoes) {
  vd_test::TempDir dir;
  auto a = quarantined(dir, "a", -5);
  auto b = quarantined(dir, "b", -5);
  std::filesystem::remove(dir / "q/b");
  std::filesystem::create_hard_link(dir / "q/a", dir / "q/b");
  b.content_hash = a.content_hash;
  b.preconditions = a.preconditions;
  ASSERT_TRUE(ex::write_journal(dir / "j.json", {a, b}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q/a").c_str(), &st), 0);
  const std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks) * 512;

  auto report = ex::query_reclaim_eligibility(dir / "j.json", kNow, 7);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->candidates.size(), 2u);
  EXPECT_EQ(report->candidates[0].allocated_bytes, 0u);
  EXPECT_EQ(report->candidates[1].allocated_bytes, blocks);
  EXPECT_EQ(report->reclaimable_bytes, blocks);

  auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a", "op-b"}, false), {}, {}, kNow, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->purged.size(), 2u);
  EXPECT_EQ(r->purged[0].allocated_bytes, 0u);
  EXPECT_EQ(r->purged[1].allocated_bytes, blocks);
  EXPECT_EQ(r->bytes_freed, blocks);
  EXPECT_EQ(r->df_before.allocated_bytes, blocks);
  EXPECT_EQ(r->df_delta_bytes, static_cast<std::int64_t>(blocks));
}

}  // namespace

namespace {

// An entry marked "about to purge" (a purge that stopped between its mark
// and its record, or a state log written by someone else) is recorded as
// purged only where its copy is gone from the folder that held it and is
// not back at its source: the mark alone deletes nothing and hides nothing.
// The next purge and the rollback read it alike.
TEST(Purge, AnAboutToPurgeMarkIsBelievedOnlyWhereTheCopyIsGone) {
  struct Case {
    std::string name;
    std::function<void(const vd_test::TempDir&)> edit;  // the disk besides the mark
    bool stamped;            // recorded as purged, at the mark's time
    std::string rollback;    // what rollback says of it; empty: it is put back
  };
  const std::vector<Case> cases = {
      {"its copy is still there", [](const auto&) {}, false, ""},
      {"its copy is gone", [](const auto& d) { std::filesystem::remove(d / "q/sub/b"); }, true,
       "its quarantined copy {q} was purged at 2024-03-01 09:58:20 UTC (op_id op-sub/b); it cannot be restored"},
      {"its copy was put back", [](const auto& d) { std::filesystem::rename(d / "q/sub/b", d / "src/sub/b"); }, false,
       ""},
      {"its folder is gone", [](const auto& d) { std::filesystem::remove_all(d / "q/sub"); }, false,
       "the folder {folder} that held its quarantined copy {q} is not there; the journal records no purge of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    std::vector<ex::JournalEntry> journal = {quarantined(dir, "a"), quarantined(dir, "sub/b")};
    journal[1].purge_started_at = at(-100);
    std::filesystem::create_directories(dir / "src/sub");
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    c.edit(dir);
    const std::string q = dir / "q/sub/b";
    const bool there = exists(q);

    // The next purge, of the other file, completes the record first.
    exec_test::RecordingSink sink;
    auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a"}, true), {}, ex::PurgePolicy{true}, kNow,
                                          &sink);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->recorded.size(), c.stamped ? 1u : 0u);
    EXPECT_EQ(exists(q), there);
    auto after = *ex::read_journal(dir / "j.json");
    EXPECT_EQ(after[1].purged_at, c.stamped ? std::optional(at(-100)) : std::nullopt);
    // A mark is dropped where the copy is there, kept where nothing is known.
    EXPECT_EQ(after[1].purge_started_at.has_value(), !c.stamped && !there);
    ASSERT_EQ(sink.requests.size(), 1u);  // a test sink signs nothing: no receipt is completed

    auto back = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_FALSE(back.has_value());  // op-a was purged
    const std::string said = back.error().display();
    if (c.rollback.empty()) {
      EXPECT_EQ(exec_test::read_file(dir / "src/sub/b"), "content of sub/b") << said;
      EXPECT_EQ(said.find("src/sub/b"), std::string::npos) << said;
    } else {
      std::string line = c.rollback;
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{q}", q}, {"{folder}", dir / "q/sub"}}) {
        if (auto k = line.find(key); k != std::string::npos) line.replace(k, key.size(), value);
      }
      EXPECT_NE(said.find("\n  not restored: " + (dir / "src/sub/b") + ": " + line), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("was purged at") != said.rfind("was purged at"), c.stamped) << said;
  }
}

// A file at the name a purge cut short gives a quarantined file aside
// (".{name}.{op_id}.tmp" beside it), nothing at its own name: one holding
// the quarantined content is that file, and the next purge deletes it and
// records it; one of another content is not, and stays as it is.
TEST(Purge, AFileAtItsAsideNameIsPurgedOnlyWhenItHoldsTheQuarantinedContent) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the quarantined content" : "another content");
    vd_test::TempDir dir;
    std::vector<ex::JournalEntry> journal = {quarantined(dir, "a")};
    std::filesystem::create_directories(dir / "src");
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    const std::string q = dir / "q/a";
    const std::string aside = dir / "q/.a.op-a.tmp";
    ASSERT_EQ(aside, ex::aside_path_of(journal[0]));
    std::filesystem::rename(q, aside);
    if (!whole) write_file(aside, "not what was quarantined");

    exec_test::RecordingSink sink;
    auto r = ex::purge_quarantine_entries(dir / "j.json", approval({"op-a"}, true), {}, ex::PurgePolicy{true}, kNow,
                                          &sink);
    const auto after = *ex::read_journal(dir / "j.json");
    if (whole) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->purged.size(), 1u);
      EXPECT_FALSE(exists(aside));
      EXPECT_FALSE(exists(q));
      EXPECT_EQ(after[0].purged_at, kNow);
      continue;
    }
    EXPECT_TRUE(!r || r->purged.empty());
    EXPECT_FALSE(exists(q));
    EXPECT_EQ(exec_test::read_file(aside), "not what was quarantined");
    EXPECT_FALSE(after[0].purged_at.has_value());
  }
}

// A purge cut short left a quarantined file aside, and another file took
// its name meanwhile: the rollback cannot put it back, and leaves it aside,
// whole, for it is all that is left of what was quarantined.
TEST(Purge, ARollbackKeepsAFileLeftAsideWhoseNameAnotherFileTook) {
  vd_test::TempDir dir;
  std::vector<ex::JournalEntry> journal = {quarantined(dir, "a")};
  std::filesystem::create_directories(dir / "src");
  ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
  const std::string q = dir / "q/a";
  const std::string aside = ex::aside_path_of(journal[0]);
  std::filesystem::rename(q, aside);
  write_file(q, "a new file");
  exec_test::RecordingSink sink;
  auto back = ex::rollback_journal(dir / "j.json", sink);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(exec_test::read_file(aside), "content of a") << back.error().display();
  EXPECT_EQ(exec_test::read_file(q), "a new file");
  EXPECT_FALSE(exists(dir / "src/a"));
}

// The folders a quarantine's runs made go with its last run, past a lock
// with no mark in the quarantine (a killed change left it, or a run joining
// as the last left made it and had not taken it yet); the operator's file
// keeps them, lock or none.
TEST(Purge, TheFoldersRunsMadeGoPastALockWithNoMarkAndStayForTheOperatorsFile) {
  struct Case {
    std::string name;
    bool lock;
    bool users_file;
  };
  for (const Case& c : std::vector<Case>{{"a lone lock", true, false},
                                         {"nothing", false, false},
                                         {"a lone lock and the operator's file", true, true},
                                         {"the operator's file", false, true}}) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    const std::string above = dir / "New";
    const std::string q = dir / "New/Q";
    std::filesystem::create_directories(q);
    if (c.lock) write_file(q + "/" + std::string(kit::kHoldLockName), "");
    if (c.users_file) write_file(q + "/mine.txt", "mine");
    ex::remove_folders_runs_made({q, above});
    EXPECT_EQ(exists(q), c.users_file);
    EXPECT_EQ(exists(above), c.users_file);
    if (c.users_file) EXPECT_EQ(exec_test::read_file(q + "/mine.txt"), "mine");
  }
}

}  // namespace
