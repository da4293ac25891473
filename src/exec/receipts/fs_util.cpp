/*
 * Reads and writes whole files, with errno values telling what failed. In the descriptor loops a
 * call interrupted by a signal is tried again rather than reported.
 */
#include "exec/receipts/fs_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "exec/receipts/crypto.h"
#include "kit/file_read.h"
#include "kit/path_text.h"
#include "kit/try.h"

namespace exec::receipts {
std::string system_error_text(int err) { return std::system_category().message(err); }

FdGuard::~FdGuard() {
  if (fd >= 0) ::close(fd);
}

int FdGuard::close() {
  int result = ::close(fd);
  // Cleared even when close fails, so the destructor cannot close a number the system has since
  // given to another file.
  fd = -1;
  return result;
}

std::expected<void, int> read_all_fd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      crypto::wipe(buf, sizeof buf);
      return std::unexpected(err);
    }
    // Appends, so after a later error out still holds what was read, and a caller reading a secret
    // must wipe it.
    out.append(buf, static_cast<size_t>(n));
  }
  crypto::wipe(buf, sizeof buf);  // the buffer may have held a private key
  return {};
}

std::expected<std::optional<std::string>, int> read_file_if_exists(const std::string& path) {
  auto text = kit::read_file(path);
  if (!text) {
    const kit::FileReadError& error = text.error();
    // Only a failed open with ENOENT means absent; the same number from a later step is an error.
    if (error.step == kit::FileReadError::Step::Open && error.error_number == ENOENT) return std::optional<std::string>();
    return std::unexpected(error.error_number);
  }
  return std::optional<std::string>(std::move(*text));
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace exec::receipts
