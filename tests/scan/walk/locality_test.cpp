/*
 * Checks three judgements made about a file during a walk: whether it is a macOS alias, whether
 * its path names an iCloud placeholder, and how many bytes deleting it would free. Alias tests
 * write real files and ask both the path form and the open-descriptor form, which must agree.
 * Census tests build nodes by hand, often with a recorded allocation that differs from the disk,
 * so the sum shows which of the two was used. The last test feeds one list through the chunked
 * builder and through the whole-list call and requires equal results.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "scan/walk/cloud_sparse.h"
#include "scan/walk/alias_file.h"
#include "support/temp_dir.h"

namespace {

using scan::walk::is_macos_alias_file;
using vd_test::TempDir;
using namespace std::string_literals;

// The open-file form of the test, as the scan calls it.
bool alias_via_descriptor(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail on a symlink, and O_NONBLOCK keeps it from waiting on a FIFO
  // without a writer. A failed open is reported as no alias, so a false result from this helper
  // covers both cases.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool alias = scan::walk::is_macos_alias_open_file(path.native(), fd);
  ::close(fd);
  return alias;
}

// The content decides, never the name: a plain file named *.alias (the X11
// fonts.alias) is an ordinary file.
TEST(AliasFile, DecidedByContentAndFinderInfo) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool alias;
  };
  // The s suffix keeps the NUL bytes, which a plain literal would end at. The shortest content
  // accepted is the 12 bytes "book", four NULs, "mark"; short-header stops at 11 and must fail.
  // ledger.csv shows that "book" alone is not enough.
  const std::vector<Case> cases = {
      {"Report.ALIAS", "anything", false},
      {"x.alias", "", false},
      {"fonts.alias", "! X11 font aliases\nfixed -misc-fixed-medium-r-normal--13-120-75-75-c-70-iso8859-1\n", false},
      {"saved.alias", "book\0\0\0\0mark\x10\0\0\0"s, true},
      {"x.aliases", "plain", false},
      {"x.alia", "plain", false},
      {".alias", "plain", false},  // a leading dot only: no extension
      {"bookmark", "book\0\0\0\0mark\x10\0\0\0"s, true},
      {"exactly-header", "book\0\0\0\0mark"s, true},
      {"ledger.csv", "bookkeeping,amount\n1,2\n", false},
      {"notes.txt", "alis is a name\n", false},
      {"short-header", "book\0\0\0\0mar"s, false},
      {"tiny", "ali", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto path = dir.write(c.name, c.content);
    EXPECT_EQ(is_macos_alias_file(path), c.alias) << c.name;
    EXPECT_EQ(alias_via_descriptor(path), c.alias) << c.name;
  }
}

TEST(AliasFile, SymlinkIsNeverAnAlias) {
  TempDir dir;
  // The target carries a full alias header, so a false answer for the link can only come from the
  // link not being followed. The check on the target itself proves the header is good.
  auto target = dir.write("target", "book\0\0\0\0mark"s);
  std::filesystem::create_symlink(target, dir.path() / "x.alias");
  EXPECT_FALSE(is_macos_alias_file(dir.path() / "x.alias"));
  EXPECT_TRUE(is_macos_alias_file(target));
}

TEST(AliasFile, FinderInfoOfTypeAlisInEitherNamespace) {
  TempDir dir;
  // Finder information is 32 bytes: a four-byte type, a four-byte creator, then 24 more, left zero
  // here. The type "alis" is what marks an alias.
  std::string info = "alisMACS"s + std::string(24, '\0');
  auto plain = dir.write("plain", "nothing here");
  EXPECT_FALSE(is_macos_alias_file(plain));
  // This first call also finds out whether the file system takes user attributes. Once it has
  // succeeded, the later calls are asserted, since a failure there is no longer a matter of
  // support.
  if (::setxattr(plain.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0) != 0) {
    GTEST_SKIP() << "user extended attributes not supported here";
  }
  EXPECT_TRUE(is_macos_alias_file(plain));
  EXPECT_TRUE(alias_via_descriptor(plain));

  // Attribute names longer than the list the open-file form reads at once.
  auto crowded = dir.write("crowded", "nothing here");
  // Each name takes 44 or 45 bytes with its closing NUL, so the 60 names make a list of 2690
  // bytes.
  for (int i = 0; i < 60; ++i) {
    std::string name = "user.an-attribute-with-a-rather-long-name-" + std::to_string(i);
    ASSERT_EQ(::setxattr(crowded.c_str(), name.c_str(), "v", 1, 0), 0);
  }
  // Asked before the Finder attribute is added, so that the true answer afterwards comes from that
  // attribute and not from the crowd of others.
  EXPECT_FALSE(alias_via_descriptor(crowded));
  ASSERT_EQ(::setxattr(crowded.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
  EXPECT_TRUE(alias_via_descriptor(crowded));

  auto other_type = dir.write("other", "nothing");
  std::string text_info = "TEXTttxt"s + std::string(24, '\0');
  ASSERT_EQ(::setxattr(other_type.c_str(), "user.com.apple.FinderInfo", text_info.data(),
                       text_info.size(), 0),
            0);
  EXPECT_FALSE(is_macos_alias_file(other_type));
  EXPECT_FALSE(alias_via_descriptor(other_type));

  // Unreadable content still leaves the Finder information.
  ::chmod(plain.c_str(), 0);
  EXPECT_TRUE(is_macos_alias_file(plain));
  ::chmod(plain.c_str(), 0600);
}

TEST(AliasFile, MissingPathOrNulByteIsNoEvidence) {
  TempDir dir;
  EXPECT_FALSE(is_macos_alias_file(dir.path() / "missing"));
  EXPECT_FALSE(is_macos_alias_file(dir.path() / "missing.alias"));  // a name alone is no evidence
  // The text before a NUL byte names another file, which must not decide.
  auto bookmark = dir.write("bookmark", "book\0\0\0\0mark"s);
  EXPECT_FALSE(is_macos_alias_file(std::filesystem::path(bookmark.native() + "\0tail"s)));
  EXPECT_FALSE(is_macos_alias_file(std::filesystem::path(bookmark.native() + "\0x.alias"s)));
}

TEST(IcloudPlaceholder, JudgedByLastComponentOnly) {
  struct Case {
    std::string path;
    bool placeholder;
  };
  // A name counts if it ends in .icloud, in either case, or if it starts with a dot and contains
  // icloud; a hidden parent folder does not count. The literal before "CLOUD.txt" is split because
  // a hex escape takes in every hex digit that follows, and C is one.
  const std::vector<Case> cases = {
      {"/v/Photo.jpg.icloud", true},
      {"/v/.Photo.jpg.icloud", true},
      {"/v/X.ICLOUD", true},
      {"/v/.icloud", true},
      {"/v/.my_icloud_backup", true},
      {"/v/icloud", false},
      {"/v/notes-icloud.txt", false},
      {"/Users/me/iCloud Drive/.hidden/report.pdf", false},
      {"/v/.\xff" "icloud", false},  // not valid UTF-8
      {"/v/\xc4\xb0" "CLOUD.txt", false},
      {"/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan::cloud_sparse::is_icloud_placeholder(c.path), c.placeholder) << c.path;
  }
}

// Sets just the path and the two sizes; the other fields keep their defaults. The allocation is
// whatever the test claims, not what the disk holds.
graph::FileNode node_at(std::filesystem::path path, std::uint64_t size, std::uint64_t allocated) {
  graph::FileNode node;
  node.path = std::move(path);
  node.size = size;
  node.allocated_size = allocated;
  return node;
}

TEST(LocalityCensus, EmptyListIsAllZero) {
  EXPECT_EQ(scan::cloud_sparse::locality_census({}), scan::cloud_sparse::LocalityCensus{});
}

TEST(LocalityCensus, SparseThresholdPlaceholdersAndVanishedFiles) {
  // None of these paths exist, so each non-placeholder claims its recorded
  // allocation.
  std::vector<graph::FileNode> nodes = {
      node_at("/nowhere/a", 10000, 5000),        // sparse, gap 5000
      node_at("/nowhere/b", 10000, 5904),        // gap exactly 4096: not sparse
      node_at("/nowhere/c", 0, 0),               // size 0: never sparse
      node_at("/nowhere/d.icloud", 1ull << 30, 7),  // placeholder
  };
  auto census = scan::cloud_sparse::locality_census(nodes);
  EXPECT_EQ(census.total_files, 4u);
  EXPECT_EQ(census.cloud_stub_count, 1u);
  EXPECT_EQ(census.cloud_stub_logical_bytes, 1ull << 30);
  EXPECT_EQ(census.sparse_count, 1u);
  EXPECT_EQ(census.sparse_logical_bytes, 10000u);
  EXPECT_EQ(census.sparse_allocated_bytes, 5000u);
  // Adds the recorded allocations of a and b, 10904 in all; c adds 0, and the 7 bytes recorded for
  // the placeholder are left out.
  EXPECT_EQ(census.freeable_claim_bytes, 5000u + 5904u);
}

TEST(LocalityCensus, PrettyJsonInDeclarationOrder) {
  // The fields are filled by position, so reordering the struct changes this test's meaning. The
  // last value is the largest 64-bit one, which a signed or floating-point conversion on the way
  // to text would spoil.
  scan::cloud_sparse::LocalityCensus census{1, 2, 3, 4, 5, 6, 18446744073709551615u};
  EXPECT_EQ(scan::cloud_sparse::to_pretty_json(census),
            "{\n"
            "  \"total_files\": 1,\n"
            "  \"cloud_stub_count\": 2,\n"
            "  \"sparse_count\": 3,\n"
            "  \"cloud_stub_logical_bytes\": 4,\n"
            "  \"sparse_logical_bytes\": 5,\n"
            "  \"sparse_allocated_bytes\": 6,\n"
            "  \"freeable_claim_bytes\": 18446744073709551615\n"
            "}");
}

TEST(LocalityCensus, SumsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Wrapping sums would show at once: (kMax - 1) + 5 would come to 3, and the two placeholders
  // together to kMax - 1. Only b is sparse, as the gap of a is a single byte.
  std::vector<graph::FileNode> nodes = {node_at("/nowhere/a", kMax, kMax - 1),
                                        node_at("/nowhere/b", kMax, 5),
                                        node_at("/nowhere/c.icloud", kMax, 0),
                                        node_at("/nowhere/d.icloud", kMax, 0)};
  auto census = scan::cloud_sparse::locality_census(nodes);
  EXPECT_EQ(census.sparse_count, 1u);
  EXPECT_EQ(census.sparse_logical_bytes, kMax);
  EXPECT_EQ(census.freeable_claim_bytes, kMax);
  EXPECT_EQ(census.cloud_stub_logical_bytes, kMax);
}

TEST(LocalityCensus, HardLinkedFileClaimsItsBlocksShared) {
  TempDir dir;
  auto single = dir.write("single", std::string(12288, 'x'));
  auto shared = dir.write("shared", std::string(12288, 'y'));
  std::filesystem::create_hard_link(shared, dir.path() / "shared2");
  std::filesystem::create_hard_link(shared, dir.path() / "shared3");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever block size the file system uses.
  const std::uint64_t blocks_bytes = std::uint64_t(st.st_blocks) * 512;

  // The recorded allocation of 1 is wrong on purpose: a claim equal to the blocks on disk proves
  // that the file was examined.
  auto one = scan::cloud_sparse::locality_census(std::vector{node_at(single, 12288, 1)});
  EXPECT_EQ(one.freeable_claim_bytes, blocks_bytes);  // same size, one link
  auto nul = scan::cloud_sparse::locality_census(
      std::vector{node_at(std::filesystem::path(single.native() + "\0x"s), 12288, 7)});
  EXPECT_EQ(nul.freeable_claim_bytes, 7u);  // the recorded allocation, not the file before the NUL
  auto three = scan::cloud_sparse::locality_census(std::vector{
      node_at(shared, 12288, 1), node_at(dir.path() / "shared2", 12288, 1),
      node_at(dir.path() / "shared3", 12288, 1)});
  // Each name claims its share, rounded down, before the shares are added, so the total can fall
  // short of the blocks: 16384 bytes over three links would give 3 * 5461 = 16383.
  EXPECT_EQ(three.freeable_claim_bytes, 3 * (blocks_bytes / 3));
}

// The listing taken chunk by chunk and examined folder by folder gives the
// census of the whole list examined path by path: folders reached through a
// link, linked files, vanished files and folders, paths that are not plain
// or hold a NUL byte, in any order.
TEST(LocalityCensus, FolderByFolderMatchesPathByPath) {
  TempDir dir;
  std::vector<graph::FileNode> nodes;
  for (int f = 0; f < 4; ++f) {
    for (int k = 0; k < 5; ++k) {
      const auto path = dir.write("d" + std::to_string(f) + "/f" + std::to_string(k), std::string(4096 * (k + 1), 'x'));
      // The recorded allocations, 11 to 15, are far below what these files occupy, so a file
      // wrongly treated as vanished would change the sum.
      nodes.push_back(node_at(path, 4096 * (k + 1), 11 + k));
    }
  }
  std::filesystem::create_directory_symlink(dir.path() / "d1", dir.path() / "via");
  std::filesystem::create_symlink(dir.path() / "d2/f3", dir.path() / "d3/link");
  std::filesystem::create_hard_link(dir.path() / "d0/f4", dir.path() / "d0/f4-again");
  nodes.push_back(node_at(dir.path() / "via/f2", 12288, 101));
  nodes.push_back(node_at(dir.path() / "d3/link", 16384, 102));
  nodes.push_back(node_at(dir.path() / "d0/f4-again", 20480, 103));
  nodes.push_back(node_at(dir.path() / "d0/gone", 1, 104));
  nodes.push_back(node_at(dir.path() / "gone-dir/f", 1, 105));
  // A doubled slash here and a "." component in the next path: other spellings of files already
  // listed, which both ways of examining must treat alike.
  nodes.push_back(node_at(dir / "d2//f1", 8192, 106));
  nodes.push_back(node_at(dir / "d2/./f0", 4096, 107));
  nodes.push_back(node_at(std::filesystem::path(dir / "d2/f0" + "\0x"s), 4096, 108));
  nodes.push_back(node_at(std::filesystem::path(dir / "d2\0/f0"s), 4096, 109));
  nodes.push_back(node_at("relative/f", 1, 110));
  nodes.push_back(node_at(dir.path() / "d1/.x.icloud", 1 << 20, 0));
  // Never written to disk, so it claims its recorded 4096 bytes; its gap of 1044480 bytes still
  // makes it sparse.
  nodes.push_back(node_at(dir.path() / "d1/sparse", 1 << 20, 4096));
  // Listing order is not folder order.
  std::vector<graph::FileNode> listing;
  // Stepping by 7 through the 32 nodes gives 0, 7, 14, 21, 28, 3 and so on, so neighbours in the
  // listing mostly come from different folders and a folder's files are spread over several
  // chunks.
  for (std::size_t k = 0; k < nodes.size(); ++k) listing.push_back(nodes[(k * 7) % nodes.size()]);
  ASSERT_EQ(std::gcd(nodes.size(), std::size_t{7}), 1u);  // so every node is listed once

  scan::cloud_sparse::LocalityCensusBuilder builder;
  for (std::size_t k = 0; k < listing.size(); k += 4) {
    // The min shortens the last chunk when the count is not a multiple of 4; subspan must not
    // reach past the end.
    builder.add(std::span<const graph::FileNode>(listing).subspan(k, std::min<std::size_t>(4, listing.size() - k)));
  }
  const auto by_folder = std::move(builder).finish();
  // Takes the nodes in their first order, not the shuffled one, so equality also shows that order
  // does not matter.
  const auto by_path = scan::cloud_sparse::locality_census(nodes);
  EXPECT_EQ(by_folder, by_path);
  EXPECT_EQ(by_folder.total_files, nodes.size());
  EXPECT_EQ(by_folder.cloud_stub_count, 1u);
  // The vanished files and those a NUL byte names claim their recorded
  // allocations, no more.
  EXPECT_GT(by_folder.freeable_claim_bytes, 104u + 105u + 108u + 109u + 110u);

  // Examined a few files at a time, the sums are the same.
  scan::cloud_sparse::ClaimedBytes few(3);
  scan::cloud_sparse::ClaimedBytes all;
  for (const graph::FileNode& node : listing) {
    few.add(node.path.native(), 1 << 30);
    all.add(node.path.native(), 1 << 30);
  }
  // With 32 names taken three at a time, two are left over, and finish has to count them as well.
  const auto a = std::move(few).finish();
  const auto b = std::move(all).finish();
  EXPECT_EQ(a.claimed, b.claimed);
  EXPECT_EQ(a.shared_bytes, b.shared_bytes);
  EXPECT_EQ(a.shared_files, b.shared_files);
  // Of the 32 names, 25 lead to a file on disk: the 20 written and five further names for some of
  // them. Passing 20 therefore needs some of those further names to be counted too.
  EXPECT_GT(b.shared_files, 20u);  // every file examined claims less than a gibibyte
}

}  // namespace
