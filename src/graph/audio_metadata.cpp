#include "graph/audio_metadata.h"

#include "graph/json_text.h"
#include "graph/record_codec.h"

namespace graph {

std::string_view variant_name(AudioSource source) {
  return kAudioSourceNames.at(static_cast<std::size_t>(source));
}

std::string_view variant_name(AudioTruthConflict conflict) {
  return kAudioTruthConflictNames.at(static_cast<std::size_t>(conflict));
}

namespace {

template <typename Int>
void append_optional_int(std::string& out, const std::optional<Int>& value) {
  if (value) {
    json::append_u64(out, *value);
  } else {
    out.append("null");
  }
}

using kit::json::OneOf;

// The members in the order they are written. The array form may leave off
// the last (the writer leaves truth_conflict out when absent).
struct AudioMetadataCodec : json::RecordCodec<AudioMetadataCodec> {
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
    f.defaulted("truth_conflict", a.truth_conflict);
  }

  static std::span<const std::string_view> names(AudioSource) { return kAudioSourceNames; }
  static std::span<const std::string_view> names(AudioTruthConflict) { return kAudioTruthConflictNames; }
};

}  // namespace

bool write_json(std::string& out, const AudioMetadata& audio) {
  out.append("{\"source\":\"").append(variant_name(audio.source)).append("\",\"title\":");
  bool valid = json::append_optional_string(out, audio.title);
  out.append(",\"artist\":");
  valid &= json::append_optional_string(out, audio.artist);
  out.append(",\"album\":");
  valid &= json::append_optional_string(out, audio.album);
  out.append(",\"year\":");
  append_optional_int(out, audio.year);
  out.append(",\"genre\":");
  valid &= json::append_optional_string(out, audio.genre);
  out.append(",\"bpm\":");
  if (audio.bpm) {
    json::append_f32(out, *audio.bpm);
  } else {
    out.append("null");
  }
  out.append(",\"initial_key\":");
  valid &= json::append_optional_string(out, audio.initial_key);
  out.append(",\"duration_ms\":");
  append_optional_int(out, audio.duration_ms);
  out.append(",\"bitrate_kbps\":");
  append_optional_int(out, audio.bitrate_kbps);
  out.append(",\"sample_rate_hz\":");
  append_optional_int(out, audio.sample_rate_hz);
  out.append(",\"beat_grid_present\":");
  if (audio.beat_grid_present) {
    out.append(*audio.beat_grid_present ? "true" : "false");
  } else {
    out.append("null");
  }
  out.append(",\"hot_cue_count\":");
  append_optional_int(out, audio.hot_cue_count);
  if (audio.truth_conflict) {
    out.append(",\"truth_conflict\":[");
    for (std::size_t i = 0; i < audio.truth_conflict->size(); ++i) {
      if (i != 0) out.push_back(',');
      out.push_back('"');
      out.append(variant_name((*audio.truth_conflict)[i]));
      out.push_back('"');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return valid;
}

bool read_json(kit::json::PullReader& in, AudioMetadata& out) {
  return kit::json::pull_record<AudioMetadataCodec>(in, out);
}

kit::json::Status read_truth_conflicts(const kit::json::Value& list,
                                       std::vector<AudioTruthConflict>& out) {
  if (list.kind != kit::json::Kind::Array) {
    return std::unexpected(kit::json::invalid_type(list, "a sequence"));
  }
  out.clear();
  for (const kit::json::Value& item : list.items) {
    std::size_t index = 0;
    if (auto status = kit::json::decode_enum(item, kAudioTruthConflictNames, index); !status) {
      return status;
    }
    out.push_back(static_cast<AudioTruthConflict>(index));
  }
  return {};
}

bool read_json(kit::json::PullReader& in, AudioTruthConflict& out) {
  return kit::json::pull_enum(in, kAudioTruthConflictNames, out);
}

}  // namespace graph
