/*
 * Takes a small tree through a route's dry run, a refused execute, an acknowledged execute and a
 * rollback, then checks that its files are back as they were. The plan file links the dry run to
 * the execute, and the journal links the execute to the purge query and the rollback. The signing
 * key's variable is set before the first route call and cleared only after the rollback.
 */
#include "packs/route_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "exec/purge.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec/rollback.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/vd-routerun-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Runs also when a failed ASSERT returns early from the test.
  ~TempDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

// Maps each regular file's path relative to root to its bytes. Folders are skipped, so comparing
// two maps does not notice an empty folder left behind.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = s.str();
  }
  return out;
}

TEST(RouteRun, PlanExecuteRollbackRoundTripIsNeverPurgeable) {
  TempDir t;
  const fs::path in = t.path / "in";
  put(in / "Photo.JPG", "jpeg bytes");
  put(in / "sub" / "a.pdf", "pdf bytes");
  put(in / "notes", "plain");
  const auto before = files_below(in);
  const std::string key = (t.path / "key.json").string();
  ASSERT_TRUE(exec::receipts::generate_key_file(key, "2026-01-01T00:00:00Z"));
  ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);

  // The destination lies inside the routed root, so files_below(in) sees moved files too, under
  // new keys.
  const std::string dest = (in / "Vantrel Routed").string();
  const std::string plan_file = (t.path / "rp.json").string();
  auto plan = packs::router::route_dry_run({in.string(), dest, plan_file, {}});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->proposals.size(), 3u);
  EXPECT_EQ(files_below(in), before);  // a dry run moves nothing

  const std::string journal = (t.path / "j.json").string();
  packs::router::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt, {}};
  auto missing = packs::router::route_execute(request);
  ASSERT_FALSE(missing);
  const auto open = missing.error().find('"');
  const auto close = missing.error().rfind('"');
  // Equal positions mean one quote or none (both npos). With say "abc", open is 4 and close is 8,
  // so substr(5, 3) gives abc.
  ASSERT_NE(open, close) << missing.error();
  request.approval_ack = missing.error().substr(open + 1, close - open - 1);
  EXPECT_NE(request.approval_ack->find("structure plan"), std::string::npos);

  auto result = packs::router::route_execute(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->succeeded, 3u);
  EXPECT_TRUE(fs::exists(in / "Vantrel Routed" / "Media" / "Photo.JPG"));
  EXPECT_FALSE(fs::exists(in / "Photo.JPG"));

  // A route journal holds placements only: purge never sees anything to delete.
  auto purgeable = exec::executor::quarantined_op_ids(journal);
  ASSERT_TRUE(purgeable);
  EXPECT_TRUE(purgeable->empty());

  auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
  ASSERT_TRUE(context);
  exec::executor::ContextReceiptSink sink(*context);
  auto rolled = exec::executor::rollback_journal(journal, sink);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(files_below(in), before);
  ::unsetenv("VD_SIGNING_KEY_FILE");
}

}  // namespace
