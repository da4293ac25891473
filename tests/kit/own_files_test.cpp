#include "kit/own_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/output_guard.h"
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

}  // namespace
