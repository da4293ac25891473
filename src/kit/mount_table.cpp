#include "kit/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "kit/file_read.h"
#include "kit/path_text.h"

namespace kit {

namespace {

// A whole decimal number, nothing before or after it.
template <typename T>
bool mount_table_number(std::string_view text, T& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A path field with its escapes undone; false when a "\" does not begin
// three octal digits of one byte.
bool mount_table_unescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\\') {
      out.push_back(text[k]);
      continue;
    }
    if (text.size() - k < 4) return false;
    unsigned value = 0;
    for (std::size_t d = 1; d <= 3; ++d) {
      const char c = text[k + d];
      if (c < '0' || c > '7') return false;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0377) return false;
    out.push_back(static_cast<char>(value));
    k += 3;
  }
  return true;
}

// An absolute path with no empty, "." or ".." part (or "/" itself).
bool mount_table_normal_path(const std::string& path) {
  return path == "/" || (path.starts_with('/') && is_plain_path(path));
}

}  // namespace

std::expected<std::vector<MountEntry>, std::string> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected(fmt::format("mount table line {}: it does not end", number));
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    auto broken = [number](std::string_view what) {
      return std::unexpected(fmt::format("mount table line {}: {}", number, what));
    };
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const std::size_t space = line.find(' ', at);
      fields.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
    // The six fixed fields, the optional ones, "-", and the file system's
    // type at least (the fields after it are not needed here).
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash >= fields.size() || dash + 1 >= fields.size()) return broken("no \"-\" before the file system's fields");
    for (std::size_t k = 0; k <= dash + 1; ++k) {
      if (fields[k].empty()) return broken("an empty field");
    }
    MountEntry entry;
    if (!mount_table_number(fields[0], entry.id) || !mount_table_number(fields[1], entry.parent)) {
      return broken("a mount id that is not a number");
    }
    const std::size_t colon = fields[2].find(':');
    if (colon == std::string_view::npos || !mount_table_number(fields[2].substr(0, colon), entry.major) ||
        !mount_table_number(fields[2].substr(colon + 1), entry.minor)) {
      return broken("a device that is not major:minor");
    }
    std::string root;
    std::string mount_point;
    if (!mount_table_unescape(fields[3], root) || !mount_table_unescape(fields[4], mount_point)) {
      return broken("a path with a broken escape");
    }
    if (mount_table_normal_path(root)) entry.root = std::move(root);
    if (mount_table_normal_path(mount_point)) entry.mount_point = std::move(mount_point);
    entry.type = std::string(fields[dash + 1]);
    if (dash + 3 < fields.size()) entry.options = std::string(fields[dash + 3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::expected<std::string, std::string>> mount_option(const MountEntry& entry, std::string_view key) {
  std::string_view rest = entry.options;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (!option.starts_with(key) || option.size() <= key.size() || option[key.size()] != '=') continue;
    std::string value;
    if (!mount_table_unescape(option.substr(key.size() + 1), value)) {
      return std::expected<std::string, std::string>(std::unexpect, fmt::format("option {}: a broken escape", key));
    }
    return std::expected<std::string, std::string>(std::move(value));
  }
  return std::nullopt;
}

std::expected<std::vector<MountEntry>, std::string> read_mount_table() {
  auto text = read_file("/proc/self/mountinfo");
  if (!text) return std::unexpected(fmt::format("read /proc/self/mountinfo: {}", text.error().text()));
  return parse_mount_table(*text);
}

std::expected<std::uint64_t, int> mount_id_of(int fd) {
#ifdef STATX_MNT_ID
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
    return static_cast<std::uint64_t>(sx.stx_mnt_id);
  }
#endif
  auto info = read_file(fmt::format("/proc/self/fdinfo/{}", fd));
  if (!info) return std::unexpected(info.error().error_number);
  std::string_view rest = *info;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with("mnt_id:")) continue;
    line.remove_prefix(7);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t id = 0;
    if (mount_table_number(line, id)) return id;
    break;
  }
  return std::unexpected(ENOTSUP);
}

}  // namespace kit
