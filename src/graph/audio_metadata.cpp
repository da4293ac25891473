/*
 * Converts audio facts to JSON and back. One field list, AudioMetadataCodec::fields, serves both
 * the writer and the pull reader, so the two agree on keys and order. Enumerations travel as
 * words, found by using the enumerator's number as an index into the header's name tables. A
 * conflict list can also be decoded from a value that is already parsed.
 */
#include "graph/audio_metadata.h"

#include "graph/record_codec.h"

namespace graph {

// The lookup is bounds-checked: a number past the table, possible only through a cast, throws
// std::out_of_range.
std::string_view variant_name(AudioSource source) {
  return kAudioSourceNames.at(static_cast<std::size_t>(source));
}

std::string_view variant_name(AudioTruthConflict conflict) {
  return kAudioTruthConflictNames.at(static_cast<std::size_t>(conflict));
}

namespace {

using kit::json::OneOf;

// The members in the order they are written. truth_conflict is left out
// when absent, so the array form may leave it off too.
struct AudioMetadataCodec : json::RecordCodec<AudioMetadataCodec> {
  // Accepting the array form makes the order of the calls in fields part of the format: swapping
  // two would change what a stored array means.
  template <typename T>
  static constexpr bool array_form = true;

  static constexpr std::string_view name(std::type_identity<AudioMetadata>) { return "AudioMetadata"; }
  template <typename F, OneOf<AudioMetadata> R>
  static void fields(F& f, R& a) {
    f.required("source", a.source);
    f.nullable("title", a.title);
    f.nullable("artist", a.artist);
    f.nullable("album", a.album);
    f.nullable("year", a.year);
    f.nullable("genre", a.genre);
    f.nullable("bpm", a.bpm);
    f.nullable("initial_key", a.initial_key);
    f.nullable("duration_ms", a.duration_ms);
    f.nullable("bitrate_kbps", a.bitrate_kbps);
    f.nullable("sample_rate_hz", a.sample_rate_hz);
    f.nullable("beat_grid_present", a.beat_grid_present);
    f.nullable("hot_cue_count", a.hot_cue_count);
    // Must stay last, since a value that may be missing from an array can only be missed at its
    // end.
    f.omitted("truth_conflict", a.truth_conflict);
  }

  static std::span<const std::string_view> names(AudioSource) { return kAudioSourceNames; }
  static std::span<const std::string_view> names(AudioTruthConflict) { return kAudioTruthConflictNames; }
};

}  // namespace

bool write_json(std::string& out, const AudioMetadata& audio) {
  return json::append_record<AudioMetadataCodec>(out, audio).valid;
}

bool read_json(kit::json::PullReader& in, AudioMetadata& out) {
  return kit::json::pull_record<AudioMetadataCodec>(in, out);
}

kit::json::Status read_truth_conflicts(const kit::json::Value& list,
                                       std::vector<AudioTruthConflict>& out) {
  if (list.kind != kit::json::Kind::Array) {
    return std::unexpected(kit::json::invalid_type(list, "a sequence"));
  }
  // Cleared only after the kind check, so a value that is not an array leaves the list untouched.
  // A bad element further on leaves the words before it in place.
  out.clear();
  for (const kit::json::Value& item : list.items) {
    std::size_t index = 0;
    if (auto status = kit::json::decode_enum(item, kAudioTruthConflictNames, index); !status) {
      return status;
    }
    // The index is the word's place in the name table, which follows the enum: "duration_ms" gives
    // 1, DurationMs.
    out.push_back(static_cast<AudioTruthConflict>(index));
  }
  return {};
}

bool read_json(kit::json::PullReader& in, AudioTruthConflict& out) {
  return kit::json::pull_enum(in, kAudioTruthConflictNames, out);
}

}  // namespace graph
