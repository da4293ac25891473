// Small POSIX file helpers of the receipt modules: descriptor ownership,
// whole-file reads and writes.
// Reentrant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace exec::receipts {

// The system's text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int err);

// Closes the descriptor when it goes out of scope unless closed before.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int owned) : fd(owned) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard();
  int close();  // 0 or -1 with errno set, like ::close
};

// Reads until end of file; the error is an errno value. For a private key:
// its buffer is wiped (a whole file is read by `read_file_if_exists`).
std::expected<void, int> read_all_fd(int fd, std::string& out);
// The whole file (through the kit's file reader, in one text of its size), or
// nothing when it does not exist; other errors are errno.
std::expected<std::optional<std::string>, int> read_file_if_exists(const std::string& path);
// Writes every byte, retrying short writes; false with errno set on failure.
bool write_all_fd(int fd, std::string_view bytes);

}  // namespace exec::receipts
