/*
 * Gathers audio facts node by node and turns them into sorted report tables once the clusters are
 * known. Each add counts the node's source, keeps a track row and stores its tempo and hot cues
 * under the node id; finish then looks cluster members up in those id maps. All nodes must
 * therefore be added before finish, which moves the collected rows out and leaves the collector
 * spent.
 */
#include "report/audio_rollup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <tuple>

#include "kit/text.h"

namespace report {
namespace {

constexpr std::size_t kMaxUnresolvedListed = 100;
constexpr std::uint32_t kFallbackBucketWidth = 5;

// NaN, infinite and negative tempos count as absent, while zero passes. Letting NaN through would
// upset the minimum and maximum as well as the tuple comparisons that sort the clusters.
std::optional<float> usable_tempo(const std::optional<float>& bpm) {
  if (!bpm || !std::isfinite(*bpm) || *bpm < 0.0F) return std::nullopt;
  return bpm;
}

// Allows outer whitespace and one leading plus; the digit test then refuses an empty text, a minus
// or a second plus. A value past 32 bits, such as 4294967296, fails in from_chars instead of
// wrapping.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = kit::trim_unicode_whitespace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t& source_counter(ReportAudioSourceBreakdown& b, graph::AudioSource source) {
  switch (source) {
    case graph::AudioSource::Rekordbox: return b.rekordbox;
    case graph::AudioSource::Id3: return b.id3;
    case graph::AudioSource::Filename: return b.filename;
    case graph::AudioSource::None: break;
  }
  return b.none;
}

struct MemberFacts {
  std::optional<float> first_tempo;
  std::optional<float> bpm_min;
  std::optional<float> bpm_max;
  std::uint64_t hot_cues = 0;
};

// Members missing from a map are skipped, and first_tempo follows member order: tempos 128, 124,
// 130 give first 128, minimum 124, maximum 130. An id listed twice adds its cues twice.
template <typename Tempo, typename Cues>
MemberFacts member_facts(std::span<const std::string_view> members, const Tempo& tempo, const Cues& cues) {
  MemberFacts f;
  for (std::string_view id : members) {
    if (auto t = tempo.find(id); t != tempo.end()) {
      if (!f.first_tempo) f.first_tempo = t->second;
      f.bpm_min = f.bpm_min ? std::min(*f.bpm_min, t->second) : t->second;
      f.bpm_max = f.bpm_max ? std::max(*f.bpm_max, t->second) : t->second;
    }
    if (auto c = cues.find(id); c != cues.end()) f.hot_cues += c->second;
  }
  return f;
}

// An empty result makes finish leave the cluster out of the report.
std::optional<std::string_view> audio_cluster_type(graph::ClusterType type) {
  switch (type) {
    case graph::ClusterType::AudioByBpm: return "audio/by_bpm";
    case graph::ClusterType::AudioByKey: return "audio/by_key";
    case graph::ClusterType::AudioByGenre: return "audio/by_genre";
    default: return std::nullopt;
  }
}

// Rounds the tempo down to a multiple of five: 127.9 / 5 floors to 25, giving 125 to 129. Without
// a tempo the bucket is 0 to 4.
std::pair<std::uint32_t, std::uint32_t> fallback_bucket(const std::optional<float>& first_tempo) {
  if (!first_tempo) return {0, kFallbackBucketWidth - 1};
  const double lo = std::floor(static_cast<double>(*first_tempo) / kFallbackBucketWidth) * kFallbackBucketWidth;
  // The cap keeps the cast within range for huge tempos and leaves room for the upper bound:
  // 4294967291 + 4 is the largest 32-bit value.
  constexpr double kHighest = std::numeric_limits<std::uint32_t>::max() - (kFallbackBucketWidth - 1);
  const auto bucket_lo = static_cast<std::uint32_t>(std::clamp(lo, 0.0, kHighest));
  return {bucket_lo, bucket_lo + kFallbackBucketWidth - 1};
}

}  // namespace

// "BPM bucket [125, 129]" gives 125 and 129. The split is at the first comma, so a second one
// makes the upper number fail. Whether the lower bound is below the upper is not checked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_bpm_bucket_bounds(std::string_view label) {
  constexpr std::string_view kPrefix = "BPM bucket [";
  if (!label.starts_with(kPrefix) || !label.ends_with(']') || label.size() < kPrefix.size() + 1) return std::nullopt;
  std::string_view inner = label.substr(kPrefix.size(), label.size() - kPrefix.size() - 1);
  const std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto lo = parse_u32(inner.substr(0, comma));
  auto hi = parse_u32(inner.substr(comma + 1));
  if (!lo || !hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

void AudioRollup::add(const graph::FileNode& node) {
  if (node.audio_metadata) add(node.path.native(), node.id, *node.audio_metadata);
}

void AudioRollup::add(std::string_view path, std::string_view id, const graph::AudioMetadata& audio) {
  NodeOrderKey key(path, id, arrivals_++);
  ++source_counter(sources_, audio.source);
  if (audio.source == graph::AudioSource::None) {
    ++unresolved_count_;
    unresolved_.offer(Unresolved{key});
  }
  // Filtered once here, so the track row and the cluster figures agree on which tempos exist.
  const std::optional<float> tempo = usable_tempo(audio.bpm);
  // A later node with the same id replaces an earlier one.
  if (tempo) tempo_[std::string(id)] = *tempo;
  if (audio.hot_cue_count) cues_[std::string(id)] = *audio.hot_cue_count;
  // The key is moved away here, so the copy for unresolved_ has to be taken earlier.
  tracks_.push_back(Track{ReportAudioTrack{kit::utf8_lossy(path),
                                           std::string(graph::variant_name(audio.source)), tempo, audio.initial_key,
                                           audio.beat_grid_present, audio.hot_cue_count, audio.duration_ms,
                                           audio.truth_conflict.value_or(std::vector<graph::AudioTruthConflict>{})},
                          std::move(key)});
}

ReportAudioMetadata AudioRollup::finish(const graph::ClusterListing& listing) && {
  ReportAudioMetadata out;
  out.source_breakdown = sources_;
  out.unresolved_count = unresolved_count_;
  for (Unresolved& u : std::move(unresolved_).take()) out.unresolved.push_back(kit::utf8_lossy(u.key.path));
  // By path text; paths that read the same as text keep node order.
  std::sort(tracks_.begin(), tracks_.end(), [](const Track& a, const Track& b) {
    if (auto c = a.track.path.compare(b.track.path); c != 0) return c < 0;
    return compare_node_order(a.key, b.key) < 0;
  });
  out.tracks.reserve(tracks_.size());
  for (Track& t : tracks_) out.tracks.push_back(std::move(t.track));
  tracks_ = {};

  const std::span<const graph::ClusterNode> clusters = listing.clusters();
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const graph::ClusterNode& cluster = clusters[i];
    auto type = audio_cluster_type(cluster.cluster_type);
    if (!type) continue;
    const std::span<const std::string_view> members = listing.members(i);
    const MemberFacts facts = member_facts(members, tempo_, cues_);
    // The track count covers all members, including those without a known tempo, whereas the tempo
    // range stays empty when no member has one.
    out.clusters.push_back(ReportAudioCluster{std::string(*type), cluster.rationale, members.size(),
                                              facts.bpm_min, facts.bpm_max, facts.hot_cues,
                                              cluster.contains_sacred});
    if (cluster.cluster_type != graph::ClusterType::AudioByBpm) continue;
    // Bounds written in the rationale win. The fallback looks at the first tempo alone, so members
    // at 124 and 126 would be shown as bucket 120 to 124.
    auto bounds = parse_bpm_bucket_bounds(cluster.rationale);
    if (!bounds) bounds = fallback_bucket(facts.first_tempo);
    // These tempo fields are plain numbers, so a cluster without tempos shows 0.0 here but an
    // empty range in the general list.
    out.bpm_clusters.push_back(ReportAudioBpmCluster{bounds->first, bounds->second, members.size(),
                                                     facts.bpm_min.value_or(0.0F), facts.bpm_max.value_or(0.0F),
                                                     facts.hot_cues, cluster.contains_sacred});
  }
  // Ties are broken by what the entries show, so that the clusters' random
  // ids never decide the order.
  std::stable_sort(out.clusters.begin(), out.clusters.end(), [](const ReportAudioCluster& a, const ReportAudioCluster& b) {
    auto shown = [](const ReportAudioCluster& c) {
      // Labels compare as text, so a bucket starting at 125 comes before one starting at 95; an
      // empty tempo sorts before any number.
      return std::tie(c.cluster_type, c.label, c.track_count, c.bpm_min, c.bpm_max, c.total_hot_cues, c.contains_sacred);
    };
    return shown(a) < shown(b);
  });
  std::stable_sort(out.bpm_clusters.begin(), out.bpm_clusters.end(),
                   [](const ReportAudioBpmCluster& a, const ReportAudioBpmCluster& b) {
                     auto shown = [](const ReportAudioBpmCluster& c) {
                       // Bounds compare as numbers here, so 95 comes before 125.
                       return std::tie(c.bucket_lo, c.bucket_hi, c.track_count, c.bpm_min, c.bpm_max,
                                       c.total_hot_cues, c.contains_sacred);
                     };
                     return shown(a) < shown(b);
                   });
  return out;
}

ReportAudioMetadata roll_up_audio(std::span<const graph::FileNode> files,
                                  std::span<const graph::ClusterNode> clusters) {
  AudioRollup rollup;
  for (const graph::FileNode& node : files) rollup.add(node);
  // The listing is built from a copy, which leaves the caller's clusters untouched.
  return std::move(rollup).finish(graph::ClusterListing(std::vector<graph::ClusterNode>(clusters.begin(), clusters.end())));
}

}  // namespace report
