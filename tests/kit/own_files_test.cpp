#include "kit/own_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/blake3.h"
#include "kit/hold_mark.h"
#include "kit/output_guard.h"
#include "kit/unique_fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kDatabase = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9) + std::string(64, '\0');
const std::string kKeyFile =
    "{\n  \"private_key\": \"" + std::string(64, 'a') + "\",\n  \"public_key\": \"" + std::string(64, 'b') +
    "\",\n  \"key_id\": \"0123456789abcdef\",\n  \"created_at\": \"2026-01-01T00:00:00Z\",\n  \"algorithm\": "
    "\"Ed25519\"\n}";
const std::string kActionPlan =
    "{\n  \"plan_id\": \"p1\",\n  \"schema_version\": \"1.0.0\",\n  \"created_at\": \"2026\",\n  "
    "\"source_run_id\": \"r\",\n  \"actions\": []\n}";
const std::string kOffloadPlan =
    "{\"plan_id\": \"p1\", \"schema_version\": \"1.0.0\", \"created_at\": \"2026\", \"source_tier_id\": \"t\"}";
const std::string kRunJournal =
    "[\n  {\n    \"op_id\": \"route:0\",\n    \"plan_id\": \"p1\",\n    \"action\": {\"source_path\": \"/a\"}\n  }\n]";
const std::string kOffloadJournal = "[{\"entry_id\": \"e1\", \"plan_id\": \"p1\", \"source_path\": \"/a\"}]";
const std::string kReceiptLog =
    "{\"schema_version\":\"vd-receipts/1\",\"receipt_id\":\"r1\",\"op_type\":\"Move\",\"op_id\":\"a\"}\n";
const std::string kOffloadReceipt =
    "{\n  \"body_checksum\": \"x\",\n  \"details\": {\"copied\": 1},\n  \"phase\": \"copy\",\n  "
    "\"plan_checksum\": \"y\",\n  \"plan_id\": \"p1\"\n}";
const std::string kSuggestReceipt = "{\"schema_version\": \"kvr/structure-receipt/v1\", \"run_id\": \"r1\"}";

// A route plan whose first path is longer than a key may be and whose
// "skipped" lies far past the first bytes.
std::string route_plan() {
  const std::string proposal = "{\"source\": \"/h/" + std::string(300, 's') +
                               "\", \"destination\": \"/h/R/x\", \"classification\": \"Unknown\", "
                               "\"confidence\": 0.35, \"reason\": \"r\"}";
  std::string text = "{\n  \"proposals\": [" + proposal;
  for (int i = 0; i < 200; ++i) text += ", " + proposal;
  return text + "],\n  \"skipped\": []\n}";
}

struct Entry {
  std::string path;  // below the home
  std::string content;
  bool own;
};

// The program's files of a home, and the operator's files that look like them.
std::vector<Entry> home_files() {
  return {
      // The signing key at its default place, where VD_SIGNING_KEY_FILE
      // points, and a key file anywhere; a file of that name elsewhere is
      // the operator's.
      {".config/vantrel-dorrik/signing_key.json", kKeyFile, true},
      {"keys/vd.key", "whatever the key holds", true},
      {"backup/old-key.json", kKeyFile, true},
      {"mine/signing_key.json", "{\"theme\": \"dark\"}", false},
      // The receipts store: every run folder of once.
      {".governance/receipts/vantrel-dorrik-execute/20260101T000000Z-abcdef12/graph.vorn", kDatabase, true},
      {".governance/receipts/vantrel-dorrik-execute/20260101T000000Z-abcdef12/summary.md", "# s", true},
      {".governance/receipts/vantrel-dorrik-execute/20260101T000000Z-abcdef12/run_meta.json", "{}", true},
      {".governance/receipts/other-tool/receipt.json", "{}", false},
      // A suggestion run's folder beside its receipt; the same names
      // without it are the operator's.
      {"out/suggest/h/r1/suggested_structure_receipt.json", kSuggestReceipt, true},
      {"out/suggest/h/r1/STRUCTURE.md", "# structure", true},
      {"out/suggest/h/r1/organization_suggestions.json", "{\"schema_version\": \"x\"}", true},
      {"docs/STRUCTURE.md", "# my structure", false},
      {"docs2/suggested_structure_receipt.json", "{\"note\": 1}", false},
      {"docs2/STRUCTURE.md", "# mine", false},
      // Databases with their locks; look-alikes.
      {"g.db", kDatabase, true},
      {"g.db.dorrik.lock", "", true},
      {"data.vorn", kDatabase, true},
      {"fake.vorn", "not a database", false},
      {"x", "my notes", false},
      {"x.dorrik.lock", "", false},
      {".g.db.cli-scan-12.tmp", "", true},
      {".g.db.cli-scan-promotion", "{}", true},
      // A run's journal and everything beside it; a journal without entries.
      {"runs/journal.json", kRunJournal, true},
      {"runs/journal.json.sig", "sig\n{}", true},
      {"runs/journal.json.state", "", true},
      {"runs/journal.json.lock", "", true},
      {"runs/journal.receipts.jsonl", kReceiptLog, true},
      // What an append cut short left at the log's end, set aside beside it.
      {"runs/journal.receipts.jsonl.torn-1", std::string(40, '\0'), true},
      {"runs/j2", "[]", true},
      {"runs/j2.sig", "sig\n{}", true},
      // A journal written before its seal, its lock beside it.
      {"runs/j3.json", kRunJournal, true},
      {"runs/j3.json.lock", "", true},
      // The scan's outputs, by their content; look-alikes by name alone.
      {"out/summary.md", "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n\n## Top Findings\n", true},
      {"out/stats.json", "{\"audio_metadata\": {}, \"backup_artifacts\": 0, \"candidate_duplicates\": {}}", true},
      {"out/report.json", "{\"_meta\": {}, \"scan\": {}, \"findings\": []}", true},
      {"out/report.html", "<!DOCTYPE html>\n<!-- vantrel-dorrik HTML report -->\n<html>", true},
      {"mine/summary.md", "# My summary\n", false},
      {"mine/report.html", "<!DOCTYPE html>\n<html>", false},
      // The lock of a folder's mark, an empty file by its name.
      {"q/.vantrel-dorrik-hold.lock", "", true},
      // An offload journal and its phase receipt.
      {"off/oj.json", kOffloadJournal, true},
      {"off/oj.json.sig", "sig\n{}", true},
      {"off/oj.copy.receipt.json", kOffloadReceipt, true},
      // Plans.
      {"plans/p.json", kActionPlan, true},
      {"plans/o.json", kOffloadPlan, true},
      {"plans/r.json", route_plan(), true},
      // The operator's files that resemble them.
      {"mine/journal.json", kRunJournal, false},
      {"mine/empty.json", "[]", false},
      {"mine/notes.txt", "notes", false},
      {"mine/notes.txt.sig", "-----BEGIN PGP SIGNATURE-----", false},
      {"mine/plan.json", "{\"plan_id\": \"x\", \"title\": \"y\"}", false},
      {"mine/log.receipts.jsonl", "{\"schema_version\": \"mine\"}\n", false},
      {"mine/log.receipts.jsonl.torn-1", "notes", false},
      {"mine/other.receipts.jsonl.torn-2", "no log beside it", false},
      {"mine/cfg.lock", "", false},
      {"mine/cfg.state", "", false},
      {"mine/proposals.json", "{\"proposals\": [{\"source\": \"a\", \"title\": \"b\"}]}", false},
  };
}

TEST(OwnFiles, KnowsTheProgramsFilesAndLeavesTheirLookAlikesToTheOperator) {
  const vd_test::TempDir home("vd-own-files");
  std::map<fs::path, std::map<std::string, bool>> folders;  // folder -> name -> own
  for (const Entry& e : home_files()) {
    const fs::path path = home.write(e.path, e.content);
    folders[path.parent_path()][path.filename().native()] = e.own;
  }
  ::setenv("VD_SIGNING_KEY_FILE", (home.path() / "keys/vd.key").c_str(), 1);
  const kit::OwnPlaces places = kit::OwnPlaces::from_environment();
  ::unsetenv("VD_SIGNING_KEY_FILE");

  for (const auto& [folder, files] : folders) {
    std::vector<std::string> names;
    for (const auto& [name, own] : files) names.push_back(name);
    std::vector<std::string_view> views(names.begin(), names.end());
    // A listing read through the folder's descriptor, and through its path.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::set<std::string> by_fd, by_path;
    kit::HeldFiles held;
    for (std::size_t k : kit::own_files_in_folder(fd, folder.native(), views, places, held)) by_fd.insert(names[k]);
    for (std::size_t k : kit::own_files_in_folder(AT_FDCWD, folder.native(), views, places, held)) {
      by_path.insert(names[k]);
    }
    ::close(fd);
    for (const auto& [name, own] : files) {
      const std::string shown = (folder / name).string();
      EXPECT_EQ(by_fd.contains(name), own) << shown;
      EXPECT_EQ(by_path.contains(name), own) << shown;
      EXPECT_EQ(kit::is_own_file((folder / name).string(), places), own) << shown;
    }
  }
  // Without the environment's key the named key file is the operator's.
  EXPECT_FALSE(kit::is_own_file(home / "keys/vd.key", kit::OwnPlaces{}));
  // Nothing that is not a regular file is a file of the program's.
  fs::create_directories(home.path() / "runs" / "dir.json");
  EXPECT_FALSE(kit::is_own_file(home / "runs/dir.json", places));
  fs::create_symlink(home.path() / "plans/p.json", home.path() / "mine/link.json");
  EXPECT_FALSE(kit::is_own_file(home / "mine/link.json", places));
}

// The JSON the program writes is told from one reading of its first bytes,
// a route plan by its first proposal, and a long text is read past.
TEST(OwnFiles, JsonOpeningsAreToldFromTheFirstBytes) {
  EXPECT_EQ(kit::json_opening(kActionPlan).output, kit::OutputKind::ActionPlan);
  EXPECT_EQ(kit::json_opening(kOffloadPlan).output, kit::OutputKind::OffloadPlan);
  EXPECT_EQ(kit::json_opening(route_plan().substr(0, 16 * 1024)).output, kit::OutputKind::RoutePlan);
  EXPECT_EQ(kit::json_opening("{\"proposals\": [], \"skipped\": []}").output, kit::OutputKind::RoutePlan);
  EXPECT_EQ(kit::json_opening(kRunJournal).output, kit::OutputKind::RunJournal);
  EXPECT_TRUE(kit::json_opening(" [ ] ").empty_array);
  EXPECT_EQ(kit::json_opening(kKeyFile).record, kit::RecordKind::SigningKey);
  EXPECT_EQ(kit::json_opening(kReceiptLog).record, kit::RecordKind::ReceiptLog);
  EXPECT_EQ(kit::json_opening(kOffloadReceipt).record, kit::RecordKind::OffloadReceipt);
  EXPECT_EQ(kit::json_opening(kSuggestReceipt).record, kit::RecordKind::SuggestReceipt);
  for (const std::string& text : {std::string("{\"plan_id\": \"x\"}"), std::string("{\"proposals\": 3}"),
                                  std::string("[1, 2]"), std::string("not json"), std::string(""),
                                  "{\"" + std::string(300, 'k') + "\": 1, \"plan_id\": 2}"}) {
    const kit::JsonOpening opening = kit::json_opening(text);
    EXPECT_FALSE(opening.output || opening.record || opening.empty_array) << text;
  }
}

std::string read_whole(const fs::path& file) {
  std::string text;
  std::getline(std::ifstream(file), text, '\0');
  return text;
}

kit::UniqueFd open_folder(const fs::path& folder) {
  return kit::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

const std::string kMark(kit::kHoldMarkName);
const std::string kLock(kit::kHoldLockName);

// The journal of a run that lasts: a journal with its seal beside it.
std::string lasting_journal(const vd_test::TempDir& home, const std::string& plan_id) {
  home.write("runs/" + plan_id + ".json.sig", "signature");
  return home.write("runs/" + plan_id + ".json", "[]").native();
}

// What the mark's rules are tried under: a judge that believes a run whose
// journal is a JSON array with a seal beside it, and has each file it names
// there (the one put there when `placed` names it), set for the test's
// while. The program's judge, which reads sealed journals, is exec's.
std::map<std::string, kit::PlacedFile> placed;  // by the file's whole path
// And what a journal records beyond the mark (by the journal's path): the
// files it put there that the mark does not name yet, and those on their
// way in.
std::map<std::string, kit::RunWord> journal_word;
kit::RunWord lasting_run(const kit::HoldRun& run, const kit::MarkedFolder& folder) {
  kit::RunWord word;
  struct stat st {};
  std::string text;
  if (::lstat((run.journal + ".sig").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    word.doubt = fmt::format("journal {} has no seal", run.journal);
    return word;
  }
  std::getline(std::ifstream(run.journal), text, '\0');
  if (!text.starts_with('[')) {
    word.doubt = fmt::format("journal {} is no journal", run.journal);
    return word;
  }
  for (const std::string& file : run.files) {
    auto known = placed.find((fs::path(folder.path) / file).native());
    word.files.push_back({true, known == placed.end() ? std::nullopt : std::optional(known->second)});
  }
  if (auto more = journal_word.find(run.journal); more != journal_word.end()) {
    word.unnamed = more->second.unnamed;
    word.arriving = more->second.arriving;
  }
  return word;
}
struct JudgedHere {
  JudgedHere() { kit::set_hold_judge(&lasting_run); }
  ~JudgedHere() {
    kit::set_hold_judge(nullptr);
    placed.clear();
    journal_word.clear();
  }
};

// Marks `folder` (made when missing) as holding `files` for the run of
// `plan_id` whose journal is `journal`.
std::expected<void, std::string> hold(const fs::path& folder, const std::string& plan_id, const std::string& journal,
                                      std::vector<std::string> files, kit::HoldKind kind = kit::HoldKind::Quarantine,
                                      const std::vector<std::string>& made = {}) {
  fs::create_directories(folder);
  const kit::UniqueFd fd = open_folder(folder);
  auto held = kit::hold_folder(fd.get(), folder.native(), {kind, plan_id, journal, std::move(files)}, made);
  if (!held) return std::unexpected(held.error().text);
  return {};
}

std::expected<kit::HoldLeft, std::string> settle(const fs::path& folder, const std::string& plan_id,
                                                 const std::string& journal, std::vector<std::string> still,
                                                 kit::HoldKind kind = kit::HoldKind::Quarantine) {
  const kit::UniqueFd fd = open_folder(folder);
  auto left = kit::settle_hold(fd.get(), folder.native(), {kind, plan_id, journal, std::move(still)});
  if (!left) return std::unexpected(left.error().text);
  return *left;
}

// A run joining the mark of folder args[0] for plan args[1], whose journal
// is args[2], naming "mine", in a process of its own under the judge.
VD_TEST_CHILD_WORK(own_files_join_mark) {
  const JudgedHere judged;
  return args.size() == 3 && hold(args[0], args[1], args[2], {"mine"}) ? 0 : 1;
}

// The files below `folder` a walk leaves out as held (listing each folder
// before those below it, as the scan does), relative to it; and the same by
// each file's path, which must agree.
std::set<std::string> held_below(const fs::path& folder, std::vector<std::string>* doubts = nullptr) {
  kit::HeldFiles walk;
  walk.seed_above(folder.native());
  std::set<std::string> listed;
  std::set<std::string> by_path;
  std::vector<fs::path> folders = {folder};
  for (std::size_t at = 0; at < folders.size(); ++at) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folders[at])) {
      if (e.symlink_status().type() == fs::file_type::directory) folders.push_back(e.path());
      if (e.symlink_status().type() != fs::file_type::regular) continue;
      names.push_back(e.path().filename());
      if (kit::is_own_file(e.path().string(), {})) by_path.insert(fs::relative(e.path(), folder).string());
    }
    const std::vector<std::string_view> views(names.begin(), names.end());
    const kit::UniqueFd fd = open_folder(folders[at]);
    for (const std::size_t k : kit::own_files_in_folder(fd.get(), folders[at].native(), views, {}, walk)) {
      listed.insert(fs::relative(folders[at] / names[k], folder).string());
    }
  }
  EXPECT_EQ(listed, by_path) << folder;
  for (const kit::HeldFiles::Tally& t : walk.tallies()) {
    if (doubts && !t.doubt.empty()) doubts->push_back(t.doubt);
  }
  return listed;
}

// A mark holds the files its lasting runs name, in the folder it was written
// for, and nothing else there; only while it is the program's: a mark copied
// with its folder (a backup), one anybody may write, another user's, one
// that is not a mark, a link at its name, one naming a run whose journal is
// gone or whose files are gone, one of an earlier build that names no files,
// hide nothing and hold no folder. The mark and its lock are the program's
// wherever they are what they say.
TEST(HoldMark, HoldsTheFilesOfItsLastingRunsAndNothingAForgedOrStaleMarkNames) {
  const JudgedHere judged;
  const vd_test::TempDir home("vd-hold-mark");
  const std::string journal = lasting_journal(home, "p1");
  const std::set<std::string> run_files = {"deep/file.txt", "a.bin", kMark, kLock};
  const std::set<std::string> mark_alone = {kMark, kLock};
  auto write_mark = [](const fs::path& q, const std::string& text) {
    std::ofstream(q / kMark) << text;
    ::chmod((q / kMark).c_str(), 0600);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // given the folder, holding deep/file.txt, a.bin and mine.txt
    std::set<std::string> held;                 // below the folder
    bool folder_held;
    std::string doubt = {};                     // what a walk says of the mark that holds nothing
  };
  const std::vector<Case> cases = {
      {"marked by a run", [&](const fs::path& q) { ASSERT_TRUE(hold(q, "p1", journal, {"deep/file.txt", "a.bin"})); },
       run_files, true},
      {"naming a run whose journal is gone",
       [&](const fs::path& q) { ASSERT_TRUE(hold(q, "p9", (home.path() / "runs/p9.json").native(), {"a.bin"})); },
       mark_alone, false, "its journal does not bear out: journal " + home / "runs/p9.json" + " has no seal"},
      {"naming a journal without its seal",
       [&](const fs::path& q) {
         home.write("runs/unsealed.json", "[]");
         ASSERT_TRUE(hold(q, "p8", home / "runs/unsealed.json", {"a.bin"}));
       },
       mark_alone, false, "its journal does not bear out: journal " + home / "runs/unsealed.json" + " has no seal"},
      {"naming a journal that is not one",
       [&](const fs::path& q) {
         home.write("runs/notes.txt", "my notes");
         home.write("runs/notes.txt.sig", "-----BEGIN PGP SIGNATURE-----");
         ASSERT_TRUE(hold(q, "p7", home / "runs/notes.txt", {"a.bin"}));
       },
       mark_alone, false, "its journal does not bear out: journal " + home / "runs/notes.txt" + " is no journal"},
      {"whose run's files are gone",
       [&](const fs::path& q) { ASSERT_TRUE(hold(q, "p1", journal, {"gone/x.txt", "../mine.txt", "/etc/passwd"})); },
       mark_alone, false},
      {"whose run's file was replaced since",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(q, "p1", journal, {"a.bin"}));
         struct stat st {};
         ASSERT_EQ(::stat((q / "a.bin").c_str(), &st), 0);
         placed[(q / "a.bin").native()] = kit::placed_file_of(st);
         // Kept aside, so that the file put in its place is another.
         fs::rename(q / "a.bin", q.parent_path() / (q.filename().native() + ".aside"));
         std::ofstream(q / "a.bin") << "the operator's, put at its place";
       },
       mark_alone, false},
      {"that joined and put nothing there yet", [&](const fs::path& q) { ASSERT_TRUE(hold(q, "p1", journal, {})); },
       mark_alone, false},
      {"of an earlier build, naming no files",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(q, "p1", journal, {"a.bin"}));
         std::string text;
         std::getline(std::ifstream(q / kMark), text, '\0');
         const auto at = text.find("\"files\"");
         ASSERT_NE(at, std::string::npos);
         write_mark(q, text.substr(0, at) + "\"old\": [\"a.bin\"]" + text.substr(text.find(']', at) + 1));
       },
       mark_alone, false},
      {"copied from a marked folder",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(home.path() / "original", "p1", journal, {"a.bin"}));
         fs::copy_file(home.path() / "original" / kMark, q / kMark);
         ::chmod((q / kMark).c_str(), 0600);
       },
       {kMark}, false, "was written for another folder (" + home / "original" + ")"},
      {"writable by others",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(q, "p1", journal, {"a.bin"}));
         ::chmod((q / kMark).c_str(), 0622);
       },
       mark_alone, false, "others may write"},
      {"the operator's file of that name", [&](const fs::path& q) { write_mark(q, "{\"folder\": \"mine\"}\n"); }, {},
       false},
      {"a link to a mark",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(home.path() / "linked-to", "p1", journal, {"a.bin"}));
         fs::create_symlink(home.path() / "linked-to" / kMark, q / kMark);
       },
       {}, false},
      {".vantrel-quarantine", [](const fs::path&) {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path q = home.path() / (c.name == ".vantrel-quarantine" ? "Sorted/.vantrel-quarantine" : c.name);
    for (const char* file : {"deep/file.txt", "a.bin", "mine.txt"}) home.write(fs::relative(q / file, home.path()), file);
    c.make(q);
    std::vector<std::string> doubts;
    if (c.name != ".vantrel-quarantine") EXPECT_EQ(held_below(q, &doubts), c.held);
    EXPECT_EQ(doubts, c.doubt.empty() ? std::vector<std::string>() : std::vector<std::string>{c.doubt});
    EXPECT_FALSE(kit::is_own_file((q / "mine.txt").string(), {}) && c.name != ".vantrel-quarantine");
    const auto place = kit::held_place_of((q / "deep").string());
    ASSERT_EQ(place.has_value(), c.folder_held);
    if (place) EXPECT_EQ(place->folder, q.native());
  }
  if (::geteuid() == 0) {
    // Another user's mark in a folder of root's holds nothing for root.
    const fs::path q = home.path() / "other-user";
    home.write("other-user/a.bin", "kept aside");
    ASSERT_TRUE(hold(q, "p1", journal, {"a.bin"}));
    ASSERT_EQ(::chown((q / kMark).c_str(), 65534, 65534), 0);
    std::vector<std::string> doubts;
    EXPECT_EQ(held_below(q, &doubts), mark_alone);
    EXPECT_EQ(doubts, std::vector<std::string>{"belongs to user 65534, not to this user (0)"});
    // Nor does a run of root's replace it: that user's runs hold files there.
    auto refused = hold(q, "p2", journal, {"a.bin"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is the mark of another user (65534)"), std::string::npos) << refused.error();
  }
  // What holds a folder is named, with the run's journal, and so is the
  // rule: a folder is held only while a run has files there.
  const auto place = kit::held_place_of(home / "marked by a run/deep/file.txt");
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->quarantine);
  EXPECT_EQ(kit::held_place_text(home / "marked by a run/deep", *place),
            fmt::format("{} lies in {}, which the program holds for the quarantine of journal {} while that run has "
                        "files there",
                        home / "marked by a run/deep", home / "marked by a run", journal));
}

struct stat status_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st;
}

// Sets the file's modification time to `nanos` since the epoch.
void set_modified(const fs::path& file, std::int64_t nanos) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A file a run placed is known by what it is: its device and inode, and its
// size and modification time as it was placed ("{device}:{inode}" alone in a
// mark of an earlier build, which keeps holding as it did). A new file given
// the held one's inode once it was deleted, or the held file written to, is
// another: the operator's.
TEST(HoldMark, APlacedFileIsKnownByWhatItIs) {
  EXPECT_EQ(kit::placed_text(kit::PlacedFile{3, 4, 5, -1500000000}), "3:4:5:-1500000000");
  EXPECT_EQ(kit::placed_file("3:4:5:-1500000000"), (kit::PlacedFile{3, 4, 5, -1500000000}));
  EXPECT_EQ(kit::placed_file("3:4"), (kit::PlacedFile{3, 4, std::nullopt, std::nullopt}));
  EXPECT_EQ(kit::placed_text(kit::PlacedFile{3, 4, std::nullopt, std::nullopt}), "3:4");
  for (const char* junk : {"", "3", "3:", ":4", "3:4:5", "3:4:5:", "3:4:-5:6", "-3:4", "3:4:5:6:7", "3:x",
                           "3:4:5:9223372036854775808"}) {
    EXPECT_FALSE(kit::placed_file(junk)) << junk;
  }

  const vd_test::TempDir home("vd-placed-file");
  const fs::path file = home.path() / "a.bin";
  // As a file kept for years is.
  constexpr std::int64_t kLongAgo = 1600000000LL * 1000000000LL;
  struct Case {
    std::string name;
    std::function<void()> change;
    bool held;                     // by what the run records now
    std::optional<bool> held_old;  // by device and inode alone; none: while the inode came back
  };
  const std::vector<Case> cases = {
      {"as it was placed", [] {}, true, true},
      {"renamed away and back", [&] { fs::rename(file, home / "aside"); fs::rename(home / "aside", file); }, true, true},
      {"its time set anew", [&] { set_modified(file, kLongAgo + 1); }, false, true},
      {"written to in place, its time set back",
       [&] {
         std::ofstream(file, std::ios::app) << " and more";
         set_modified(file, kLongAgo);
       },
       false, true},
      {"deleted and made anew",
       [&] {
         const ino_t was = status_of(file).st_ino;
         for (int attempt = 0; attempt < 64; ++attempt) {
           fs::remove(file);
           home.write("a.bin", "the run's file");
           if (status_of(file).st_ino == was) break;
         }
       },
       false, std::nullopt},
      {"replaced by a folder", [&] { fs::remove(file); fs::create_directory(file); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    home.write("a.bin", "the run's file");
    set_modified(file, kLongAgo);
    const kit::PlacedFile placed = kit::placed_file_of(status_of(file));
    ASSERT_EQ(placed.modified, kLongAgo);
    EXPECT_EQ(kit::placed_file(kit::placed_text(placed)), placed);
    c.change();
    const struct stat after = status_of(file);
    EXPECT_EQ(kit::is_placed_file(placed, after), c.held);
    const kit::PlacedFile old_form{placed.device, placed.inode, std::nullopt, std::nullopt};
    EXPECT_EQ(kit::is_placed_file(old_form, after), c.held_old.value_or(after.st_ino == placed.inode));
    EXPECT_EQ(kit::is_placed_file(std::nullopt, after), S_ISREG(after.st_mode));
  }
}

// A run's journal speaks for it where its mark does not yet: a run killed
// or stopped before its mark named a file holds what its journal records
// placed there, and what it records on its way in while that is still the
// very file it took (the same inode, size and time, moved by a rename) or,
// put there from another file system, its copy (the same size, time and
// content). Anything else at such a name is the operator's: a file the run
// never moved there, a new file at a recycled inode, the file written to.
// The folder is held as after a settle; a settle lets go of a named file
// that is another by now, and the run ends.
TEST(HoldMark, ARunsJournalHoldsWhatItPlacedBeforeTheMarkNamesIt) {
  const JudgedHere judged;
  const vd_test::TempDir home("vd-hold-word");
  const std::string journal = lasting_journal(home, "p1");
  const fs::path q = home.path() / "q";
  for (const char* f : {"placed", "renamed", "copied", "not-its-copy", "another-inode", "never-moved", "mine"}) {
    home.write(fs::relative(q / "deep" / f, home.path()), std::string("content of ") + f);
  }
  ASSERT_TRUE(hold(q, "p1", journal, {}));  // joined, nothing named yet
  const auto at = [&](const char* f) { return q / "deep" / f; };
  for (const char* f : {"placed", "renamed", "copied", "not-its-copy", "another-inode", "never-moved", "mine"}) {
    set_modified(at(f), 1600000000LL * 1000000000LL);
  }
  const auto below = [](const char* f) { return std::string("deep/") + f; };
  const auto found = [&](const char* f) { return kit::placed_file_of(status_of(at(f))); };
  const auto content = [&](const char* f) {
    const kit::UniqueFd fd(::open(at(f).c_str(), O_RDONLY | O_CLOEXEC));
    return kit::to_hex(*kit::blake3_fd(fd.get(), at(f).native()));
  };
  kit::RunWord& word = journal_word[journal];
  word.unnamed.push_back({below("placed"), found("placed")});
  word.arriving.push_back({below("renamed"), found("renamed"), content("renamed")});
  // From another file system: the device it was found on is not this one.
  kit::PlacedFile elsewhere = found("copied");
  ++elsewhere.device;
  word.arriving.push_back({below("copied"), elsewhere, content("copied")});
  elsewhere = found("not-its-copy");
  ++elsewhere.device;
  word.arriving.push_back({below("not-its-copy"), elsewhere, content("mine")});
  kit::PlacedFile other = found("another-inode");
  ++other.inode;
  word.arriving.push_back({below("another-inode"), other, content("another-inode")});
  word.arriving.push_back({below("never-moved"), kit::PlacedFile{1, 2, 3, 4}, content("never-moved")});

  const std::set<std::string> run_files = {"deep/placed", "deep/renamed", "deep/copied", kMark, kLock};
  EXPECT_EQ(held_below(q), run_files);
  const auto place = kit::held_place_of((q / "deep").native());
  ASSERT_TRUE(place);
  EXPECT_EQ(place->folder, q.native());

  // Deleted and made anew at its name, on a file system that gives the
  // inode back at once as well as on one that does not; written to in
  // place: the operator's from then on.
  const kit::PlacedFile was = found("placed");
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::remove(at("placed"));
    home.write(fs::relative(at("placed"), home.path()), "the operator's new file");
    if (found("placed").inode == was.inode) break;
  }
  set_modified(at("renamed"), *found("renamed").modified + 1000);
  EXPECT_EQ(held_below(q), (std::set<std::string>{"deep/copied", kMark, kLock}));

  // Named by the mark as what it was, another file by now: a settle lets it
  // go, and the run ends with its last file.
  const kit::UniqueFd fd = open_folder(q);
  kit::HoldRun named{kit::HoldKind::Quarantine, "p1", journal, {below("placed"), below("copied")}};
  named.placed = {kit::placed_text(was), kit::placed_text(found("copied"))};
  ASSERT_TRUE(kit::hold_folder(fd.get(), q.native(), named));
  journal_word.clear();
  placed[at("placed").native()] = was;
  placed[at("copied").native()] = found("copied");
  EXPECT_EQ(held_below(q), (std::set<std::string>{"deep/copied", kMark, kLock}));
  ASSERT_TRUE(settle(q, "p1", journal, {below("placed"), below("copied")}));
  auto mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->runs[0].files, std::vector<std::string>{below("copied")});
  std::ofstream(at("copied"), std::ios::app) << ", edited";
  ASSERT_TRUE(settle(q, "p1", journal, {below("placed"), below("copied")}));
  EXPECT_FALSE(fs::exists(q / kMark));
  EXPECT_EQ(held_below(q), std::set<std::string>{});
}

// Runs join a mark and leave it as their files go; changes take turns under
// the mark's lock, so runs that join at once all stay; the mark and its lock
// go with the last run, whoever made the folder; the operator's file at the
// mark's name is never replaced; what a change killed midway left is
// cleared by the next.
TEST(HoldMark, RunsJoinAndLeaveUnderItsLockAndTheMarkGoesWithTheLast) {
  const JudgedHere judged;
  const vd_test::TempDir home("vd-hold-runs");
  const fs::path q = home.path() / "q";
  for (const char* file : {"a/1", "a/2", "b/1", "mine"}) home.write(fs::relative(q / file, home.path()), "x");
  const std::string j1 = lasting_journal(home, "p1");
  const std::string j2 = lasting_journal(home, "p2");
  ASSERT_TRUE(hold(q, "p1", j1, {"a/1", "a/2"}));
  ASSERT_TRUE(hold(q, "p2", j2, {"b/1"}, kit::HoldKind::Offload));
  ASSERT_TRUE(hold(q, "p1", j1, {"a/1"}));  // named already: nothing changes
  const kit::UniqueFd fd = open_folder(q);
  auto mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runs.size(), 2u);
  EXPECT_EQ(mark->runs[1].kind, kit::HoldKind::Offload);
  struct stat st {};
  ASSERT_EQ(::stat((q / kMark).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(held_below(q), (std::set<std::string>{"a/1", "a/2", "b/1", kMark, kLock}));

  // Runs that join at once all stay: each process adds its own.
  constexpr int kJoining = 12;
  std::vector<std::string> journals;
  for (int i = 0; i < kJoining; ++i) journals.push_back(lasting_journal(home, fmt::format("c{}", i)));
  std::vector<pid_t> children;
  for (int i = 0; i < kJoining; ++i) {
    children.push_back(
        vd_test::start_child(vd_test::child_work("own_files_join_mark", {q, fmt::format("c{}", i), journals[i]})));
  }
  for (const pid_t child : children) EXPECT_EQ(vd_test::wait_child(child).status, 0);
  mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->runs.size(), 2u + kJoining);
  for (int i = 0; i < kJoining; ++i) {
    ASSERT_TRUE(settle(q, fmt::format("c{}", i), journals[i], {}));
  }

  // A run keeps what its journal still has there (a copy missing from its
  // place included: the journal expects it back); it leaves once it has
  // none; the journal is matched as a file, however named.
  fs::remove(q / "a/2");
  ASSERT_TRUE(settle(q, "p1", j1, {"a/1", "a/2"}));
  mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->runs[0].files, (std::vector<std::string>{"a/1", "a/2"}));
  EXPECT_EQ(held_below(q), (std::set<std::string>{"a/1", "b/1", kMark, kLock}));
  ASSERT_TRUE(settle(q, "p1", j1, {"a/1"}));
  mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runs.size(), 2u);
  EXPECT_EQ(mark->runs[0].files, std::vector<std::string>{"a/1"});
  ASSERT_TRUE(settle(q, "p1", (home.path() / "runs/../runs/p1.json").native(), {}));
  mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runs.size(), 1u);
  ASSERT_TRUE(settle(q, "p2", j2, {"b/1"}));  // of the other kind: not this run
  ASSERT_TRUE(settle(q, "p2", j2, {}, kit::HoldKind::Offload));
  EXPECT_FALSE(fs::exists(q / kMark));
  EXPECT_FALSE(fs::exists(q / kLock));
  EXPECT_TRUE(fs::exists(q / "mine"));

  // The operator's file at the mark's name is never replaced nor removed.
  std::ofstream(q / kMark) << "my notes\n";
  auto refused = hold(q, "p3", j1, {"mine"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not the program's mark"), std::string::npos) << refused.error();
  EXPECT_FALSE(settle(q, "p1", j1, {}));
  EXPECT_EQ(fs::file_size(q / kMark), 9u);
  EXPECT_FALSE(fs::exists(q / kLock));

  // A change killed as it wrote the first mark left its lock and the
  // writer's temporary file: the next change of the folder removes them,
  // and nothing of the operator's that merely looks alike.
  const fs::path cut = home.path() / "cut";
  const std::string leftover = "." + kMark + ".0123abcd-0123-4567-89ab-0123456789ab.tmp";
  home.write("cut/" + leftover, "{\"no");
  home.write("cut/" + kLock, "");
  home.write("cut/.vantrel-dorrik-hold.notes.tmp", "mine");
  ASSERT_TRUE(settle(cut, "p5", j1, {}));
  EXPECT_FALSE(fs::exists(cut / leftover));
  EXPECT_FALSE(fs::exists(cut / kLock));
  EXPECT_TRUE(fs::exists(cut / ".vantrel-dorrik-hold.notes.tmp"));
  // A lock file with content is not the lock: it stays, and the look-alike
  // is the operator's.
  home.write("cut/" + kLock, "my lock notes");
  EXPECT_FALSE(kit::is_own_file(cut / kLock, {}));
  ASSERT_TRUE(settle(cut, "p5", j1, {}));
  EXPECT_TRUE(fs::exists(cut / kLock));
}

// The folders runs made in a folder they share go with the mark's last run,
// whichever leaves last: those below it under the mark's lock, the folder
// itself and those above it named for the caller to remove. A lock that is
// no file stops every change, naming the mark, the lock and what to do; a
// folder removed under a change is told apart, for the run to make it again.
TEST(HoldMark, TheFoldersRunsMadeGoWithTheLastRunAndALockThatIsNoFileStopsEveryChange) {
  const JudgedHere judged;
  const vd_test::TempDir home("vd-hold-made");
  const std::string j1 = lasting_journal(home, "p1");
  const std::string j2 = lasting_journal(home, "p2");
  const fs::path q = home.path() / "new/q";
  home.write("new/q/a/1", "x");
  home.write("new/q/b/1", "x");
  fs::create_directories(q / "a/empty");
  fs::create_directories(q / "mine");  // the operator's, made before any run
  ASSERT_TRUE(hold(q, "p1", j1, {"a/1"}, kit::HoldKind::Quarantine,
                   {(home.path() / "new").native(), q.native(), (q / "a").native(), (q / "a/empty").native()}));
  ASSERT_TRUE(hold(q, "p2", j2, {"b/1"}, kit::HoldKind::Quarantine, {(q / "b").native()}));
  for (const auto& [plan, journal, file] : {std::tuple{"p1", j1, "a/1"}, std::tuple{"p2", j2, "b/1"}}) {
    SCOPED_TRACE(plan);
    fs::remove(q / file);
    auto left = settle(q, plan, journal, {});
    ASSERT_TRUE(left) << left.error();
    if (std::string(plan) == "p1") {
      // The other run still needs the folder: nothing goes yet.
      EXPECT_FALSE(left->gone);
      EXPECT_TRUE(fs::exists(q / "a/empty"));
    } else {
      EXPECT_TRUE(left->gone);
      EXPECT_EQ(left->made_above, (std::vector<std::string>{q.native(), (home.path() / "new").native()}));
    }
  }
  std::set<std::string> there;
  for (const auto& e : fs::directory_iterator(q)) there.insert(e.path().filename());
  EXPECT_EQ(there, std::set<std::string>{"mine"});

  // A lock that is no file: every change refused, naming both, nothing
  // written; the mark there stays as it was.
  ASSERT_TRUE(hold(q, "p1", j1, {"mine-not"}));
  const std::string mark_text = read_whole(q / kMark);
  const std::string lock = (q / kLock).native();
  struct Lock {
    std::string kind;
    std::function<void()> make;
  };
  for (const Lock& l : std::vector<Lock>{
           {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
           {"a symbolic link", [&] { fs::create_symlink(home.path() / "runs/p1.json", lock); }},
           {"a folder", [&] { fs::create_directory(lock); }},
       }) {
    SCOPED_TRACE(l.kind);
    fs::remove(lock);
    l.make();
    const kit::UniqueFd fd = open_folder(q);
    const auto held = hold(q, "p1", j1, {"a/1"});
    const auto left = settle(q, "p1", j1, {});
    const auto changeable = kit::check_hold_changeable(fd.get(), q.native());
    ASSERT_FALSE(held || left || changeable);
    for (const std::string& said : {held.error(), left.error(), changeable.error().text}) {
      EXPECT_NE(said.find(fmt::format("mark {} cannot be changed: its lock {} is {}", (q / kMark).native(), lock, l.kind)),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("move it out of the way and run the command again"), std::string::npos) << said;
    }
    EXPECT_EQ(read_whole(q / kMark), mark_text);
    fs::remove(lock);
  }

  // The folder removed under a change (another run's end took it).
  const fs::path gone = home.path() / "gone";
  fs::create_directories(gone);
  const kit::UniqueFd fd = open_folder(gone);
  fs::remove(gone);
  auto joined = kit::hold_folder(fd.get(), gone.native(), {kit::HoldKind::Quarantine, "p1", j1, {}});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, kit::HoldError::Kind::kFolderGone) << joined.error().text;
}

}  // namespace
