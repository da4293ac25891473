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
#include <vector>

#include <gtest/gtest.h>

#include "kit/hold_mark.h"
#include "kit/output_guard.h"
#include "kit/unique_fd.h"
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
      {"runs/j2", "[]", true},
      {"runs/j2.sig", "sig\n{}", true},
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
    for (std::size_t k : kit::own_files_in_folder(fd, folder.native(), views, places)) by_fd.insert(names[k]);
    for (std::size_t k : kit::own_files_in_folder(AT_FDCWD, folder.native(), views, places)) by_path.insert(names[k]);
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

kit::UniqueFd open_folder(const fs::path& folder) {
  return kit::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Marks `folder` (made when missing) as held by plan `plan_id`, whose
// journal is "runs/{plan_id}.json" below the working folder.
std::expected<void, std::string> hold(const fs::path& folder, const std::string& plan_id,
                                      kit::HoldKind kind = kit::HoldKind::Quarantine) {
  fs::create_directories(folder);
  const kit::UniqueFd fd = open_folder(folder);
  return kit::hold_folder(fd.get(), folder.native(), {kind, plan_id, "runs/" + plan_id + ".json"});
}

// Whether the scan's look at the folder (its listing) and the look at one
// file by its path both find the folder held.
bool held_both_ways(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.symlink_status().type() == fs::file_type::regular) names.push_back(e.path().filename());
  }
  const std::vector<std::string_view> views(names.begin(), names.end());
  const kit::UniqueFd fd = open_folder(folder);
  const bool listed = kit::is_held_folder(fd.get(), folder.native(), views);
  const bool by_path = kit::is_own_file((folder / "deep/file.txt").string(), {});
  EXPECT_EQ(listed, by_path) << folder;
  return listed && by_path;
}

// A mark holds the folder it was written for, with everything below it, and
// only while it is the program's: a mark copied with its folder (a backup),
// one anybody may write, another user's, one that is not a mark, a link at
// its name hold nothing. Hiding is all a mark does, so the rule errs on
// holding nothing; the mark file itself is the program's wherever it reads
// as one.
TEST(HoldMark, HoldsItsOwnFolderAndNothingAForgedOrCopiedMarkNames) {
  const vd_test::TempDir home("vd-hold-mark");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // given the folder, holding deep/file.txt
    bool held;
    bool mark_is_own;  // the file at the mark's name
  };
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"marked by a run", [](const fs::path& q) { ASSERT_TRUE(hold(q, "p1")); }, true, true},
      {"copied from a marked folder",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(home.path() / "original", "p1"));
         fs::copy_file(home.path() / "original" / std::string(kit::kHoldMarkName), q / std::string(kit::kHoldMarkName));
         ::chmod((q / std::string(kit::kHoldMarkName)).c_str(), 0600);
       },
       false, true},
      {"writable by others",
       [](const fs::path& q) {
         ASSERT_TRUE(hold(q, "p1"));
         ::chmod((q / std::string(kit::kHoldMarkName)).c_str(), 0622);
       },
       false, true},
      {"the operator's file of that name",
       [](const fs::path& q) { std::ofstream(q / std::string(kit::kHoldMarkName)) << "{\"folder\": \"mine\"}\n"; }, false,
       false},
      {"a link to a mark",
       [&](const fs::path& q) {
         ASSERT_TRUE(hold(home.path() / "linked-to", "p1"));
         fs::create_symlink(home.path() / "linked-to" / std::string(kit::kHoldMarkName), q / std::string(kit::kHoldMarkName));
       },
       false, false},
      {".vantrel-quarantine", [](const fs::path&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path q = home.path() / (c.name == ".vantrel-quarantine" ? "Sorted/.vantrel-quarantine" : c.name);
    home.write(fs::relative(q / "deep/file.txt", home.path()), "kept aside");
    c.make(q);
    EXPECT_EQ(held_both_ways(q), c.held);
    EXPECT_EQ(kit::is_own_file((q / std::string(kit::kHoldMarkName)).string(), {}), c.mark_is_own);
    const auto place = kit::held_place_of((q / "deep").string());
    ASSERT_EQ(place.has_value(), c.held);
    if (place) {
      EXPECT_EQ(place->folder, q.native());
    }
  }
  if (root) {
    // Another user's mark in a folder of root's holds nothing for root.
    const fs::path q = home.path() / "other-user";
    home.write("other-user/deep/file.txt", "kept aside");
    ASSERT_TRUE(hold(q, "p1"));
    ASSERT_EQ(::chown((q / std::string(kit::kHoldMarkName)).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(held_both_ways(q));
  }
  // What holds a folder is named.
  const auto place = kit::held_place_of(home / "marked by a run/deep/file.txt");
  ASSERT_TRUE(place);
  EXPECT_NE(place->held_by.find("the quarantine of journal " + fs::current_path().native() + "/runs/p1.json"),
            std::string::npos)
      << place->held_by;
}

// Runs join a mark and leave it; the mark goes with the last of them, and a
// mark is never written over the operator's file of its name. A folder
// emptied of all but its mark can go.
TEST(HoldMark, RunsJoinAndLeaveTheMarkAndALoneMarkGoesWithItsFolder) {
  const vd_test::TempDir home("vd-hold-runs");
  const fs::path q = home.path() / "q";
  home.write("q/x", "x");
  ASSERT_TRUE(hold(q, "p1"));
  ASSERT_TRUE(hold(q, "p2", kit::HoldKind::Offload));
  ASSERT_TRUE(hold(q, "p1"));  // named already: nothing changes
  const kit::UniqueFd fd = open_folder(q);
  auto mark = kit::honoured_hold_mark(fd.get(), q.native());
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runs.size(), 2u);
  EXPECT_EQ(mark->runs[1].kind, kit::HoldKind::Offload);
  struct stat st {};
  ASSERT_EQ(::stat((q / std::string(kit::kHoldMarkName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(kit::release_folder(fd.get(), q.native(), "p1"));
  ASSERT_TRUE(kit::honoured_hold_mark(fd.get(), q.native()));
  EXPECT_FALSE(kit::drop_lone_hold_mark(fd.get()));  // x is still there
  ASSERT_TRUE(kit::release_folder(fd.get(), q.native(), "p2"));
  EXPECT_FALSE(fs::exists(q / std::string(kit::kHoldMarkName)));
  EXPECT_TRUE(fs::exists(q / "x"));

  // The operator's file at the mark's name is never replaced.
  std::ofstream(q / std::string(kit::kHoldMarkName)) << "my notes\n";
  auto refused = hold(q, "p3");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not the program's mark"), std::string::npos) << refused.error();
  EXPECT_EQ(fs::file_size(q / std::string(kit::kHoldMarkName)), 9u);
  EXPECT_FALSE(kit::drop_lone_hold_mark(fd.get()));

  // A folder left with its mark alone.
  const fs::path made = home.path() / "made";
  fs::create_directories(made);
  ASSERT_TRUE(hold(made, "p4"));
  const kit::UniqueFd made_fd = open_folder(made);
  EXPECT_TRUE(kit::drop_lone_hold_mark(made_fd.get()));
  EXPECT_TRUE(fs::is_empty(made));

  // A run killed as it wrote the first mark left only the writer's
  // temporary file: the run's release removes it, and nothing of the
  // operator's that merely looks alike.
  const fs::path cut = home.path() / "cut";
  const std::string leftover = "." + std::string(kit::kHoldMarkName) + ".0123abcd-0123-4567-89ab-0123456789ab.tmp";
  home.write("cut/" + leftover, "{\"no");
  home.write("cut/.vantrel-dorrik-hold.notes.tmp", "mine");
  const kit::UniqueFd cut_fd = open_folder(cut);
  ASSERT_TRUE(kit::release_folder(cut_fd.get(), cut.native(), "p5"));
  EXPECT_FALSE(fs::exists(cut / leftover));
  EXPECT_TRUE(fs::exists(cut / ".vantrel-dorrik-hold.notes.tmp"));
}

}  // namespace
