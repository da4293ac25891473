// The protection marks of the planners' inputs: the compact records of a
// tree, marked in path order one folder at a time, carry the marks the
// whole nodes get.
#include "plan/protected_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "organize_fixture.h"
#include "support/temp_dir.h"

namespace {

TEST(ProtectedNodes, SortedRecordsAreMarkedAsTheirNodes) {
  vd_test::TempDir dir("vd-protected-records");
  ASSERT_TRUE(dir.ok());
  dir.write("repo/.git/HEAD");
  dir.write("linked/.git", "gitdir: elsewhere");
  const std::vector<std::string> rels = {
      "repo/a/x.txt", "repo/b.txt", "loose/y.txt",  "Tool.app/Contents/z", "loose/w.txt",  "linked/src/m.c",
      "loose//v.txt", "loose/./u.txt", "plain/Tool.APP", "loose/sub/deep/t.txt", "loose2/s.txt"};
  std::vector<graph::FileNode> nodes;
  // Listing order is not path order: the files of one folder come apart.
  for (std::size_t k = 0; k < rels.size(); ++k) {
    nodes.push_back(organize_test::file(dir / rels[(k * 5) % rels.size()], std::nullopt, k));
  }
  for (const std::string& rel : rels) dir.write(rel);

  plan::organize::OrganizeFiles compact = plan::organize::OrganizeFiles::of(nodes);
  compact.sort_by_path();
  policy::ProtectedPaths for_records = policy::protected_paths();
  const std::size_t marked_records = plan::mark_protected_files(compact.mutable_files(), for_records);
  policy::ProtectedPaths for_nodes = policy::protected_paths();
  const std::size_t marked_nodes = plan::mark_protected_nodes(nodes, for_nodes);

  EXPECT_EQ(marked_records, marked_nodes);
  EXPECT_EQ(marked_nodes, 5u);  // the two in repo, those in linked and Tool.app, and plain/Tool.APP
  for (const plan::organize::OrganizeFile& record : compact.files()) {
    const auto node = std::find_if(nodes.begin(), nodes.end(),
                                   [&](const graph::FileNode& n) { return n.size == record.size; });
    ASSERT_NE(node, nodes.end());
    EXPECT_EQ(record.is_sacred, node->is_sacred) << record.path;
  }
}

TEST(ProtectedNodes, ChunksMarkedOnThePoolMatchOneThread) {
  // The second chunk meets folders the first judged, and paths that are
  // not plain; every node must come out as the one-thread marking leaves it,
  // provenance included.
  vd_test::TempDir dir("vd-protected-chunks");
  ASSERT_TRUE(dir.ok());
  dir.write("repo/.git/HEAD");
  const std::vector<std::string> rels = {"repo/a/x.txt", "loose/y.txt", "Tool.app/Contents/z", "plain/Tool.APP",
                                         "loose//v.txt", "repo/a/w.txt", "loose/u.txt",         "Tool.app/Contents/q",
                                         "repo/./b.txt", "plain/n.txt"};
  std::vector<graph::FileNode> nodes;
  for (std::size_t k = 0; k < rels.size(); ++k) nodes.push_back(organize_test::file(dir / rels[k], std::nullopt, k));
  for (const std::string& rel : rels) dir.write(rel);
  nodes.push_back(organize_test::file("relative/Tool.app/r.txt", std::nullopt, 99));

  std::vector<graph::FileNode> expected = nodes;
  policy::ProtectedPaths one_thread = policy::protected_paths();
  const std::size_t marked_expected = plan::mark_protected_nodes(expected, one_thread);

  plan::ProtectionMarker marker(policy::protected_paths());
  std::span<graph::FileNode> all(nodes);
  const std::size_t marked = marker.mark(all.first(4)) + marker.mark(all.subspan(4));
  EXPECT_EQ(marked, marked_expected);
  EXPECT_EQ(marked, 7u);  // three in repo, two in Tool.app, plain/Tool.APP, the relative one
  EXPECT_EQ(nodes, expected);
}

}  // namespace
