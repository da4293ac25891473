/*
 * Gives each supported audio file one merged metadata record, then groups the files by tempo,
 * musical key and genre. The public entry points differ in where the items, the device export and
 * the tag reader come from; all end in one template, audio_stage. It loops over the items once,
 * filling a Groups value with node ids, and turns those groups into clusters after the loop. The
 * cluster makers move the id lists out of Groups, so each part of it can be used once. The sacred
 * flags are shared by all of them and must be complete before the first cluster is made.
 */
#include "scan/detect/audio_cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/path_text.h"
#include "kit/text.h"
#include "scan/readers/audio_tags.h"

namespace scan::audio_cluster {
namespace {

constexpr double kClusterConfidence = 0.95;
constexpr double kBpmEdgeWeight = 0.9;

// The groups of one run, each list of node ids in node order.
struct Groups {
  std::map<std::int32_t, std::vector<graph::NodeId>> bpm_buckets;  // by low bound
  std::map<std::string, std::vector<graph::NodeId>> keys;          // by normalised key text
  std::map<std::string, std::vector<graph::NodeId>> genres;        // by normalised genre text
  // Holds an entry for each node that joined at least one group; push_audio_cluster takes a
  // missing id as not sacred.
  SacredFlags sacred;
};

// Changes the bytes a to z and nothing else, so multi-byte UTF-8 characters pass through intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A name that is not valid UTF-8 gives false, so such a file stays in the stage even when it
// begins with "._".
bool is_resource_fork_name(std::string_view path) {
  auto name = kit::path_file_name(path);
  return name && kit::is_valid_utf8(*name) && name->starts_with("._");
}

// Both bounds are exclusive: 0 and 10000 are refused, as are infinities and NaN. The upper bound
// also keeps the bucket number computed in group_record within a 32-bit integer.
bool is_sensible_bpm(float bpm) { return std::isfinite(bpm) && bpm > 0.0f && bpm < 10000.0f; }

void count_record(const graph::AudioMetadata& record, pipeline::AudioStageCounts& counts) {
  switch (record.source) {
    case graph::AudioSource::Rekordbox:
      ++counts.from_rekordbox;
      ++counts.tracks_with_metadata;
      break;
    case graph::AudioSource::Id3:
      ++counts.from_id3;
      ++counts.tracks_with_metadata;
      break;
    case graph::AudioSource::Filename:
    // A record whose source is the file name counts as unresolved, the same as one with no source.
    case graph::AudioSource::None:
      ++counts.unresolved;
      break;
  }
  // Counted apart from the source, so one record can raise this counter as well as one of those
  // above.
  if (record.truth_conflict && !record.truth_conflict->empty()) ++counts.truth_conflicts;
}

// Files the node into the groups its record names; true when it joined any.
bool group_record(std::string_view id, const graph::AudioMetadata& record, std::int32_t width,
                  Groups& groups, pipeline::AudioStageCounts& counts) {
  // The three fields are tried independently: a record can join one BPM bucket, one key group and
  // one genre group, or none of them.
  bool joined = false;
  if (record.bpm) {
    if (is_sensible_bpm(*record.bpm)) {
      // Rounds down to a multiple of the width, which becomes the bucket's key. With width 5, a
      // BPM of 127.9 gives floor(25.58) = 25 steps and so the bucket 125. The sensible-BPM test
      // must come first, because casting a NaN or a huge float to an integer is undefined.
      const float steps = std::floor(*record.bpm / static_cast<float>(width));
      groups.bpm_buckets[width * static_cast<std::int32_t>(steps)].emplace_back(id);
      joined = true;
    } else {
      ++counts.skipped_nonsense_bpm;
    }
  }
  if (record.initial_key) {
    // Trimming and upper-casing let " 8a" and "8A" share one group. Text that is blank after
    // trimming joins nothing.
    std::string key = ascii_upper(kit::trim_unicode_whitespace(*record.initial_key));
    if (!key.empty()) {
      groups.keys[std::move(key)].emplace_back(id);
      joined = true;
    }
  }
  if (record.genre) {
    std::string genre = kit::ascii_lower(kit::trim_unicode_whitespace(*record.genre));
    if (!genre.empty()) {
      groups.genres[std::move(genre)].emplace_back(id);
      joined = true;
    }
  }
  return joined;
}

void make_bpm_clusters(Groups& groups, std::int32_t width, AudioStageOutput& out) {
  for (auto& [low, ids] : groups.bpm_buckets) {
    // Takes the ids out of the bucket, leaving it emptied. A bucket with a single track yields no
    // cluster and no edges.
    auto members = normalize_cluster_members(std::move(ids));
    if (!members) continue;
    // The bucket holds tempos from low up to, but not including, low + width; the texts name the
    // last whole number in it. Low 125 with width 5 gives "bpm_bucket_125_129".
    const std::int64_t high = static_cast<std::int64_t>(low) + width - 1;
    const std::string evidence = fmt::format("bpm_bucket_{}_{}", low, high);
    // Starts at 1 because the first member is the source of each edge: three members give two
    // edges, not one for each pair. The first member is the lowest id, which push_audio_cluster
    // also makes canonical.
    for (std::size_t i = 1; i < members->size(); ++i) {
      out.edges.push_back(graph::Edge{members->front(), (*members)[i], graph::EdgeType::AudioBpmBucketOf,
                                      kBpmEdgeWeight, {evidence}});
    }
    // Must come before the members are moved into the cluster below. Key and genre clusters do not
    // add to this count, so it tells how many tracks are in BPM clusters.
    out.counts.clustered_tracks += members->size();
    ++out.counts.bpm_clusters;
    push_audio_cluster(graph::ClusterType::AudioByBpm, std::move(*members),
                       fmt::format("BPM bucket [{}, {}]", low, high), groups.sacred, out.clusters);
  }
}

struct CamelotEntry {
  std::string display;
  CamelotKey key;
  std::vector<graph::NodeId> ids;
};

// Orders by letter first, then number, so 12A comes before 1B.
bool camelot_before(const CamelotKey& a, const CamelotKey& b) {
  return a.letter != b.letter ? a.letter < b.letter : a.number < b.number;
}

// Keys match when they have the same number, whatever the letter (8A and 8B), or the same letter
// and adjacent numbers. Equal keys match too, which joins entries whose texts were spelled
// differently, such as "8A" and "08A".
bool harmonic_neighbours(const CamelotKey& a, const CamelotKey& b) {
  if (a.number == b.number) return true;
  if (a.letter != b.letter) return false;
  const int diff = std::abs(a.number - b.number);
  // The numbers form a ring of twelve, so the shorter way round counts: for 12A and 1A the
  // difference is 11, and min(11, 1) = 1 makes them neighbours.
  return std::min(diff, 12 - diff) == 1;
}

// The display texts ordered by the keys they name, repeats dropped, joined
// with '+'.
std::string harmonic_label(std::vector<std::string> texts) {
  // Sorting brings equal texts together, which std::unique needs to drop repeats. Texts that name
  // no key go after those that do, which keeps the comparison a consistent ordering.
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    auto ka = parse_camelot_key(a);
    auto kb = parse_camelot_key(b);
    if (!ka || !kb) return ka.has_value() && !kb.has_value();
    return camelot_before(*ka, *kb);
  });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return "initial_key harmonic=" + fmt::format("{}", fmt::join(texts, "+"));
}

// Joins the Camelot entries into connected components of harmonic
// neighbours, one cluster each; returns the number made.
std::uint64_t make_harmonic_clusters(std::vector<CamelotEntry> entries, const SacredFlags& sacred,
                                     std::vector<graph::ClusterNode>& clusters) {
  // Fixes the order in which components are started, and with it the order of the clusters.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CamelotEntry& a, const CamelotEntry& b) { return camelot_before(a.key, b.key); });
  std::vector<bool> visited(entries.size(), false);
  std::uint64_t made = 0;
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (visited[start]) continue;
    visited[start] = true;
    // Depth-first walk from one entry. Neighbourhood is followed transitively: 8A, 9A and 10A land
    // in one cluster although 8A and 10A are not neighbours themselves.
    std::vector<std::size_t> stack{start};
    std::vector<std::string> texts;
    std::vector<graph::NodeId> ids;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      texts.push_back(entries[at].display);
      ids.insert(ids.end(), entries[at].ids.begin(), entries[at].ids.end());
      for (std::size_t next = 0; next < entries.size(); ++next) {
        if (visited[next] || !harmonic_neighbours(entries[at].key, entries[next].key)) continue;
        // Marked when pushed, not when popped; otherwise an entry reachable from two others could
        // be pushed twice and its ids repeated in the cluster.
        visited[next] = true;
        stack.push_back(next);
      }
    }
    // The minimum of two applies to the whole component, so one track in 8A and one in 9A are
    // enough for a cluster.
    auto members = normalize_cluster_members(std::move(ids));
    if (!members) continue;
    push_audio_cluster(graph::ClusterType::AudioByKey, std::move(*members), harmonic_label(std::move(texts)), sacred,
                       clusters);
    ++made;
  }
  return made;
}

void make_key_clusters(Groups& groups, AudioStageOutput& out) {
  std::vector<CamelotEntry> camelot;
  std::map<std::string, std::vector<graph::NodeId>> plain;
  for (auto& [text, ids] : groups.keys) {
    // Texts that parse as Camelot keys can be joined with their neighbours; others, such as "AM",
    // are grouped by exact normalised text alone.
    if (auto key = parse_camelot_key(text)) {
      camelot.push_back({display_text(*key), *key, std::move(ids)});
    } else {
      plain.emplace(text, std::move(ids));
    }
  }
  // This assigns the count and the next call adds to it, so the two must stay in this order.
  // Harmonic clusters therefore also precede the plain ones in the output.
  out.counts.key_clusters = make_harmonic_clusters(std::move(camelot), groups.sacred, out.clusters);
  out.counts.key_clusters += build_string_keyed_clusters(std::move(plain), graph::ClusterType::AudioByKey,
                                                         "initial_key", groups.sacred, out.clusters);
}

std::optional<pipeline::PipelineError> check_width(std::uint32_t width) {
  using Kind = pipeline::PipelineError::Kind;
  // Zero has to be refused because group_record divides by the width.
  if (width == 0) return pipeline::PipelineError{Kind::InvalidConfig, "audio_bpm_bucket_width must be > 0", {}};
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  // audio_stage casts the width to a signed 32-bit integer, which must not change its value.
  if (width > kMax) {
    return pipeline::PipelineError{
        Kind::InvalidConfig,
        fmt::format("audio_bpm_bucket_width {} exceeds the largest signed 32-bit integer ({})", width, kMax),
        {}};
  }
  return std::nullopt;
}

}  // namespace

// The number is an 8-bit integer, which fmt prints as digits rather than as a character.
std::string display_text(CamelotKey key) { return fmt::format("{}{}", key.number, key.letter); }

std::optional<CamelotKey> parse_camelot_key(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    kept += c;
  }
  kept = ascii_upper(kept);
  if (kept.empty() || (kept.back() != 'A' && kept.back() != 'B')) return std::nullopt;
  std::string_view digits(kept.data(), kept.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leading zeros are allowed; the value must still fit 8 bits.
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  // At most three significant digits are left to convert, so the value below cannot overflow.
  // "008A" has one and gives 8; "0A" has none, gives 0 and fails the range test.
  if (digits.size() - first > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits.substr(first)) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 12) return std::nullopt;
  return CamelotKey{static_cast<std::uint8_t>(value), kept.back()};
}

std::optional<std::vector<graph::NodeId>> normalize_cluster_members(std::vector<graph::NodeId> ids) {
  if (ids.size() < 2) return std::nullopt;
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

void push_audio_cluster(graph::ClusterType type, std::vector<graph::NodeId> members, std::string label,
                        const SacredFlags& sacred, std::vector<graph::ClusterNode>& clusters) {
  graph::ClusterNode cluster;
  cluster.id = graph::new_node_id();
  cluster.cluster_type = type;
  if (!members.empty()) cluster.canonical = members.front();
  // Reads the members, as the canonical choice above does, so both must run before the list is
  // moved into the cluster.
  cluster.contains_sacred = std::any_of(members.begin(), members.end(), [&](const graph::NodeId& id) {
    auto it = sacred.find(id);
    return it != sacred.end() && it->second;
  });
  cluster.members = std::move(members);
  cluster.confidence = kClusterConfidence;
  cluster.rationale = std::move(label);
  clusters.push_back(std::move(cluster));
}

std::uint64_t build_string_keyed_clusters(std::map<std::string, std::vector<graph::NodeId>> groups,
                                          graph::ClusterType type, std::string_view field,
                                          const SacredFlags& sacred, std::vector<graph::ClusterNode>& clusters) {
  std::uint64_t made = 0;
  for (auto& [text, ids] : groups) {
    auto members = normalize_cluster_members(std::move(ids));
    if (!members) continue;
    push_audio_cluster(type, std::move(*members), fmt::format("{}={}", field, text), sacred, clusters);
    ++made;
  }
  return made;
}

namespace {

// The stage over `items` (file nodes or records): `path_of`, `id_of` and
// `sacred_of` read one; `updated(item, merged)` sets the record on it and
// returns the node to write.
template <typename Item, typename PathOf, typename IdOf, typename SacredOf, typename Updated>
std::expected<AudioStageOutput, pipeline::PipelineError> audio_stage(
    std::span<Item> items, const rekordbox::DeviceExport& device_export, std::uint32_t audio_bpm_bucket_width,
    const TagReader& read_tag, const walk::StepWatch& watch, const PathOf& path_of, const IdOf& id_of,
    const SacredOf& sacred_of, const Updated& updated) {
  // Checked again here because extract_and_cluster_audio_with passes its width on untested.
  if (auto error = check_width(audio_bpm_bucket_width)) return std::unexpected(*error);
  const auto width = static_cast<std::int32_t>(audio_bpm_bucket_width);
  AudioStageOutput out;
  Groups groups;
  watch.begin(items.size(), "files looked at");
  std::uint64_t seen = 0;
  for (Item& item : items) {
    // Progress is reported once per 1024 items; the call after the loop brings the meter to the
    // full count.
    if (++seen % 1024 == 0) watch.set(seen);
    const std::string_view path = path_of(item);
    if (!audio_metadata::is_supported_audio_path(path) || is_resource_fork_name(path)) continue;
    // Asked after the filter, so runs of other files are passed without asking. On a stop the
    // output is dropped, but items already handled keep the records set on them.
    if (watch.stopped()) return std::unexpected(pipeline::PipelineError{pipeline::PipelineError::Kind::Cancelled, {}, {}});
    std::optional<graph::AudioMetadata> dj;
    // Copied because the merge consumes its argument while the export is only lent to the stage.
    if (const graph::AudioMetadata* found = device_export.find(path)) dj = *found;
    graph::AudioMetadata merged = audio_metadata::merge(std::move(dj), read_tag(std::filesystem::path(path)));
    count_record(merged, out.counts);
    const std::string_view id = id_of(item);
    // The groups and this map hold their own copies of the id, so nothing in them refers back to
    // the item.
    if (group_record(id, merged, width, groups, out.counts)) groups.sacred[std::string(id)] = sacred_of(item);
    out.updated_nodes.push_back(updated(item, std::move(merged)));
  }
  watch.set(items.size());
  make_bpm_clusters(groups, width, out);
  make_key_clusters(groups, out);
  out.counts.genre_clusters = build_string_keyed_clusters(std::move(groups.genres), graph::ClusterType::AudioByGenre,
                                                          "genre", groups.sacred, out.clusters);
  return out;
}

}  // namespace

std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio_with(
    std::vector<graph::FileNode>& nodes, const rekordbox::DeviceExport& device_export,
    std::uint32_t audio_bpm_bucket_width, const TagReader& read_tag, const walk::StepWatch& watch) {
  return audio_stage(
      std::span<graph::FileNode>(nodes), device_export, audio_bpm_bucket_width, read_tag, watch,
      [](const graph::FileNode& n) { return std::string_view(n.path.native()); },
      [](const graph::FileNode& n) { return std::string_view(n.id); },
      [](const graph::FileNode& n) { return n.is_sacred; },
      [](graph::FileNode& n, graph::AudioMetadata merged) {
        // The record is set before the node is copied, so the returned copy carries it too.
        n.audio_metadata = std::move(merged);
        return n;
      });
}

std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio(
    std::vector<graph::FileNode>& nodes, const std::filesystem::path& root, std::uint32_t audio_bpm_bucket_width,
    const walk::StepWatch& watch) {
  // The export is read while the arguments of the call below are evaluated, before the check
  // inside the stage could run. Without this test a bad width would be reported only after reading
  // files.
  if (auto error = check_width(audio_bpm_bucket_width)) return std::unexpected(*error);
  return extract_and_cluster_audio_with(nodes, rekordbox::read_device_export(root), audio_bpm_bucket_width,
                                        audio_metadata::read_id3, watch);
}

std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio(
    walk::FileRecords& records, std::string_view volume_id, const std::filesystem::path& root,
    std::uint32_t audio_bpm_bucket_width, const walk::StepWatch& watch) {
  if (auto error = check_width(audio_bpm_bucket_width)) return std::unexpected(*error);
  return audio_stage(
      std::span<walk::FileRecord>(records.records), rekordbox::read_device_export(root), audio_bpm_bucket_width,
      audio_metadata::read_id3, watch, [](const walk::FileRecord& r) { return r.path.native(); },
      [](const walk::FileRecord& r) { return r.id; }, [](const walk::FileRecord& r) { return r.is_sacred; },
      [&](walk::FileRecord& r, graph::AudioMetadata merged) {
        // The record goes into the shared store first and the file's record takes what that
        // returns; the node is then built from the updated record.
        r.audio_metadata = records.keep(std::move(merged));
        return walk::make_file_node(r, volume_id);
      });
}

}  // namespace scan::audio_cluster
