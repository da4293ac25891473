#include "scan/detect/duplicate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "graph/store_fixture.h"
#include "kit/blake3.h"
#include "kit/unique_fd.h"
#include "support/temp_dir.h"

namespace {

// A hash with enough bits set and clear to say how its image looks: test
// hashes are this one XOR a few low bits, which keeps their distances.
constexpr std::uint64_t kLook = 0x00ff00ff00ff0000ull;

namespace fs = std::filesystem;
using graph::FileNode;

class DuplicateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // The bytes the file at `path` holds on disk.
  static std::uint64_t held(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
  }

  // A node for a file written under the root (content given) or only named.
  FileNode node(const std::string& rel, std::optional<std::string> content, std::string hash = "") {
    FileNode n;
    n.id = "id-" + rel;
    n.path = rel.starts_with("/") ? fs::path(rel) : root_ / rel;
    n.relative_path = rel;
    if (content) {
      fs::create_directories(n.path.parent_path());
      std::ofstream(n.path, std::ios::binary) << *content;
      n.size = content->size();
      if (hash.empty()) hash = kit::blake3_hex(*content);
    }
    if (!hash.empty()) n.blake3_hash = hash;
    auto dot = rel.rfind('.');
    if (dot != std::string::npos && dot > rel.rfind('/') + 1) n.extension = rel.substr(dot + 1);
    return n;
  }

  // The root of the files, with room beside it for what lies outside.
  const vd_test::TempDir tmp_{"vd-dup"};
  const fs::path root_ = tmp_.path() / "root";
};

TEST_F(DuplicateTest, HardLinksCollapseToNoCluster) {
  auto a = node("a.bin", "same bytes");
  fs::create_hard_link(a.path, root_ / "b.bin");
  auto b = node("b.bin", std::nullopt, *a.blake3_hash);
  b.size = a.size;
  auto r = scan::duplicate::detect_exact_duplicates(std::vector{a, b});
  EXPECT_TRUE(r.clusters.empty());
  EXPECT_TRUE(r.edges.empty());
  EXPECT_EQ(r.stats.groups, 0u);
  EXPECT_EQ(r.stats.hash_entries, 1u);

  // With a third, real copy the sibling is excluded and named in the texts.
  auto c = node("c.bin", "same bytes");
  r = scan::duplicate::detect_exact_duplicates(std::vector{a, b, c});
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].members.size(), 2u);
  EXPECT_NE(r.clusters[0].rationale.find("(1 hardlink sibling(s) excluded: 0 bytes reclaimable)"), std::string::npos);
  EXPECT_EQ(r.stats.space_recoverable_bytes, held(c.path));  // the blocks it holds
}

// What a group says it frees is what moving its copies away frees: nothing
// for a copy whose other hard link stays (a sibling the group set aside, or
// a name outside the scan), and a sparse copy's allocated blocks.
TEST_F(DuplicateTest, RecoverableBytesAreWhatMovingTheCopiesFrees) {
  const std::string data(200'000, 'q');
  auto recoverable = [](const std::vector<FileNode>& nodes) {
    auto r = scan::duplicate::detect_exact_duplicates(nodes);
    EXPECT_EQ(r.clusters.size(), 1u);
    return r.stats.space_recoverable_bytes;
  };
  {
    SCOPED_TRACE("hard link of a member: the keeper is copy.bin, hardlink1.bin stands for orig.bin");
    auto orig = node("h/orig.bin", data), copy = node("h/copy.bin", data);
    fs::create_hard_link(orig.path, root_ / "h/hardlink1.bin");
    auto link = node("h/hardlink1.bin", std::nullopt, *orig.blake3_hash);
    link.size = orig.size;
    auto r = scan::duplicate::detect_exact_duplicates(std::vector{orig, link, copy});
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0].canonical, copy.id);
    EXPECT_NE(r.clusters[0].rationale.find("(1 hardlink sibling(s) excluded: 0 bytes reclaimable)"), std::string::npos);
    EXPECT_EQ(r.stats.space_recoverable_bytes, 0u);
  }
  {
    SCOPED_TRACE("a copy also linked outside the scanned tree");
    auto a = node("o/a.bin", data + "o"), b = node("o/b.bin", data + "o");
    fs::create_hard_link(b.path, tmp_.path() / "outside-b.bin");
    EXPECT_EQ(recoverable({a, b}), 0u);
    fs::remove(tmp_.path() / "outside-b.bin");
    EXPECT_EQ(recoverable({a, b}), held(b.path));
  }
  {
    SCOPED_TRACE("sparse copies: their allocated blocks, not their size");
    std::vector<FileNode> sparse;
    for (const char* name : {"s/one.img", "s/two.img"}) {
      FileNode n = node(name, "", "same-sparse-content");
      kit::UniqueFd fd(::open(n.path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::ftruncate(fd.get(), 1 << 30), 0);
      n.size = n.allocated_size = 1u << 30;  // the record's figure is not what counts: the disk's is
      sparse.push_back(std::move(n));
    }
    struct stat st {};
    ASSERT_EQ(::stat(sparse[1].path.c_str(), &st), 0);
    ASSERT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512u, sparse[1].size);
    EXPECT_EQ(recoverable(sparse), static_cast<std::uint64_t>(st.st_blocks) * 512u);
  }
}

TEST_F(DuplicateTest, SacredCopyIsKeeperAndBlocksActionConfidence) {
  std::string data = "payload";
  auto a = node("x/a.txt", data), b = node("y/b.txt", data), c = node("z/c.txt", data);
  c.is_sacred = true;
  auto r = scan::duplicate::detect_exact_duplicates(std::vector{a, b, c});
  ASSERT_EQ(r.clusters.size(), 1u);
  const auto& cl = r.clusters[0];
  EXPECT_EQ(cl.canonical, c.id);
  EXPECT_EQ(cl.members.front(), c.id);
  EXPECT_TRUE(cl.contains_sacred);
  ASSERT_TRUE(cl.assessment);
  EXPECT_FALSE(cl.assessment->action_confidence);
  ASSERT_EQ(r.edges.size(), 3u);
  EXPECT_EQ(r.edges[0].source, c.id);
  EXPECT_EQ(r.edges[1].source, c.id);
  std::string hash = *a.blake3_hash;
  EXPECT_EQ(cl.rationale, "blake3 exact match: " + hash);
  EXPECT_EQ(cl.assessment->rationale, "Exact duplicate cluster: 3 files, blake3 " + hash.substr(0, 8));
  EXPECT_EQ(cl.assessment->evidence.at(0).value, "blake3:" + hash);
  // A second protected copy never moves, so it frees nothing.
  auto d = node("w/d.txt", data);
  d.is_sacred = true;
  r = scan::duplicate::detect_exact_duplicates(std::vector{a, b, c, d});
  EXPECT_EQ(r.stats.space_recoverable_bytes, held(a.path) + held(b.path));
  EXPECT_EQ(r.edges[0].evidence, std::vector<std::string>{"blake3:" + hash});
  EXPECT_EQ(r.stats.sacred_clusters, 1u);
}

TEST(KeeperRules, PathTests) {
  EXPECT_TRUE(scan::duplicate::is_active_root("/Users/me/Projects/a"));
  EXPECT_TRUE(scan::duplicate::is_active_root("/home/me/Projects/a"));
  EXPECT_FALSE(scan::duplicate::is_active_root("/Users/me/Backup/a"));
  EXPECT_TRUE(scan::duplicate::is_active_root("/x/WorkSpace/Active/a"));
  EXPECT_TRUE(scan::duplicate::is_backup_path("/data/Mirror-2020/a"));
  EXPECT_FALSE(scan::duplicate::is_backup_path("/data/photos/a"));
}

TEST(KeeperRules, ActiveRootThenShorterThenComponentOrder) {
  auto make = [](const char* path) {
    FileNode n;
    n.id = path;
    n.path = path;
    n.size = 10;
    n.blake3_hash = std::string(64, 'a');
    return n;
  };
  // Files do not exist: the collapse keeps every member.
  auto r =
      scan::duplicate::detect_exact_duplicates(std::vector{make("/Users/me/Backup/f"), make("/Users/me/Projects/f")});
  EXPECT_EQ(r.clusters.at(0).canonical, "/Users/me/Projects/f");
  r = scan::duplicate::detect_exact_duplicates(std::vector{make("/data/xx/file.bin"), make("/data/x/file.bin")});
  EXPECT_EQ(r.clusters.at(0).canonical, "/data/x/file.bin");
  r = scan::duplicate::detect_exact_duplicates(std::vector{make("/data/a-b/f"), make("/data/a/bf")});
  EXPECT_EQ(r.clusters.at(0).canonical, "/data/a/bf");  // same length: "a" orders before "a-b"
}

TEST_F(DuplicateTest, SampledHashesAreConfirmedInFull) {
  auto a = node("a.bin", "first", std::string(64, 's'));
  auto b = node("b.bin", "first", std::string(64, 's'));
  a.blake3_hash_is_sampled = true;
  auto r = scan::duplicate::detect_exact_duplicates(std::vector{a, b});
  ASSERT_EQ(r.clusters.size(), 1u);
  std::string full = kit::blake3_hex("first");
  EXPECT_EQ(r.clusters[0].rationale, "confirmed full-hash exact match: " + full);
  EXPECT_EQ(r.clusters[0].assessment->evidence[0].value, "confirmed full hash: " + full.substr(0, 8));
  EXPECT_EQ(r.edges[0].evidence[0], "confirmed_blake3:" + full);

  auto c = node("c.bin", "other", std::string(64, 's'));
  r = scan::duplicate::detect_exact_duplicates(std::vector{a, c});
  EXPECT_TRUE(r.clusters.empty());
}

// A stop ends detection early with what was found before it: files left
// unread mid-confirmation never make a group of their own.
TEST_F(DuplicateTest, StopEndsDetectionBeforeUnreadFilesCanGroup) {
  auto a = node("a.bin", "first", std::string(64, 's'));
  auto b = node("b.bin", "other", std::string(64, 's'));
  a.blake3_hash_is_sampled = true;
  int asks = 0;
  auto r = scan::duplicate::detect_exact_duplicates(std::vector{a, b}, [&] { return ++asks > 1; });
  EXPECT_GT(asks, 1);
  EXPECT_TRUE(r.clusters.empty());
  EXPECT_TRUE(r.edges.empty());
  EXPECT_EQ(r.stats.groups, 0u);

  std::vector<FileNode> images;
  for (int i = 0; i < 3; ++i) {
    FileNode& n = images.emplace_back();
    n.id = fmt::format("i{}", i);
    n.path = root_ / (n.id + ".jpg");
    n.perceptual_hash = fmt::format("{:016x}", kLook ^ static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(scan::duplicate::detect_perceptual_duplicates(images, 0.95).clusters.size(), 1u);
  EXPECT_TRUE(scan::duplicate::detect_perceptual_duplicates(images, 0.95, [] { return true; }).clusters.empty());
}

TEST_F(DuplicateTest, LargeClustersGetKeeperEdgesOnly) {
  std::vector<FileNode> nodes;
  for (int i = 0; i < 70; ++i) nodes.push_back(node("f" + std::to_string(i), ""));
  auto r = scan::duplicate::detect_exact_duplicates(nodes);
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].members.size(), 70u);
  ASSERT_EQ(r.edges.size(), 69u);
  for (const auto& e : r.edges) EXPECT_EQ(e.source, r.clusters[0].canonical);

  nodes.resize(64);
  r = scan::duplicate::detect_exact_duplicates(nodes);
  EXPECT_EQ(r.edges.size(), 64u * 63 / 2);
}

// The exact groups made ready for the store (clusters encoded with their
// member lists read from the records, edges made as they are written)
// store what the groups found as records store: the same edges, and the
// same clusters but for their fresh ids. Plain, keeper-only, hard-linked
// and sampled (confirmed in full) groups alike.
TEST_F(DuplicateTest, EncodedExactGroupsStoreWhatTheFoundGroupsStore) {
  std::vector<FileNode> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(node(fmt::format("three/{}.txt", i), "three"));
  for (int i = 0; i < 70; ++i) nodes.push_back(node(fmt::format("many/{}.bin", i), "many"));
  nodes.push_back(node("link/a.bin", "linked"));
  fs::create_hard_link(root_ / "link/a.bin", root_ / "link/b.bin");
  nodes.push_back(node("link/b.bin", std::nullopt, kit::blake3_hex("linked")));
  nodes.back().size = 6;
  nodes.push_back(node("link/c.bin", "linked"));
  for (const char* name : {"s1", "s2"}) {
    nodes.push_back(node(fmt::format("sampled/{}", name), "sampled", std::string(64, 's')));
    nodes.back().blake3_hash_is_sampled = true;
  }
  nodes.push_back(node("lone.txt", "lone"));
  const auto records = scan::walk::FileRecords::viewing(nodes);

  const auto found = scan::duplicate::detect_exact_duplicates(records.records);
  auto encoded = scan::duplicate::detect_exact_duplicates_encoded(records.records);
  ASSERT_EQ(found.clusters.size(), 4u);
  EXPECT_EQ(encoded.stats.groups, found.stats.groups);
  EXPECT_EQ(encoded.stats.total_files, found.stats.total_files);
  EXPECT_EQ(encoded.stats.space_recoverable_bytes, found.stats.space_recoverable_bytes);
  EXPECT_EQ(encoded.stats.hash_entries, found.stats.hash_entries);
  std::unordered_set<std::string> members;
  for (const auto& cluster : found.clusters) members.insert(cluster.members.begin(), cluster.members.end());
  EXPECT_EQ(encoded.members, members);
  EXPECT_EQ(encoded.edges.size(), found.edges.size());

  auto open = [&](const char* name) {
    auto opened = graph::GraphStore::open_with_waiter(root_ / name, std::chrono::seconds(0), {});
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  };
  graph::BatchWrite last_only;
  last_only.order = graph::BatchOrder::Key;
  last_only.sync = graph::BatchSync::LastOnly;
  const graph::GraphStore as_records = open("records.vorn");
  const graph::GraphStore as_encoded = open("encoded.vorn");
  ASSERT_TRUE(as_records.put_clusters_batch(found.clusters, graph::BatchOrder::Key));
  ASSERT_TRUE(as_records.put_edges_batch(found.edges, graph::BatchOrder::Key));
  ASSERT_TRUE(as_encoded.put_encoded(encoded.clusters, last_only));
  ASSERT_TRUE(as_encoded.put_encoded(encoded.edges, last_only));
  EXPECT_EQ(graph_test::dump(as_encoded, "edges"), graph_test::dump(as_records, "edges"));
  auto without_ids = [](std::vector<graph::ClusterNode> clusters) {
    for (auto& cluster : clusters) cluster.id.clear();
    std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.canonical < b.canonical; });
    return clusters;
  };
  EXPECT_EQ(without_ids(*as_encoded.list_clusters()), without_ids(found.clusters));

  // Made from groups found ahead, the members left unlisted: the same
  // clusters and edges; the groups can go before the edges are written.
  auto unlisted = [&] {
    const auto groups = scan::duplicate::find_exact_groups(records.records, {});
    return scan::duplicate::exact_duplicates_encoded_from(groups, {}, false);
  }();
  EXPECT_TRUE(unlisted.members.empty());
  EXPECT_EQ(unlisted.stats.groups, found.stats.groups);
  const graph::GraphStore from_groups = open("groups.vorn");
  ASSERT_TRUE(from_groups.put_encoded(unlisted.clusters, last_only));
  ASSERT_TRUE(from_groups.put_encoded(unlisted.edges, last_only));
  EXPECT_EQ(graph_test::dump(from_groups, "edges"), graph_test::dump(as_records, "edges"));
  EXPECT_EQ(without_ids(*from_groups.list_clusters()), without_ids(found.clusters));

  // Stopped, nothing is given.
  auto stopped = scan::duplicate::detect_exact_duplicates_encoded(records.records, [] { return true; });
  EXPECT_EQ(stopped.clusters.size(), 0u);
  EXPECT_EQ(stopped.edges.size(), 0u);
  EXPECT_TRUE(stopped.members.empty());
}

TEST(SizeCandidates, BoundsAndOrdering) {
  auto make = [](std::string rel, std::uint64_t size, std::optional<std::string> ext) {
    FileNode n;
    n.id = rel;
    n.relative_path = rel;
    n.size = size;
    n.extension = ext;
    return n;
  };
  std::vector<FileNode> nodes = {make("a", 1023, "bin"), make("b", 1023, "bin"), make("c", 1024, "bin"),
                                 make("d", 1024, "bin"), make("e", 1024, std::nullopt), make("f", 1024, ""),
                                 make("g", 2000, "x"),   make("h", 2000, "x"),   make("i", 2000, "x"),
                                 make("j", 5000, "y"),   make("k", 5000, "y")};
  for (int i = 0; i < 51; ++i) nodes.push_back(make("big" + std::to_string(i), 9000, "z"));
  auto r = scan::duplicate::detect_size_candidates(nodes, 1024, 50);
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0].size_bytes, 5000u);
  EXPECT_EQ(r.groups[1].size_bytes, 2000u);
  EXPECT_EQ(r.groups[2].paths, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(r.groups[2].strategy, "size_extension");
  EXPECT_EQ(r.stats.potential_bytes, 5000u + 4000 + 1024);
  EXPECT_EQ(r.stats.total_files, 7u);

  auto all = scan::duplicate::detect_size_candidates_exhaustive(
      std::vector{make("e1", 0, std::nullopt), make("e2", 0, std::nullopt), make("s1", 7, "a"), make("s2", 7, "b")});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size_bytes, 7u);
  EXPECT_EQ(all[1].size_bytes, 0u);
  EXPECT_EQ(all[1].extension, "");
  EXPECT_EQ(all[1].strategy, "size_exhaustive");
}

TEST_F(DuplicateTest, CandidateConfirmation) {
  auto a = node("a.dat", "same"), b = node("b.dat", "same"), c = node("c.dat", "diff");
  for (auto* n : {&a, &b, &c}) n->blake3_hash.reset();
  std::vector<FileNode> nodes{a, b, c};
  scan::duplicate::CandidateDuplicateGroup g{"size_extension", "dat", {"a.dat", "b.dat", "c.dat"}, 4, 3, false};
  scan::duplicate::CandidateDuplicateGroup missing{"size_extension", "dat", {"gone1", "gone2"}, 4, 2, false};
  auto r = scan::duplicate::confirm_candidates_with_hash(std::vector{g, missing}, nodes);
  EXPECT_EQ(r.hashed_candidate_groups, 2u);
  EXPECT_EQ(r.stats.nodes_considered, 5u);
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.confirmed_files, 2u);
  EXPECT_EQ(r.confirmed_bytes, held(b.path));  // the blocks the copy holds
  std::string full = kit::blake3_hex("same");
  EXPECT_EQ(r.clusters[0].rationale, "candidate confirmed via blake3: " + full);
  EXPECT_EQ(r.clusters[0].assessment->rationale, "Confirmed duplicate: 2 files, blake3 " + full.substr(0, 8));

  // Members of exact clusters are not confirmed a second time.
  auto skipped = scan::duplicate::confirm_candidates_with_hash(std::vector{g}, nodes, {a.id});
  EXPECT_TRUE(skipped.clusters.empty());
}

// The files of all groups are hashed together on the worker pool: every
// digest must still land with its own file and group, in group order.
TEST_F(DuplicateTest, CandidateConfirmationKeepsGroupsApartOnThePool) {
  std::vector<FileNode> nodes;
  std::vector<scan::duplicate::CandidateDuplicateGroup> groups;
  for (int k = 0; k < 40; ++k) {
    // Group k: "x{k}" and "z{k}" share content, "y{k}" differs; every third
    // group also lists a file that is gone and one that shares too little.
    std::string same = fmt::format("content {:04}", k), other = fmt::format("content {:04}", k + 1000);
    scan::duplicate::CandidateDuplicateGroup g{"size_extension", "dat", {}, same.size(), 0, false};
    for (auto [name, text] : {std::pair{"x", same}, {"y", other}, {"z", same}}) {
      nodes.push_back(node(fmt::format("{}{}.dat", name, k), text));
      g.paths.push_back(nodes.back().relative_path);
    }
    if (k % 3 == 0) {
      nodes.push_back(node(fmt::format("gone{}.dat", k), std::nullopt));
      g.paths.insert(g.paths.begin() + 1, nodes.back().relative_path);
    }
    g.file_count = g.paths.size();
    groups.push_back(g);
  }
  auto r = scan::duplicate::confirm_candidates_with_hash(groups, nodes);
  ASSERT_EQ(r.clusters.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    const auto& c = r.clusters[static_cast<std::size_t>(k)];
    std::string x = fmt::format("id-x{}.dat", k), z = fmt::format("id-z{}.dat", k);
    EXPECT_EQ(c.members, (std::vector<std::string>{x, z})) << k;
    EXPECT_EQ(c.rationale, "candidate confirmed via blake3: " + kit::blake3_hex(fmt::format("content {:04}", k)));
  }
  EXPECT_EQ(r.confirmed_files, 80u);
}

FileNode image(const std::string& id, std::uint64_t hash, std::uint64_t size = 100) {
  FileNode n;
  n.id = id;
  n.path = "/nonexistent/" + id + ".jpg";
  n.size = size;
  n.perceptual_hash = fmt::format("{:016x}", hash);
  return n;
}

TEST(Perceptual, ThresholdChainsAndTexts) {
  // A-B and B-C differ by 2 bits, A-C by 4: one cluster, two edges.
  std::vector<FileNode> nodes = {image("a", kLook ^ 0x100), image("b", kLook ^ 0x103), image("c", kLook ^ 0x10f),
                                 image("far", 0xff00ff00ull)};
  auto r = scan::duplicate::detect_perceptual_duplicates(nodes, 0.95);
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].members, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0].evidence[0], "perceptual_similarity:0.969");
  EXPECT_EQ(r.clusters[0].assessment->rationale, "Perceptual duplicate cluster: 3 files, average similarity 0.969");
  EXPECT_EQ(r.clusters[0].rationale, "perceptual duplicate cluster at similarity >= 0.95");
  EXPECT_FALSE(r.clusters[0].assessment->action_confidence);
  // The keeper a: c, 4 bits from it, is in the group only through b, and a
  // decision on the group would leave it; only b's bytes count.
  EXPECT_EQ(r.clusters[0].canonical, "a");
  EXPECT_EQ(r.clusters[0].similarity_threshold, 0.95);
  EXPECT_EQ(r.stats.space_recoverable_bytes, 100u);

  auto three = scan::duplicate::detect_perceptual_duplicates(std::vector{image("a", kLook ^ 0x100), image("b", kLook ^ 0x107)}, 0.95);
  EXPECT_EQ(three.clusters.size(), 1u);
  auto four = scan::duplicate::detect_perceptual_duplicates(std::vector{image("a", kLook ^ 0x100), image("b", kLook ^ 0x10f)}, 0.95);
  EXPECT_TRUE(four.clusters.empty());

  // An unreadable hash, a hash of 0 (any flat image, whatever its colour),
  // one of all ones (any plain shading) and one with fewer than ten bits
  // set or clear take no part: not even two of them make a group, nor one
  // of them with a real hash a few bits away.
  auto bad = image("bad", 0);
  bad.perceptual_hash = "xyz";
  auto empty = image("empty", 0);
  empty.perceptual_hash = "";
  auto one = scan::duplicate::detect_perceptual_duplicates(
      std::vector{image("a", kLook), bad, empty, image("white", 0), image("black", 0), image("shade", ~0ull),
                  image("shade2", ~0ull), image("near-shade", ~0ull - 1), image("few", 0x1ff),
                  image("few2", 0x1ff), image("few-clear", ~0x1ffull)},
      0.95);
  EXPECT_EQ(one.stats.hash_entries, 1u);
  EXPECT_TRUE(one.clusters.empty());
}

// A BMP of `w` x `h` pixels, all of one grey: only its header's size
// tells two apart.
std::string grey_bmp(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4, pixels = row * h, total = 54 + pixels;
  std::string b(total, '\x80');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put(2, total, 4), put(6, 0, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4);
  put(26, 1, 2), put(28, 24, 2), put(30, 0, 4), put(34, pixels, 4), put(38, 2835, 4), put(42, 2835, 4);
  put(46, 0, 4), put(50, 0, 4);
  return b;
}

// An image whose size its record lacks is read for the keeper choice
// through the root the walk listed: a folder swapped since for a link to a
// larger look-alike is not passed through (the image counts as no size),
// where reading by path would have made the look-alike's twin the keeper.
TEST_F(DuplicateTest, KeeperImageSizeIsReadThroughTheListedRootOnly) {
  auto kept = node("keep/a.bmp", grey_bmp(16, 16));
  auto swapped = node("sw/b.bmp", grey_bmp(16, 16));
  kept.perceptual_hash = fmt::format("{:016x}", kLook ^ 2);
  swapped.perceptual_hash = fmt::format("{:016x}", kLook ^ 3);
  const fs::path decoy = tmp_.path() / "decoy";
  fs::create_directories(decoy);
  std::ofstream(decoy / "b.bmp", std::ios::binary) << grey_bmp(64, 64);
  fs::rename(root_ / "sw", root_ / "sw.gone");
  fs::create_directory_symlink(decoy, root_ / "sw");

  const kit::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd);
  const scan::walk::ListedRoot listed{nullptr, root_fd.get(), root_.string().size() + 1, false};
  const std::vector<FileNode> nodes{kept, swapped};
  const scan::walk::FileRecords viewed = scan::walk::FileRecords::viewing(nodes);
  for (const auto& [root, keeper] : {std::pair{&listed, "id-keep/a.bmp"}, {nullptr, "id-sw/b.bmp"}}) {
    auto r = scan::duplicate::detect_perceptual_duplicates(viewed.records, 0.95, {}, root);
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0].canonical, keeper) << (root ? "through the listed root" : "by path");
  }
}

TEST(Perceptual, KeeperPrefersSacredThenArea) {
  auto small = image("small", kLook ^ 2, 10), large = image("large", kLook ^ 3, 5);
  small.media_metadata = graph::MediaMeta{1000, 750, {}, {}, {}};
  large.media_metadata = graph::MediaMeta{4000, 3000, {}, {}, {}};
  large.path = "/Users/me/Backup/large.jpg";
  auto r = scan::duplicate::detect_perceptual_duplicates(std::vector{small, large}, 0.95);
  EXPECT_EQ(r.clusters.at(0).canonical, "large");
  small.is_sacred = true;
  r = scan::duplicate::detect_perceptual_duplicates(std::vector{small, large}, 0.95);
  EXPECT_EQ(r.clusters.at(0).canonical, "small");
  EXPECT_TRUE(r.clusters.at(0).contains_sacred);
}

// What grouping by comparing every pair gives: the groups in order of
// their lowest position, each member order from a depth-first walk that
// stacks linked positions in ascending order, and the mean similarity over
// every linked pair of the group.
struct ReferenceGroup {
  std::vector<std::string> members;
  double average = 0;
};

std::vector<ReferenceGroup> reference_groups(const std::vector<FileNode>& nodes, double threshold) {
  const std::size_t n = nodes.size();
  std::vector<std::uint64_t> h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = std::stoull(*nodes[i].perceptual_hash, nullptr, 16);
  auto sim = [&](std::size_t i, std::size_t j) { return 1.0 - std::popcount(h[i] ^ h[j]) / 64.0; };
  auto looks = [](std::uint64_t x) { return std::popcount(x) >= 10 && std::popcount(x) <= 54; };
  std::vector<std::vector<std::size_t>> links(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (looks(h[i]) && looks(h[j]) && sim(i, j) >= threshold) links[i].push_back(j), links[j].push_back(i);
  for (auto& l : links) std::sort(l.begin(), l.end());
  std::vector<ReferenceGroup> out;
  std::vector<bool> seen(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (seen[s]) continue;
    std::vector<std::size_t> order, stack{s};
    seen[s] = true;
    while (!stack.empty()) {
      std::size_t p = stack.back();
      stack.pop_back();
      order.push_back(p);
      for (std::size_t q : links[p])
        if (!seen[q]) seen[q] = true, stack.push_back(q);
    }
    if (order.size() < 2) continue;
    ReferenceGroup g;
    double sum = 0;
    std::size_t pairs = 0;
    for (std::size_t x = 0; x < order.size(); ++x) {
      g.members.push_back(nodes[order[x]].id);
      for (std::size_t y = x + 1; y < order.size(); ++y)
        if (sim(order[x], order[y]) >= threshold) sum += sim(order[x], order[y]), ++pairs;
    }
    g.average = sum / static_cast<double>(pairs);
    out.push_back(std::move(g));
  }
  return out;
}

// Groups, member order and averages as comparing every pair gives them, but
// only a spanning tree of real links stored: one edge fewer than members,
// each a linked pair with its own similarity, earlier member first.
TEST(Perceptual, SpanningTreeOfLinksWithEveryPairInTheAverage) {
  std::mt19937_64 rng(11);
  std::vector<FileNode> nodes;
  for (int base = 0; base < 40; ++base) {
    std::uint64_t h = rng();
    for (int k = 0; k < 5; ++k) {
      std::uint64_t v = h;
      for (int flips = rng() % 6; flips > 0; --flips) v ^= std::uint64_t{1} << (rng() % 64);
      nodes.push_back(image(std::to_string(nodes.size()), v));
    }
  }
  // Icons: many images share one hash, and near hashes bridge the groups;
  // flat ones (hash 0) stay out of every group.
  for (int k = 0; k < 60; ++k) {
    nodes.push_back(image(std::to_string(nodes.size()), kLook ^ (k % 3 == 0 ? 0x100 : k % 3 == 1 ? 0x103 : 0x1f0)));
  }
  for (int k = 0; k < 10; ++k) nodes.push_back(image(std::to_string(nodes.size()), 0));
  std::shuffle(nodes.begin(), nodes.end(), rng);
  for (double threshold : {0.95, 0.9, 0.8, 0.7}) {
    auto r = scan::duplicate::detect_perceptual_duplicates(nodes, threshold);
    auto want = reference_groups(nodes, threshold);
    ASSERT_EQ(r.clusters.size(), want.size()) << threshold;
    std::map<std::string, std::uint64_t> hash_of;
    for (const auto& n : nodes) hash_of[n.id] = std::stoull(*n.perceptual_hash, nullptr, 16);
    std::size_t total_members = 0;
    for (std::size_t c = 0; c < want.size(); ++c) {
      const auto& cluster = r.clusters[c];
      EXPECT_EQ(cluster.members, want[c].members) << threshold;
      EXPECT_EQ(cluster.confidence, want[c].average) << threshold;  // bit for bit
      total_members += cluster.members.size();
    }
    ASSERT_EQ(r.edges.size(), total_members - want.size()) << threshold;
    // The edges join each cluster's members (union-find over them).
    std::map<std::string, std::string> parent;
    std::function<std::string(const std::string&)> root = [&](const std::string& x) {
      auto it = parent.find(x);
      return it == parent.end() || it->second == x ? x : root(it->second);
    };
    std::map<std::string, std::pair<std::size_t, std::size_t>> where;  // id -> cluster, rank
    for (std::size_t c = 0; c < r.clusters.size(); ++c)
      for (std::size_t k = 0; k < r.clusters[c].members.size(); ++k) where[r.clusters[c].members[k]] = {c, k};
    std::pair<std::size_t, std::size_t> last{0, 0};
    for (const auto& e : r.edges) {
      double s = 1.0 - std::popcount(hash_of[e.source] ^ hash_of[e.target]) / 64.0;
      EXPECT_GE(s, threshold);
      EXPECT_EQ(e.weight, s);
      EXPECT_EQ(e.evidence, std::vector<std::string>{fmt::format("perceptual_similarity:{:.3f}", s)});
      auto [ca, ra] = where.at(e.source);
      auto [cb, rb] = where.at(e.target);
      EXPECT_EQ(ca, cb);
      EXPECT_LT(ra, rb);
      std::pair<std::size_t, std::size_t> at{ca, ra};
      EXPECT_LE(last, at);
      last = at;
      auto a = root(e.source), b = root(e.target);
      EXPECT_NE(a, b) << "edge closes a cycle";
      parent[a] = b;
    }
    for (const auto& cluster : r.clusters)
      for (const auto& m : cluster.members) EXPECT_EQ(root(m), root(cluster.members[0]));
  }
}

// Thousands of images on one hash: one group, linear in edges.
TEST(Perceptual, ManyIdenticalHashesGiveOneEdgePerExtraMember) {
  std::vector<FileNode> nodes;
  for (int k = 0; k < 3000; ++k) nodes.push_back(image(fmt::format("i{:04}", k), kLook ^ (k % 2 ? 2 : 3)));
  auto r = scan::duplicate::detect_perceptual_duplicates(nodes, 0.95);
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.edges.size(), 2999u);
  // 1500 x 1499 pairs at 1.0 and 1500 x 1500 at 63/64.
  const double pairs = 3000.0 * 2999 / 2;
  EXPECT_EQ(r.clusters[0].confidence, (1500.0 * 1499 + 1500.0 * 1500 * 63 / 64) / pairs);
  EXPECT_EQ(r.clusters[0].members.front(), "i0000");
}

}  // namespace

// Digests made ahead on threads of their own stand in for the confirmation's
// own reading, and whatever was not hashed ahead (stopped early, or left
// out) is read by the confirmation: the clusters are the same either way.
TEST_F(DuplicateTest, CandidateConfirmationWithDigestsHashedAhead) {
  std::vector<FileNode> nodes;
  std::vector<scan::duplicate::CandidateDuplicateGroup> groups;
  for (int k = 0; k < 12; ++k) {
    std::string same = fmt::format("ahead {:03}", k), other = fmt::format("ahead {:03}", k + 500);
    scan::duplicate::CandidateDuplicateGroup g{"size_extension", "dat", {}, same.size(), 3, false};
    for (auto [name, text] : {std::pair{"p", same}, {"q", other}, {"r", same}}) {
      nodes.push_back(node(fmt::format("{}{}.dat", name, k), text));
      nodes.back().blake3_hash.reset();
      g.paths.push_back(nodes.back().relative_path);
    }
    groups.push_back(g);
  }
  // A file whose stored hash another node shares may be in an exact
  // cluster: it is not hashed ahead. One with a hash of its own is.
  nodes[0].blake3_hash = "shared";
  nodes[3].blake3_hash = "shared";
  nodes[1].blake3_hash = "alone";
  const scan::walk::FileRecords viewed = scan::walk::FileRecords::viewing(nodes);
  const std::span<const scan::walk::FileRecord> records = viewed.records;
  const auto chosen = scan::duplicate::files_to_confirm(groups, records);
  EXPECT_EQ(chosen.size(), nodes.size() - 2);
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), &records[0]), 0);
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), &records[1]), 1);

  const auto expected = scan::duplicate::confirm_candidates_with_hash(groups, nodes);
  ASSERT_EQ(expected.clusters.size(), 12u);
  auto members = [](const scan::duplicate::ConfirmedCandidateResult& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : r.clusters) out.push_back(c.members);
    return out;
  };
  for (bool stopped : {false, true}) {
    scan::duplicate::DigestsAhead ahead;
    ahead.start([&] { return scan::duplicate::files_to_confirm(groups, records); }, 3, [stopped] { return stopped; });
    scan::duplicate::ReadyDigests ready = ahead.take();
    EXPECT_EQ(ready.size(), stopped ? 0u : chosen.size()) << stopped;
    if (!stopped) {
      EXPECT_EQ(*ready.at(&records[2]), kit::blake3_hex("ahead 000"));
    }
    const auto r = scan::duplicate::confirm_candidates_with_hash(groups, records, {}, &ready);
    EXPECT_EQ(members(r), members(expected)) << stopped;
    EXPECT_EQ(r.confirmed_bytes, expected.confirmed_bytes) << stopped;
    EXPECT_TRUE(ready.empty()) << "the digests used are taken out";
  }
  // Dropped unfinished, it stops and joins its threads.
  scan::duplicate::DigestsAhead dropped;
  dropped.start([&] { return scan::duplicate::files_to_confirm(groups, records); }, 2, {});
}

// The confirmation finds the files its groups name among every node: a
// path two nodes share names the later one, and a stored hash counts as
// shared when a node outside the groups has it too.
TEST_F(DuplicateTest, CandidateFilesAreFoundAmongEveryNode) {
  auto earlier = node("dup.dat", "same"), kept = node("keep.dat", "same"), later = node("dup.dat", "same");
  later.id = "id-dup-later";
  auto twin = node("twin.dat", "twin"), outside = node("outside.dat", std::nullopt, "twin-hash");
  twin.blake3_hash = "twin-hash";
  auto solo = node("solo.dat", "solo");
  for (auto* n : {&earlier, &kept, &later, &solo}) n->blake3_hash.reset();
  solo.blake3_hash = "solo-hash";
  const std::vector<FileNode> nodes{earlier, kept, twin, later, outside, solo};
  const std::vector<scan::duplicate::CandidateDuplicateGroup> groups{
      {"size_extension", "dat", {"dup.dat", "keep.dat"}, 4, 2, false},
      {"size_extension", "dat", {"twin.dat", "solo.dat", "gone.dat"}, 4, 3, false}};

  const scan::walk::FileRecords viewed = scan::walk::FileRecords::viewing(nodes);
  const std::span<const scan::walk::FileRecord> records = viewed.records;
  const auto chosen = scan::duplicate::files_to_confirm(groups, records);
  EXPECT_EQ(chosen, (std::vector<const scan::walk::FileRecord*>{&records[3], &records[1], &records[5]}));

  const auto r = scan::duplicate::confirm_candidates_with_hash(groups, nodes);
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].members, (std::vector<std::string>{"id-dup-later", "id-keep.dat"}));
}

namespace {

// Many hash groups, built on the worker pool: the clusters and edges come
// out in the order the groups first appear, hard-link siblings are still
// collapsed within each group, and the counters add up over every group.
// Files of a hash of their own and files without a hash, listed among
// them, join no cluster; only the former count as hash entries.
TEST_F(DuplicateTest, ManyGroupsKeepTheirOrderAndCounters) {
  std::vector<FileNode> nodes;
  const int groups = 300;
  // Group g's members are listed interleaved with other groups' and in a
  // shuffled group order, so that neither hash nor position sorts them.
  std::vector<int> order(groups);
  for (int g = 0; g < groups; ++g) order[g] = (g * 7919) % groups;
  for (int round = 0; round < 3; ++round) {
    for (int g : order) {
      const std::string data = fmt::format("group {} payload", g);
      const std::string rel = fmt::format("d{}/g{}-{}.bin", round, g, round);
      if (round == 2 && g % 10 == 0) {
        // A hard link to the group's first file: collapsed, not a member.
        fs::create_directories((root_ / rel).parent_path());
        fs::create_hard_link(root_ / fmt::format("d0/g{}-0.bin", g), root_ / rel);
        FileNode link = node(rel, std::nullopt, kit::blake3_hex(data));
        link.size = data.size();
        nodes.push_back(link);
      } else {
        nodes.push_back(node(rel, data));
      }
      if (round == 1 && g % 4 == 0) nodes.push_back(node(fmt::format("lone/{}.bin", g), fmt::format("lone {}", g)));
      if (round == 1 && g % 4 == 1) nodes.push_back(node(fmt::format("unhashed/{}.bin", g), std::nullopt));
    }
  }
  const auto r = scan::duplicate::detect_exact_duplicates(nodes);
  ASSERT_EQ(r.clusters.size(), static_cast<std::size_t>(groups));
  std::uint64_t files = 0, bytes = 0;
  for (int i = 0; i < groups; ++i) {
    const int g = order[i];
    const auto& cluster = r.clusters[i];
    const std::size_t kept = g % 10 == 0 ? 2 : 3;
    ASSERT_EQ(cluster.members.size(), kept) << "group " << g;
    for (const std::string& member : cluster.members) {
      EXPECT_NE(member.find(fmt::format("/g{}-", g)), std::string::npos) << "cluster " << i << " holds group " << g;
    }
    files += kept;
    bytes += (kept - 1) * held(root_ / fmt::format("d0/g{}-0.bin", g));  // a small copy frees its block
  }
  EXPECT_EQ(r.stats.groups, static_cast<std::uint64_t>(groups));
  EXPECT_EQ(r.stats.total_files, files);
  EXPECT_EQ(r.stats.space_recoverable_bytes, bytes);
  EXPECT_EQ(r.stats.hash_entries, static_cast<std::uint64_t>(groups + groups / 4));
  // Edges follow their clusters' order.
  std::size_t at = 0;
  for (int i = 0; i < groups; ++i) {
    const auto& cluster = r.clusters[i];
    for (std::size_t e = 0; e + 1 < cluster.members.size(); ++e, ++at) {
      ASSERT_LT(at, r.edges.size());
      EXPECT_EQ(r.edges[at].source, cluster.canonical) << "edge " << at;
    }
    // Small clusters link every pair: skip the pairs beyond the keeper's.
    const std::size_t n = cluster.members.size();
    at += n * (n - 1) / 2 - (n - 1);
  }
  EXPECT_EQ(at, r.edges.size());
}

}  // namespace
