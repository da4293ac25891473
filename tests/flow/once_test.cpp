// The once run's request: the root and destination resolved, the operator
// and home taken from the environment, and the refusals in their order.
#include <filesystem>

#include <gtest/gtest.h>

#include "flow/once.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The two tests fill a OnceOptions, pass it with an environment value to resolve_once_request, and
// check either the resolved request or the exact error text. The environment is an argument, so no
// process variable is read or set here. SetUp makes tree/sub under a temporary folder before each
// test, because resolving a path needs it to exist. tmp_ stands before dir_ because members are
// initialised in declaration order and dir_ takes its path from tmp_.
class OnceRequestTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "tree" / "sub"); }

  flow::OnceOptions options(const fs::path& root) {
    flow::OnceOptions result;
    result.root = root.string();
    return result;
  }
  const vd_test::TempDir tmp_{"vd-once-request"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(OnceRequestTest, ResolvesPathsOperatorAndHome) {
  const std::string canonical = fs::canonical(dir_ / "tree").string();
  // The detour through sub/.. names tree itself, so a root that was merely copied from the options
  // would fail the comparison with the canonical path.
  flow::OnceOptions typed = options(dir_ / "tree" / "sub" / "..");
  auto request = flow::resolve_once_request(typed, {"alice", "/home/alice"});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->target_root, canonical);
  // No destination was given, so it falls back to the resolved root; the unset mode likewise
  // becomes quick.
  EXPECT_EQ(request->destination_root, canonical);
  EXPECT_EQ(request->mode, "quick");
  EXPECT_EQ(request->operator_name, "alice");
  EXPECT_EQ(request->home, "/home/alice");
  EXPECT_EQ(request->acknowledgement, "");

  // A destination that resolves is made canonical; one that does not is kept
  // as typed. --approved-by wins over USER, and "operator" stands in for both.
  typed.destination_root = (dir_ / "tree" / "sub" / ".").string();
  typed.approved_by = "bob";
  request = flow::resolve_once_request(typed, {"alice", "/h"});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->destination_root, canonical + "/sub");
  EXPECT_EQ(request->operator_name, "bob");
  typed.destination_root = (dir_ / "missing").string();
  typed.approved_by.reset();
  request = flow::resolve_once_request(typed, {std::nullopt, "/h"});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->destination_root, (dir_ / "missing").string());
  EXPECT_EQ(request->operator_name, "operator");
  // An empty USER names nobody either (execute would refuse the empty name).
  request = flow::resolve_once_request(typed, {std::string(), "/h"});
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->operator_name, "operator");
}

TEST_F(OnceRequestTest, RefusesInOrder) {
  const fs::path tree = dir_ / "tree";
  // Several faults sit in one request, so the error returned shows which check comes first. The
  // next two cases mend one fault each: with a good root the mode is refused, and with the mode
  // unset the missing acknowledgement is refused ahead of the absent HOME and the bad preset.
  flow::OnceOptions bad_everything = options(dir_ / "nope");
  bad_everything.mode = "FULL";
  bad_everything.execute = true;
  bad_everything.preset = "nonsense";
  const struct {
    flow::OnceOptions options;
    flow::OnceEnvironment environment;
    std::string error;
  } cases[] = {
      {bad_everything, {}, "ROOT is not a directory: " + (dir_ / "nope").string()},
      {[&] { auto o = bad_everything; o.root = tree.string(); return o; }(), {},
       "mode must be quick|metadata|full (got: FULL)"},
      {[&] { auto o = bad_everything; o.root = tree.string(); o.mode.reset(); return o; }(), {},
       "--execute requires --approval-ack \"<plan-bound ack>\"; run `once` without --execute first to obtain the "
       "exact ack for this plan"},
      {[&] { auto o = options(tree); o.execute = true; o.acknowledgement = "ack"; return o; }(), {},
       "HOME is not set"},
  };
  for (const auto& c : cases) {
    const auto request = flow::resolve_once_request(c.options, c.environment);
    // The expected text doubles as the failure message, since the cases carry no names of their
    // own.
    ASSERT_FALSE(request) << c.error;
    EXPECT_EQ(request.error(), c.error);
  }
  flow::OnceOptions bad_preset = options(tree);
  bad_preset.preset = "nonsense";
  // With HOME supplied and nothing to execute, the preset is the only fault left.
  const auto request = flow::resolve_once_request(bad_preset, {std::nullopt, "/h"});
  ASSERT_FALSE(request);
  // The expected text comes from parse_preset itself, so rewording that message does not break
  // this test.
  EXPECT_EQ(request.error(), flow::parse_preset("nonsense").error());
}

}  // namespace
