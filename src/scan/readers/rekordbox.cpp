/*
 * Turns a device's export folder into a lookup from track path to measured facts.
 * read_device_export walks the folder and hands each matching file to read_anlz_file, which loads
 * the bytes, has them parsed and lets track_of fold the sections into one record. Storing and
 * looking up both pass through path_key, so the two sides must keep using the same normal form.
 * Errors travel up as AnlzReadError as far as read_anlz_file's caller; the folder walk drops them
 * and goes on.
 */
#include "scan/readers/rekordbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "kit/path_text.h"
#include "scan/walk/walker.h"

namespace scan::rekordbox {
namespace {

// Checked against the size fstat reports before the buffer is allocated, so it also bounds the
// memory one file can take. A file of exactly this size is still read.
constexpr std::uint64_t kMaxAnlzFileSize = 64ull * 1024 * 1024;

AnlzReadError open_error(int error) {
  return AnlzReadError{AnlzReadError::Kind::Open, std::error_code(error, std::generic_category()), {}};
}

AnlzReadError parse_error(std::string message) {
  return AnlzReadError{AnlzReadError::Kind::Parse, {}, AnlzParseError{std::move(message)}};
}

// The whole content of a regular file. Opened without blocking so that a
// file replaced by a pipe after the walk cannot hang the read, and never
// through a final link, which could name a file anywhere.
std::expected<std::vector<std::uint8_t>, AnlzReadError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(open_error(errno));
  struct stat st {};
  std::expected<std::vector<std::uint8_t>, AnlzReadError> out;
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read.
  // The branches set `out` instead of returning, so each of them reaches the close below.
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(open_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    // fstat succeeded and left no errno, so a code is supplied by hand.
    out = std::unexpected(open_error(EINVAL));
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxAnlzFileSize) {
    out = std::unexpected(parse_error("file header: file larger than 64 MiB"));
  } else {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the size fstat gave; without this exit the loop would
      // never finish.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that shrank meanwhile is parsed as far as it was read.
    bytes.resize(done);
    *out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// The median tempo (beats per minute x 100) in beats per minute, rounded to
// two decimals in 32-bit arithmetic.
float median_bpm(std::vector<std::uint16_t> tempos) {
  // Needs at least one tempo, since an empty list would index out of range; track_of checks this
  // first. An even count averages the middle pair in whole hundredths: 12800 and 12803 give 12801,
  // that is 128.01.
  std::sort(tempos.begin(), tempos.end());
  const std::size_t mid = tempos.size() / 2;
  const std::uint32_t median = tempos.size() % 2 == 1
                                   ? tempos[mid]
                                   : (static_cast<std::uint32_t>(tempos[mid - 1]) + tempos[mid]) / 2;
  const float hundredths = static_cast<float>(median) / 100.0f * 100.0f;
  return std::round(hundredths) / 100.0f;
}

// The path text with repeated separators and "." components dropped, so
// that equal paths give equal keys.
std::string path_key(std::string_view path) {
  std::string out;
  for (const kit::PathComponent& part : kit::path_components(path)) {
    if (part.kind == kit::ComponentKind::RootDir) {
      out = "/";
      continue;
    }
    // The root already ends in '/', so no second one is added: "/a//b" grows as "/", "/a", "/a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return out;
}

}  // namespace

std::optional<AnlzTrack> track_of(const AnlzFile& file) {
  std::vector<std::uint16_t> tempos;
  bool has_grid = false;
  std::uint32_t last_beat_ms = 0;
  std::uint32_t hot_cues = 0;
  std::optional<std::string> path;
  for (const AnlzSection& section : file.sections) {
    switch (section.kind) {
      case AnlzSection::Kind::BeatGrid:
        // Skipping an empty grid keeps back() valid and leaves the time taken from an earlier grid
        // in place.
        if (section.beats.empty()) break;
        has_grid = true;
        // Tempos of all grids are pooled for the median, whereas the last beat time is overwritten
        // by each later grid.
        for (const AnlzBeat& beat : section.beats) tempos.push_back(beat.tempo);
        last_beat_ms = section.beats.back().time_ms;
        break;
      case AnlzSection::Kind::CueList:
      case AnlzSection::Kind::ExtendedCueList:
        for (std::uint32_t number : section.hot_cues) {
          if (number != 0 && hot_cues < std::numeric_limits<std::uint32_t>::max()) ++hot_cues;
        }
        break;
      case AnlzSection::Kind::TrackPath:
        path = section.path;
        break;
      case AnlzSection::Kind::Other:
        break;
    }
  }
  if (!path) return std::nullopt;
  AnlzTrack track{std::move(*path), {}};
  graph::AudioMetadata& m = track.metadata;
  m.source = graph::AudioSource::Rekordbox;
  if (!tempos.empty()) m.bpm = median_bpm(std::move(tempos));
  if (has_grid) {
    m.duration_ms = last_beat_ms;
    m.beat_grid_present = true;
  }
  if (hot_cues > 0) m.hot_cue_count = hot_cues;
  return track;
}

std::expected<std::optional<AnlzTrack>, AnlzReadError> read_anlz_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse_anlz(*bytes);
  if (!parsed) return std::unexpected(AnlzReadError{AnlzReadError::Kind::Parse, {}, parsed.error()});
  // A file without a track path is a success holding nullopt, so callers have two layers to test.
  return track_of(*parsed);
}

void DeviceExport::insert(std::string_view path, graph::AudioMetadata metadata) {
  by_path_.insert_or_assign(path_key(path), std::move(metadata));
}

// The pointer refers into the map and survives later inserts of other paths; inserting the same
// path again overwrites the record it points to.
const graph::AudioMetadata* DeviceExport::find(std::string_view path) const {
  auto it = by_path_.find(path_key(path));
  return it == by_path_.end() ? nullptr : &it->second;
}

DeviceExport read_device_export(const std::filesystem::path& root) {
  DeviceExport out;
  const std::filesystem::path folder = root / "PIONEER" / "USBANLZ";
  std::error_code ec;
  // The error_code overload keeps a missing folder from throwing.
  if (!std::filesystem::is_directory(folder, ec)) return out;
  walk::walk_tree(folder, std::nullopt, [&](const walk::WalkEntry* entry, const walk::WalkError*) {
    if (!entry || entry->type != walk::EntryType::Regular || kit::path_file_name(entry->path) != "ANLZ0000.DAT") {
      return true;
    }
    auto result = read_anlz_file(entry->path);
    if (!result || !*result) return true;
    std::string_view track = (*result)->track_path;
    // "/Contents/a.mp3" under root "/media/usb" becomes "/media/usb/Contents/a.mp3". The view
    // stays valid through the insert because only the metadata is moved out of the result.
    if (track.starts_with('/')) track.remove_prefix(1);
    out.insert(kit::path_join(root.native(), track), std::move((*result)->metadata));
    return true;
  });
  return out;
}

}  // namespace scan::rekordbox
