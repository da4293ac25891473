// What a route's rollback says of a folder the route made and the rollback
// leaves: what keeps it there, as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "flow/route.h"
#include "flow/route_fixture.h"
#include "flow/signing_key.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using flow_test::contents;
using flow_test::put;
using flow_test::roll_back;
using flow_test::route_ack;

// A log routed into a folder the route made, and a new log a program made
// at its name since: the rollback leaves the moved log where it is and
// names, of the folder it leaves, what keeps it. Only the moved log: the
// folder is said to hold that file, which stays because its name is taken,
// both paths named with what to do. The moved log and a file of the user's:
// the folder holds what the run did not put there. Once the new log is out
// of the way (and the user's file), the rollback puts the log back and
// removes the folders the route made.
TEST(RouteRollback, AFolderLeftForTheRunsOwnMovedFileSaysSo) {
  for (const bool users_file : {false, true}) {
    SCOPED_TRACE(users_file ? "the moved log and a file of the user's" : "only the moved log");
    vd_test::TempDir t("vd-routeleft");
    const fs::path in = t.path() / "in";
    put(in / "service.log", "started\n");
    flow_test::SigningKey key(t.path() / "key.json");
    const std::string dest = (in / "Vantrel Routed").string();
    const std::string plan_file = (t.path() / "rp.json").string();
    ASSERT_TRUE(flow::route_plan({in.string(), dest, plan_file}));
    const std::string journal = (t.path() / "j.json").string();
    flow::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt};
    request.approval_ack = route_ack(request);
    auto result = flow::route_execute(request);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->entries.size(), 1u);
    const std::string moved = *result->entries[0].target;
    const std::string folder = fs::path(moved).parent_path().string();
    ASSERT_NE(folder, dest);

    put(in / "service.log", "the program's new log\n");
    const fs::path mine = fs::path(folder) / "mine.txt";
    if (users_file) put(mine, "the user's");
    auto left = roll_back(journal);
    ASSERT_FALSE(left);
    const std::string said = left.error().display();
    const std::string own = "\n  left: " + folder + ", which this run made, holds only " + moved +
                            ", the file this run moved there: it stays there because its name " +
                            (in / "service.log").string() +
                            " is taken by another file; move that file out of the way and run this rollback again: "
                            "it puts the moved file back and removes the folders this run made";
    const std::string others = "\n  left: " + folder + ", which this run made, holds files it did not put there";
    EXPECT_EQ(said.find(own) != std::string::npos, !users_file) << said;
    EXPECT_EQ(said.find(others) != std::string::npos, users_file) << said;
    EXPECT_EQ(contents(moved), "started\n");
    EXPECT_EQ(contents(in / "service.log"), "the program's new log\n");

    fs::rename(in / "service.log", t.path() / "new.log");
    if (users_file) fs::rename(mine, t.path() / "mine.txt");
    auto back = roll_back(journal);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(contents(in / "service.log"), "started\n");
    EXPECT_FALSE(fs::exists(dest));
  }
}

}  // namespace
