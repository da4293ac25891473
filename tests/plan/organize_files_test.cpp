// The compact file records of the organisation planners: their order, and
// their texts and shared facts surviving the arena's blocks and a move.
#include "plan/organize_files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "organize_fixture.h"
#include "plan/node_order.h"

namespace {

using organize_test::file;
using plan::organize::OrganizeFile;
using plan::organize::OrganizeFiles;

// Plain and non-plain paths ("//", ".", a trailing "/"), a "/" sorting
// before every other byte, and equal paths told apart by their sizes.
TEST(OrganizeFiles, SortGivesTheOrderOfTheWholeNodes) {
  const std::vector<std::string> paths = {"/a/b-c", "/a/b/c", "/a//b/c", "/a/b", "/a/./b", "/a/b/",
                                          "/a/b", "rel/x", "/a/b\xff", "/a/b c", "/", "/a/b/c"};
  std::vector<graph::FileNode> nodes;
  for (std::size_t k = 0; k < paths.size(); ++k) nodes.push_back(file(paths[k], std::nullopt, k));
  OrganizeFiles compact = OrganizeFiles::of(nodes);
  compact.sort_by_path();
  plan::sort_by_path(nodes);
  ASSERT_EQ(compact.size(), nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    EXPECT_EQ(compact.files()[k].path, nodes[k].path.native()) << k;
    EXPECT_EQ(compact.files()[k].size, nodes[k].size) << k;
  }
}

// Listings large enough to be sorted on the pool, many paths repeated and
// differing around a "/", a path's end and the sixteenth byte after the
// shared prefix: equal paths keep the order they were added in, as a
// stable sort keeps them. Plain paths alone, one path with "//", and one
// with a NUL byte.
TEST(OrganizeFiles, LargeSortKeepsThePathOrderAndEqualPathsInListingOrder) {
  const std::vector<std::string> names = {"a",   "a/b",      "a-b", "a b", "ab",   "a/b/c", "a\xff", "a/\x01",
                                          "a.", "0123456789abcd/x", "0123456789abcdef/x", "0123456789abcde/x/y"};
  for (const std::string& extra : std::vector<std::string>{"", "/t/3//a", std::string("/t/3/a\0b", 9)}) {
    std::vector<graph::FileNode> nodes;
    for (std::size_t k = 0; k < 20'000; ++k) {
      nodes.push_back(file(fmt::format("/t/{}/{}", (k * 7919) % 37, names[(k * 31) % names.size()]), std::nullopt, k));
    }
    if (!extra.empty()) nodes.push_back(file(extra, std::nullopt, nodes.size()));
    OrganizeFiles compact = OrganizeFiles::of(nodes);
    compact.sort_by_path();
    plan::sort_by_path(nodes);
    ASSERT_EQ(compact.size(), nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      ASSERT_EQ(compact.files()[k].path, nodes[k].path.native()) << k;
      ASSERT_EQ(compact.files()[k].size, nodes[k].size) << k;
    }
  }
}

TEST(OrganizeFiles, TextsAndSharedFactsOutliveBlocksAndMoves) {
  // Enough path text to fill several arena blocks.
  constexpr std::size_t kCount = 30'000;
  OrganizeFiles files;
  for (std::size_t k = 0; k < kCount; ++k) {
    graph::FileNode node = file(fmt::format("/tree/{:070}/f{}.{}", k, k, k % 2 ? "jpg" : "txt"),
                                k % 3 ? std::optional(graph::Classification::MediaArchive) : std::nullopt);
    if (k % 5 == 0) node.volume_id = "vol-2";
    node.last_used_at = k % 4 ? std::optional(organize_test::kNow) : std::nullopt;
    files.add(node);
  }
  const OrganizeFiles moved = std::move(files);
  ASSERT_EQ(moved.size(), kCount);
  const OrganizeFile* assessed = nullptr;
  for (std::size_t k = 0; k < kCount; ++k) {
    const OrganizeFile& f = moved.files()[k];
    const std::string ext = k % 2 ? "jpg" : "txt";
    ASSERT_EQ(f.path, fmt::format("/tree/{:070}/f{}.{}", k, k, ext));
    ASSERT_TRUE(f.plain_path);
    ASSERT_EQ(*f.extension, ext);
    ASSERT_EQ(*f.volume_id, k % 5 == 0 ? "vol-2" : "vol-1");
    ASSERT_EQ(f.last_used_at.has_value(), k % 4 != 0);
    if (k % 3 == 0) {
      ASSERT_EQ(f.assessment, nullptr);
      continue;
    }
    // Equal assessments are one record.
    ASSERT_EQ(*f.assessment, organize_test::assessed(graph::Classification::MediaArchive));
    if (assessed) {
      ASSERT_EQ(f.assessment, assessed->assessment);
    }
    assessed = &f;
  }
  // A different assessment is a record of its own.
  OrganizeFiles two;
  two.add(file("/a", graph::Classification::Cache));
  two.add(file("/b", graph::Classification::Cache, 10));
  graph::FileNode other = file("/c", graph::Classification::Cache);
  other.assessment->evidence.front().weight = 0.25;
  two.add(other);
  EXPECT_EQ(two.files()[0].assessment, two.files()[1].assessment);
  EXPECT_NE(two.files()[0].assessment, two.files()[2].assessment);
  EXPECT_EQ(two.files()[2].assessment->evidence.front().weight, 0.25);
}

}  // namespace
