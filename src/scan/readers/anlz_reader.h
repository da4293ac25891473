// Reader of the DJ application's track analysis files (ANLZ0000.DAT).
// The files are big-endian: a "PMAI" file header, then tagged sections to the
// end of the file. Only what the scan uses is decoded (beat grid, cue lists,
// track path); other sections are skipped. Every length is bounds-checked,
// so damaged input gives an error, never a read outside the buffer.
// Stateless and reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scan::rekordbox {

struct AnlzBeat {
  std::uint16_t tempo = 0;    // beats per minute x 100
  std::uint32_t time_ms = 0;  // from the start of the track
};

struct AnlzSection {
  enum class Kind { BeatGrid, CueList, ExtendedCueList, TrackPath, Other };
  Kind kind = Kind::Other;
  std::string fourcc;
  std::vector<AnlzBeat> beats;             // BeatGrid
  std::vector<std::uint32_t> hot_cues;     // CueList, ExtendedCueList: per cue, 0 for a memory cue
  std::string path;                        // TrackPath, as UTF-8
};

struct AnlzFile {
  std::vector<AnlzSection> sections;  // in file order
};

// Names the structure and field that failed, with the byte offset.
struct AnlzParseError {
  std::string message;
};

std::expected<AnlzFile, AnlzParseError> parse_anlz(std::span<const std::uint8_t> bytes);

}  // namespace scan::rekordbox
