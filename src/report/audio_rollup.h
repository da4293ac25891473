// The report's audio section: tracks counted by metadata source, one entry
// per track, the unresolved tracks (first 100 paths), and the audio clusters
// with their tempo range and hot-cue totals, BPM-bucket clusters with their
// numeric bounds. A negative or non-finite tempo counts as no tempo here
// (the stored track record is left as it is).
//
// The section is built file node by file node, in any order (tracks are
// listed by their path text; the unresolved paths are the first in node
// order, see node_order.h): of each node only its track, its tempo and hot
// cues by id, and its place among the unresolved are kept.
//
// Thread rules: a roll-up is used by one thread at a time; the free
// functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/cluster_listing.h"
#include "graph/records.h"
#include "report/node_order.h"
#include "report/report_records.h"

namespace report {

// (lo, hi) from a label "BPM bucket [lo, hi]"; nothing for any other text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_bpm_bucket_bounds(std::string_view label);

class AudioRollup {
 public:
  // Each file node once; nodes without audio metadata are passed over.
  void add(const graph::FileNode& node);
  // The same given the node's path, id and audio metadata.
  void add(std::string_view path, std::string_view id, const graph::AudioMetadata& audio);
  // The section, with the audio clusters among `clusters` (in id order).
  ReportAudioMetadata finish(const graph::ClusterListing& clusters) &&;

 private:
  struct Track {
    ReportAudioTrack track;
    NodeOrderKey key;
  };
  struct Unresolved {
    NodeOrderKey key;
  };

  ReportAudioSourceBreakdown sources_;
  std::uint64_t unresolved_count_ = 0;
  std::uint64_t arrivals_ = 0;
  std::vector<Track> tracks_;
  FirstInNodeOrder<Unresolved> unresolved_{100};
  // Looked up by the views a cluster listing holds.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, float, IdHash, std::equal_to<>> tempo_;
  std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>> cues_;
};

// The same over whole lists: `files` in any order, `clusters` by id.
ReportAudioMetadata roll_up_audio(std::span<const graph::FileNode> files,
                                  std::span<const graph::ClusterNode> clusters);

}  // namespace report
