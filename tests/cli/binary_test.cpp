// Runs the built program as a child process and checks what it writes.
#include "golden.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The status starts at -1, so a program that could not be started never looks like one that ended
// with 0.
struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;
};

// A file that cannot be opened reads as empty text, so a missing output file shows up only through
// a comparison with expected text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  // With `merged`, standard error goes into the same file as standard
  // output and `out` holds both in the order written.
  ProgramRun program(std::vector<std::string> args, bool merged = false) {
    const std::string program = VD_BINARY_DIR "/bin/vantrel-dorrik";
    args.insert(args.begin(), program);
    vd_test::ChildSpec spec;
    spec.argv = std::move(args);
    // NO_COLOR is the common way to ask for plain text; colour codes would break the exact
    // comparisons below.
    spec.env = std::vector<std::string>{"NO_COLOR=1"};
    // Every run within a test uses these same two files, so the texts are read into the result
    // before the next run starts.
    const fs::path out = dir_ / "out", err = dir_ / "err";
    spec.out = vd_test::ChildStream::file(out.string());
    spec.err = merged ? vd_test::ChildStream::same_as_output() : vd_test::ChildStream::file(err.string());
    ProgramRun run;
    const pid_t pid = vd_test::start_child(spec);
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << program;
      return run;
    }
    // The child has to end before its files are read, otherwise the text could be incomplete.
    run.status = vd_test::wait_child(pid).status;
    run.out = read_file(out);
    // After a merged run the err file may still hold the text of an earlier run, so it is not read
    // and `err` stays empty.
    if (!merged) run.err = read_file(err);
    return run;
  }

  // Must be declared before `dir_`, because members are initialised in this order and `dir_` takes
  // its path from here.
  const vd_test::TempDir tmp_{"vd-cli-binary"};
  const fs::path dir_ = tmp_.path();
};

// Goes through the real process, so the golden text must also survive `main` and the output
// streams unchanged.
TEST_F(ProgramTest, HelpIsByteIdenticalToTheGoldenText) {
  const std::string help = cli::testing::golden("help.txt");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help", "x"}}) {
    const ProgramRun r = program(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProgramTest, UnknownWordFailsWithTheFixedLine) {
  const ProgramRun r = program({"Scan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unknown command: Scan\ndid you mean scan? (see: vantrel-dorrik --help)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ProgramTest, ScriptableFailureLineAndEnvelope) {
  const std::string usage =
      "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
      "[--include-review] [--structure-template PATH]";
  const std::string failure = "structure-plan failed: " + usage + "\n";
  // The keys stand in alphabetical order. The summary is inserted without JSON escaping, so it
  // must not contain quotes or backslashes.
  const auto envelope_of = [](const std::string& summary) {
    return "{\n"
           "  \"artifact_paths\": {},\n"
           "  \"command\": \"structure-plan\",\n"
           "  \"ok\": false,\n"
           "  \"plan_id\": null,\n"
           "  \"receipt_paths\": [],\n"
           "  \"schema_version\": \"vantrel-dorrik/cli-json/v1\",\n"
           "  \"summary\": \"" + summary + "\"\n"
           "}\n";
  };
  const std::string envelope = envelope_of(usage);
  // --plan is not an option of structure-plan: refused before the command
  // runs, and the refusal is still the envelope on standard output.
  const ProgramRun json = program({"structure-plan", "--plan", "p.json", "--json"});
  const std::string refusal = "unknown option --plan (see: vantrel-dorrik structure-plan --help); nothing was done";
  // A refused option ends with 1 although --json is given; the envelope does not change the
  // status.
  EXPECT_EQ(json.status, 1);
  // Only the beginning is compared, as the usage line that follows the refusal runs on.
  EXPECT_TRUE(json.err.starts_with("structure-plan failed: " + refusal + "\nusage: vantrel-dorrik structure-plan "))
      << json.err;
  EXPECT_EQ(json.out, envelope_of(refusal));

  // Both streams share one file here, which is what shows that the failure line is written before
  // the envelope.
  const ProgramRun merged = program({"structure-plan", "--json"}, true);
  EXPECT_EQ(merged.out, failure + envelope);

  // Without --json the same failure leaves standard output empty.
  const ProgramRun text = program({"structure-plan"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, failure);
  EXPECT_EQ(text.out, "");
}

}  // namespace
