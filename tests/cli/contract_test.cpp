/*
 * Pins what scripts rely on from the command line: the exit code, the failure line on stderr and
 * the JSON envelope on stdout. The early tests check the pieces alone: classify turns a command
 * and its error text into an exit class, failure_line words the stderr line, and envelope with
 * encode_pretty_json builds the document. The dispatch_scriptable tests then run the pieces
 * together through capture, which records each stream and also their combined order. Expected
 * texts are compared byte for byte, so a change in wording, spacing or key order fails here.
 */
#include "cli/contract.h"

#include "capture.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using testing::capture;
using testing::Captured;

TEST(Classify, FirstMatchingRuleDecides) {
  struct Case {
    std::string command;
    std::string error;
    int expected;
  };
  // Where no rule matches the text, the command picks the class: "disk on fire" gives 3 for
  // execute and simulate, and an empty error gives 2 for scan but 1 for plan. The same text can
  // also differ by command, as "no file nodes in graph" is 2 for structure-plan and 1 for plan.
  const Case cases[] = {
      {"execute", "Usage: vantrel-dorrik execute --plan <P>", 1},  // prefix tested on the lower-cased copy
      {"scan", "./vantrel-dorrik scan <ROOT>", 1},
      {"scan", "--output <SUMMARY_PATH> is required", 1},
      {"scan", "Unknown Mode: fast", 1},
      {"suggest", "--mode must be quick|metadata|full", 1},
      {"execute", "execution completed with failed items: 2", 4},
      {"execute", "approval failed; rollback-needed", 4},  // class 4 is tested before class 3
      {"simulate", "partial/rollback-needed", 4},
      {"execute", "acknowledgement must equal \"X [plan:0123]\"", 3},
      {"scan", "invalid plan: empty", 3},
      {"suggest", "Checksum Mismatch", 3},
      {"execute", "disk on fire", 3},
      {"simulate", "disk on fire", 3},
      {"scan", "pipeline failed: io", 2},
      {"scan", "", 2},
      {"scan", "failed to open graph db g.vorn: Input/output error", 2},
      {"suggest", "graph db does not exist: /g.vorn", 2},
      {"structure-plan", "Scan Cancelled by operator", 2},
      {"structure-plan", "no file nodes in graph", 2},
      {"suggest", "unknown structure style: x", 1},
      {"plan", "no file nodes in graph", 1},
      {"plan", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.command, c.error), c.expected) << c.command << ": " << c.error;
}

// The command is named once, however many layers below already named it.
TEST(FailureLine, NamesTheCommandOnce) {
  // Only a leading "<command> failed: " is dropped, and repeats of it go too, so the doubled purge
  // prefix collapses to one. "purge dry-run failed: " and "caches-plan failed: " under plan are
  // different prefixes and stay whole. An empty text still yields a complete line.
  const struct {
    const char* command;
    const char* text;
    const char* line;
  } cases[] = {
      {"models-plan", "plan validation failed: x", "models-plan failed: plan validation failed: x\n"},
      {"models-plan", "models-plan failed: plan validation failed: x", "models-plan failed: plan validation failed: x\n"},
      {"purge", "purge failed: purge failed: journal: bad", "purge failed: journal: bad\n"},
      {"purge", "purge dry-run failed: bad", "purge failed: purge dry-run failed: bad\n"},
      {"plan", "caches-plan failed: x", "plan failed: caches-plan failed: x\n"},
      {"once", "", "once failed: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_line(c.command, c.text), c.line) << c.text;
}

TEST(Envelope, SortsArtifactsAndKeepsTheLastOfAName) {
  const auto doc = envelope("execute", true, "done \"2\"\n\x01 caf\xc3\xa9 \xff", std::string("p-1"),
                            {"r/2.jsonl", "r/1.jsonl"},
                            {{"plan", "/a.json"}, {"journal", "/j"}, {"plan", "/b.json"}});
  const auto text = encode_pretty_json(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"artifact_paths\": {\n"
            "    \"journal\": \"/j\",\n"
            "    \"plan\": \"/b.json\"\n"
            "  },\n"
            "  \"command\": \"execute\",\n"
            "  \"ok\": true,\n"
            "  \"plan_id\": \"p-1\",\n"
            "  \"receipt_paths\": [\n"
            "    \"r/2.jsonl\",\n"
            "    \"r/1.jsonl\"\n"
            "  ],\n"
            "  \"schema_version\": \"vantrel-dorrik/cli-json/v1\",\n"
            "  \"summary\": \"done \\\"2\\\"\\n\\u0001 caf\xc3\xa9 \xef\xbf\xbd\"\n"
            "}");
}

// Empty artifacts and receipts and a missing plan id still appear, as {}, [] and null, so readers
// find the same keys on failure. The last newline is added by dispatch, not by encode_pretty_json.
const char kScanUsageEnvelope[] =
    "{\n"
    "  \"artifact_paths\": {},\n"
    "  \"command\": \"scan\",\n"
    "  \"ok\": false,\n"
    "  \"plan_id\": null,\n"
    "  \"receipt_paths\": [],\n"
    "  \"schema_version\": \"vantrel-dorrik/cli-json/v1\",\n"
    "  \"summary\": \"--output <SUMMARY_PATH> is required\"\n"
    "}\n";

TEST(DispatchScriptable, FailureLineThenEnvelope) {
  const ScriptableResult failed = std::unexpected(std::string("--output <SUMMARY_PATH> is required"));
  // Here --json sits where the value of --mode would be, and the envelope is still printed.
  const Captured json = capture([&](const Console& c) {
    return dispatch_scriptable("scan", {"/data", "--mode", "--json"}, failed, c);
  });
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "scan failed: --output <SUMMARY_PATH> is required\n");
  EXPECT_EQ(json.out, kScanUsageEnvelope);
  // For an error result the failure line comes before the envelope in the combined output.
  EXPECT_EQ(json.both, json.err + json.out);

  const Captured plain = capture([&](const Console& c) { return dispatch_scriptable("scan", {"/data"}, failed, c); });
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, json.err);
  EXPECT_EQ(plain.out, "");
}

TEST(DispatchScriptable, SuccessPrintsOnlyTheEnvelope) {
  const ScriptableResult done = CliOutcome{envelope("scan", true, "# Summary\n", std::nullopt, {},
                                                    {{"summary", "/s.md"}, {"db", "/g.vorn"}}),
                                           0};
  const Captured json = capture([&](const Console& c) { return dispatch_scriptable("scan", {"--json"}, done, c); });
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, *encode_pretty_json(done->value) + "\n");
  EXPECT_EQ(json.out.find("{\n  \"artifact_paths\": {\n    \"db\": \"/g.vorn\",\n    \"summary\""), 0u);

  const Captured plain = capture([&](const Console& c) { return dispatch_scriptable("scan", {}, done, c); });
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.both, "");
}

TEST(DispatchScriptable, NonZeroCodeEndsWithItsSummaryAfterTheEnvelope) {
  // This outcome carries a value and its own code, so 4 is returned as given. The order is the
  // reverse of the error case: envelope first, then the failure line built from its summary.
  const ScriptableResult partial =
      CliOutcome{envelope("execute", false, "2 items failed", std::string("p"), {}, {}), 4};
  const Captured json = capture([&](const Console& c) { return dispatch_scriptable("execute", {"--json"}, partial, c); });
  EXPECT_EQ(json.status, 4);
  EXPECT_EQ(json.err, "execute failed: 2 items failed\n");
  EXPECT_EQ(json.both, json.out + json.err);

  // Without a text summary the code still decides, silently.
  const ScriptableResult bare = CliOutcome{nlohmann::ordered_json{{"summary", 7}}, 4};
  const Captured quiet = capture([&](const Console& c) { return dispatch_scriptable("execute", {}, bare, c); });
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.both, "");
}

}  // namespace
}  // namespace cli
