/*
 * Sums a set of file nodes up into a report and turns that report into JSON. CensusBuilder::add
 * takes nodes a batch at a time: a parallel pass works out the category, extension key and
 * staleness of each node in a slot of its own, then a serial pass in node order feeds the running
 * totals and the bounded ranked lists. CensusBuilder::finish uses the builder up, folding parent
 * folders and hard-link claims, sorting the tables and adding caveats, so it must come last. The
 * report is written either as a stream by write_census or as a tree by to_value; both spell out
 * the same keys, so a new field belongs in both.
 */
#include "census/census.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string_view>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "graph/classification.h"
#include "kit/json_tree.h"
#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/text.h"
#include "kit/worker_pool.h"
#include "policy/path_category.h"
#include "scan/walk/cloud_sparse.h"
#include "scan/detect/stalescore.h"

namespace census {
namespace {

// Kept as one constant because set_recoverable_estimate finds this caveat again by comparing the
// whole text.
constexpr std::string_view kNoRecoverableEstimate =
    "Recoverable bytes estimate is 0 \u2014 run full scan pipeline for duplicate analysis.";

using policy::FileCategory;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kTopExtensions = 20;
constexpr std::size_t kLargestFiles = 10;
constexpr std::size_t kStaleReclaim = 15;
constexpr std::int64_t kWeekSeconds = 604'800;
constexpr std::int64_t kYearSeconds = 31'536'000;

// The slashes on both sides make a pattern match a whole folder name: "/out/" is found in
// "/a/out/x" but not in "/a/outer/x", nor in "/a/out" where it is the last part. Entries must be
// lower-case ASCII, since they are compared with lowered text.
constexpr std::array<std::string_view, 9> kCachePatterns = {
    "/node_modules/", "/target/", "/__pycache__/", "/.cache/", "/dist/",
    "/build/",        "/.next/",  "/out/",         "/coverage/"};
// Compared with the whole file name, not a part of it, and lower-case for the same reason as the
// patterns above.
constexpr std::array<std::string_view, 4> kSystemNames = {".ds_store", "thumbs.db", ".localized",
                                                          "desktop.ini"};

// The test subtracts instead of adding, so it cannot wrap itself: with a at the maximum less 1 and
// b at 5, a is above the maximum less 5 and the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}


// For display only: bytes that are not valid UTF-8 are replaced, so ranking and folder counting
// use the native path instead.
std::string path_text(const graph::FileNode& node) { return kit::utf8_lossy(node.path.native()); }

// The final component as lower-cased UTF-8; empty when absent or invalid.
std::string lowered_file_name(const graph::FileNode& node) {
  auto name = kit::path_file_name(node.path.native());
  // An empty result equals none of the system names, so a file with an invalid name falls through
  // to its extension.
  if (!name || !kit::is_valid_utf8(*name)) return {};
  return kit::unicode_lower(*name);
}

// Whether `text` holds `pattern` (lower-case ASCII) at `at` when its ASCII
// capitals are read as small letters.
bool matches_ignoring_ascii_case(std::string_view text, std::size_t at, std::string_view pattern) {
  // Needs `at` to be no larger than the text's size, or the unsigned subtraction wraps; the caller
  // passes positions that find returned.
  if (text.size() - at < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != pattern[k]) return false;
  }
  return true;
}

// category_of for a path of ASCII bytes alone: its lower-cased form is its
// ASCII capitals made small, so the patterns are matched in place.
FileCategory ascii_category_of(const graph::FileNode& node, std::string_view path) {
  // Every pattern begins with a slash: each slash is tried once.
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    // For "/src/Target/a.o" the slash at 0 matches nothing, and the one at 4 matches "/target/".
    for (auto pattern : kCachePatterns) {
      if (matches_ignoring_ascii_case(path, at, pattern)) return FileCategory::CacheBuild;
    }
  }
  // Tried after the folders, so a thumbs.db below "/build/" is CacheBuild and not System.
  const auto name = kit::path_file_name(path);
  if (name) {
    for (auto system_name : kSystemNames) {
      if (kit::ascii_equal_ignore_case(*name, system_name)) return FileCategory::System;
    }
  }
  if (!node.extension) return FileCategory::Unknown;
  return policy::categorize_by_extension(kit::unicode_lower(*node.extension));
}

// The first rule that applies wins: sacred, cache folder, system file name, extension, then
// Unknown. The ASCII route and the general route below apply the same rules in the same order, so
// a change to one has to be made in the other, or a file's category would depend on whether its
// path holds a non-ASCII letter.
FileCategory category_of(const graph::FileNode& node) {
  if (node.is_sacred) return FileCategory::Sensitive;
  // Path words are read below the scanned folder only.
  const std::string_view native = kit::path_below_scanned_root(node.path.native(), node.relative_path);
  // Saves two text copies per node for plain paths. An empty remainder also goes this way, as its
  // ASCII prefix of 0 equals its size.
  if (kit::ascii_prefix_length(native) == native.size()) return ascii_category_of(node, native);
  const std::string lowered = kit::unicode_lower(kit::utf8_lossy(native));
  for (auto pattern : kCachePatterns) {
    if (lowered.find(pattern) != std::string::npos) return FileCategory::CacheBuild;
  }
  const std::string name = lowered_file_name(node);
  for (auto system_name : kSystemNames) {
    if (name == system_name) return FileCategory::System;
  }
  if (!node.extension) return FileCategory::Unknown;
  return policy::categorize_by_extension(kit::unicode_lower(*node.extension));
}

// An assessment takes precedence over the category: a file of Unknown category assessed as
// WorkingSet adds to active_count alone. Classifications outside the four named cases add to no
// counter, and neither does an unassessed file of known category, so these counters need not sum
// to total_files. The sacred count is separate, and one file can be in it and in another counter.
void count_classification(const graph::FileNode& node, FileCategory category, CensusReport& report) {
  using graph::Classification;
  if (node.assessment) {
    switch (node.assessment->classification) {
      case Classification::WorkingSet: report.active_count += 1; break;
      case Classification::ArchiveProject: report.stale_count += 1; break;
      case Classification::SensitiveSuspected: report.review_required_count += 1; break;
      case Classification::Unknown: report.unknown_count += 1; break;
      default: break;
    }
  } else if (category == FileCategory::Unknown) {
    report.unknown_count += 1;
  }
  if (node.is_sacred) report.sacred_count += 1;
}

// When the subtraction cannot be represented, the default Timestamp stands in as the limit.
kit::Timestamp seconds_before(kit::Timestamp now, std::int64_t seconds) {
  return kit::checked_add(now, -seconds).value_or(kit::Timestamp{});
}

// A file that may enter a ranked list: its rank key, and its path and
// arrival for ties (path order first, then the order the nodes came in).
template <typename Key>
struct RankedFile {
  Key key{};
  std::string native_path;
  // Different for each file of a census, which lets it settle every tie that key and path leave
  // open.
  std::uint64_t arrival = 0;
  FileStat stat;
};

// The `limit` best files by key, descending, ties in arrival order (in path
// order first when asked), kept in bounded memory: the candidates are cut back to `limit`
// whenever they reach a few times that.
template <typename Key>
class RankedList {
 public:
  RankedList(std::size_t limit, bool ties_by_path) : limit_(limit), ties_by_path_(ties_by_path) {}

  // Whether a file of this key and path, arriving after every file added
  // so far, may still enter: once the list has been cut, only one that
  // ranks before the last file kept can (a key below it never does, nor
  // one equal to it unless ties go by path and its path comes first).
  bool may_enter(Key key, std::string_view native_path) const {
    // Nothing has been cut yet, so there is no bound to hold the file against.
    if (!floor_) return true;
    if (*floor_ < key) return true;
    if (key < *floor_) return false;
    // A path equal to the last one kept is refused as well: path_less is false for it, and its
    // later arrival would rank it behind.
    return ties_by_path_ && kit::path_less(native_path, last_kept_path_);
  }

  void add(RankedFile<Key> file) {
    files_.push_back(std::move(file));
    // With a limit of 10 the cut comes at 104 files and leaves 10, so 94 more can be added before
    // the next one. The size is above the limit at that point, as cut requires.
    if (files_.size() >= 4 * limit_ + 64) cut();
  }

  // Sorts whatever has gathered since the last cut along with the files kept then, so the result
  // is exact however many cuts took place. The texts are moved out, which leaves the list used up.
  std::vector<FileStat> take() {
    std::sort(files_.begin(), files_.end(), order());
    if (files_.size() > limit_) files_.resize(limit_);
    std::vector<FileStat> out;
    out.reserve(files_.size());
    for (auto& file : files_) out.push_back(std::move(file.stat));
    return out;
  }

 private:
  // True when a ranks before b. Because arrivals differ, no two files compare equal, so the
  // unstable sort and nth_element still give the same outcome on each run.
  auto order() const {
    return [by_path = ties_by_path_](const RankedFile<Key>& a, const RankedFile<Key>& b) {
      if (a.key != b.key) return a.key > b.key;
      if (by_path) {
        if (kit::path_less(a.native_path, b.native_path)) return true;
        if (kit::path_less(b.native_path, a.native_path)) return false;
      }
      return a.arrival < b.arrival;
    };
  }

  void cut() {
    // Only splits the files into the best `limit_` and the rest, without sorting either part; full
    // order is left to take.
    std::nth_element(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(limit_), files_.end(), order());
    files_.resize(limit_);
    // With a limit of 0 the list is empty here and max_element would return the end, which must
    // not be read.
    if (limit_ > 0) {
      // The last file kept in rank order: its key is the least kept.
      const auto last = std::max_element(files_.begin(), files_.end(), order());
      floor_ = last->key;
      last_kept_path_ = last->native_path;
    }
  }

  std::size_t limit_;
  bool ties_by_path_;
  // The key of the lowest-ranked file kept at the latest cut. Between cuts the true bound may have
  // risen above it, which lets in some surplus files but turns away none that belong, since
  // `limit_` better files were already held when it was set.
  std::optional<Key> floor_;
  std::string last_kept_path_;
  std::vector<RankedFile<Key>> files_;
};

// Hashes texts and their views alike, so a folder is looked up by a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// What the census needs of one node, worked out beside the other nodes of
// its chunk (the metadata query included).
struct CensusBuilder::NodeFacts {
  FileCategory category = FileCategory::Unknown;
  std::string ext_key;
  scan::stalescore::StaleBucket stale_bucket = scan::stalescore::StaleBucket::Hot;
  double stale_score = 0.0;
};

// Held through a pointer, since the mutexes in the parent shards cannot be moved while the builder
// itself can.
struct CensusBuilder::State {
  explicit State(Ties ties)
      : largest(kLargestFiles, ties == Ties::ByPath),
        largest_allocated(kLargestFiles, ties == Ties::ByPath),
        stale_reclaim(kStaleReclaim, ties == Ties::ByPath) {}

  // Indexed by the numeric value of FileCategory, here and in category_bytes. The size must exceed
  // the highest value, or add would write past the end.
  std::array<std::uint64_t, 15> category_count{};
  std::array<std::uint64_t, 15> category_bytes{};
  // A map keeps its entries in place when others are inserted, which last_extension relies on. Its
  // key order also decides ties among equally frequent extensions in finish.
  std::map<std::string, ExtensionStat, std::less<>> extensions;
  // The entry of the extension met last (files of one kind often come in
  // runs), so most nodes skip the search.
  ExtensionStat* last_extension = nullptr;
  // Parent folders as written, gathered by the workers into shards by
  // hash; folded to one per folder at the end.
  struct ParentShard {
    std::mutex lock;
    std::unordered_set<std::string, TextHash, std::equal_to<>> folders;
  };
  std::array<ParentShard, 64> parents;

  void add_parent(std::string_view parent) {
    // Equal texts hash alike and so reach the same shard, which stores each spelling once. Two
    // spellings of one folder may end up in different shards, so they are merged only in finish.
    ParentShard& shard = parents[TextHash{}(parent) % parents.size()];
    std::lock_guard<std::mutex> hold(shard.lock);
    // Looks the view up first, so a string is built only for a folder not seen before; the check
    // and the insert need the same hold of the lock.
    if (!shard.folders.contains(parent)) shard.folders.emplace(parent);
  }
  // Indexed by the numeric value of StaleBucket, under the same size rule as the category arrays.
  std::array<std::uint64_t, 5> stale_counts{};
  RankedList<std::uint64_t> largest;
  RankedList<std::uint64_t> largest_allocated;
  RankedList<double> stale_reclaim;
  std::uint64_t newer = 0;
  std::uint64_t older = 0;
  bool extensionless = false;
  // Scratch space for the batch in hand: slot i belongs to node i, and add empties it at the end.
  std::vector<NodeFacts> facts;
  // The space each file holds, shared out among its hard links: examined
  // folder by folder, a batch of files at a time.
  scan::cloud_sparse::ClaimedBytes claims;
};

CensusBuilder::CensusBuilder(kit::Timestamp now, Ties ties) : now_(now), state_(std::make_unique<State>(ties)) {}
// The moves and the destructor are defined down here because deleting a State through its pointer
// needs the full type, which is not known before this point.
CensusBuilder::CensusBuilder(CensusBuilder&&) noexcept = default;
CensusBuilder& CensusBuilder::operator=(CensusBuilder&&) noexcept = default;
CensusBuilder::~CensusBuilder() = default;

// May be called many times, and totals and arrival numbers carry on from batch to batch. Calls on
// one builder must not overlap, since they share the facts and the totals, and none may follow
// finish.
void CensusBuilder::add(std::span<const graph::FileNode> nodes) {
  State& st = *state_;
  // Sized before the workers start, so each can write its own slots without a lock; the parents
  // are the one thing they write to in common, and add_parent locks those.
  st.facts.resize(nodes.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size(), 32), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const graph::FileNode& node = nodes[i];
      NodeFacts& f = st.facts[i];
      f.category = category_of(node);
      // Files without an extension share this key and are listed under it among the top
      // extensions.
      f.ext_key = node.extension ? kit::unicode_lower(*node.extension) : "<none>";
      // The parent folder: the text before the last "/" of a plain
      // absolute path, else worked out.
      const std::string& native = node.path.native();
      // For "/a/b.txt" the last slash is at 2 and the parent is "/a". For "/b.txt" it is at 0,
      // where the cut would leave an empty text, so path_parent is asked instead. A path with no
      // parent adds no folder.
      const std::size_t slash = native.rfind('/');
      if (native.starts_with('/') && slash != 0 && slash != std::string::npos && kit::is_plain_path(native)) {
        st.add_parent(std::string_view(native).substr(0, slash));
      } else if (auto parent = kit::path_parent(native)) {
        st.add_parent(*parent);
      }
      const auto stale = scan::stalescore::assess_stale_figures(node, now_);
      f.stale_bucket = stale.bucket;
      f.stale_score = stale.score;
    }
  });

  const kit::Timestamp week_ago = seconds_before(now_, kWeekSeconds);
  const kit::Timestamp year_ago = seconds_before(now_, kYearSeconds);
  // Runs on one thread in node order, so arrival numbers, and with them the ties, do not depend on
  // how the work above was shared out.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const graph::FileNode& node = nodes[i];
    NodeFacts& f = st.facts[i];
    // Takes the count before raising it: the first file gets 0, and later batches continue the
    // numbering.
    const std::uint64_t arrival = report_.total_files++;
    report_.total_bytes += node.size;
    report_.total_allocated_bytes += node.allocated_size;
    // A size of 1000 with 400 allocated adds 600 sparse bytes. Files that fill or exceed their
    // size on disk must be left out, as the unsigned difference would wrap.
    if (node.allocated_size < node.size) {
      report_.sparse_bytes += node.size - node.allocated_size;
      report_.sparse_file_count += 1;
    }
    // Categories, extensions, classification counters, file lists.
    const auto index = static_cast<std::size_t>(f.category);
    st.category_count[index] += 1;
    st.category_bytes[index] += node.size;
    if (st.last_extension == nullptr || st.last_extension->ext != f.ext_key) {
      auto found = st.extensions.find(f.ext_key);
      if (found == st.extensions.end()) found = st.extensions.emplace(f.ext_key, ExtensionStat{f.ext_key, 0, 0}).first;
      st.last_extension = &found->second;
    }
    st.last_extension->count += 1;
    st.last_extension->bytes += node.size;
    count_classification(node, f.category, report_);
    // Called only for a file that enters a list, so most of the label texts need not be built. The
    // assessment's words are preferred, with the category name as the fallback.
    auto classification = [&] {
      return node.assessment ? std::string(graph::display_words(node.assessment->classification))
                             : std::string(policy::file_category_name(f.category));
    };
    // Asked before add so that path copies and labels are not made for files that cannot rank.
    if (st.largest.may_enter(node.size, node.path.native())) {
      st.largest.add({node.size, node.path.native(), arrival,
                      FileStat{path_text(node), node.size, node.allocated_size, classification()}});
    }
    if (st.largest_allocated.may_enter(node.allocated_size, node.path.native())) {
      st.largest_allocated.add({node.allocated_size, node.path.native(), arrival,
                                FileStat{path_text(node), node.size, node.allocated_size, classification()}});
    }

    // A file modified exactly at the week limit counts as newer, while one exactly at the year
    // limit does not count as older. Files between the two limits count in neither.
    if (node.modified_at >= week_ago) st.newer += 1;
    if (node.modified_at < year_ago) st.older += 1;
    if (!node.extension) st.extensionless = true;

    // The space each file holds, shared out among its hard links (summed
    // once the files are examined).
    st.claims.add(node.path.native(), node.allocated_size);

    // The spread over staleness buckets and the files whose staleness
    // frees the most space.
    st.stale_counts[static_cast<std::size_t>(f.stale_bucket)] += 1;
    // A score of 0.5 on 8000 allocated bytes weighs 4000, so a large, fairly stale file can rank
    // above a small, very stale one.
    const double weight = f.stale_score * static_cast<double>(node.allocated_size);
    // Written as a negated comparison so that a weight that is not a number is dropped too; it
    // would break the ordering of the list. This line and the next end the turn early, so anything
    // to be counted for every node must stand above them.
    if (f.stale_bucket == scan::stalescore::StaleBucket::Protected || !(weight > 0.0)) continue;
    if (!st.stale_reclaim.may_enter(weight, node.path.native())) continue;
    const std::string label = kit::ascii_lower(scan::stalescore::bucket_name(f.stale_bucket));
    st.stale_reclaim.add({weight, node.path.native(), arrival,
                          FileStat{path_text(node), node.size, node.allocated_size,
                                   fmt::format("stale={:.2f}/{}", f.stale_score, label)}});
  }
  // Drops the texts but keeps the room, which the next batch reuses.
  st.facts.clear();
}

// Callable only on an expiring builder, because the report, claims and lists are moved out of it.
CensusReport CensusBuilder::finish() && {
  State& st = *state_;
  // Buckets nobody fell into are left out of the map. This has to happen before report_ is moved
  // from below.
  for (std::size_t b = 0; b < st.stale_counts.size(); ++b) {
    if (st.stale_counts[b] == 0) continue;
    report_.stale_buckets[kit::ascii_lower(
        scan::stalescore::bucket_name(static_cast<scan::stalescore::StaleBucket>(b)))] += st.stale_counts[b];
  }
  CensusReport report = std::move(report_);
  const scan::cloud_sparse::ClaimTotals claims = std::move(st.claims).finish();
  report.freeable_bytes_claim = saturating_add(report.freeable_bytes_claim, claims.claimed);
  report.hardlink_shared_bytes = saturating_add(report.hardlink_shared_bytes, claims.shared_bytes);
  report.hardlink_file_count = saturating_add(report.hardlink_file_count, claims.shared_files);
  std::vector<std::string> parents;
  for (State::ParentShard& shard : st.parents) {
    // Steps past the entry before extracting it, since extraction ends the validity of its
    // iterator. Taking the node out lets the text be moved, where the set itself would only allow
    // a copy.
    for (auto it = shard.folders.begin(); it != shard.folders.end();) {
      auto node = shard.folders.extract(it++);
      parents.push_back(std::move(node.value()));
    }
  }
  // The removal below drops only equal neighbours, so spellings of the same folder must first be
  // brought together.
  std::sort(parents.begin(), parents.end(), kit::path_less);
  auto same = [](const std::string& a, const std::string& b) { return kit::compare_paths(a, b) == 0; };
  parents.erase(std::unique(parents.begin(), parents.end(), same), parents.end());
  report.dir_count = parents.size();
  for (std::size_t i = 0; i < st.category_count.size(); ++i) {
    if (st.category_count[i] == 0) continue;
    const double percent = report.total_files == 0
                               ? 0.0
                               : static_cast<double>(st.category_count[i]) /
                                     static_cast<double>(report.total_files) * 100.0;
    // The percentage is a share of files, not of bytes: 3 files out of 12 give 25.0.
    report.buckets.push_back(CensusBucket{
        std::string(policy::file_category_name(static_cast<FileCategory>(i))), st.category_count[i],
        st.category_bytes[i], percent});
  }
  // Stable, so categories with the same count stay in the order of their enum values.
  std::stable_sort(report.buckets.begin(), report.buckets.end(),
                   [](const CensusBucket& a, const CensusBucket& b) { return a.count > b.count; });
  for (auto& [key, stat] : st.extensions) report.top_extensions.push_back(std::move(stat));
  // Stable again, so equal counts stay in key order. The cut to kTopExtensions has to follow, or
  // it would keep the first keys and not the most frequent ones.
  std::stable_sort(report.top_extensions.begin(), report.top_extensions.end(),
                   [](const ExtensionStat& a, const ExtensionStat& b) { return a.count > b.count; });
  if (report.top_extensions.size() > kTopExtensions) report.top_extensions.resize(kTopExtensions);
  report.largest_files = st.largest.take();
  report.largest_by_allocated = st.largest_allocated.take();

  // A count of zero adds no group, so both lists may be empty.
  if (st.newer > 0) report.newest_groups.push_back(TimeGroup{"modified within 7 days", st.newer});
  if (st.older > 0) report.oldest_groups.push_back(TimeGroup{"modified >1 year ago", st.older});

  if (st.extensionless) {
    report.caveats.emplace_back(
        "Some files have no extension and were classified by path pattern only.");
  }
  if (report.unknown_count > 0) {
    report.caveats.push_back(fmt::format(
        "{} file(s) could not be classified into any known category. Review required.",
        report.unknown_count));
  }
  // Added to every report, as the estimate set below is always 0 here; set_recoverable_estimate
  // takes it out when a figure is supplied.
  report.caveats.emplace_back(kNoRecoverableEstimate);
  report.caveats.emplace_back(
      "Census is deterministic (extension + path pattern). No model classifications included.");
  if (report.sparse_file_count > 0) {
    report.caveats.push_back(fmt::format(
        "{} sparse file(s) contribute {} logical bytes beyond allocated on-disk size. Use "
        "total_allocated_bytes / largest_by_allocated for reclaim estimates.",
        report.sparse_file_count, report.sparse_bytes));
  }
  if (report.hardlink_file_count > 0) {
    report.caveats.push_back(fmt::format(
        "{} hardlinked file(s): freeable_bytes_claim={} (allocated reduced by "
        "hardlink_shared_bytes={}). Deleting one link reclaims freeable only.",
        report.hardlink_file_count, report.freeable_bytes_claim, report.hardlink_shared_bytes));
  }
  report.highest_stale_reclaim = st.stale_reclaim.take();
  report.recoverable_bytes_estimate = 0;
  return report;
}

namespace {

// Writes the key as well as the array, so it is to be called inside an open object. An empty list
// still yields its key with an empty array.
void write_file_stats(kit::json::Writer& out, std::string_view key, const std::vector<FileStat>& stats) {
  out.key(key);
  out.begin_array();
  for (const auto& stat : stats) {
    out.begin_object();
    out.key("path");
    out.string(stat.path);
    out.key("bytes");
    out.u64(stat.bytes);
    out.key("allocated_bytes");
    out.u64(stat.allocated_bytes);
    out.key("classification");
    out.string(stat.classification);
    out.end_object();
  }
  out.end_array();
}

void write_time_groups(kit::json::Writer& out, std::string_view key, const std::vector<TimeGroup>& groups) {
  out.key(key);
  out.begin_array();
  for (const auto& group : groups) {
    out.begin_object();
    out.key("label");
    out.string(group.label);
    out.key("count");
    out.u64(group.count);
    out.end_object();
  }
  out.end_array();
}

// Like the list writers above, writes a key and its value and so needs an open object around it.
void write_u64(kit::json::Writer& out, std::string_view key, std::uint64_t value) {
  out.key(key);
  out.u64(value);
}

// Texts pass through utf8_lossy on their way into the tree, so bytes that are not valid UTF-8 are
// replaced. The order of the list, which carries the ranking, is kept.
kit::json::Tree file_stats_value(const std::vector<FileStat>& stats) {
  kit::json::Tree out = kit::json::Tree::array();
  for (const auto& stat : stats) {
    out.push_back({{"path", kit::utf8_lossy(stat.path)},
                   {"bytes", stat.bytes},
                   {"allocated_bytes", stat.allocated_bytes},
                   {"classification", kit::utf8_lossy(stat.classification)}});
  }
  return out;
}

kit::json::Tree time_groups_value(const std::vector<TimeGroup>& groups) {
  kit::json::Tree out = kit::json::Tree::array();
  for (const auto& group : groups) {
    out.push_back({{"label", kit::utf8_lossy(group.label)}, {"count", group.count}});
  }
  return out;
}

// Both text forms go through here and so differ only in the style given to the writer.
std::string render(const CensusReport& report, kit::json::Style style) {
  kit::json::Writer out(style);
  write_census(out, report);
  return out.text();
}

}  // namespace

// Removes the caveat even when the figure passed is 0, since the estimate then counts as supplied.
// A second call just replaces the number.
void set_recoverable_estimate(CensusReport& report, std::uint64_t recoverable_bytes) {
  report.recoverable_bytes_estimate = recoverable_bytes;
  std::erase(report.caveats, kNoRecoverableEstimate);
}

// Applies the path and extension rules alone and ignores any assessment, so it can differ from the
// classification shown for the same file in the ranked lists.
std::string census_category(const graph::FileNode& node) {
  return std::string(policy::file_category_name(category_of(node)));
}

// Reads the clock once for the whole census; use generate_census_at where the result must be
// repeatable.
CensusReport generate_census(std::span<const graph::FileNode> nodes) {
  return generate_census_at(nodes, kit::now_utc());
}

// Adds all nodes as one batch, with ties in the ranked lists settled by their order in the span.
CensusReport generate_census_at(std::span<const graph::FileNode> nodes, kit::Timestamp now) {
  CensusBuilder builder(now, CensusBuilder::Ties::InOrder);
  builder.add(nodes);
  return std::move(builder).finish();
}

// Keys appear in the order of these calls, and the caller's writer must be at a place where a
// value may start, as the report is written as one object.
void write_census(kit::json::Writer& out, const CensusReport& report) {
  out.begin_object();
  write_u64(out, "total_files", report.total_files);
  write_u64(out, "total_bytes", report.total_bytes);
  write_u64(out, "total_allocated_bytes", report.total_allocated_bytes);
  write_u64(out, "sparse_bytes", report.sparse_bytes);
  write_u64(out, "sparse_file_count", report.sparse_file_count);
  write_u64(out, "dir_count", report.dir_count);
  out.key("buckets");
  out.begin_array();
  for (const auto& bucket : report.buckets) {
    out.begin_object();
    out.key("label");
    out.string(bucket.label);
    write_u64(out, "count", bucket.count);
    write_u64(out, "bytes", bucket.bytes);
    out.key("percent_total");
    out.f64(bucket.percent_total);
    out.end_object();
  }
  out.end_array();
  out.key("top_extensions");
  out.begin_array();
  for (const auto& ext : report.top_extensions) {
    out.begin_object();
    out.key("ext");
    out.string(ext.ext);
    write_u64(out, "count", ext.count);
    write_u64(out, "bytes", ext.bytes);
    out.end_object();
  }
  out.end_array();
  write_file_stats(out, "largest_files", report.largest_files);
  write_file_stats(out, "largest_by_allocated", report.largest_by_allocated);
  write_time_groups(out, "newest_groups", report.newest_groups);
  write_time_groups(out, "oldest_groups", report.oldest_groups);
  write_u64(out, "active_count", report.active_count);
  write_u64(out, "stale_count", report.stale_count);
  write_u64(out, "sacred_count", report.sacred_count);
  write_u64(out, "review_required_count", report.review_required_count);
  write_u64(out, "unknown_count", report.unknown_count);
  write_u64(out, "recoverable_bytes_estimate", report.recoverable_bytes_estimate);
  write_u64(out, "freeable_bytes_claim", report.freeable_bytes_claim);
  write_u64(out, "hardlink_shared_bytes", report.hardlink_shared_bytes);
  write_u64(out, "hardlink_file_count", report.hardlink_file_count);
  out.key("stale_buckets");
  out.begin_object();
  // The bucket names are themselves the keys here, so a reader must expect buckets without files
  // to be missing.
  for (const auto& [label, count] : report.stale_buckets) write_u64(out, label, count);
  out.end_object();
  write_file_stats(out, "highest_stale_reclaim", report.highest_stale_reclaim);
  out.key("caveats");
  out.begin_array();
  for (const auto& caveat : report.caveats) out.string(caveat);
  out.end_array();
  out.end_object();
}

std::string to_compact_json(const CensusReport& report) { return render(report, kit::json::Style::Compact); }

std::string to_pretty_json(const CensusReport& report) { return render(report, kit::json::Style::Pretty); }

// Lists are built in the report's own order, so the sorting and cutting done in finish carry over
// unchanged.
kit::json::Tree to_value(const CensusReport& report) {
  kit::json::Tree buckets = kit::json::Tree::array();
  for (const auto& bucket : report.buckets) {
    buckets.push_back({{"label", kit::utf8_lossy(bucket.label)},
                       {"count", bucket.count},
                       {"bytes", bucket.bytes},
                       {"percent_total", bucket.percent_total}});
  }
  kit::json::Tree extensions = kit::json::Tree::array();
  for (const auto& ext : report.top_extensions) {
    extensions.push_back({{"ext", kit::utf8_lossy(ext.ext)}, {"count", ext.count}, {"bytes", ext.bytes}});
  }
  // Created as an object outright, so a census without nodes still gives an object here.
  kit::json::Tree stale = kit::json::Tree::object();
  for (const auto& [label, count] : report.stale_buckets) stale[kit::utf8_lossy(label)] = count;
  kit::json::Tree caveats = kit::json::Tree::array();
  for (const auto& caveat : report.caveats) caveats.push_back(kit::utf8_lossy(caveat));
  return {{"total_files", report.total_files},
          {"total_bytes", report.total_bytes},
          {"total_allocated_bytes", report.total_allocated_bytes},
          {"sparse_bytes", report.sparse_bytes},
          {"sparse_file_count", report.sparse_file_count},
          {"dir_count", report.dir_count},
          {"buckets", std::move(buckets)},
          {"top_extensions", std::move(extensions)},
          {"largest_files", file_stats_value(report.largest_files)},
          {"largest_by_allocated", file_stats_value(report.largest_by_allocated)},
          {"newest_groups", time_groups_value(report.newest_groups)},
          {"oldest_groups", time_groups_value(report.oldest_groups)},
          {"active_count", report.active_count},
          {"stale_count", report.stale_count},
          {"sacred_count", report.sacred_count},
          {"review_required_count", report.review_required_count},
          {"unknown_count", report.unknown_count},
          {"recoverable_bytes_estimate", report.recoverable_bytes_estimate},
          {"freeable_bytes_claim", report.freeable_bytes_claim},
          {"hardlink_shared_bytes", report.hardlink_shared_bytes},
          {"hardlink_file_count", report.hardlink_file_count},
          {"stale_buckets", std::move(stale)},
          {"highest_stale_reclaim", file_stats_value(report.highest_stale_reclaim)},
          {"caveats", std::move(caveats)}};
}

}  // namespace census
