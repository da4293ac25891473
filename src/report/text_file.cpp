#include "report/text_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/text.h"

namespace report {
namespace {

std::string system_text(int error_number, const std::string& path) {
  return fmt::format("{} ({})", std::strerror(error_number), path);
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno, path));
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(system_text(error_number, path));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kit::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace report
