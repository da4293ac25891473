/*
 * Tables of paths and expected answers pin down purely textual path checks: the fault that bars a
 * relative path, the number of names between a root and a path, what counts as a single name, how
 * unsafe characters are escaped, and the deepest folder several paths share. The cases are plain
 * strings and create no files. The count from names_below is the base answer, and the two
 * yes-or-no checks beside it must agree with it.
 */
#include "kit/path_confine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kit {
namespace {

using F = RelPathFault;

TEST(RelPathFault, FirstFaultInCheckOrder) {
  struct Case {
    std::string path;
    std::optional<F> want;
  };
  // A hex escape in a literal takes in every hex digit that follows, so a "b" after one sits in a
  // literal of its own. Strings holding a NUL are built with an explicit length, or they would end
  // at it.
  const std::vector<Case> cases = {
      {"", F::Empty},
      {std::string("a\0b", 3), F::NulByte},
      {std::string("\0\t", 2), F::NulByte},  // NUL before the control character
      {"a\tb", F::ControlOrLookAlike},
      {"a\x1B[2J", F::ControlOrLookAlike},
      {"a\xC2\x9B"
       "b",
       F::ControlOrLookAlike},  // U+009B, a C1 control
      {"a\\b", F::ControlOrLookAlike},
      {"a\xE2\x88\x95"
       "b",
       F::ControlOrLookAlike},  // U+2215
      {"a\xEF\xBC\xBC"
       "b",
       F::ControlOrLookAlike},       // U+FF3C
      {"/a//b", F::EmptyComponent},  // "//" before the absolute test
      {"a/", F::EmptyComponent},
      {"/", F::Absolute},
      {"/etc/passwd", F::Absolute},
      {"C:x", F::Absolute},
      {"1:x", std::nullopt},
      {".", F::DotComponent},
      {"a/./b", F::DotComponent},
      {"..", F::ParentComponent},
      {"a/b/..", F::ParentComponent},
      {"./..", F::DotComponent},  // the first component decides
      {"a/\xEF\xBC\x8E\xEF\xBC\x8E", F::LookAlikeDots},  // two U+FF0E
      {"\xE2\x80\xA4", F::LookAlikeDots},                // U+2024
      {"\xE2\x80\xA6", std::nullopt},                    // an ellipsis reads as three dots
      {"...", std::nullopt},
      {"a..b/c", std::nullopt},
      {".hidden/x", std::nullopt},
      {"\xFF\xFE", std::nullopt},  // invalid bytes are ordinary characters
      {"04-derived/proxies", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rel_path_fault(c.path), c.want) << c.path;
  EXPECT_EQ(rel_path_reason(F::ParentComponent), "parent traversal (..)");
  EXPECT_EQ(rel_path_reason(F::Absolute), "absolute path");
}

// The count is of names, not characters: "/r/a/b" under "/r/" gives 2, and the root itself gives
// 0. A ".." on either side gives no count, even in "/r/a/../b", which would resolve to a place
// below the root.
TEST(RootTest, NamesBelowAreCountedLexically) {
  struct Case {
    std::string path, root;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"/r", "/r", 0},
      {"/r/a", "/r", 1},
      {"/r/a/b", "/r/", 2},
      {"/r//./a", "/r", 1},
      {"/ra", "/r", std::nullopt},  // a name prefix is not a component prefix
      {"/q/a", "/r", std::nullopt},
      {"/r", "/r/a", std::nullopt},
      {"/a", "/", 1},
      {"/r/../x", "/r", std::nullopt},  // leaves the root
      {"/r/a/../b", "/r", std::nullopt},
      {"/r/a", "/r/..", std::nullopt},
      {"/r/..", "/r", std::nullopt},
      {"r/a", "/r", std::nullopt},  // relative against absolute
      {"/r/a", "r", std::nullopt},
      {"a/b", "a", 1},
      {"/a", "", std::nullopt},  // an empty root holds nothing
      {"", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_below(c.path, c.root), c.want) << c.path << " in " << c.root;
    // A count of 0 is the root itself, which is not inside itself. The test of c.want comes first
    // because an empty optional must not be dereferenced.
    EXPECT_EQ(path_is_inside(c.path, c.root), c.want && *c.want >= 1) << c.path;
    // An empty optional never equals a held 1, so no separate check is needed here.
    EXPECT_EQ(path_is_directly_in(c.path, c.root), c.want == std::size_t{1}) << c.path;
  }
}

TEST(RootTest, SingleNamesAndDotComponents) {
  for (std::string_view name : {"a", ".a", "...", "a b", "a\\b"}) EXPECT_TRUE(is_single_name(name)) << name;
  for (std::string_view name : {"", ".", "..", "a/b", "/", "a/"}) EXPECT_FALSE(is_single_name(name)) << name;
  // Without the length the view would stop at the NUL and hold "a", which is a valid single name.
  EXPECT_FALSE(is_single_name(std::string_view("a\0b", 3)));

  for (std::string_view path : {"/a/./b", "/a/..", "./a", "..", "a/../b"}) {
    EXPECT_TRUE(has_dot_component(path)) << path;
  }
  // An empty component, as in "/a//b", is not a dot component, and neither are names that merely
  // begin with or contain dots.
  for (std::string_view path : {"/a/b", "/a/.b", "/a/...", "a..b", "/a//b"}) {
    EXPECT_FALSE(has_dot_component(path)) << path;
  }
}

TEST(EscapeControl, OnlyUnsafeCharactersChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 01-clients/Ünïcödé \\ text", "plain 01-clients/Ünïcödé \\ text"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1B[2Jgone", "\\x1B[2Jgone"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x9B", "c1\\u{009B}"},
      {"bidi\xE2\x80\xAEtxt.exe", "bidi\\u{202E}txt.exe"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(escape_control(text), want) << want;
}

TEST(CommonFolder, DeepestSharedFolderByNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kit::common_folder(V{"/a/b", "/a/c/d"}), "/a");
  EXPECT_EQ(kit::common_folder(V{"/a/b/", "/a/./b/c"}), "/a/b");
  EXPECT_EQ(kit::common_folder(V{"/a/b", "/ab"}), "/");  // names, not text prefixes
  // A lone path is its own answer, not its parent.
  EXPECT_EQ(kit::common_folder(V{"/a/b"}), "/a/b");
  EXPECT_EQ(kit::common_folder(V{}), "/");
  EXPECT_EQ(kit::common_folder(V{"/a/b", ""}), "/");
}

}  // namespace
}  // namespace kit
