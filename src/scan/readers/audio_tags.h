// Audio facts of one track from its own file: the primary tag of the file's
// format (ID3v2 for mp3 and aac, the Vorbis comment for flac, the MP4 item
// list for m4a; never an ID3v1 tag or any other tag in the file) and the
// audio properties duration, bit rate and sample rate. Also the merge of
// those facts with the facts of a DJ analysis file for the same track.
//
// Thread rules: plain functions without shared state; read_id3 reads the
// file on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "graph/audio_metadata.h"

namespace scan::audio_metadata {

// True when the last component's extension is mp3, m4a, aac or flac, in any
// ASCII case ("Track.MP3", "a.b.FLAC"); false for ".mp3" (a hidden name
// without extension) and for an extension that is not valid UTF-8.
bool is_supported_audio_path(std::string_view path);

// The record of one audio file: `source` id3 when the primary tag gave any
// of title, artist, album, year, genre, bpm or initial key, else none.
// Never fails: an unsupported path or unreadable file gives the empty
// record (source none), a file without a primary tag gives the audio
// properties only.
graph::AudioMetadata read_id3(const std::filesystem::path& path);

// Merges a DJ-analysis record (may be absent) into a tag record: tag texts,
// year, bit rate and sample rate from the tag; bpm, initial key and duration
// from the DJ record when it has them; beat grid and hot cues from the DJ
// record only; a conflict where both tempos differ by more than 1.0 or both
// durations by more than 500 ms. An absent DJ record returns the tag record
// unchanged.
graph::AudioMetadata merge(std::optional<graph::AudioMetadata> dj, graph::AudioMetadata tag);

// The first text value of each item the record is built from, as found in
// the primary tag (absent when the tag has no such item or it is empty).
struct TagItems {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> recording_date;
  std::optional<std::string> year;
  std::optional<std::string> initial_key;
  std::optional<std::string> decimal_bpm;
  std::optional<std::string> integer_bpm;
};

// Audio properties as the reader reports them; 0 means not reported.
struct AudioProperties {
  std::uint64_t duration_ms = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t sample_rate_hz = 0;
};

// The record from audio properties and, when the file has a primary tag,
// its items: the conversions of read_id3 without the file access.
graph::AudioMetadata record_from(const AudioProperties& properties, const std::optional<TagItems>& items);

// Item text conversions. Trimming removes Unicode white space.
// The year of a date or timestamp text ("2019", "2019-06", "2019-06-01",
// "2019-06-01T10:20:30Z", ...); none when the text is no such date.
std::optional<std::uint32_t> year_of_date(std::string_view text);
// A year item's text, trimmed: its first four bytes as an unsigned decimal
// number (a leading '+' counts as one of them); none for fewer than four
// bytes, a fourth byte inside a character, or digits that do not parse.
std::optional<std::uint32_t> year_of_year_item(std::string_view text);
// A decimal tempo text, trimmed: decimal or exponent notation, also the
// words for infinity and NaN.
std::optional<float> parse_decimal_bpm(std::string_view text);
// An integer tempo text, trimmed: an unsigned 32-bit decimal number with an
// optional leading '+'.
std::optional<float> parse_integer_bpm(std::string_view text);

}  // namespace scan::audio_metadata
