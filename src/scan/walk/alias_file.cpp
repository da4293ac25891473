#include "scan/walk/alias_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace scan::walk {

namespace {

constexpr std::size_t kAliasReadSize = 16;
constexpr std::size_t kFinderInfoSize = 32;
// A bookmark-format alias starts "book", four zero bytes, "mark".
constexpr std::string_view kBookmarkHeader{"book\0\0\0\0mark", 12};
constexpr std::array<const char*, 2> kFinderInfoNames = {"com.apple.FinderInfo",
                                                         "user.com.apple.FinderInfo"};

// A path holding a NUL byte names no file: the system calls would see only
// the text before it, which is another path.
bool names_no_file(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

bool is_symbolic_link(const std::filesystem::path& path) {
  if (names_no_file(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Up to 16 bytes from the start of the open file.
std::size_t read_header_at_start(int fd, std::array<char, kAliasReadSize>& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool is_bookmark_header(const char* head, std::size_t got) {
  return got >= kBookmarkHeader.size() && std::string_view(head, kBookmarkHeader.size()) == kBookmarkHeader;
}

bool is_alis_finder_info(const std::array<char, kFinderInfoSize>& buf, ssize_t n) {
  return n > 7 && std::memcmp(buf.data(), "alis", 4) == 0;
}

// Whether the NUL-separated attribute list holds `name`.
bool lists_name(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t end = list.find('\0');
    if (list.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// Reads up to 16 bytes from the start of a regular file. A FIFO or device
// that took the file's place is not read (the open does not block on it).
bool has_bookmark_header(const std::filesystem::path& path) {
  if (names_no_file(path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, kAliasReadSize> buf{};
  std::size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read_header_at_start(fd, buf);
  ::close(fd);
  return is_bookmark_header(buf.data(), got);
}

bool has_alias_finder_info(const std::filesystem::path& path) {
  if (names_no_file(path)) return false;
  for (const char* name : kFinderInfoNames) {
    std::array<char, kFinderInfoSize> buf{};
    ssize_t n = ::getxattr(path.c_str(), name, buf.data(), buf.size());
    if (is_alis_finder_info(buf, n)) return true;
  }
  return false;
}

// The attribute list decides which names are worth reading; when it cannot
// be listed (too long, or not supported) every name is tried, as by path.
bool has_alias_finder_info(int fd) {
  std::array<char, 1024> names{};
  ssize_t listed = ::flistxattr(fd, names.data(), names.size());
  for (const char* name : kFinderInfoNames) {
    if (listed >= 0 && !lists_name(std::string_view(names.data(), static_cast<std::size_t>(listed)), name)) continue;
    std::array<char, kFinderInfoSize> buf{};
    if (is_alis_finder_info(buf, ::fgetxattr(fd, name, buf.data(), buf.size()))) return true;
  }
  return false;
}

}  // namespace

bool is_macos_alias_file(const std::filesystem::path& path) {
  if (is_symbolic_link(path)) return false;
  if (has_bookmark_header(path)) return true;
  return has_alias_finder_info(path);
}

bool is_macos_alias_open_file(std::string_view, int fd) {
  std::array<char, kAliasReadSize> buf{};
  if (is_bookmark_header(buf.data(), read_header_at_start(fd, buf))) return true;
  return has_alias_finder_info(fd);
}

bool is_macos_alias_open_file(std::string_view, int fd, std::span<const std::uint8_t> head) {
  if (is_bookmark_header(reinterpret_cast<const char*>(head.data()), head.size())) return true;
  return has_alias_finder_info(fd);
}

}  // namespace scan::walk
