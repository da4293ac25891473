#include "graph/edge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "kit/path_text.h"
#include "kit/text.h"

namespace graph::edge {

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

// The extension is the text after the last dot of the file name; a name
// whose only dot is its first character (".alias") has none.
bool has_alias_extension(const std::filesystem::path& path) {
  std::optional<std::string_view> ext = kit::path_extension(path.native());
  return ext && kit::ascii_equal_ignore_case(*ext, "alias");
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got >= kBookmarkHeader.size() &&
         std::string_view(buf.data(), kBookmarkHeader.size()) == kBookmarkHeader;
}

bool has_alias_finder_info(const std::filesystem::path& path) {
  if (names_no_file(path)) return false;
  for (const char* name : kFinderInfoNames) {
    std::array<char, kFinderInfoSize> buf{};
    ssize_t n = ::getxattr(path.c_str(), name, buf.data(), buf.size());
    if (n > 7 && std::memcmp(buf.data(), "alis", 4) == 0) return true;
  }
  return false;
}

}  // namespace

bool is_macos_alias_file(const std::filesystem::path& path) {
  if (is_symbolic_link(path)) return false;
  if (has_alias_extension(path)) return true;
  if (has_bookmark_header(path)) return true;
  return has_alias_finder_info(path);
}

}  // namespace graph::edge
