/*
 * Checks the path helpers that work on text alone: taking a name, stem, extension or parent from a
 * path, joining, swapping extensions, ordering, and prefix tests. Ordering gets the most care,
 * because paths sort by their component lists and not by raw bytes. Two tests rebuild that order
 * from kit::path_components and compare it, pair by pair, with the answers of compare_plain_paths
 * and compare_paths. A change to how paths split into components therefore moves both the expected
 * and the tested side.
 */
#include "kit/path_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// An empty optional means the part does not exist, which differs from a part that is present but
// empty: "trailing." has the extension "", while "notes" has none.
struct NameCase {
  std::string_view path;
  std::optional<std::string_view> name, stem, ext;
};

// The last dot of the name splits stem from extension, so "..a" gives "." and "a", but a dot that
// only opens the name, as in ".bashrc", does not. Trailing slashes and "." components are skipped
// before the name is taken, and a path ending in ".." has no name.
TEST(PathText, NameStemExtension) {
  using std::nullopt;
  const NameCase cases[] = {
      {"/data/inbox/a.jpg", "a.jpg", "a", "jpg"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
      {"/home/u/.bashrc", ".bashrc", ".bashrc", nullopt},
      {"notes", "notes", "notes", nullopt},
      {"trailing.", "trailing.", "trailing", ""},
      {"a/b/", "b", "b", nullopt},
      {"a/b/.", "b", "b", nullopt},
      {"a/./", "a", "a", nullopt},
      {"//a//", "a", "a", nullopt},
      {"./x.md", "x.md", "x", "md"},
      {"./", nullopt, nullopt, nullopt},
      {"/..", nullopt, nullopt, nullopt},
      {"..a", "..a", ".", "a"},
      {"a/..", nullopt, nullopt, nullopt},
      {"/", nullopt, nullopt, nullopt},
      {"", nullopt, nullopt, nullopt},
      {".", nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(kit::path_file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(kit::path_extension(c.path), c.ext) << c.path;
  }
}

TEST(PathText, ParentJoinAndExtensionReplacement) {
  EXPECT_EQ(kit::path_parent("/a/b"), "/a");
  EXPECT_EQ(kit::path_parent("/a"), "/");
  // A lone relative name has the empty path as its parent, whereas the root has no parent at all.
  EXPECT_EQ(kit::path_parent("a"), "");
  EXPECT_EQ(kit::path_parent("a//b/"), "a");
  EXPECT_EQ(kit::path_parent("/"), std::nullopt);
  EXPECT_EQ(kit::path_join("/a", "b"), "/a/b");
  EXPECT_EQ(kit::path_join("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended.
  EXPECT_EQ(kit::path_join("/a", "/b"), "/b");
  EXPECT_EQ(kit::path_with_extension("/j/offload_journal.json", "copy.receipt.json"),
            "/j/offload_journal.copy.receipt.json");
  EXPECT_EQ(kit::path_with_extension("/j/journal", "json"), "/j/journal.json");
  // An empty extension removes the last one together with its dot; only ".gz" goes.
  EXPECT_EQ(kit::path_with_extension("a.tar.gz", ""), "a.tar");
}

// The quick comparison of plain paths gives the component-wise order, with
// the first difference before, on and after an eight-byte boundary, in a
// "/" against another byte, in a high byte, and in length alone.
TEST(PathText, PlainComparisonAgreesWithComponents) {
  // The base is 24 bytes long, so cutting it at each length from 0 to 24 moves the differing byte
  // through three eight-byte words. Six tails on 25 heads give 150 paths.
  const std::string base = "/tree/folder-0123456789/";
  std::vector<std::string> paths;
  for (std::size_t cut = 0; cut <= base.size(); ++cut) {
    const std::string head = base.substr(0, cut);
    for (std::string_view tail : {"a", "b", "a/b", "a-b", "\xc3\xa9", "ab"}) paths.push_back(head + std::string(tail));
  }
  // The kind of a component decides before its text, and a list that is a prefix of another sorts
  // first.
  auto component_order = [](std::string_view a, std::string_view b) {
    const auto pa = kit::path_components(a);
    const auto pb = kit::path_components(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(), [](const auto& x, const auto& y) {
      return x.kind != y.kind ? x.kind < y.kind : x.text < y.text;
    });
  };
  for (const std::string& a : paths) {
    // compare_plain_paths is asked only about paths that is_plain_path accepts, so others are
    // skipped on both sides.
    if (!kit::is_plain_path(a)) continue;
    for (const std::string& b : paths) {
      if (!kit::is_plain_path(b)) continue;
      const bool less = component_order(a, b);
      // The reference only answers "less", so it is asked both ways round to tell greater from
      // equal.
      const bool greater = component_order(b, a);
      const auto want = less ? std::strong_ordering::less : greater ? std::strong_ordering::greater : std::strong_ordering::equal;
      ASSERT_EQ(kit::compare_plain_paths(a, b), want) << a << " | " << b;
    }
  }
}

TEST(PathText, ComponentWiseOrderAndPrefixes) {
  std::vector<std::string_view> paths = {"a-b", "a/b", "a", "/z", "a/b/c", "a.b", "b"};
  std::sort(paths.begin(), paths.end(), kit::path_less);
  // Byte order would put "a-b" and "a.b" before "a/b", since '-' and '.' are lower than '/'. By
  // components, "a" is a shorter name than "a-b", so everything below "a" comes first.
  EXPECT_EQ(paths, (std::vector<std::string_view>{"/z", "a", "a/b", "a/b/c", "a-b", "a.b", "b"}));
  EXPECT_EQ(kit::compare_paths("a//b/", "a/b"), std::strong_ordering::equal);
  EXPECT_EQ(kit::compare_paths("a/\xc3\xa9", "a/z"), std::strong_ordering::greater);  // bytes, unsigned
  EXPECT_TRUE(kit::path_starts_with("/data/inbox/a.jpg", "/data/inbox"));
  EXPECT_FALSE(kit::path_starts_with("/data/inbox2/a.jpg", "/data/inbox"));
  EXPECT_TRUE(kit::path_starts_with("/data/inbox", "/data/inbox"));
  EXPECT_TRUE(kit::path_starts_with("/data//inbox/a.jpg", "/data/inbox/"));
  // A relative path is never below an absolute prefix, even when the names match.
  EXPECT_FALSE(kit::path_starts_with("data/inbox/a.jpg", "/data"));
  EXPECT_FALSE(kit::path_starts_with("/data", "/data/inbox"));
  EXPECT_TRUE(kit::path_starts_with("/data", "/"));
  EXPECT_EQ(kit::path_strip_prefix("/data/inbox/x/a.jpg", "/data/inbox/"), "x/a.jpg");
  // A path equal to the prefix leaves an empty remainder, which is a match; no match is the empty
  // optional, as for "/database", where "/data" is only part of a name.
  EXPECT_EQ(kit::path_strip_prefix("/data", "/data"), "");
  EXPECT_EQ(kit::path_strip_prefix("/database", "/data"), std::nullopt);
  // Plain paths take a shorter way to the same answers.
  EXPECT_EQ(kit::path_strip_prefix("/data/inbox/x/a.jpg", "/data/inbox"), "x/a.jpg");
  EXPECT_EQ(kit::path_strip_prefix("/data/inbox/x/a.jpg", "/data/inbox//"), "x/a.jpg");
  EXPECT_EQ(kit::path_strip_prefix("a/b", "a"), "b");
  EXPECT_EQ(kit::path_strip_prefix("/a/b", "a"), std::nullopt);
  EXPECT_EQ(kit::path_strip_prefix("/a/./b", "/a"), "b");
}

TEST(PathText, OrderIsTheOrderOfTheComponentLists) {
  // Every pair of these compares as their component lists do: root, ".",
  // "..", empty and "." parts, trailing slashes, prefixes of one another.
  const std::vector<std::string_view> paths = {"",     "/",      ".",      "./",   "./a",  "a",    "a/",    "a//b",
                                               "a/./b", "a/b",   "a/b/..", "../a", "..",   "/a",   "/a/b/", "/a/.",
                                               "a/..b", "a/b.c", "/..",    "//a",  "a/b/c", "a b",
                                               "a!b",  "a-b",   "a/b!",   "/a/b", "/a!",  "/a/\xff", "/a\x01",
                                               "a.",   "/a/b/c/d", "/a/b-c/d", "/ab"};
  // The return type is deduced, so each return must yield the same ordering type; the sizes and
  // the kinds cast to int both give std::strong_ordering.
  auto reference = [](std::string_view a, std::string_view b) {
    const auto pa = kit::path_components(a);
    const auto pb = kit::path_components(b);
    for (std::size_t k = 0; k < std::min(pa.size(), pb.size()); ++k) {
      if (pa[k].kind != pb[k].kind) return static_cast<int>(pa[k].kind) <=> static_cast<int>(pb[k].kind);
      if (auto c = pa[k].text <=> pb[k].text; c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // With no difference in the shared components, the shorter list sorts first, and equal lengths
    // make the paths equal however they are spelled.
    return pa.size() <=> pb.size();
  };
  // Each pair is compared in both directions and each path with itself, so a lopsided answer shows
  // up too.
  for (std::string_view a : paths) {
    for (std::string_view b : paths) EXPECT_EQ(kit::compare_paths(a, b), reference(a, b)) << a << " vs " << b;
  }
}

}  // namespace
