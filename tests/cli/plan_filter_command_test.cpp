/*
 * Calls the plan-filter command in-process, passing argument lists and a string stream, and checks
 * the returned error, the report and the child plan written. The fixture seals a four-action
 * parent and saves it, and its run() supplies the plan and output paths so that a test states just
 * the filter options. The tests cover a successful filter with its report, then the refusals, from
 * missing arguments and bad numbers to a parent whose checksum no longer fits. A last test checks
 * the number parsers directly.
 */
#include "cli/plan_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec/approval.h"
#include "plan/plan_filter.h"
#include "plan/plan_fixture.h"
#include "plan/plan_json.h"
#include "plan/seal.h"
#include "support/temp_dir.h"

using plan::ActionPlan;
using plan::PlannedAction;

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A temporary folder with a sealed parent plan of four Move actions.
class PlanFilterCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<PlannedAction> actions;
    for (int i = 0; i < 4; ++i) {
      PlannedAction a = plan_test::worked_action();
      a.action_id = fmt::format("m-{}", i);
      // Paths run against the ids: m-0 gets /data/3 and m-3 gets /data/0. Ordering by path can
      // therefore be told apart from ordering by id or by insertion.
      a.source_path = fmt::format("/data/{}", 3 - i);
      a.source_allocated_bytes = 100;
      actions.push_back(a);
    }
    parent_ = plan_test::plan_with(actions);
    ASSERT_TRUE(parent_.seal_checksum());
    parent_path_ = dir_.write("parent.json", *plan::plan_to_json(parent_)).string();
    // The "out" folder is not created here, so a successful run depends on the command making it.
    output_ = (dir_.path() / "out" / "child.json").string();
  }

  // Runs the command with --plan and --output followed by `options`.
  std::expected<void, std::string> run(std::vector<std::string> options) {
    std::vector<std::string> args = {"--plan", parent_path_, "--output", output_};
    args.insert(args.end(), options.begin(), options.end());
    // Empties the report of any earlier run, so that a test calling run() twice compares the
    // second report alone.
    err_.str("");
    return cli::run_plan_filter_command(args, err_);
  }

  vd_test::TempDir dir_;
  ActionPlan parent_;
  std::string parent_path_;
  std::string output_;
  std::ostringstream err_;
};

}  // namespace

TEST_F(PlanFilterCommand, WritesTheSealedChildAndReports) {
  // Three distinct ids are asked for, m-3 twice, and the limit keeps two. By path they are m-3,
  // m-2, m-0, so m-0 drops out; cutting in insertion order would have kept m-0 and m-2. The
  // repeated --min-allocated-bytes shows that the first value counts: "+5" lets every 100-byte
  // action through, and the later "x" raises no error.
  auto done = run({"--max-actions", "2", "--action-id", "m-3", "--action-id", "m-2",
                   "--action-id", "m-3", "--action-id", "m-0", "--min-allocated-bytes", "+5",
                   "--min-allocated-bytes", "x"});
  ASSERT_TRUE(done) << done.error();
  std::string text = read_all(output_);
  // The file ends with the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  auto child = plan::plan_from_json(text);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(plan::checksum_matches(*child));
  EXPECT_EQ(child->parent_plan_id, parent_.plan_id);
  EXPECT_EQ(child->parent_checksum, parent_.checksum);
  ASSERT_EQ(child->actions.size(), 2u);
  EXPECT_EQ(child->actions[0].action_id, "m-3");  // /data/0 comes first
  EXPECT_EQ(child->actions[1].action_id, "m-2");
  // What the child moves and the acknowledgement it binds, as every planner
  // prints them: the child's actions are told as they are read again.
  const auto ack = exec::executor::required_acknowledgement_for_plan(*child);
  // Stops here when there is no acknowledgement, since the expected text below dereferences it.
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(err_.str(), fmt::format("plan-filter: parent={} \u2192 child={} actions 4\u21922, "
                                    "checksum {}\n"
                                    "  Move /data/0 -> /data/photos/a.jpg\n"
                                    "  Move /data/1 -> /data/photos/a.jpg\n"
                                    "To execute this plan: --approval-ack \"{}\"\n",
                                    parent_.plan_id, child->plan_id, child->checksum.substr(0, 16), *ack));

  // An existing output file is replaced.
  ASSERT_TRUE(run({"--root-only"}));
  // All four actions are kept, which also shows that --root-only is enough of a filter by itself.
  EXPECT_EQ(plan::plan_from_json(read_all(output_))->actions.size(), 4u);
  // /data/3 belongs to m-0, the first action added, yet it is listed last, directly before the
  // execute line.
  EXPECT_NE(err_.str().find("  Move /data/3 -> /data/photos/a.jpg\nTo execute this plan: --approval-ack \""),
            std::string::npos)
      << err_.str();
}

TEST_F(PlanFilterCommand, RefusesWithTheCommandsTexts) {
  const std::string usage =
      "usage: vantrel-dorrik plan-filter --plan <PARENT.json> --output <CHILD.json> \\\n"
      "  [--action-id ID]... [--path-prefix P]... [--category C]... \\\n"
      "  [--min-allocated-bytes N] [--min-stale-score S] [--max-actions N] [--max-source-bytes N] \\\n"
      "  [--root-only] [--volume-root <DIR>]";
  std::ostringstream err;
  // An option without its value and a missing --plan both give the whole usage text, while a
  // missing --output has a message of its own.
  EXPECT_EQ(cli::run_plan_filter_command({"--plan"}, err).error(), usage);
  EXPECT_EQ(cli::run_plan_filter_command({"--output", "x"}, err).error(), usage);
  EXPECT_EQ(cli::run_plan_filter_command({"--plan", parent_path_}, err).error(),
            "--output <CHILD.json> is required");
  EXPECT_EQ(cli::run_plan_filter_command({"--plan", "/nonexistent/p.json", "--output", "o"}, err)
                .error(),
            "failed to read plan /nonexistent/p.json: No such file or directory");
  // The column counts from one: the brace is 1, the quoted key 2 to 10, the colon 11, the space 12
  // and the offending integer 13.
  std::string broken = dir_.write("broken.json", "{\"plan_id\": 1}").string();
  EXPECT_EQ(cli::run_plan_filter_command({"--plan", broken, "--output", output_}, err).error(),
            "invalid plan JSON: invalid type: integer `1`, expected a string at line 1 column 13");

  // Refusals by the filter itself carry this prefix; errors from parsing an option's value do not.
  const std::string filter_prefix = "plan validation failed: ";
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  // --volume-root alone does not count as a filter dimension. A limit of 0 parses but leaves no
  // actions, which is an error rather than an empty child. 18446744073709551616 is one more than
  // 64 unsigned bits can hold, and 1e999 is well formed but too large for a double, so it is
  // reported as not finite instead of as a bad literal.
  const std::vector<Case> cases = {
      {{}, filter_prefix + std::string(plan::plan_filter::kNoDimensionText)},
      {{"--volume-root", "/data"}, filter_prefix + std::string(plan::plan_filter::kNoDimensionText)},
      {{"--max-actions", "0"}, filter_prefix + "plan-filter matched zero actions (fail closed)"},
      {{"--max-actions", "-1"}, "invalid --max-actions \"-1\": invalid digit found in string"},
      {{"--max-actions", "1.5"}, "invalid --max-actions \"1.5\": invalid digit found in string"},
      {{"--max-actions", ""}, "invalid --max-actions \"\": cannot parse integer from empty string"},
      {{"--max-actions", "+"}, "invalid --max-actions \"+\": invalid digit found in string"},
      {{"--max-source-bytes", "18446744073709551616"},
       "invalid --max-source-bytes \"18446744073709551616\": number too large to fit in target type"},
      {{"--min-allocated-bytes", " 1"}, "invalid --min-allocated-bytes \" 1\": invalid digit found in string"},
      {{"--min-stale-score", "abc"}, "invalid --min-stale-score \"abc\": invalid float literal"},
      {{"--min-stale-score", ""}, "invalid --min-stale-score \"\": cannot parse float from empty string"},
      {{"--min-stale-score", "NaN"}, "invalid --min-stale-score \"NaN\": not a finite number"},
      {{"--min-stale-score", "inf"}, "invalid --min-stale-score \"inf\": not a finite number"},
      {{"--min-stale-score", "1e999"}, "invalid --min-stale-score \"1e999\": not a finite number"},
      {{"--min-stale-score", "0.5"},
       filter_prefix + "min-stale-score set but action m-0 has no stale_score (run Phase B attach first)"},
  };
  for (const Case& c : cases) {
    auto done = run(c.options);
    // Ends the test if the command succeeds, because error() may be read only when there is no
    // value; the joined options tell which case it was.
    ASSERT_FALSE(done) << fmt::format("{}", fmt::join(c.options, " "));
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(output_));
  }

  // A parent edited after sealing is refused, whatever is asked of it.
  std::string text = read_all(parent_path_);
  // The quoted path is nine characters long, seven plus two quotes, and its replacement has the
  // same length. The JSON stays well formed and only m-3's source differs from what was sealed.
  text.replace(text.find("\"/data/0\""), 9, "\"/data/9\"");
  std::string edited = dir_.write("edited.json", text).string();
  // --root-only succeeds on the unedited parent in the test above, so the refusal here comes from
  // the edit and not from the option.
  auto done = cli::run_plan_filter_command({"--plan", edited, "--output", output_, "--root-only"}, err);
  EXPECT_EQ(done.error(), filter_prefix + "parent plan " + parent_.plan_id +
                              " checksum does not match its actions (fail closed)");
  EXPECT_FALSE(std::filesystem::exists(output_));
}

TEST(ParseNumbers, AcceptsTheNumberSyntax) {
  EXPECT_EQ(cli::parse_unsigned("+7"), 7u);
  // The largest 64-bit unsigned value is still accepted; the refusal table above holds the next
  // one up.
  EXPECT_EQ(cli::parse_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(cli::parse_finite_real(".5"), 0.5);
  // Compared exactly, so the parser must give the same double as the literal 0.1.
  EXPECT_EQ(cli::parse_finite_real("1e-1"), 0.1);
  EXPECT_EQ(cli::parse_finite_real("+2."), 2.0);
  EXPECT_EQ(cli::parse_finite_real("-0.25"), -0.25);
  // A second sign, an exponent without digits and hexadecimal notation are all refused, even
  // though each begins like a number.
  EXPECT_FALSE(cli::parse_finite_real("+-1"));
  EXPECT_FALSE(cli::parse_finite_real("1e"));
  EXPECT_FALSE(cli::parse_finite_real("0x10"));
}
