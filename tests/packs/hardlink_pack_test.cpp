// Hard-link pairs, the disk check of each group and the plan.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "kit/blake3.h"
#include "packs/hardlink_pack.h"
#include "plan/seal.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

namespace {

namespace fs = std::filesystem;
using packs::hardlink::HardlinkPair;

graph::FileNode hashed(const std::string& path, const std::string& hash, std::uint64_t allocated = 4096) {
  graph::FileNode n;
  n.path = path;
  n.blake3_hash = hash;
  n.allocated_size = allocated;
  n.size = allocated;
  n.volume_id = "root-v";
  return n;
}

TEST(HardlinkPack, PairsFromFullHashGroupsInKeyOrder) {
  std::vector<graph::FileNode> nodes = {
      hashed("/b/x", "bb"), hashed("/a/x", "bb"), hashed("/c/x", "bb"),
      hashed("/z/1", "aa"), hashed("/z/2", "aa"),
      hashed("/s/1", "cc"), hashed("/s/2", "cc"), hashed("/s/3", "cc"),
      hashed("/lonely", "dd"),
  };
  nodes[6].blake3_hash_is_sampled = true;  // sampled: never trusted
  nodes[7].is_sacred = true;               // sacred: never linked
  nodes.push_back(hashed("/nohash", "x"));
  nodes.back().blake3_hash.reset();
  // Empty files share their hash and free nothing: never linked.
  nodes.push_back(hashed("/p/__init__.py", "empty", 0));
  nodes.push_back(hashed("/q/__init__.py", "empty", 0));

  const auto pairs = packs::hardlink::hardlink_pairs_from_blake3_groups(nodes);
  const std::vector<HardlinkPair> expected = {
      {"/z/1", "/z/2", "blake3:aa", 4096},
      {"/a/x", "/b/x", "blake3:bb", 4096},
      {"/a/x", "/c/x", "blake3:bb", 4096},
  };
  EXPECT_EQ(pairs, expected);

  // The same graph in another order gives the same pairs, so the same checksum.
  std::reverse(nodes.begin(), nodes.end());
  EXPECT_EQ(packs::hardlink::hardlink_pairs_from_blake3_groups(nodes), expected);
}

// Many groups whose texts fill several blocks, taken in reverse listing
// order: each group still pairs its smallest path with the rest, in key
// order, and equal path texts keep the order they were added in.
TEST(HardlinkPack, ContentGroupsOverManyNodes) {
  constexpr std::size_t kGroups = 12'000;
  packs::hardlink::ContentGroups groups;
  std::vector<HardlinkPair> expected;
  for (std::size_t g = kGroups; g-- > 0;) {
    const std::string hash = fmt::format("{:064x}", g);
    const std::string dir = fmt::format("/d/{:060}", g);
    groups.add(hashed(dir + "/2", hash, 2));
    groups.add(hashed(dir + "/1", hash, 1));
    groups.add(hashed(dir + "/2", hash, 3));
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    const std::string dir = fmt::format("/d/{:060}", g);
    const std::string key = fmt::format("blake3:{:064x}", g);
    expected.push_back({dir + "/1", dir + "/2", key, 2});
    expected.push_back({dir + "/1", dir + "/2", key, 3});
  }
  EXPECT_EQ(groups.pairs(), expected);
}

// Members left out by the caller (a protected file) count as never added:
// a group left with one member gives no pair, and the canonical copy is the
// smallest path of those left. Only members of a shared hash are asked, and
// hashes alike in their first bytes still group and order apart.
TEST(HardlinkPack, ContentGroupsLeaveOutExcludedMembers) {
  packs::hardlink::ContentGroups groups;
  for (const auto& [path, hash] : std::vector<std::pair<std::string, std::string>>{
           {"/p/1", "aa"}, {"/p/2", "aa"}, {"/q/1", "aa"},
           {"/s/1", "cc"}, {"/s/3", "cc"}, {"/s/2", "cc"},
           {"/lonely", "dd"},
           {"/h/2", "0123456789b"}, {"/h/1", "0123456789b"}, {"/g/2", "0123456789a"}, {"/g/1", "0123456789a"}}) {
    groups.add(hashed(path, hash));
  }
  std::vector<std::string> asked;
  std::vector<HardlinkPair> pairs;
  groups.visit_groups(
      [&](std::vector<HardlinkPair> group) { pairs.insert(pairs.end(), group.begin(), group.end()); },
      [&](std::string_view path) {
        asked.emplace_back(path);
        return path.starts_with("/p/") || path == "/s/1";
      });
  const std::vector<HardlinkPair> expected = {
      {"/g/1", "/g/2", "blake3:0123456789a", 4096},
      {"/h/1", "/h/2", "blake3:0123456789b", 4096},
      {"/s/2", "/s/3", "blake3:cc", 4096},
  };
  EXPECT_EQ(pairs, expected);
  const std::vector<std::string> expected_asked = {"/g/2", "/g/1", "/h/2", "/h/1", "/p/1",
                                                   "/p/2", "/q/1", "/s/1", "/s/3", "/s/2"};
  EXPECT_EQ(asked, expected_asked);
}

TEST(HardlinkPack, PairsFromModelIdentitiesOfTheCensus) {
  // Same blob name in two roots, a content-hash pair, a lone file, and a
  // file outside the roots that shares a hash but is not in the census.
  std::vector<graph::FileNode> nodes = {
      hashed("/r2/sha256-aa", "h1", 10), hashed("/r1/sha256-aa", "h2", 20),
      hashed("/r1/b.gguf", "h3", 30),    hashed("/r2/a.gguf", "h3", 40),
      hashed("/r1/alone.gguf", "h4"),    hashed("/out/c.gguf", "h3"),
      hashed("/r1/empty.gguf", "h0", 0), hashed("/r2/empty.gguf", "h0", 0),
  };
  const auto census = packs::models::models_census_from_nodes(nodes, {"/r1", "/r2"}, kit::Timestamp{}, {}, {});
  const auto pairs = packs::hardlink::hardlink_pairs_from_models(census, nodes);
  const std::vector<HardlinkPair> expected = {
      {"/r1/b.gguf", "/r2/a.gguf", "blake3:h3", 40},
      {"/r1/sha256-aa", "/r2/sha256-aa", "sha256-aa", 10},
  };
  EXPECT_EQ(pairs, expected);
}

TEST(HardlinkPack, PlanDropsSelfAndRepeatedSecondariesAndHonoursTheCap) {
  const std::vector<HardlinkPair> pairs = {
      {"/a", "/a", "k", 1},
      {"/a", "/b", "k", std::numeric_limits<std::uint64_t>::max()},
      {"/c", "/b", "k", 5},  // /b already taken
      {"/a", "/d", "k", 7},
  };
  auto plan = packs::hardlink::generate_hardlink_plan(pairs, "/", "vol", std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 2u);
  EXPECT_EQ(plan->actions[0].action_id, "hardlink:1:/a->/b");
  EXPECT_EQ(plan->actions[1].action_id, "hardlink:3:/a->/d");
  EXPECT_EQ(plan->actions[1].source_path, "/a");
  EXPECT_EQ(*plan->actions[1].target_path, "/d");
  EXPECT_EQ(plan->actions[1].preconditions,
            (std::vector<std::string>{"same_volume", "content_hash_match", "source_exists", "target_exists"}));
  EXPECT_EQ(plan->summary.total_space_recoverable, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(plan->is_hardlink_plan());
  EXPECT_TRUE(plan::checksum_matches(*plan));

  auto capped = packs::hardlink::generate_hardlink_plan(pairs, "/", "vol", 1);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->actions.size(), 1u);

  // Pairs given up make the same plan, "/b" written another way included.
  for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    std::vector<HardlinkPair> given = pairs;
    given.push_back({"/e", "//b", "k", 9});
    auto kept = packs::hardlink::generate_hardlink_plan(given, "/", "vol", cap);
    auto from_given = packs::hardlink::generate_hardlink_plan(std::move(given), "/", "vol", cap);
    ASSERT_TRUE(kept.has_value() && from_given.has_value());
    EXPECT_EQ(from_given->actions, kept->actions);
    EXPECT_EQ(from_given->checksum, kept->checksum);
    EXPECT_EQ(from_given->summary.total_space_recoverable, kept->summary.total_space_recoverable);
  }

  auto none = packs::hardlink::generate_hardlink_plan({pairs[0]}, "/", "vol", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "plan validation failed: hardlink-plan: no DUP pairs (need \u22652 same-identity files)");
}

class HardlinkCheck : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // One group: the first path is canonical, the others its duplicates.
  std::vector<HardlinkPair> group(const std::vector<std::string>& paths, const std::string& content) {
    const std::string key = "blake3:" + kit::blake3_hex(content);
    std::vector<HardlinkPair> pairs;
    for (std::size_t i = 1; i < paths.size(); ++i) pairs.push_back({paths[0], paths[i], key, 4096});
    return pairs;
  }

  const vd_test::TempDir tmp_{"vd-hardlink"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(HardlinkCheck, GroupsThatCannotBeLinkedSafelyAreLeftAloneWithAReason) {
  const std::string same = "same bytes\n";
  // Group 1: all fine. Group 2: one member has another mode. Group 3: a
  // member changed after the scan. Group 4: a member vanished. Group 5: a
  // member is a symbolic link.
  auto pairs = group({file("a1", same), file("a2", same)}, same);
  auto mode = group({file("b1", same), file("b2", same)}, same);
  ::chmod((dir_ / "b2").c_str(), 0600);
  auto changed = group({file("c1", same), file("c2", "edited later\n")}, same);
  auto vanished = group({file("d1", same), (dir_ / "d2").string()}, same);
  file("e1", same);
  fs::create_symlink(dir_ / "a1", dir_ / "e2");
  auto linked = group({(dir_ / "e1").string(), (dir_ / "e2").string()}, same);
  for (auto* g : {&mode, &changed, &vanished, &linked}) pairs.insert(pairs.end(), g->begin(), g->end());

  const auto checked = packs::hardlink::check_hardlink_pairs(pairs);
  ASSERT_EQ(checked.pairs.size(), 1u);
  EXPECT_EQ(checked.pairs[0].secondary, dir_ / "a2");
  ASSERT_EQ(checked.refused.size(), 4u);
  EXPECT_EQ(checked.refused[0].reason, "members differ in mode");
  EXPECT_EQ(checked.refused[1].reason, (dir_ / "c2").string() + " changed since the scan");
  EXPECT_EQ(checked.refused[2].reason, (dir_ / "d2").string() + " is missing");
  EXPECT_EQ(checked.refused[3].reason, (dir_ / "e2").string() + " is not a regular file");
}

// One linked file has one set of extended attributes and one access list:
// a group whose members differ in them is left alone, as one differing in
// mode is (linking a private copy to a public one would let others read the
// private name; its attributes would be gone after a rollback).
TEST(HardlinkCheckAttributes, GroupsThatDifferInExtendedAttributesOrAccessListsAreLeftAlone) {
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  const vd_test::TempDir tmp("vd-hardlink", *base);
  const std::string same = "same bytes\n";
  struct Row {
    const char* name;
    bool acl;  // needs setfacl
    std::function<bool(const std::string& kept, const std::string& dup)> setup;
    std::string reason;  // empty: the group passes
  };
  const std::vector<Row> rows = {
      {"one has an attribute", false,
       [](const std::string&, const std::string& dup) { return vd_test::set_xattr(dup, "user.origin", "camera"); },
       "members differ in extended attribute user.origin"},
      {"values differ", false,
       [](const std::string& kept, const std::string& dup) {
         return vd_test::set_xattr(kept, "user.origin", "camera") && vd_test::set_xattr(dup, "user.origin", "scan");
       },
       "members differ in extended attribute user.origin"},
      {"the same attributes", false,
       [](const std::string& kept, const std::string& dup) {
         return vd_test::set_xattr(kept, "user.origin", "camera") && vd_test::set_xattr(dup, "user.origin", "camera");
       },
       ""},
      {"one has an access list", true,
       [](const std::string&, const std::string& dup) { return vd_test::set_acl_entry(dup, "u:65534:r"); },
       "members differ in access list system.posix_acl_access"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string kept = tmp.write(std::string(row.name) + "/kept", same).string();
    const std::string dup = tmp.write(std::string(row.name) + "/dup", same).string();
    ::chmod(kept.c_str(), 0644);
    ::chmod(dup.c_str(), 0644);
    if (!row.setup(kept, dup)) {
      if (row.acl) GTEST_SKIP() << "setfacl is not installed here, or this file system keeps no access lists";
      FAIL() << "could not set the attributes";
    }
    const std::vector<HardlinkPair> pairs = {{kept, dup, "blake3:" + kit::blake3_hex(same), 4096}};
    const auto checked = packs::hardlink::check_hardlink_pairs(pairs);
    if (row.reason.empty()) {
      EXPECT_EQ(checked.pairs, pairs);
      EXPECT_TRUE(checked.refused.empty());
    } else {
      EXPECT_TRUE(checked.pairs.empty());
      ASSERT_EQ(checked.refused.size(), 1u);
      EXPECT_EQ(checked.refused[0].reason, row.reason);
    }
  }
}

TEST_F(HardlinkCheck, ManyGroupsComeBackInInputOrder) {
  // The groups are looked at side by side; what passes and what is refused
  // must still come back in the order the groups were given.
  std::vector<HardlinkPair> pairs;
  std::vector<std::string> passed;
  std::vector<std::string> refused;
  for (int g = 0; g < 300; ++g) {
    const std::string content = fmt::format("content {}\n", g);
    const std::string first = file(fmt::format("g{}-1", g), content);
    const std::string second = file(fmt::format("g{}-2", g), g % 3 == 0 ? "edited\n" : content);
    auto one = group({first, second}, content);
    pairs.insert(pairs.end(), one.begin(), one.end());
    (g % 3 == 0 ? refused : passed).push_back(g % 3 == 0 ? first : second);
  }
  const auto checked = packs::hardlink::check_hardlink_pairs(pairs);
  std::vector<std::string> got_passed;
  for (const HardlinkPair& pair : checked.pairs) got_passed.push_back(pair.secondary.native());
  std::vector<std::string> got_refused;
  for (const auto& group : checked.refused) got_refused.push_back(group.canonical.native());
  EXPECT_EQ(got_passed, passed);
  EXPECT_EQ(got_refused, refused);
}

TEST_F(HardlinkCheck, ModelGroupsAreCheckedAgainstTheCanonicalCopyAsItIsNow) {
  // Model identities are names, not hashes: the members must match the
  // canonical copy's bytes, whatever the key says.
  std::vector<HardlinkPair> pairs = {
      {file("m1", "weights"), file("m2", "weights"), "sha256-x", 7},
      {file("n1", "weights"), file("n2", "other!!"), "sha256-y", 7},
  };
  const auto checked = packs::hardlink::check_hardlink_pairs(pairs, packs::hardlink::ContentCheck::CanonicalCopy);
  ASSERT_EQ(checked.pairs.size(), 1u);
  EXPECT_EQ(checked.pairs[0].secondary, dir_ / "m2");
  ASSERT_EQ(checked.refused.size(), 1u);
  EXPECT_EQ(checked.refused[0].reason, (dir_ / "n2").string() + " differs in content from the canonical copy");
  // The same pairs judged by recorded hash: neither key is one.
  const auto recorded = packs::hardlink::check_hardlink_pairs(pairs);
  EXPECT_TRUE(recorded.pairs.empty());
  EXPECT_EQ(recorded.refused.size(), 2u);
}

TEST_F(HardlinkCheck, PathsThatAreAlreadyOneFileAreDropped) {
  const std::string same = "linked\n";
  file("a", same);
  fs::create_hard_link(dir_ / "a", dir_ / "b");
  file("c", same);
  const auto checked = packs::hardlink::check_hardlink_pairs(
      group({(dir_ / "a").string(), (dir_ / "b").string(), (dir_ / "c").string()}, same));
  EXPECT_EQ(checked.already_linked, 1u);
  ASSERT_EQ(checked.pairs.size(), 1u);
  EXPECT_EQ(checked.pairs[0].secondary, dir_ / "c");
  EXPECT_TRUE(checked.refused.empty());
}

// The names of one file are one member of its group: the file of the most
// names is kept (so a pair of names a user made is never split by linking
// one of them to a copy), every name of each other file is replaced, and a
// group in which a file that cannot be kept has names outside it is left
// alone, naming it. What linking frees is counted once per file.
TEST_F(HardlinkCheck, TheNamesOfOneFileAreKeptOrReplacedTogether) {
  const std::string same = "same bytes\n";
  const auto name = [&](const std::string& n) { return (dir_ / n).string(); };
  const auto link = [&](const std::string& from, const std::string& to) { fs::create_hard_link(name(from), name(to)); };
  struct Row {
    std::string label;
    std::function<std::vector<std::string>()> lay_out;  // the group's paths, in path order
    std::string canonical;                               // empty: the group is refused
    std::vector<std::string> replaced;
    std::uint64_t already_linked = 0;
    std::uint64_t freed = 0;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a pair and a copy that sorts first",
       [&] {
         file("p1-copy", same);
         file("p1-x", same);
         link("p1-x", "p1-y");
         return std::vector<std::string>{name("p1-copy"), name("p1-x"), name("p1-y")};
       },
       "p1-x", {"p1-copy"}, 1, 0, ""},
      {"two files of two names each",
       [&] {
         file("p2-a", same);
         link("p2-a", "p2-b");
         file("p2-c", same);
         link("p2-c", "p2-d");
         return std::vector<std::string>{name("p2-a"), name("p2-b"), name("p2-c"), name("p2-d")};
       },
       "p2-a", {"p2-c", "p2-d"}, 1, 4096, ""},
      {"a file with a name outside the group is the one kept",
       [&] {
         file("p3-a", same);
         file("p3-b", same);
         link("p3-b", "outside-p3");
         return std::vector<std::string>{name("p3-a"), name("p3-b")};
       },
       "p3-b", {"p3-a"}, 0, 0, ""},
      {"two files with names outside the group",
       [&] {
         file("p4-a", same);
         link("p4-a", "outside-p4-a");
         file("p4-b", same);
         link("p4-b", "outside-p4-b");
         return std::vector<std::string>{name("p4-a"), name("p4-b")};
       },
       "", {}, 0, 0,
       name("p4-b") + " has 2 names, 1 of them not among the scanned files: a link in its place would split its "
                      "names, and only one file of a group is kept (" + name("p4-a") + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto checked = packs::hardlink::check_hardlink_pairs(group(row.lay_out(), same));
    if (row.canonical.empty()) {
      EXPECT_TRUE(checked.pairs.empty());
      ASSERT_EQ(checked.refused.size(), 1u);
      EXPECT_EQ(checked.refused[0].reason, row.reason);
      continue;
    }
    EXPECT_TRUE(checked.refused.empty());
    EXPECT_EQ(checked.already_linked, row.already_linked);
    std::vector<std::string> replaced;
    std::uint64_t freed = 0;
    for (const HardlinkPair& pair : checked.pairs) {
      EXPECT_EQ(pair.canonical, name(row.canonical));
      replaced.push_back(pair.secondary.filename().string());
      freed += pair.secondary_allocated_bytes;
    }
    EXPECT_EQ(replaced, row.replaced);
    if (row.freed != 0) EXPECT_EQ(freed, row.freed);
  }
}

}  // namespace
