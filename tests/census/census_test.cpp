/*
 * Checks the census report made from a list of file nodes: totals, category buckets, ranked lists,
 * age groups, stale candidates, hard-link shares and the JSON forms. Tests build nodes in memory,
 * change the fields they are about and pass a fixed time, so ages do not depend on the clock. One
 * test feeds the same nodes to CensusBuilder in pieces and expects the report that
 * generate_census_at gives in one call. The hard-link test creates real files, because link counts
 * come from the file system.
 */
#include "census/census.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/path_text.h"
#include "support/temp_dir.h"

namespace census {
namespace {

namespace fs = std::filesystem;

// Every age in these tests is a number of seconds subtracted from this moment.
const kit::Timestamp kNow{1'800'000'000, 0};

// The defaults are neutral: allocated equals size, so the file is not sparse, and it was modified
// just now, so it is not stale. The extension is passed separately and is not derived from the
// path.
graph::FileNode node(std::string path, std::uint64_t size, std::optional<std::string> ext = std::nullopt) {
  graph::FileNode n;
  n.path = path;
  n.size = size;
  n.allocated_size = size;
  n.extension = std::move(ext);
  n.modified_at = kNow;
  return n;
}

// Works on its own copy, so the node passed in keeps having no assessment.
graph::FileNode assessed(graph::FileNode n, graph::Classification classification) {
  n.assessment = graph::NodeAssessment{};
  n.assessment->classification = classification;
  return n;
}

TEST(CensusTest, EmptyNodeListHasOnlyTheFixedCaveats) {
  const CensusReport report = generate_census_at({}, kNow);
  // Comparing the whole text fixes the member order and shows that empty lists and the empty
  // stale_buckets map are still written.
  EXPECT_EQ(to_compact_json(report),
            R"({"total_files":0,"total_bytes":0,"total_allocated_bytes":0,"sparse_bytes":0,)"
            R"("sparse_file_count":0,"dir_count":0,"buckets":[],"top_extensions":[],"largest_files":[],)"
            R"("largest_by_allocated":[],"newest_groups":[],"oldest_groups":[],"active_count":0,)"
            R"("stale_count":0,"sacred_count":0,"review_required_count":0,"unknown_count":0,)"
            R"("recoverable_bytes_estimate":0,"freeable_bytes_claim":0,"hardlink_shared_bytes":0,)"
            R"("hardlink_file_count":0,"stale_buckets":{},"highest_stale_reclaim":[],"caveats":[)"
            R"("Recoverable bytes estimate is 0 — run full scan pipeline for duplicate analysis.",)"
            R"("Census is deterministic (extension + path pattern). No model classifications included."]})");
}

TEST(CensusTest, CategoryRulesInOrder) {
  // Being sacred outranks the extension: the same kind of file without the flag is "documents" in
  // the next row.
  graph::FileNode sacred_pdf = node("/v/docs/secret.pdf", 1, "pdf");
  sacred_pdf.is_sacred = true;
  // A build folder in the path outranks the extension, so main.rs under /build/ is "cache_build".
  // Folder names, file names and extensions match in any letter case. A folder must match as a
  // whole component followed by a slash, which is why build.sh stays a script and a path ending in
  // Dist is unknown.
  const struct {
    graph::FileNode node;
    const char* category;
  } cases[] = {
      {sacred_pdf, "sensitive"},
      {node("/v/docs/a.pdf", 1, "pdf"), "documents"},
      {node("/v/proj/build/main.rs", 1, "rs"), "cache_build"},
      {node("/v/proj/Coverage/x.json", 1, "json"), "cache_build"},
      {node("/v/proj/NODE_MODULES/x.js", 1, "js"), "cache_build"},
      {node("/v/.localized", 1, "localized"), "system"},
      {node("/v/Thumbs.DB", 1, "DB"), "system"},
      {node("/v/model.GGUF", 1, "GGUF"), "models"},
      {node("/v/README", 1), "unknown"},
      {node("/v/a.weird", 1, "weird"), "unknown"},
      {node("/v/build.sh", 1, "sh"), "scripts"},
      // Near misses of "/dist/" and "/out/", and a folder name ending the path.
      {node("/v/distro/outline/x.sh", 1, "sh"), "scripts"},
      {node("/v/proj/Dist", 1), "unknown"},
      // A path beyond ASCII is lower-cased as Unicode text.
      {node("/v/Fotos/\u00c4rger/Build/a.sh", 1, "sh"), "cache_build"},
      {node("/v/\u00c4rger/DESKTOP.INI", 1, "ini"), "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(census_category(c.node), c.category) << c.node.path;
}

TEST(CensusTest, CountsBucketsAndClassifications) {
  graph::FileNode sacred_pdf = assessed(node("/v/docs/secret.pdf", 100, "pdf"), graph::Classification::ArchiveProject);
  sacred_pdf.is_sacred = true;
  // Size 50 with 10 allocated makes this the only sparse file, adding 50 - 10 = 40 sparse bytes.
  // Its upper-case extension must be counted together with "pdf".
  graph::FileNode sparse = node("/v/docs/b.PDF", 50, "PDF");
  sparse.allocated_size = 10;
  graph::FileNode roomy = node("/v/docs//c.pdf", 5, "pdf");  // allocated above size: not sparse
  roomy.allocated_size = 4096;
  const std::vector<graph::FileNode> nodes = {
      sacred_pdf, sparse, roomy, assessed(node("/v/x/run", 7), graph::Classification::WorkingSet),
      assessed(node("/v/x/y.zz", 3, "zz"), graph::Classification::SensitiveSuspected), node("/v/z.qq", 1, "qq")};
  // The paths need not exist on disk: sizes, times and assessments all come from the nodes.
  const CensusReport r = generate_census_at(nodes, kNow);
  EXPECT_EQ(r.total_files, 6u);
  // 100 + 50 + 5 + 7 + 3 + 1 = 166. The file allocated above its size takes nothing off the 40
  // sparse bytes.
  EXPECT_EQ(r.total_bytes, 166u);
  EXPECT_EQ(r.sparse_bytes, 40u);
  EXPECT_EQ(r.sparse_file_count, 1u);
  EXPECT_EQ(r.dir_count, 3u);  // /v/docs (twice written), /v/x, /v
  ASSERT_EQ(r.buckets.size(), 3u);
  // Buckets are ordered by count, 3, 2, 1; ordered by bytes, "sensitive" with 100 would lead and
  // "unknown" with 11 would be last.
  EXPECT_EQ(r.buckets[0].label, "unknown");
  EXPECT_EQ(r.buckets[0].count, 3u);
  EXPECT_EQ(r.buckets[1].label, "documents");
  EXPECT_EQ(r.buckets[1].bytes, 55u);
  EXPECT_EQ(r.buckets[2].label, "sensitive");
  EXPECT_EQ(r.sacred_count, 1u);
  EXPECT_EQ(r.stale_count, 1u);
  EXPECT_EQ(r.active_count, 1u);
  EXPECT_EQ(r.review_required_count, 1u);
  EXPECT_EQ(r.unknown_count, 1u);  // z.qq; "run" and y.zz have assessments
  // The label is the assessment's when there is one, even for a sacred file; without one it falls
  // back to the category, as in the next line.
  EXPECT_EQ(r.largest_files[0].classification, "Archive Project");
  EXPECT_EQ(r.largest_files[1].classification, "documents");
  EXPECT_EQ(r.top_extensions[0].ext, "pdf");
  EXPECT_EQ(r.top_extensions[0].count, 3u);
  const std::string json = to_compact_json(r);
  // Three of the six files make 50 percent, written with its ".0" although the value is whole.
  EXPECT_NE(json.find(R"("percent_total":50.0})"), std::string::npos) << json;
  // The two caveats of an empty census are joined by three that depend on the nodes: a missing
  // extension, an unclassified file and a sparse file.
  ASSERT_EQ(r.caveats.size(), 5u);
  EXPECT_EQ(r.caveats[0], "Some files have no extension and were classified by path pattern only.");
  EXPECT_EQ(r.caveats[1], "1 file(s) could not be classified into any known category. Review required.");
  EXPECT_EQ(r.caveats[4],
            "1 sparse file(s) contribute 40 logical bytes beyond allocated on-disk size. Use "
            "total_allocated_bytes / largest_by_allocated for reclaim estimates.");
}

TEST(CensusTest, PercentOfThreeFilesIsWrittenShortest) {
  const std::vector<graph::FileNode> all = {node("/a.rs", 1, "rs"), node("/b.rs", 1, "rs"), node("/c.rs", 1, "rs")};
  EXPECT_NE(to_compact_json(generate_census_at(all, kNow)).find(R"("percent_total":100.0)"), std::string::npos);
  // One .rs file among three is a share with no exact decimal form, so the digits written for the
  // double are checked.
  const std::vector<graph::FileNode> mixed = {node("/a.rs", 1, "rs"), node("/b.md", 1, "md"), node("/c.md", 1, "md")};
  EXPECT_NE(to_compact_json(generate_census_at(mixed, kNow)).find(R"("percent_total":33.33333333333333)"),
            std::string::npos);
}

TEST(CensusTest, TimeGroupBoundaries) {
  auto at = [](std::int64_t seconds_ago) {
    graph::FileNode n = node("/t/f", 1, "txt");
    n.modified_at = kit::Timestamp{kNow.seconds - seconds_ago, 0};
    return n;
  };
  // Two pairs, each one second apart around a limit: 7 days is 604,800 seconds and 365 days is
  // 31,536,000. Exactly 7 days still counts as recent, while exactly a year is not yet "more than
  // a year", so each group holds one file.
  const std::vector<graph::FileNode> nodes = {at(604'800), at(604'801), at(31'536'000), at(31'536'001)};
  const CensusReport r = generate_census_at(nodes, kNow);
  ASSERT_EQ(r.newest_groups.size(), 1u);
  EXPECT_EQ(r.newest_groups[0].label, "modified within 7 days");
  EXPECT_EQ(r.newest_groups[0].count, 1u);
  ASSERT_EQ(r.oldest_groups.size(), 1u);
  EXPECT_EQ(r.oldest_groups[0].label, "modified >1 year ago");
  EXPECT_EQ(r.oldest_groups[0].count, 1u);
  // About 11.6 days falls between the two limits, and a group without files is left out rather
  // than listed with a count of 0.
  const CensusReport none = generate_census_at(std::vector{at(1'000'000)}, kNow);
  EXPECT_TRUE(none.newest_groups.empty());
  EXPECT_TRUE(none.oldest_groups.empty());
}

TEST(CensusTest, TopExtensionsKeepTwentyAndShareNone) {
  std::vector<graph::FileNode> nodes;
  for (int i = 0; i < 25; ++i) nodes.push_back(node("/e/f" + std::to_string(i), 1, "x" + std::to_string(i)));
  nodes.push_back(node("/e/plain1", 1));
  nodes.push_back(node("/e/plain2", 1));
  const CensusReport r = generate_census_at(nodes, kNow);
  ASSERT_EQ(r.top_extensions.size(), 20u);
  EXPECT_EQ(r.top_extensions[0].ext, "<none>");
  EXPECT_EQ(r.top_extensions[0].count, 2u);
}

TEST(CensusTest, LargestListsAreStableAndCut) {
  std::vector<graph::FileNode> nodes;
  // Files f6 to f11 have size 20 and f0 to f5 have size 10, while the allocated size falls from
  // 100 to 89 in input order. The two lists therefore rank the same files differently.
  for (int i = 0; i < 12; ++i) {
    graph::FileNode n = node("/l/f" + std::to_string(i), i < 6 ? 10 : 20, "bin");
    n.allocated_size = static_cast<std::uint64_t>(100 - i);
    nodes.push_back(n);
  }
  const CensusReport r = generate_census_at(nodes, kNow);
  ASSERT_EQ(r.largest_files.size(), 10u);
  EXPECT_EQ(r.largest_files[0].path, "/l/f6");
  // The six larger files fill places 0 to 5 in input order, so the first of the smaller ones is at
  // index 6.
  EXPECT_EQ(r.largest_files[6].path, "/l/f0");
  ASSERT_EQ(r.largest_by_allocated.size(), 10u);
  EXPECT_EQ(r.largest_by_allocated[0].path, "/l/f0");
  EXPECT_EQ(r.largest_by_allocated[9].path, "/l/f9");
}

TEST(CensusTest, BuilderFedInPiecesMatchesTheCensusOfThePathSortedNodes) {
  // Many ties in every ranked list, more candidates than a list keeps
  // between cuts, paths in no order, several folders.
  std::vector<graph::FileNode> nodes;
  // 37 shares no factor with 400, so each i gets its own file number, and i * 7 % 5 spreads the
  // files over five folders. Sizes take only the values 0, 10 and 20. Each odd i is two years old
  // with 100 bytes allocated, which gives 200 equal stale candidates.
  for (int i = 0; i < 400; ++i) {
    graph::FileNode n = node(fmt::format("/t/d{}/f{}", (i * 7) % 5, (i * 37) % 400), 10 * (i % 3), i % 4 ? "dat" : "txt");
    n.allocated_size = 100 * (i % 2);
    n.modified_at = kit::Timestamp{kNow.seconds - (i % 2) * 2 * 31'536'000, 0};
    nodes.push_back(n);
  }
  // Breaking ties by path makes the order of arrival irrelevant. That is what lets the unsorted
  // input match the sorted list below, where ties keep their input order.
  CensusBuilder builder(kNow, CensusBuilder::Ties::ByPath);
  // Pieces of 150, 1 and 249 nodes cover the list once, without overlap.
  builder.add(std::span(nodes).first(150));
  builder.add(std::span(nodes).subspan(150, 1));
  builder.add(std::span(nodes).subspan(151));
  const CensusReport pieces = std::move(builder).finish();

  std::vector<graph::FileNode> sorted = nodes;
  // The reference list must be sorted with kit::path_less, as another path order could settle ties
  // differently from the builder.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return kit::path_less(a.path.native(), b.path.native()); });
  const CensusReport whole = generate_census_at(sorted, kNow);
  EXPECT_EQ(to_compact_json(pieces), to_compact_json(whole));
  EXPECT_EQ(pieces.dir_count, 5u);
  ASSERT_EQ(pieces.largest_files.size(), 10u);
  EXPECT_EQ(pieces.highest_stale_reclaim.size(), 15u);
}

TEST(CensusTest, StaleReclaimSkipsProtectedAndEmptyButCountsThem) {
  auto old = [](std::string path, std::uint64_t allocated) {
    graph::FileNode n = node(std::move(path), allocated, "dat");
    n.modified_at = kit::Timestamp{kNow.seconds - 2 * 31'536'000, 0};
    return n;
  };
  graph::FileNode sacred = old("/s/key.dat", 500);
  sacred.is_sacred = true;
  graph::FileNode half = old("/s/half.dat", 300);
  // 219 days of 365 is 0.6, which is the staleness shown in the expected label below.
  half.modified_at = kit::Timestamp{kNow.seconds - 219 * 86'400, 0};  // 0.6 of a year: cold
  const std::vector<graph::FileNode> nodes = {sacred, old("/s/empty.dat", 0), half, old("/s/big.dat", 200),
                                              node("/s/new.dat", 900, "dat")};
  const CensusReport r = generate_census_at(nodes, kNow);
  // The counts add up to all five nodes. The file with nothing allocated is still counted as
  // frozen, and the sacred one is "protected" whatever its age.
  EXPECT_EQ(r.stale_buckets, (std::map<std::string, std::uint64_t>{{"protected", 1}, {"frozen", 2}, {"cold", 1}, {"hot", 1}}));
  ASSERT_EQ(r.highest_stale_reclaim.size(), 2u);
  // big.dat leads although half.dat has more allocated, so size alone does not decide. Weighted by
  // staleness they stand at 200 * 1.00 = 200 and 300 * 0.60 = 180.
  EXPECT_EQ(r.highest_stale_reclaim[0].path, "/s/big.dat");
  // A two-year-old file shows 1.00, so staleness stops growing at one year's worth.
  EXPECT_EQ(r.highest_stale_reclaim[0].classification, "stale=1.00/frozen");
  EXPECT_EQ(r.highest_stale_reclaim[1].path, "/s/half.dat");
  EXPECT_EQ(r.highest_stale_reclaim[1].classification, "stale=0.60/cold");
}

TEST(CensusTest, HardLinksShareTheirBlocks) {
  const vd_test::TempDir tmp("census-links");
  const fs::path& dir = tmp.path();
  const fs::path file = dir / "a.bin";
  // The temporary stream is closed at the end of this statement, so the data has been handed to
  // the system before the link is made and stat is called.
  std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
  fs::create_hard_link(file, dir / "b.bin");
  struct ::stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  const std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // The file has two links, so half of its blocks is its share, although only one link is in the
  // node list.
  const std::uint64_t share = blocks / 2;

  graph::FileNode linked = node(file.string(), 8192, "bin");
  linked.allocated_size = blocks;
  // This path is never created, so no link count can be read for it; its full 4096 allocated bytes
  // count as freeable.
  graph::FileNode gone = node((dir / "gone.bin").string(), 10, "bin");
  gone.allocated_size = 4096;
  const CensusReport r = generate_census_at(std::vector{linked, gone}, kNow);
  EXPECT_EQ(r.freeable_bytes_claim, share + 4096);
  EXPECT_EQ(r.hardlink_shared_bytes, blocks - share);
  EXPECT_EQ(r.hardlink_file_count, 1u);
  EXPECT_EQ(r.caveats.back(),
            "1 hardlinked file(s): freeable_bytes_claim=" + std::to_string(share + 4096) +
                " (allocated reduced by hardlink_shared_bytes=" + std::to_string(blocks - share) +
                "). Deleting one link reclaims freeable only.");
}

TEST(CensusTest, WrittenFormsAgree) {
  // The second name holds a byte that is not valid UTF-8, which JSON text cannot carry as it is.
  const std::vector<graph::FileNode> nodes = {node("/w/a.rs", 3, "rs"), node("/w/b\xff.md", 4, "md")};
  const CensusReport r = generate_census_at(nodes, kNow);
  const nlohmann::json pretty = nlohmann::json::parse(to_pretty_json(r));
  // Both sides are compared as parsed values, so spacing plays no part here; the indentation is
  // checked separately below.
  EXPECT_EQ(pretty, to_value(r));
  // The bad byte is already replaced by U+FFFD (EF BF BD) in the report itself, before any JSON is
  // written.
  EXPECT_EQ(r.largest_files[0].path, "/w/b\xef\xbf\xbd.md");
  EXPECT_NE(to_pretty_json(r).find("\n  \"total_files\": 2,\n"), std::string::npos);
}

}  // namespace
}  // namespace census
