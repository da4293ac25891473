// Small POSIX file helpers shared by the key file and receipt log writers:
// descriptor ownership, whole-file reads and writes, temporary names beside
// a destination and create-only placement. Reentrant.
#pragma once

#include <expected>
#include <filesystem>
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

// Reads until end of file; the error is an errno value.
std::expected<void, int> read_all_fd(int fd, std::string& out);
// Writes every byte, retrying short writes; false with errno set on failure.
bool write_all_fd(int fd, std::string_view bytes);

// Creates the destination's parent directory and missing ancestors (mode
// 0777 before the umask); nothing for a bare file name. Errors are errno.
std::expected<void, int> create_parent_dirs(const std::filesystem::path& dest);

// A fresh random version-4 UUID, hyphenated lower-case.
std::string random_uuid_v4();

// ".{name}.{uuid}.tmp" beside the destination ("." when it has no parent);
// `default_name` stands in when the destination has no usable file name.
std::string temp_path_for(const std::filesystem::path& dest, std::string_view default_name);

// Moves `temp` to `dest` only if `dest` does not exist, atomically where the
// file system allows (hard link, then rename without replace); the error is
// an errno value, EEXIST when `dest` exists. `temp` may remain afterwards.
std::expected<void, int> place_without_replacing(const std::string& temp, const std::string& dest);

}  // namespace exec::receipts
