#include "exec/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "exec/journal_lock.h"
#include "exec/journal_store.h"
#include "exec/journal_store_impl.h"
#include "exec/receipts/hex.h"
#include "exec_fixture.h"
#include "support/without_exchange.h"

namespace {

using exec::executor::JournalEntry;
using exec::executor::JournalStatus;
using exec::executor::journal_from_json;
using exec::executor::journal_to_json;

JournalEntry full_entry() {
  JournalEntry e;
  e.op_id = "op-1";
  e.plan_id = "plan-1";
  e.action = plan::ActionType::Quarantine;
  e.source = "/data/a.txt";
  e.target = "/q/a.txt";
  e.inverse_action = plan::ActionType::Move;
  e.inverse_source = "/q/a.txt";
  e.inverse_target = "/data/a.txt";
  e.preconditions = {"source_exists"};
  e.status = JournalStatus::Complete;
  e.confidence = 0.5;
  e.rationale = "old";
  e.started_at = kit::Timestamp{1709287200, 0};
  e.completed_at = kit::Timestamp{1709287200, 250000000};
  e.content_hash = std::string(64, 'a');
  e.quarantined_at = e.completed_at;
  e.ttl_days = 30;
  e.purge_eligible_at = kit::Timestamp{1709287200 + 30 * 86400, 250000000};
  return e;
}

TEST(Journal, WritesAllKeysInOrderAndReadsThemBack) {
  EXPECT_EQ(*journal_to_json({}), "[]\n");
  JournalEntry e = full_entry();
  auto text = journal_to_json({e});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[\n  {\n    \"op_id\": \"op-1\",\n    \"plan_id\": \"plan-1\",\n    \"action\": \"Quarantine\",\n"
            "    \"source\": \"/data/a.txt\",\n    \"target\": \"/q/a.txt\",\n    \"inverse_action\": \"Move\",\n"
            "    \"inverse_source\": \"/q/a.txt\",\n    \"inverse_target\": \"/data/a.txt\",\n"
            "    \"preconditions\": [\n      \"source_exists\"\n    ],\n    \"status\": \"Complete\",\n"
            "    \"confidence\": 0.5,\n    \"evidence_ref\": null,\n    \"rationale\": \"old\",\n"
            "    \"started_at\": \"2024-03-01T10:00:00Z\",\n    \"completed_at\": \"2024-03-01T10:00:00.250Z\",\n"
            "    \"error\": null,\n    \"content_hash\": \"" +
                std::string(64, 'a') +
                "\",\n    \"quarantined_at\": \"2024-03-01T10:00:00.250Z\",\n    \"ttl_days\": 30,\n"
                "    \"purge_eligible_at\": \"2024-03-31T10:00:00.250Z\",\n    \"purged_at\": null\n  }\n]\n");
  EXPECT_EQ(*journal_from_json(*text), std::vector<JournalEntry>{e});
}

// Absent members, escapes and text that is not ASCII are written as
// earlier versions wrote them, byte for byte; a path member that is not
// UTF-8 fails the write (other texts are written with U+FFFD).
TEST(Journal, EscapesAndAbsentMembersKeepTheirBytes) {
  JournalEntry e;
  e.op_id = "op-\xc3\xa9\"1\"";
  e.plan_id = "plan\\2";
  e.source = "/data/caf\xc3\xa9 \"q\"\\x\ty.txt";
  e.status = JournalStatus::Failed;
  e.confidence = 1.0;
  e.evidence_ref = "ev\x01/\x7f";
  e.rationale = "\xe6\x97\xa5\xe6\x9c\xac";
  e.started_at = kit::Timestamp{1709287200, 123456789};
  e.error = "line\nbreak\r\x1f";
  e.ttl_days = 0;
  e.purged_at = kit::Timestamp{0, 1000};
  const std::string text = journal_to_json({e}).value();
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"op_id\": \"op-\xc3\xa9\\\"1\\\"\",\n"
            "    \"plan_id\": \"plan\\\\2\",\n"
            "    \"action\": \"Move\",\n"
            "    \"source\": \"/data/caf\xc3\xa9 \\\"q\\\"\\\\x\\ty.txt\",\n"
            "    \"target\": null,\n"
            "    \"inverse_action\": null,\n"
            "    \"inverse_source\": null,\n"
            "    \"inverse_target\": null,\n"
            "    \"preconditions\": [],\n"
            "    \"status\": \"Failed\",\n"
            "    \"confidence\": 1.0,\n"
            "    \"evidence_ref\": \"ev\\u0001/\x7f\",\n"
            "    \"rationale\": \"\xe6\x97\xa5\xe6\x9c\xac\",\n"
            "    \"started_at\": \"2024-03-01T10:00:00.123456789Z\",\n"
            "    \"completed_at\": null,\n"
            "    \"error\": \"line\\nbreak\\r\\u001f\",\n"
            "    \"content_hash\": null,\n"
            "    \"quarantined_at\": null,\n"
            "    \"ttl_days\": 0,\n"
            "    \"purge_eligible_at\": null,\n"
            "    \"purged_at\": \"1970-01-01T00:00:00.000001Z\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(*journal_from_json(text), std::vector<JournalEntry>{e});

  JournalEntry bad = full_entry();
  bad.inverse_target = "/bad\xff";
  EXPECT_EQ(journal_to_json({bad}).error(), "path contains invalid UTF-8 characters");
  bad = full_entry();
  bad.rationale = "bad\xff";
  EXPECT_NE(journal_to_json({bad}).value().find("\"rationale\": \"bad\xef\xbf\xbd\""), std::string::npos);
}

TEST(Journal, ReaderIsStrictAboutRequiredKeysAndNames) {
  const std::string minimal =
      R"({"op_id":"o","plan_id":"p","action":"Move","source":"/a","preconditions":[],"status":"InProgress",)"
      R"("confidence":1,"rationale":"r")";
  auto ok = journal_from_json("[" + minimal + "}]");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE((*ok)[0].target.has_value());
  EXPECT_FALSE((*ok)[0].ttl_days.has_value());
  EXPECT_TRUE(journal_from_json("[" + minimal + R"(,"extra":1,"started_at":null}])").has_value());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([{"op_id":"o","plan_id":"p","action":"Move","source":"/a","preconditions":[],"status":"Failed","confidence":1}])",
       "missing field `rationale`"},
      {"[" + minimal.substr(0, minimal.find("\"status\"")) + R"("status":"complete","confidence":1,"rationale":"r"}])",
       "unknown variant `complete`"},
      {"[" + minimal + R"(,"op_id":"again"}])", "duplicate field `op_id`"},
      {"{}", "invalid type"},
      {"[" + minimal + "}", "line 1"},
  };
  for (const auto& [text, fragment] : bad) {
    auto r = journal_from_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

// A long journal is read on several threads, entry by entry; a fault deep
// inside is reported as the whole text's reader words it, with the line
// and column in the whole text.
TEST(Journal, LongJournalsReadBackAndAFaultDeepInsideIsReportedInPlace) {
  std::vector<JournalEntry> entries(3000, full_entry());
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].op_id = "op-" + std::to_string(i);
  const std::string text = *journal_to_json(entries);
  auto read = journal_from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, entries);

  std::string bad = text;
  const std::size_t at = bad.find("\"op-2500\"") + 9;
  bad.insert(at, ", \"op_id\": \"again\"");
  const auto line = std::count(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  auto refused = journal_from_json(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("duplicate field `op_id`"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("line " + std::to_string(line) + " "), std::string::npos) << refused.error();
  EXPECT_FALSE(journal_from_json(text + " ]").has_value());
}

TEST(Journal, FileIsReplacedWholeAndCreationRefusesAnExistingJournal) {
  vd_test::TempDir dir;
  const std::string path = dir / "runs/r1/journal.json";
  ASSERT_TRUE(exec::executor::write_journal(path, {}).has_value());
  EXPECT_EQ(exec_test::read_file(path), "[]\n");
  ASSERT_TRUE(exec::executor::write_journal(path, {full_entry()}).has_value());
  EXPECT_EQ(exec::executor::read_journal(path)->size(), 1u);

  auto again = exec::executor::create_journal(path, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "journal " + path + " already exists");
  EXPECT_EQ(exec::executor::read_journal(path)->size(), 1u);
  EXPECT_EQ(exec_test::names_in(dir / "runs/r1"), std::vector<std::string>{"journal.json"});

  auto missing = exec::executor::read_journal(dir / "nope.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "io: read journal " + (dir / "nope.json") + ": No such file or directory");
  exec_test::write_file(dir / "bad.json", "[{]");
  EXPECT_TRUE(exec::executor::read_journal(dir / "bad.json").error().display().starts_with("journal: parse journal: "));
}

exec::receipts::ReceiptSigner signer_of(std::uint8_t fill) {
  exec::receipts::crypto::Seed seed{};
  seed.fill(fill);
  auto key = exec::receipts::crypto::SigningKey::from_seed(seed);
  return exec::receipts::ReceiptSigner{exec::receipts::derive_key_id(key.public_key()), std::move(key)};
}

// A state line is read back whether its signature covers its body's digest
// (as written now) or the whole body (as earlier versions wrote it); one
// signed by another key, or whose body was changed, is refused.
TEST(JournalStore, StateLinesSignedEitherWayAreReadAndForgeriesRefused) {
  namespace ex = exec::executor;
  const auto own = signer_of(7);
  const auto other = signer_of(9);
  struct Case {
    std::string name;
    std::function<std::string(std::string_view sig, std::string_view body)> line;
    bool reads;
  };
  auto sign_body = [](const exec::receipts::ReceiptSigner& s, std::string_view body) {
    return kit::to_hex(s.signing_key.sign(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  };
  const std::vector<Case> cases = {
      {"as written", [](std::string_view sig, std::string_view body) { return fmt::format("{} {}", sig, body); }, true},
      {"whole body signed",
       [&](std::string_view, std::string_view body) { return fmt::format("{} {}", sign_body(own, body), body); }, true},
      {"another key", [&](std::string_view, std::string_view body) { return fmt::format("{} {}", sign_body(other, body), body); },
       false},
      {"body changed",
       [](std::string_view sig, std::string_view body) {
         std::string changed(body);
         changed.replace(changed.find("Complete"), 8, "RolledBack");
         return fmt::format("{} {}", sig, changed);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    const std::string path = dir / "journal.json";
    ex::JournalBinding binding;
    binding.plan_id = "plan-1";
    binding.root = "/data";
    auto store = ex::JournalStore::create(path, binding, &own);
    ASSERT_TRUE(store.has_value()) << store.error();
    store->entries().push_back(full_entry());
    ASSERT_TRUE(store->record({0}).has_value());
    std::string text = exec_test::read_file(ex::state_path_for(path));
    ASSERT_TRUE(text.ends_with("\n"));
    text.pop_back();
    const std::size_t sp = text.find(' ');
    exec_test::write_file(ex::state_path_for(path), c.line(text.substr(0, sp), std::string_view(text).substr(sp + 1)) + "\n");
    auto opened = ex::JournalStore::open(path, &own, false);
    if (c.reads) {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      ASSERT_EQ(opened->entries().size(), 1u);
      EXPECT_EQ(opened->entries()[0], full_entry());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().display().find("signature does not verify"), std::string::npos) << opened.error().display();
    }
  }
}

// A fold cut short after it rewrote the journal but before it removed the
// state log leaves a log chained to the journal before it. Opening folds
// that log again; when that fold is cut short at the same place, the log
// is still there and must still be accepted: the seal goes on naming the
// text the log chains to, however often the fold is repeated.
TEST(JournalStore, AFoldCutShortTwiceBeforeTheLogGoesIsStillRead) {
  namespace ex = exec::executor;
  const auto own = signer_of(7);
  vd_test::TempDir dir;
  const std::string path = dir / "journal.json";
  const std::string state = ex::state_path_for(path);
  ex::JournalBinding binding;
  binding.plan_id = "plan-1";
  binding.root = "/data";
  auto store = ex::JournalStore::create(path, binding, &own);
  ASSERT_TRUE(store.has_value()) << store.error();
  store->entries().push_back(full_entry());
  ASSERT_TRUE(store->record({0}).has_value());
  const std::string log = exec_test::read_file(state);
  ASSERT_TRUE(store->fold().has_value());
  exec_test::write_file(state, log);  // cut short before the log was removed
  for (int again = 1; again <= 3; ++again) {
    SCOPED_TRACE(again);
    auto opened = ex::JournalStore::open(path, &own);  // folds the log once more
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_EQ(opened->entries().size(), 1u);
    EXPECT_EQ(opened->entries()[0], full_entry());
    EXPECT_FALSE(std::filesystem::exists(state));
    exec_test::write_file(state, log);  // and cut short at the same place
  }
}

// The fold rewrites the journal and its seal over the run's own files
// alone: either saved over by another program meanwhile (a new file at the
// name) stays as it is, and the fold fails naming it. A new run where no
// two names can be exchanged does not start: its journal could never be
// rewritten there; nothing of it is left.
TEST(JournalStore, AFoldReplacesOnlyTheRunsOwnJournalAndSeal) {
  namespace ex = exec::executor;
  const auto own = signer_of(7);
  ex::JournalBinding binding;
  binding.plan_id = "plan-1";
  binding.root = "/data";
  for (const bool seal : {true, false}) {
    SCOPED_TRACE(seal ? "the seal" : "the journal");
    vd_test::TempDir dir;
    const std::string path = dir / "journal.json";
    const std::string taken = seal ? ex::seal_path_for(path) : path;
    auto store = ex::JournalStore::create(path, binding, &own);
    ASSERT_TRUE(store.has_value()) << store.error();
    store->entries().push_back(full_entry());
    ASSERT_TRUE(store->record({0}).has_value());
    const std::string theirs = exec_test::read_file(taken);  // the same bytes, another file
    exec_test::write_file(dir / "saving", theirs);
    std::filesystem::rename(dir / "saving", taken);
    auto folded = store->fold();
    ASSERT_FALSE(folded.has_value());
    EXPECT_NE(folded.error().find("refusing to replace " + taken + ": it is no longer the file"), std::string::npos)
        << folded.error();
    EXPECT_EQ(exec_test::read_file(taken), theirs);
    EXPECT_TRUE(std::filesystem::exists(ex::state_path_for(path)));
  }
  vd_test::TempDir dir;
  const std::string path = dir / "journal.json";
  const auto said = vd_test::without_exchange([&] {
    auto store = ex::JournalStore::create(path, binding, &own);
    return store ? std::string("created") : store.error();
  });
  if (!said) GTEST_SKIP() << "no system call filter can be set here";
  EXPECT_EQ(*said, "journal " + path +
                       ": its folder's file system cannot exchange two names (Invalid argument), and a journal and "
                       "its seal are replaced as the run goes on only by an exchange that shows what it took (keep "
                       "the journal on a file system that can, a local disk); the journal " +
                       path + " made for this run is removed, and nothing was moved");
  EXPECT_EQ(exec_test::names_in(dir.path().string()), std::vector<std::string>{});
}

// A receipt log already at a journal's name (a journal name used again, or
// another journal of the same stem) holds receipts of other runs: the seal
// records how large the log was each time it is written, and the bound a
// rollback or purge reads the log with allows for it, so the run's own
// receipts after them are still read.
TEST(JournalStore, TheSealRecordsTheReceiptLogItFoundAndItsBoundAllowsForIt) {
  namespace ex = exec::executor;
  const auto own = signer_of(7);
  vd_test::TempDir dir;
  const std::string path = dir / "run.txt";
  const std::string log = dir / "run.receipts.jsonl";
  exec_test::write_file(log, std::string(std::size_t{20} << 20, 'r'));  // another run's 20 MiB
  ex::JournalBinding binding;
  binding.plan_id = "plan-1";
  binding.root = "/data";
  auto store = ex::JournalStore::create(path, binding, &own);
  ASSERT_TRUE(store.has_value()) << store.error();
  store->entries().push_back(full_entry());
  ASSERT_TRUE(store->record({0}).has_value());
  exec_test::write_file(log, std::string((std::size_t{20} << 20) + 4096, 'r'));  // and this run's
  ASSERT_TRUE(store->fold().has_value());
  auto opened = ex::JournalStore::open(path, &own);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->binding().receipts_bytes, (std::uint64_t{20} << 20) + 4096);
  EXPECT_GT(ex::receipt_log_limit(opened->entries(), opened->binding().receipts_bytes),
            (std::uint64_t{20} << 20) + 4096 + ex::kLargestReceiptAppend);
  // A seal of an earlier build records none: the bound is the run's own.
  EXPECT_LT(ex::receipt_log_limit(opened->entries(), 0), std::uint64_t{20} << 20);
}

// A journal ends with a line feed, so an editor that adds one when it saves
// changes nothing. One written without it (as earlier versions wrote them)
// still opens as it is, and once an editor added the line feed too, its
// state log included; any other change is refused.
TEST(JournalStore, AJournalSavedByAnEditorStillOpens) {
  namespace ex = exec::executor;
  namespace seal = ex::journal_seal;
  const auto own = signer_of(7);
  ex::JournalBinding binding;
  binding.plan_id = "plan-1";
  binding.root = "/data";
  {
    vd_test::TempDir dir;
    const std::string path = dir / "journal.json";
    auto store = ex::JournalStore::create(path, binding, &own);
    ASSERT_TRUE(store.has_value()) << store.error();
    store->entries().push_back(full_entry());
    ASSERT_TRUE(store->record({0}).has_value());
    ASSERT_TRUE(store->fold().has_value());
    EXPECT_TRUE(exec_test::read_file(path).ends_with("}\n]\n"));
  }
  // An earlier journal: its text without the final line feed, sealed so.
  const std::string older = journal_to_json({full_entry()})->substr(0, journal_to_json({full_entry()})->size() - 1);
  struct Case {
    std::string name;
    std::string text;
    bool state_log;  // a state line chained to the older text waits to be folded
    bool opens;
  };
  const std::vector<Case> cases = {
      {"as written", older, false, true},
      {"saved by an editor", older + "\n", false, true},
      {"saved by an editor with a state log", older + "\n", true, true},
      {"two line feeds", older + "\n\n", false, false},
      {"a space", older + " ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    const std::string path = dir / "journal.json";
    const std::string body = seal::render_seal_body(binding, kit::blake3_hex(older), 0, "", 0, own.key_id);
    exec_test::write_file(ex::seal_path_for(path), seal::sign_text(&own, body) + "\n" + body);
    exec_test::write_file(path, c.text);
    JournalEntry changed = full_entry();
    changed.status = JournalStatus::RolledBack;
    if (c.state_log) {
      kit::json::Writer w(kit::json::Style::Compact);
      w.begin_object();
      w.key("seq");
      w.u64(0);
      w.key("prev");
      w.string(kit::blake3_hex(older));
      w.key("dirs");
      w.begin_array();
      w.end_array();
      w.key("entries");
      w.begin_array();
      ex::write_journal_entry(w, changed);
      w.end_array();
      w.end_object();
      const std::string line = w.text();
      exec_test::write_file(ex::state_path_for(path), seal::sign_state_text(&own, line) + " " + line + "\n");
    }
    auto opened = ex::JournalStore::open(path, &own);
    if (!c.opens) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().display().find("was changed outside the program"), std::string::npos)
          << opened.error().display();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_EQ(opened->entries().size(), 1u);
    EXPECT_EQ(opened->entries()[0], c.state_log ? changed : full_entry());
    // The store goes on recording from there, and what it wrote opens again.
    ASSERT_TRUE(opened->record({0}).has_value());
    auto again = ex::JournalStore::open(path, &own);
    ASSERT_TRUE(again.has_value()) << again.error().display();
  }
}

TEST(JournalLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  vd_test::TempDir dir;
  const std::string path = dir / "j.json";
  {
    auto first = exec::executor::JournalLock::acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = exec::executor::JournalLock::acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "journal " + path + " is in use by another process (lock " + path + ".lock is held)");
  }
  EXPECT_TRUE(exec::executor::JournalLock::acquire(path).has_value());
}

// A command killed as it wrote the journal, its seal or a phase receipt
// leaves the writer's temporary file beside the journal; the next command
// that takes the journal's lock removes it. Only that: a file of that shape
// that is not the writer's (another name, another id, another content, a
// link, a file of two names, one a process still writes) stays.
TEST(JournalLock, TakingTheLockRemovesOnlyWhatAKilledRunLeftAsItWrote) {
  vd_test::TempDir dir;
  const std::string journal = dir / "j.json";
  int id = 0;
  // A version 4 uuid of its own for each case.
  const auto uuid = [&id] { return fmt::format("0b7f3c2e-1d4a-4e5b-9c6d-{:012x}", ++id); };
  struct Case {
    std::string name;
    std::string content;
    bool removed;
    std::function<void(const std::string& path)> also = nullptr;
  };
  int held_fd = -1;
  const std::vector<Case> cases = {
      {".j.json." + uuid() + ".tmp", "[\n  {\n", true},
      {".j.json.sig." + uuid() + ".tmp", "0a1b2c3d\n{\"schema\":", true},
      {".j.json.sig." + uuid() + ".tmp", "-\n{", true},
      {".j.json.sig." + uuid() + ".tmp", "{\"schema\":", false},
      {".j.copy.receipt.json." + uuid() + ".tmp", "", true},
      {".j.evict.3.receipt.json." + uuid() + ".tmp", "{", true},
      {".j.json." + uuid() + ".tmp", "notes of mine", false},
      {".other.json." + uuid() + ".tmp", "[", false},
      {"j.json." + uuid() + ".tmp", "[", false},
      {".j.json.0B7F3C2E-1D4A-4E5B-9C6D-00000000ABCD.tmp", "[", false},
      {".j.json.0b7f3c2e-1d4a-1e5b-9c6d-00000000abcd.tmp", "[", false},
      {".j.json." + uuid() + ".tmp", "[", false,
       [&](const std::string& path) { std::filesystem::create_hard_link(path, dir / "second-name"); }},
      {".j.json." + uuid() + ".tmp", "[", false,
       [&](const std::string& path) { held_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }},
      {".j.json." + uuid() + ".tmp", "", false,
       [&](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(dir / "target", path);
       }},
  };
  exec_test::write_file(dir / "target", "[");
  for (const Case& c : cases) {
    exec_test::write_file(dir / c.name, c.content);
    if (c.also) c.also(dir / c.name);
  }
  ASSERT_GE(held_fd, 0);
  {
    auto lock = exec::executor::JournalLock::acquire(journal);
    ASSERT_TRUE(lock.has_value()) << lock.error();
  }
  ::close(held_fd);
  for (const Case& c : cases) {
    std::error_code ec;
    const bool there = std::filesystem::symlink_status(dir / c.name, ec).type() != std::filesystem::file_type::not_found;
    EXPECT_EQ(there, !c.removed) << c.name;
  }
  EXPECT_EQ(exec_test::read_file(dir / "target"), "[");
}

TEST(RollbackError, WindowExpiredShowsTheTimeReadably) {
  exec::executor::RollbackError e;
  e.kind = exec::executor::RollbackErrorKind::RollbackWindowExpired;
  e.op_id = "op-9";
  e.purged_at = kit::Timestamp{1709287200, 0};
  EXPECT_EQ(e.display(),
            "rollback refused: op_id op-9 quarantine target was purged at 2024-03-01 10:00:00 UTC \xE2\x80\x94 rollback "
            "window expired");
  e.purged_at.nanos = 500000000;
  EXPECT_NE(e.display().find("10:00:00.500 UTC"), std::string::npos);
}

}  // namespace
