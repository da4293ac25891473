#include "graph/audio_metadata.h"

#include <cmath>
#include <limits>

#include "graph/json_fields.h"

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

constexpr std::array<std::string_view, 14> kAudioFields = {
    "source",       "title",          "artist",       "album",
    "year",         "genre",          "bpm",          "initial_key",
    "duration_ms",  "bitrate_kbps",   "sample_rate_hz", "beat_grid_present",
    "hot_cue_count", "truth_conflict",
};
constexpr std::array<int, 1> kAudioRequired = {0};
constexpr json::RecordShape kAudioShape{"struct AudioMetadata", kAudioFields, kAudioRequired, true,
                                        13};

bool read_optional_u32(kit::json::PullReader& in, std::optional<std::uint32_t>& out) {
  return json::read_optional(in, out, json::read_u32);
}

// Any JSON number, narrowed to 32 bits; a magnitude beyond the float range
// becomes an infinity of its sign.
bool read_f32(kit::json::PullReader& in, float& out) {
  double wide = 0;
  if (!in.read_f64(wide)) return false;
  if (std::abs(wide) > std::numeric_limits<float>::max()) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    out = wide > 0 ? kInfinity : -kInfinity;
  } else {
    out = static_cast<float>(wide);
  }
  return true;
}

bool read_conflict_list(kit::json::PullReader& in, std::vector<AudioTruthConflict>& out) {
  return json::read_list(in, out,
                         [](kit::json::PullReader& r, AudioTruthConflict& c) { return read_json(r, c); });
}

bool read_audio_field(kit::json::PullReader& in, AudioMetadata& out, int index) {
  switch (index) {
    case 0: return json::read_enum(in, kAudioSourceNames, out.source);
    case 1: return json::read_optional_string(in, out.title);
    case 2: return json::read_optional_string(in, out.artist);
    case 3: return json::read_optional_string(in, out.album);
    case 4: return read_optional_u32(in, out.year);
    case 5: return json::read_optional_string(in, out.genre);
    case 6: return json::read_optional(in, out.bpm, read_f32);
    case 7: return json::read_optional_string(in, out.initial_key);
    case 8: return json::read_optional(in, out.duration_ms, json::read_u64);
    case 9: return read_optional_u32(in, out.bitrate_kbps);
    case 10: return read_optional_u32(in, out.sample_rate_hz);
    case 11:
      return json::read_optional(in, out.beat_grid_present,
                                 [](kit::json::PullReader& r, bool& v) { return r.read_bool(v); });
    case 12: return read_optional_u32(in, out.hot_cue_count);
    default: return json::read_optional(in, out.truth_conflict, read_conflict_list);
  }
}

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
  return json::read_record(in, kAudioShape, out, read_audio_field);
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
  return json::read_enum(in, kAudioTruthConflictNames, out);
}

}  // namespace graph
