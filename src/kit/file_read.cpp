#include "kit/file_read.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kit {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string FileReadError::text() const { return os_error_text(error_number); }

std::expected<void, FileReadError> read_file_chunks(const std::string& path,
                                                    const std::function<bool(std::string_view)>& take, int dir_fd) {
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{FileReadError::Step::Open, errno});
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(FileReadError{FileReadError::Step::Read, error});
    }
    if (n == 0) break;
    if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  return {};
}

std::expected<std::string, FileReadError> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{FileReadError::Step::Open, errno});
  auto text = read_open_file(fd);
  ::close(fd);
  return text;
}

std::expected<std::string, FileReadError> read_open_file(int fd) {
  // Read straight into a text of the file's size (a large file is not
  // copied piece by piece into a growing one); a file that grows meanwhile
  // is read on to its end.
  struct stat st {};
  std::size_t capacity = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::string text;
  std::size_t used = 0;
  // The storage is read into at once: filling it with zeros first would
  // touch every page of a large file twice.
  auto grow = [&text](std::size_t size) { text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  grow(capacity);
  for (;;) {
    if (used == text.size()) grow(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileReadError{FileReadError::Step::Read, errno});
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace kit
