/*
 * Reads files in two ways: plainly, by path or descriptor to the end, and strictly, for files that
 * must be regular, not links, and within a size limit. The plain readers return errno with the
 * step that failed, or its text. The strict path opens by name without following a final link,
 * checks the opened descriptor, then reads with the limit enforced again, since a file can grow
 * after its size was checked. Whole-file readers size their buffer from the file's status and go
 * on until a read returns nothing.
 */
#include "kit/file_read.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/byte_size.h"

namespace kit {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string FileReadError::text() const { return os_error_text(error_number); }

// The view given to `take` points into a buffer that the next read overwrites, so a receiver must
// copy what it wants to keep.
std::expected<void, FileReadError> read_file_chunks(const std::string& path,
                                                    const std::function<bool(std::string_view)>& take, int dir_fd) {
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{FileReadError::Step::Open, errno});
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any byte came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(FileReadError{FileReadError::Step::Read, error});
    }
    if (n == 0) break;
    // Stopping early leaves through the same close as the end of the file and returns success.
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
  // The extra byte leaves room for the read that finds the end. A file of 100 bytes gets 101: the
  // first read can fill 100, and the next returns 0 without the text having to double. Pipes, and
  // files that report size 0, start at 64 KiB.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::string text;
  std::size_t used = 0;
  // The storage is read into at once: filling it with zeros first would
  // touch every page of a large file twice.
  auto grow = [&text](std::size_t size) { text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  grow(capacity);
  for (;;) {
    // A read into no space returns 0, which would pass for the end of the file, so the text must
    // grow first.
    if (used == text.size()) grow(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileReadError{FileReadError::Step::Read, errno});
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // What lies past `used` was never filled by a read and must not reach the caller.
  text.resize(used);
  return text;
}

std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

namespace {

std::string_view kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

std::expected<UniqueFd, KeptFileError> open_kept_file_at(int dir_fd, const std::string& name, int flags, mode_t mode,
                                                         std::optional<std::uint64_t> limit, struct stat* status) {
  // Without O_NONBLOCK, opening a FIFO to read would wait for a writer before its type could be
  // checked. O_NOCTTY keeps a terminal at the name from becoming the controlling one.
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    // The fstatat below may overwrite errno, and this is the error to report.
    const int err = errno;
    // Where a link leads to a folder, O_NOFOLLOW with O_CREAT fails with
    // EISDIR or EEXIST rather than ELOOP: what is at the name says which.
    struct stat st {};
    // If this look fails too, or finds a regular file, the open's own error stands: ENOENT for
    // nothing there, EACCES for a file the process may not open.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(KeptFileError{KeptFileError::Kind::kLink, ELOOP, 0, 0});
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected(KeptFileError{KeptFileError::Kind::kNotRegular, err, 0, 0, st.st_mode});
      }
    }
    return std::unexpected(KeptFileError{KeptFileError::Kind::kOpen, err, 0, 0});
  }
  struct stat st {};
  // The checks from here on use the descriptor, not the name, so they hold for the very file that
  // is read even if the name is given to another.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(KeptFileError{KeptFileError::Kind::kOpen, errno, 0, 0});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(KeptFileError{KeptFileError::Kind::kNotRegular, EINVAL, 0, 0, st.st_mode});
  }
  // A file of exactly `limit` bytes is accepted.
  if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) {
    return std::unexpected(
        KeptFileError{KeptFileError::Kind::kTooLarge, EFBIG, static_cast<std::uint64_t>(st.st_size), *limit});
  }
  // Reads and appends wait as they would for any file.
  if (const int got = ::fcntl(fd.get(), F_GETFL); got != -1) (void)::fcntl(fd.get(), F_SETFL, got & ~O_NONBLOCK);
  // Filled in only on success; the error returns above leave the caller's struct untouched.
  if (status) *status = st;
  return fd;
}

std::expected<std::string, KeptFileError> read_kept_open_file(int fd, std::uint64_t limit) {
  struct stat st {};
  std::uint64_t expect = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    // At offset 30 of a 100-byte file, 70 bytes are expected. An offset past the end gives 0
    // instead of wrapping to a huge unsigned number.
    expect = size > from ? size - from : 0;
    if (expect > limit) return std::unexpected(KeptFileError{KeptFileError::Kind::kTooLarge, EFBIG, expect, limit});
  }
  std::string text;
  // One byte past what the status said, so that the end is seen by the
  // first read that returns nothing, and a file that grows meanwhile is
  // caught at the limit rather than read on.
  text.resize_and_overwrite(static_cast<std::size_t>(std::min<std::uint64_t>(expect, limit)) + 1,
                            [](char*, std::size_t n) { return n; });
  std::size_t used = 0;
  for (;;) {
    // With limit 10 and 4 bytes expected, the text starts at 5 bytes. If the file has grown and
    // fills them, the next size is min(11, 5 * 2 + 4096) = 11; if those fill too, 11 is over the
    // limit and the read fails. The text thus never exceeds limit + 1 bytes.
    if (used == text.size()) {
      if (used > limit) {
        // The size reported here is what was read so far, not the file's full length.
        return std::unexpected(KeptFileError{KeptFileError::Kind::kTooLarge, EFBIG, used, limit});
      }
      const std::size_t next = static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, used * 2 + 4096));
      text.resize_and_overwrite(next, [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(KeptFileError{KeptFileError::Kind::kRead, errno, 0, 0});
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(KeptFileError{KeptFileError::Kind::kTooLarge, EFBIG, used, limit});
  text.resize(used);
  return text;
}

std::expected<std::optional<std::string>, KeptFileError> read_kept_file_at(int dir_fd, const std::string& name,
                                                                         std::uint64_t limit, struct stat* status) {
  auto fd = open_kept_file_at(dir_fd, name, O_RDONLY, 0, limit, status);
  if (!fd) {
    // Only ENOENT means absent. A link that leads nowhere is still kLink, and an empty file yields
    // an empty string, not an empty optional.
    if (fd.error().kind == KeptFileError::Kind::kOpen && fd.error().error_number == ENOENT) {
      return std::optional<std::string>();
    }
    return std::unexpected(fd.error());
  }
  auto text = read_kept_open_file(fd->get(), limit);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::string kept_file_error_text(const KeptFileError& error, std::string_view path, std::string_view what) {
  switch (error.kind) {
    case KeptFileError::Kind::kLink:
      return fmt::format("{} is a symbolic link", path);
    case KeptFileError::Kind::kNotRegular:
      return fmt::format("{} is not a regular file ({})", path, kind_of_file(error.mode));
    case KeptFileError::Kind::kTooLarge:
      return fmt::format("{} is {} bytes ({}), more than the {} bytes ({}) {} can hold", path, error.size,
                         format_bytes(error.size), error.limit, format_bytes(error.limit), what);
    case KeptFileError::Kind::kOpen:
      return fmt::format("open {}: {}", path, std::strerror(error.error_number));
    case KeptFileError::Kind::kRead:
      return fmt::format("read {}: {}", path, std::strerror(error.error_number));
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return std::string(path);
}

}  // namespace kit
