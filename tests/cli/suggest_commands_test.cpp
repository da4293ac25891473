// suggest and structure-plan as the built program over a scanned fixture
// tree.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/open_graph_store.h"
#include "kit/json_read.h"
#include "program.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs structure-plan and suggest as the built program on a small scanned tree and checks exit
// status, messages, plans and written packets. Tests first scan a folder into a graph database and
// then hand that database to the command they examine. Digests are recomputed with an outside
// tool, and output folders are predicted from the tree's path. One test needs a second process
// that holds the database while the program waits; the two take turns through a pipe and the
// program's error file.
class SuggestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tree/sub");
    fs::create_directories(dir_ / "empty");
    root_ = dir_ / "tree";
    // Each file's content begins with its own name, so no two of them are the same bytes even
    // though the padding is equal.
    for (const char* name : {"a.jpg", "notes.txt", "report.pdf", "song.mp3", "main.py"}) {
      std::ofstream(root_ / name) << name << std::string(700, 'x');
    }
    std::ofstream(root_ / "sub/deep.txt") << "deep";
    fs::create_directories(root_ / ".ssh");
    std::ofstream(root_ / ".ssh/id_ed25519") << "secret";
  }

  // HOME is the test's own folder, so nothing the program looks up there comes from the account
  // running the tests.
  ProgramRun run(std::vector<std::string> args) {
    return run_program(dir_, std::move(args), {"HOME=" + dir_.string(), "USER=tester"});
  }
  // ASSERT_EQ returns from the function it stands in, so this helper must return void. Scans share
  // one summary file, s.md, whose content is not checked here.
  void scan(const fs::path& tree, const fs::path& db) {
    const ProgramRun r = run({"scan", tree.string(), "--db", db.string(), "--output", (dir_ / "s.md").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Hashes with the separate b3sum tool, so a digest the program wrote is not checked against the
  // program's own hashing. The 64 hex digits are the 256-bit digest; cutting there drops the
  // newline.
  std::string b3sum(const fs::path& file) {
    const ProgramRun r = run_binary(dir_, {"/usr/bin/b3sum", "--no-names", file.string()}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
  }

  // The folder name that suggest and census derive from a target path: the leading slash goes and
  // the others become dashes, so /tmp/x/tree gives tmp-x-tree.
  std::string slug() const {
    std::string text = root_.string().substr(1);
    for (char& c : text) c = c == '/' ? '-' : c;
    return text;
  }

  const vd_test::TempDir tmp_{"suggest-cmd"};
  // Resolved to its real path because the tests compare whole paths with ones the program has
  // resolved, and the temporary folder may itself lie behind a link. It is built from tmp_, which
  // must stay declared first.
  const fs::path dir_ = fs::canonical(tmp_.path());
  fs::path root_;
};

// Holds the database args[0] until the file args[1] (the program's
// standard error) says the program is queued behind it: writes '1' on its
// standard output once it has it ('0' when it cannot), then waits.
VD_TEST_CHILD_WORK(suggest_database_holder) {
  // The database is held as long as this object lives, so it has to stay in scope through the
  // waiting below. Getting it may take up to 5 seconds.
  auto store = graph::GraphStore::open_with_waiter(args.at(0), std::chrono::seconds(5), nullptr);
  // The byte is written on failure too, so the test reading the pipe gets an answer instead of
  // just an end of file.
  const char byte = store ? '1' : '0';
  if (::write(1, &byte, 1) != 1 || !store) return 1;
  // Hold the database until the program has said it is queued, so a slow
  // start cannot miss it.
  for (int i = 0; i < 600; ++i) {
    // Looks every 100 ms, 600 times at most, so the hold ends after about a minute even if the
    // message does not come. The text has to match the program's waiting line.
    if (read_whole_file(args.at(1)).find("graph database busy") != std::string::npos) break;
    ::usleep(100 * 1000);
  }
  ::usleep(300 * 1000);
  return 0;
}

// Parsing throws on malformed text, which fails the test that called it.
nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(read_whole_file(path)); }

TEST_F(SuggestCommands, StructurePlanRefusalsAndTheirClasses) {
  scan(dir_ / "empty", dir_ / "empty.vorn");
  // This database is not created in this test. The argument, template and style cases therefore
  // also show that those checks come before the database is looked for, and that they exit with 1
  // where database trouble exits with 2.
  const std::string db = (dir_ / "g.vorn").string();
  const struct {
    std::vector<std::string> args;
    std::string error;
    int status;
  } cases[] = {
      {{"structure-plan", "--destination-root", "d"},
       "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
       "[--include-review] [--structure-template PATH]",
       1},
      {{"structure-plan", "--db", db, "--output", "p"}, "--destination-root <DIR> is required", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d"}, "--output <PLAN.json> is required", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p", "--structure-template",
        (dir_ / "no.toml").string()},
       "structure template does not exist: " + (dir_ / "no.toml").string(), 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p", "--structure-style", "baroque"},
       "unknown structure style: baroque", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p"}, "graph db does not exist: " + db,
       2},
      {{"structure-plan", "--db", (dir_ / "empty.vorn").string(), "--destination-root", "d", "--output", "p"},
       "No file nodes in database. Run scan first.", 2},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.err, "structure-plan failed: " + c.error + "\n");
  }
}

TEST_F(SuggestCommands, StructurePlanWritesASealedMovePlanAndPrintsItsAcknowledgement) {
  scan(root_, dir_ / "g.vorn");
  // Neither plans nor nested exists yet, so the command has to create both to succeed.
  const fs::path plan_path = dir_ / "plans/nested/plan.json";
  // The destination ends in "/." on purpose: the plan's volume_root must come out without it,
  // while the summary line repeats the path as typed.
  const ProgramRun r = run({"structure-plan", "--db", (dir_ / "g.vorn").string(), "--destination-root",
                            root_.string() + "/.", "--output", plan_path.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_whole_file(plan_path);
  EXPECT_NE(text.back(), '\n');
  const auto plan = nlohmann::json::parse(text);
  const std::string checksum = plan["checksum"];
  const std::size_t moves = plan["actions"].size();
  // Without this check an empty plan would pass the loop over actions below.
  ASSERT_GT(moves, 0u);
  for (const auto& action : plan["actions"]) EXPECT_EQ(action["action_type"], "Move");
  EXPECT_EQ(plan["volume_root"], root_.string());

  const std::string summary = "Structure plan: " + std::to_string(moves) + " Move actions, checksum " +
                              checksum.substr(0, 16) + ", dest=" + root_.string() + "/.";
  // Then what it moves (a few actions, one line each) and how to run it.
  ASSERT_LE(moves, 20u);
  std::string listed;
  for (const auto& action : plan["actions"]) {
    listed += "  Move " + std::string(action["source_path"]) + " -> " + std::string(action["target_path"]) + "\n";
  }
  // Standard error is compared whole: summary, listing, then the acknowledgement. The tag in the
  // acknowledgement is the first 16 digits of the plan's checksum, the same ones the summary
  // shows, which ties the approval to this plan.
  EXPECT_EQ(r.err, summary + "\n" + listed + "To execute this plan: --approval-ack \"I understand this applies a "
                             "structure plan by moving files [plan:" + checksum.substr(0, 16) + "]\"\n");
  // With --json, standard output must parse as a single document, so the readable lines have to
  // stay on the other stream.
  const auto envelope = nlohmann::json::parse(r.out);
  EXPECT_EQ(envelope["summary"], summary);
  EXPECT_EQ(envelope["plan_id"], plan["plan_id"]);
  EXPECT_EQ(envelope["artifact_paths"]["plan"], plan_path.string());
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));  // nothing moved
}

// While another process holds the database, structure-plan waits; under
// --json its waiting lines go to standard error and standard output is the
// one envelope.
TEST_F(SuggestCommands, JsonStructurePlanOnABusyDatabasePrintsOneDocument) {
  const fs::path db = dir_ / "g.vorn";
  scan(root_, db);
  // The holder says on its standard output whether it has the database.
  int ready[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray copy of the
  // write end would keep the read below from seeing end of file.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The second argument is the file that receives the standard error of the run further down; the
  // holder watches it to know when to let go.
  vd_test::ChildSpec spec =
      vd_test::child_work("suggest_database_holder", {db.string(), (dir_ / "program.err").string()});
  spec.out = vd_test::ChildStream::descriptor(ready[1]);
  const pid_t holder = vd_test::start_child(spec);
  ::close(ready[1]);
  char byte = 0;
  // Reads just when the holder started. The test's own write end is closed by now, so a holder
  // that dies early makes the read return 0 instead of blocking.
  const bool told = holder > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Stops and reaps the holder before the asserts, because a failing ASSERT leaves the test at
  // once and would leave the process running.
  if (!told || byte != '1') {
    if (holder > 0) ::kill(holder, SIGKILL);
    vd_test::wait_child(holder);
  }
  ASSERT_TRUE(told) << "the holder ended before saying whether it has the database";
  ASSERT_EQ(byte, '1');

  // This call blocks while the holder has the database. The program prints its busy line, the
  // holder sees it and exits a moment later, and the plan is then made, so the run succeeds after
  // its wait.
  const ProgramRun r = run({"structure-plan", "--db", db.string(), "--destination-root", root_.string(), "--output",
                            (dir_ / "plan.json").string(), "--json"});
  vd_test::wait_child(holder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("graph database busy: another Dorrik process holds exclusive access to"), std::string::npos)
      << r.err;
  auto doc = kit::json::parse(r.out);  // refuses anything after the one value
  ASSERT_TRUE(doc) << doc.error().to_string() << "\n" << r.out;
  EXPECT_EQ(doc->kind, kit::json::Kind::Object);
  EXPECT_NE(r.out.find("\"command\": \"structure-plan\""), std::string::npos);
}

TEST_F(SuggestCommands, RelativeDestinationRootIsMadeAbsoluteBeforePlanning) {
  scan(root_, dir_ / "g.vorn");
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the first assert that could leave the test early.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const ProgramRun r = run({"structure-plan", "--db", (dir_ / "g.vorn").string(), "--destination-root",
                            "tree", "--output", (dir_ / "p.json").string()});
  fs::current_path(before);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto plan = nlohmann::json::parse(read_whole_file(dir_ / "p.json"));
  EXPECT_EQ(plan["volume_root"], (dir_ / "tree").string());
  ASSERT_FALSE(plan["actions"].empty()) << "no target to check";
  for (const auto& action : plan["actions"]) {
    // rfind with position 0 tests for a prefix. The added slash matters: without it a sibling such
    // as tree2 would pass as lying inside tree.
    EXPECT_EQ(std::string(action["target_path"]).rfind((dir_ / "tree").string() + "/", 0), 0u);
  }
}

// A destination typed through a symbolic link plans into the real folder, so
// the targets lie inside the plan's own root and the plan can be executed.
TEST_F(SuggestCommands, DestinationRootThroughALinkIsResolvedForTargetsAndRoot) {
  scan(root_, dir_ / "g.vorn");
  fs::create_directory_symlink(root_, dir_ / "via-link");
  const ProgramRun r = run({"structure-plan", "--db", (dir_ / "g.vorn").string(), "--destination-root",
                            (dir_ / "via-link").string(), "--output", (dir_ / "p.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The scan used the real path and the destination the link, so both the plan's root and its
  // targets are compared with the resolved folder.
  const std::string real = fs::canonical(root_).string();
  const auto plan = nlohmann::json::parse(read_whole_file(dir_ / "p.json"));
  EXPECT_EQ(plan["volume_root"], real);
  ASSERT_FALSE(plan["actions"].empty());
  for (const auto& action : plan["actions"]) {
    EXPECT_EQ(std::string(action["target_path"]).rfind(real + "/", 0), 0u) << action["target_path"];
  }
  // Feeding the plan back to the program shows that its root and targets agree well enough for
  // simulate to accept it.
  const ProgramRun simulated = run({"simulate", "--plan", (dir_ / "p.json").string()});
  EXPECT_EQ(simulated.status, 0) << simulated.err;
}

TEST_F(SuggestCommands, SuggestWritesSevenFilesWhoseDigestsAreThoseOfTheirBytes) {
  scan(root_, dir_ / "g.vorn");
  // sub/.. names the tree itself in a roundabout way. The output folder and the target_root fields
  // are expected to carry the cleaned path.
  const ProgramRun r = run({"suggest", root_.string() + "/sub/..", "--db", (dir_ / "g.vorn").string(), "--output",
                            (dir_ / "out").string(), "--scan-mode", "full", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto envelope = nlohmann::json::parse(r.out);
  const std::string run_id = envelope["plan_id"];
  const fs::path dir = dir_ / "out/suggest" / slug() / run_id;
  EXPECT_EQ(envelope["artifact_paths"]["output_dir"], dir.string());
  EXPECT_EQ(envelope["receipt_paths"][0], (dir / "suggested_structure_receipt.json").string());
  EXPECT_NE(r.err.find("Suggestions written to: " + dir.string() + "\n"), std::string::npos);

  // The six files the receipt lists, in the receipt's order. The receipt is the seventh file and
  // is added to the expected names apart, since it cannot contain its own digest.
  const std::vector<std::string> written = {"organization_suggestions.json", "SUGGESTED_STRUCTURE.md",
                                            "STRUCTURE.md", "suggested_structure_packet.json",
                                            "compile_handoff_packet.json", "chronicle_event_packet.json"};
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  std::set<std::string> expected(written.begin(), written.end());
  expected.insert("suggested_structure_receipt.json");
  EXPECT_EQ(names, expected);

  const auto receipt = read_json(dir / "suggested_structure_receipt.json");
  // Asserted, not just expected, because the loop indexes the receipt's entries by position.
  ASSERT_EQ(receipt["output_files"].size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& entry = receipt["output_files"][i];
    EXPECT_EQ(entry["file_name"], written[i]);
    EXPECT_EQ(entry["path"], (dir / written[i]).string());
    EXPECT_EQ(entry["content_hash"], b3sum(dir / written[i])) << written[i];
  }
  // The handoff and chronicle packets both carry this digest as their source, so the structure
  // packet's bytes must be final before those two are made.
  const std::string packet_digest = b3sum(dir / "suggested_structure_packet.json");
  const auto structure = read_json(dir / "suggested_structure_packet.json");
  const auto organisation = read_json(dir / "organization_suggestions.json");
  EXPECT_EQ(structure["md_content_hash"], b3sum(dir / "STRUCTURE.md"));
  EXPECT_TRUE(organisation["plan"].contains("suggested_tree"));
  EXPECT_EQ(structure["plan"], organisation["plan"]);
  for (const char* name : {"compile_handoff_packet.json", "chronicle_event_packet.json"}) {
    const auto packet = read_json(dir / name);
    EXPECT_EQ(packet["source_packet_hash"], packet_digest) << name;
    EXPECT_EQ(packet["run_id"], run_id) << name;
  }
  for (const auto& packet : {receipt, structure, organisation}) {
    EXPECT_EQ(packet["run_id"], run_id);
    EXPECT_EQ(packet["target_root"], root_.string());
    // The run asked for --scan-mode full. The metadata dry run in the next test is reported as
    // partial instead.
    EXPECT_EQ(packet["is_partial"], false);
  }
  EXPECT_EQ(organisation["sacred_path_status"], "blocked");

  // The structure document binds the census by the digest the census packet
  // of the same graph carries.
  const ProgramRun census = run({"census", root_.string(), "--db", (dir_ / "g.vorn").string(), "--output",
                                 (dir_ / "out").string(), "--scan-mode", "full"});
  ASSERT_EQ(census.status, 0) << census.err;
  const fs::path census_dir = dir_ / "out/census" / slug();
  // Takes the first entry of the folder, which is enough because census ran once here and its run
  // folder has a name not known in advance.
  const auto census_packet = read_json(fs::directory_iterator(census_dir)->path() / "file_type_census.json");
  const std::string document = read_whole_file(dir / "STRUCTURE.md");
  EXPECT_NE(document.find("census_json_hash: " + census_packet["content_hash"].get<std::string>()),
            std::string::npos);
  EXPECT_NE(document.find("plan_json_hash: " + organisation["content_hash"].get<std::string>()), std::string::npos);
}

TEST_F(SuggestCommands, SuggestRefusalsAndDryRun) {
  scan(dir_ / "empty", dir_ / "empty.vorn");
  // The file does not exist while the cases run, and one of them depends on that. The scan that
  // creates it has to stay after the loop.
  const std::string db = (dir_ / "g.vorn").string();
  const struct {
    std::vector<std::string> args;
    std::string error;
    int status;
  } cases[] = {
      {{"suggest"},
       "usage: vantrel-dorrik suggest <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>] "
       "[--dry-run] [--structure-template PATH]",
       1},
      {{"suggest", root_.string()}, "--db <GRAPH_DB> is required", 1},
      {{"suggest", root_.string(), "--db", db}, "--output <OUTPUT_DIR> is required", 1},
      {{"suggest", root_.string(), "--db", db, "--output", "o"}, "graph db does not exist: " + db, 2},
      {{"suggest", root_.string(), "--db", (dir_ / "empty.vorn").string(), "--output", "o"},
       "No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db <db> --output <summary>",
       2},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.err, "suggest failed: " + c.error + "\n");
  }

  scan(root_, dir_ / "g.vorn");
  // The target does not exist on disk, yet the run succeeds, so a dry run gets by with what the
  // database holds. It also shows the folder name rule: /no/such/root becomes no-such-root.
  const ProgramRun dry = run({"suggest", "/no/such/root", "--db", db, "--output", (dir_ / "out").string(),
                              "--scan-mode", "metadata", "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const auto envelope = nlohmann::json::parse(dry.out);
  const std::string dir = (dir_ / "out/suggest/no-such-root").string() + "/" + envelope["plan_id"].get<std::string>();
  EXPECT_EQ(envelope["summary"], "dry-run; would write to " + dir);
  EXPECT_TRUE(dry.err.starts_with("# SUGGESTED_STRUCTURE"));
  EXPECT_NE(dry.err.find("**Mode:** metadata | **Partial:** yes"), std::string::npos);
  // The closing line repeats the folder given in the envelope's summary, so both streams must
  // agree on where a real run would write.
  EXPECT_TRUE(dry.err.ends_with("\nDry-run complete. Would write to: " + dir + "\n"));
  // A dry run creates nothing, not even the top output folder.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
}  // namespace cli::testing
