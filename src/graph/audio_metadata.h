// The per-track audio facts a file node may carry: where they came from,
// tag texts, tempo, key, audio properties, DJ-analysis facts and the facts
// on which the DJ analysis and the tag disagree. A plain value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_pull.h"
#include "kit/json_read.h"

namespace graph {

enum class AudioSource : std::uint8_t { Rekordbox = 0, Id3 = 1, Filename = 2, None = 3 };
enum class AudioTruthConflict : std::uint8_t { Bpm = 0, DurationMs = 1 };

// The JSON words in declaration order.
inline constexpr std::array<std::string_view, 4> kAudioSourceNames = {"rekordbox", "id3",
                                                                      "filename", "none"};
inline constexpr std::array<std::string_view, 2> kAudioTruthConflictNames = {"bpm",
                                                                             "duration_ms"};

std::string_view variant_name(AudioSource source);
std::string_view variant_name(AudioTruthConflict conflict);

struct AudioMetadata {
  AudioSource source = AudioSource::None;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint32_t> year;
  std::optional<std::string> genre;
  std::optional<float> bpm;
  std::optional<std::string> initial_key;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> sample_rate_hz;
  std::optional<bool> beat_grid_present;
  std::optional<std::uint32_t> hot_cue_count;
  // Absent, or the facts in conflict; its key is left out of the JSON when
  // absent.
  std::optional<std::vector<AudioTruthConflict>> truth_conflict;

  bool operator==(const AudioMetadata&) const = default;
};

// JSON: one object, keys in declaration order, null for an absent value
// except `truth_conflict`, whose key is left out when absent; `bpm` at 32-bit
// precision, null when not finite. Returns false when a text was not valid
// UTF-8 (written byte for byte all the same).
bool write_json(std::string& out, const AudioMetadata& audio);

// Reads the object form (only `source` required; missing or null means
// absent) or the array form (the first thirteen values required, the
// fourteenth optional).
bool read_json(kit::json::PullReader& in, AudioMetadata& out);
// A conflict word, also accepted as {"bpm":null}.
bool read_json(kit::json::PullReader& in, AudioTruthConflict& out);

// A conflict list from an already parsed JSON value: an array whose elements
// are conflict words, or {"bpm":null}-style objects.
kit::json::Status read_truth_conflicts(const kit::json::Value& list,
                                       std::vector<AudioTruthConflict>& out);

}  // namespace graph
