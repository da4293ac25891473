#include "packs/pack_text.h"

#include <limits>

#include "kit/path_text.h"
#include "kit/text.h"

namespace packs {

std::string lower_path_text(const std::filesystem::path& path) { return kit::unicode_lower(kit::utf8_lossy(path.native())); }

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::optional<std::string_view> name = kit::path_file_name(path.native());
  if (!name) return std::nullopt;
  const std::optional<std::string_view> extension = kit::path_extension(*name);
  if (!extension || !kit::is_valid_utf8(*extension)) return std::nullopt;
  return kit::unicode_lower(*extension);
}

bool extension_in(const std::filesystem::path& path, std::initializer_list<std::string_view> list) {
  const std::optional<std::string> extension = file_extension(path);
  if (!extension) return false;
  for (std::string_view entry : list) {
    if (*extension == entry) return true;
  }
  return false;
}

std::string_view age_folder(const AgeFolders& table, stalescore::StaleBucket bucket) {
  switch (bucket) {
    case stalescore::StaleBucket::Hot: return table.hot;
    case stalescore::StaleBucket::Warm: return table.warm;
    case stalescore::StaleBucket::Cold: return table.cold;
    case stalescore::StaleBucket::Frozen: return table.frozen;
    case stalescore::StaleBucket::Protected: return table.protected_;
  }
  return table.protected_;
}

std::string_view bucket_text(stalescore::StaleBucket bucket) { return stalescore::bucket_name(bucket); }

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
