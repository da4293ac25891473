// A hard link makes two names one file with one set of extended attributes
// and one access list: files that came to differ in them since the plan
// was made are not linked.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/exec_fixture.h"
#include "exec/simulation.h"
#include "support/xattrs.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

TEST(HardlinkAttributes, FilesThatCameToDifferInAttributesAfterPlanningAreNotLinked) {
  // The folder has to be on a file system that keeps user attributes; elsewhere the change could
  // not be made and the test would prove nothing.
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  struct Row {
    const char* name;
    bool acl;  // needs setfacl
    // Returns false when the change could not be made, which the loop turns into a skip for access
    // lists and a failure for attributes.
    std::function<bool(const std::string& dup)> change;
    const char* shown;
  };
  const std::vector<Row> rows = {
      {"an attribute", false, [](const std::string& dup) { return vd_test::set_xattr(dup, "user.origin", "scan"); },
       "extended attribute user.origin"},
      {"an access list", true, [](const std::string& dup) { return vd_test::set_acl_entry(dup, "u:65534:r"); },
       "access list system.posix_acl_access"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const vd_test::TempDir dir("vd-exec", *base);
    write_file(dir / "keep", "same bytes");
    // Equal bytes here and equal modes below leave the row's change as the one difference, so
    // exactly one issue is expected.
    write_file(dir / "dup", "same bytes");
    ::chmod((dir / "keep").c_str(), 0644);
    ::chmod((dir / "dup").c_str(), 0644);
    // Sealed while the two files still agree, so the refusal has to come from looking at the files
    // again.
    const auto p = sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup")});
    // Between the plan and the act.
    if (!row.change(dir / "dup")) {
      // A skip leaves the whole test, not just this row, so the access list row stands last, after
      // the attribute row has been checked.
      if (row.acl) GTEST_SKIP() << "setfacl is not installed here, or this file system keeps no access lists";
      FAIL() << "could not set the attribute";
    }
    const auto simulated = ex::simulate_plan(p, {});
    EXPECT_FALSE(simulated.would_succeed);
    ASSERT_EQ(simulated.issues.size(), 1u);
    EXPECT_EQ(simulated.issues[0].filesystem, fmt::format("hardlink refused: the files differ in {}", row.shown));
    exec_test::RecordingSink sink;
    // Execution runs the simulation itself, so it stops with SimulationFailed even for an approved
    // plan.
    auto result = ex::execute_approved_plan(exec_test::approve(p), dir / "journal.json", {}, sink, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ex::ExecutionErrorKind::SimulationFailed);
    EXPECT_NE(exec_test::inode(dir / "dup"), exec_test::inode(dir / "keep"));
    if (!row.acl) {
      // The refused duplicate must also keep the attribute that set it apart.
      EXPECT_EQ(vd_test::get_xattr(dir / "dup", "user.origin"), "scan");
    }
  }
}

}  // namespace
