#include "packs/pack_text.h"

#include <limits>

#include "kit/path_text.h"
#include "kit/text.h"

namespace packs {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lower_text(std::string_view text) {
  // ASCII text (most paths) takes the short road, which gives the same bytes.
  return is_ascii(text) ? kit::ascii_lower(text) : kit::unicode_lower(kit::utf8_lossy(text));
}

std::string lower_path_text(const std::filesystem::path& path) { return lower_text(path.native()); }

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::optional<std::string_view> name = kit::path_file_name(path.native());
  if (!name) return std::nullopt;
  const std::optional<std::string_view> extension = kit::path_extension(*name);
  if (!extension || !kit::is_valid_utf8(*extension)) return std::nullopt;
  return lower_text(*extension);
}

bool extension_in(const std::filesystem::path& path, std::initializer_list<std::string_view> list) {
  const std::optional<std::string> extension = file_extension(path);
  if (!extension) return false;
  for (std::string_view entry : list) {
    if (*extension == entry) return true;
  }
  return false;
}

std::string_view age_folder(const AgeFolders& table, scan::stalescore::StaleBucket bucket) {
  switch (bucket) {
    case scan::stalescore::StaleBucket::Hot: return table.hot;
    case scan::stalescore::StaleBucket::Warm: return table.warm;
    case scan::stalescore::StaleBucket::Cold: return table.cold;
    case scan::stalescore::StaleBucket::Frozen: return table.frozen;
    case scan::stalescore::StaleBucket::Protected: return table.protected_;
  }
  return table.protected_;
}

std::string_view bucket_text(scan::stalescore::StaleBucket bucket) { return scan::stalescore::bucket_name(bucket); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::vector<std::filesystem::path> split_root_list(std::string_view text) {
  std::vector<std::filesystem::path> roots;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = kit::trim_unicode_whitespace(text.substr(start, end - start));
    if (!piece.empty()) roots.emplace_back(std::string(piece));
    start = end + 1;
  }
  return roots;
}

void write_count_map(kit::json::Writer& writer, const CountMap& map) {
  writer.begin_object();
  for (const auto& [name, count] : map) {
    writer.key(name);
    writer.u64(count);
  }
  writer.end_object();
}

std::string count_map_text(const CountMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, count] : map) {
    if (!first) out += ", ";
    first = false;
    kit::json::append_escaped(out, name);
    out += ": ";
    out += std::to_string(count);
  }
  return out + "}";
}

}  // namespace packs
