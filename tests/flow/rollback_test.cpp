// The undoing workflows over a real run: a routed Move plan executed, then
// previewed, refused for purge and rolled back.
#include "flow/rollback.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exec/receipts/keys.h"
#include "flow/route.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using vd_test::TempDir;

// These tests drive the undoing commands through their request structs and compare counts, error
// texts and the files on disk. The first covers inputs that cannot be loaded. The second needs its
// order: a signing key, a written plan, an acknowledged execution that leaves a journal, and only
// then the purge and rollback that read this journal.
TEST(RollbackFlow, MissingJournalIsRefusedByEveryCommand) {
  TempDir t;
  const std::string journal = (t.path() / "none.json").string();
  EXPECT_EQ(flow::rollback({journal, std::nullopt}).error(), "journal does not exist: " + journal);
  const flow::PurgeRequest purge{journal, "ana", "", false, std::nullopt};
  EXPECT_EQ(flow::preview_purge(purge).error(), "journal does not exist: " + journal);
  EXPECT_EQ(flow::purge(purge).error(), "journal does not exist: " + journal);
  // The journal now exists, so the call gets past that check and fails on the bundle instead.
  std::ofstream(t.path() / "j.json") << "[]";
  const std::string bundle = (t.path() / "none.toml").string();
  EXPECT_TRUE(flow::rollback({(t.path() / "j.json").string(), bundle}).error().starts_with("failed to load bundle " + bundle));
}

TEST(RollbackFlow, ExecutedMovesArePreviewedRefusedForPurgeAndRolledBack) {
  TempDir t;
  const fs::path in = t.path() / "in";
  fs::create_directories(in / "sub");
  std::ofstream(in / "Photo.JPG") << "jpeg bytes";
  std::ofstream(in / "sub" / "a.pdf") << "pdf bytes";
  const std::string key = (t.path() / "key.json").string();
  ASSERT_TRUE(exec::receipts::generate_key_file(key, "2026-01-01T00:00:00Z"));
  ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);

  const std::string plan_file = (t.path() / "plan.json").string();
  ASSERT_TRUE(flow::route_plan({in.string(), std::nullopt, plan_file}));
  const std::string journal = (t.path() / "j.json").string();
  flow::RouteExecuteRequest run{in.string(), std::nullopt, plan_file, journal, "ana", std::nullopt};
  // The first run goes without an acknowledgement on purpose: its refusal quotes the text that the
  // second run must supply.
  auto unacknowledged = flow::route_execute(run);
  ASSERT_FALSE(unacknowledged);
  const auto open = unacknowledged.error().find('"');
  const auto close = unacknowledged.error().rfind('"');
  // The positions are equal when the message holds no quote or just one, and then there is nothing
  // to cut out.
  ASSERT_NE(open, close) << unacknowledged.error();
  // Takes what lies between the outer quotes: in x "abc" y they stand at 2 and 6, so three
  // characters are read from position 3.
  run.approval_ack = unacknowledged.error().substr(open + 1, close - open - 1);
  auto executed = flow::route_execute(run);
  ASSERT_TRUE(executed) << executed.error();
  ASSERT_EQ(executed->succeeded, 2u);
  ASSERT_FALSE(fs::exists(in / "Photo.JPG"));

  // Moves are never purgeable: nothing is eligible, even with the override.
  flow::PurgeRequest purge{journal, "ana", "not the sentence", true, std::nullopt};
  // The preview succeeds although the sentence is wrong; only the purge itself insists on it, and
  // does so even when nothing is eligible.
  auto preview = flow::preview_purge(purge);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->report.candidates.empty());
  ASSERT_TRUE(preview->override_extra);
  EXPECT_TRUE(preview->override_extra->empty());
  EXPECT_TRUE(flow::purge(purge).error().starts_with("--approval-ack must equal \"I understand this permanently"));
  purge.acknowledgement = std::string(exec::executor::kPurgeSentence);
  auto purged = flow::purge(purge);
  ASSERT_TRUE(purged) << purged.error();
  // Having nothing to purge counts as success, not as an error.
  EXPECT_TRUE(purged->nothing_to_purge);

  auto undone = flow::rollback({journal, std::nullopt});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->restored, 2u);
  // Both restored files were also checked against their hashes, so this count must match the one
  // above.
  EXPECT_EQ(undone->hash_verified, 2u);
  EXPECT_TRUE(fs::exists(in / "Photo.JPG"));
  EXPECT_TRUE(fs::exists(in / "sub" / "a.pdf"));
  // Rollback also clears away the destination folder that the moves had filled, not just the files
  // in it.
  EXPECT_FALSE(fs::exists(in / "Vantrel Routed"));
  ::unsetenv("VD_SIGNING_KEY_FILE");
}

}  // namespace
