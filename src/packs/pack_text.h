// Text rules every pack census shares: the lower-cased path text that the
// path tests search, the file-extension rule of the extension lists, the
// age-folder tables keyed by staleness bucket, saturating byte totals, the
// comma-separated root lists of the pack commands and the count maps the
// censuses carry (their JSON form and their one-line debug form).
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_write.h"
#include "scan/detect/stalescore.h"

namespace packs {

// A count per folder or kind name; only names that occur are present.
using CountMap = std::map<std::string, std::uint64_t>;

// The text with every invalid UTF-8 sequence replaced by U+FFFD, then
// lower-cased with full Unicode lower-casing.
std::string lower_text(std::string_view text);

// The path as text with every invalid UTF-8 sequence replaced by U+FFFD,
// then lower-cased with full Unicode lower-casing. Substring and suffix
// tests on it compare bytes.
std::string lower_path_text(const std::filesystem::path& path);

// The text after the last "." of the path's file name, lower-cased; none
// when the path has no file name, the name has no dot, its only dot leads
// it (".jpg"), or the extension is not valid UTF-8. A trailing dot gives "".
std::optional<std::string> file_extension(const std::filesystem::path& path);

// True when `path`'s file extension is one of `list` (lower-case entries).
bool extension_in(const std::filesystem::path& path, std::initializer_list<std::string_view> list);

// A pack's folder name per staleness bucket.
struct AgeFolders {
  std::string_view hot;
  std::string_view warm;
  std::string_view cold;
  std::string_view frozen;
  std::string_view protected_;
};
std::string_view age_folder(const AgeFolders& table, scan::stalescore::StaleBucket bucket);

// "Hot", "Warm", "Cold", "Frozen" or "Protected", as reasons write them.
std::string_view bucket_text(scan::stalescore::StaleBucket bucket);

// a + b, stopping at the largest value instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// A `--roots` value: split at every comma, each piece trimmed of white
// space, empty pieces dropped, in the order given.
std::vector<std::filesystem::path> split_root_list(std::string_view text);

// Writes the map as a JSON object (keys in byte order).
void write_count_map(kit::json::Writer& writer, const CountMap& map);

// The map as {"key": count, ...} with the keys quoted and escaped as JSON
// strings; "{}" when empty. The form the summary lines print.
std::string count_map_text(const CountMap& map);

}  // namespace packs
