/*
 * Appends 64 KiB chunks until read returns zero, so the size is not asked for beforehand and an
 * empty file gives an empty string.
 */
#include "policy/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace policy {

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The text is fetched before close, which may overwrite errno.
      std::string message = std::generic_category().message(errno);
      ::close(fd);
      return std::unexpected(message);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace policy
