// The review workflows over a real graph: a decision recorded through the
// dialogue becomes the one Quarantine action of the written plan.
#include "flow/review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "graph/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The test stores two file nodes with the same hash as one duplicate cluster, answers the review
// dialogue from a string, then builds a quarantine plan from the same database. The database path
// is all that links the steps, so the review has to run before the plan. The /v paths exist only
// as graph rows; no such files are created on disk.
graph::FileNode file(std::string id, std::string path) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::move(path);
  n.size = 6;
  n.volume_id = "vol-1";
  n.mime_type = "text/plain";
  n.blake3_hash = std::string(64, 'a');  // as a full scan stores it
  return n;
}

TEST(ReviewFlow, RecordedDeleteBecomesTheWrittenQuarantinePlan) {
  vd_test::TempDir dir;
  const std::string db = (dir.path() / "g.vorn").string();
  {
    // The inner block closes this store before the workflows are given the same database path.
    auto store = graph::GraphStore::open_with_waiter(db, std::chrono::seconds(0), {});
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->put_file_nodes_batch(std::vector{file("n1", "/v/a.txt"), file("n2", "/v/sub/b.txt")}));
    graph::ClusterNode c;
    c.id = "c1";
    c.cluster_type = graph::ClusterType::ExactDuplicate;
    c.members = {"n1", "n2"};
    // The canonical copy is the one kept, so the delete answer can only fall on n2.
    c.canonical = "n1";
    c.confidence = 1.0;
    ASSERT_TRUE(store->put_clusters_batch(std::vector{c}));
  }
  std::istringstream in("d\n");
  std::ostringstream out, err;
  auto counts = flow::review({db, std::nullopt}, in, out, err);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->del, 1u);

  const std::string q = (dir.path() / "q").string();
  // The folder "new" does not exist yet, so the plan file found later shows that its parent was
  // created too.
  const fs::path output = dir.path() / "new" / "p.json";
  auto planned = flow::quarantine_plan({db, q, output.string()});
  ASSERT_TRUE(planned) << planned.error();
  ASSERT_EQ(planned->plan.actions.size(), 1u);
  EXPECT_EQ(planned->plan.actions[0].source_path, "/v/sub/b.txt");
  // The whole source path is appended to the quarantine root, so /v/sub/b.txt lands at
  // q/v/sub/b.txt and files of one name from different folders stay apart.
  EXPECT_EQ(planned->plan.actions[0].target_path, q + "/v/sub/b.txt");
  ASSERT_TRUE(planned->acknowledgement);
  // The acknowledgement carries the first 16 characters of the plan's checksum, which ties it to
  // this plan.
  EXPECT_NE(planned->acknowledgement->find(planned->plan.checksum.substr(0, 16)), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(output));

  // A folder where the plan goes is refused and left as it was.
  fs::create_directories(dir.path() / "taken");
  auto refused = flow::quarantine_plan({db, q, (dir.path() / "taken").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to write " + (dir.path() / "taken").string() + ": it is a folder");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));

  const std::string missing = (dir.path() / "none.vorn").string();
  EXPECT_EQ(flow::review({missing, std::nullopt}, in, out, err).error(), "graph db does not exist: " + missing);
  // Opening a store could create the file, so a mistyped path must be refused without leaving a
  // database behind.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
