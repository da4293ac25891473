// The DJ application's device export below a scan root: every analysis file
// "PIONEER/USBANLZ/.../ANLZ0000.DAT" is read for the track path it names and
// the facts the application measured (tempo from the beat grid, beat-grid
// presence, hot cues, time of the last beat), giving one AudioMetadata
// record per track, keyed by the track's absolute path under the root.
// A track path read from an analysis file is only compared with the paths
// of scanned files; it is never opened.
//
// Thread rules: plain functions without shared state; the file system is
// read on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "graph/audio_metadata.h"
#include "scan/readers/anlz_reader.h"

namespace scan::rekordbox {

// Why one analysis file gave nothing: it could not be opened (with the
// operating system's error) or its content did not parse.
struct AnlzReadError {
  enum class Kind { Open, Parse };
  Kind kind = Kind::Open;
  std::error_code os_error;    // Open
  AnlzParseError parse_error;  // Parse
};

// The track an analysis file names and the facts measured for it.
struct AnlzTrack {
  std::string track_path;  // as written in the file, UTF-8
  graph::AudioMetadata metadata;
};

// The track of parsed analysis-file sections: none without a track-path
// section (the last one counts). The record has source rekordbox; bpm is
// the median beat tempo to two decimals, duration the time of the last beat
// of the last non-empty beat grid, beat_grid_present true or absent, and
// hot_cue_count the number of cues with a hot-cue number, absent when 0.
std::optional<AnlzTrack> track_of(const AnlzFile& file);

// Reads and parses one analysis file; nothing (no error) when it names no
// track. Files over 64 MiB are refused as a parse error.
std::expected<std::optional<AnlzTrack>, AnlzReadError> read_anlz_file(const std::filesystem::path& path);

// Analysis records by absolute track path. Paths are compared component by
// component, so "/a//b" and "/a/b" are the same key.
class DeviceExport {
 public:
  // Stores the record under `path`, replacing an earlier one.
  void insert(std::string_view path, graph::AudioMetadata metadata);
  // The record of `path`, or null.
  const graph::AudioMetadata* find(std::string_view path) const;
  std::size_t size() const { return by_path_.size(); }
  bool empty() const { return by_path_.empty(); }

 private:
  std::unordered_map<std::string, graph::AudioMetadata> by_path_;
};

// Reads every "ANLZ0000.DAT" below root/PIONEER/USBANLZ (any depth, links
// not followed, the name compared exactly). Each track path, less one
// leading '/', is joined onto the root to make its key; a later file naming
// the same track replaces the earlier record. Unreadable entries, files that
// do not parse and files without a track are skipped silently; a root
// without the folder gives an empty export.
DeviceExport read_device_export(const std::filesystem::path& root);

}  // namespace scan::rekordbox
