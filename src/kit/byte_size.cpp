/*
 * Formats byte counts and works out disk space from file status, taking st_blocks as 512-byte
 * units. The free functions judge one name by itself. RemovalTally and CopyRoom remember files by
 * device and inode, so their answers depend on the names passed in before.
 */
#include "kit/byte_size.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace kit {

std::string format_bytes(std::uint64_t bytes, ByteUnits units) {
  constexpr double kKiB = 1024.0;
  const auto n = static_cast<double>(bytes);
  // Limits are tested on the exact count, before rounding, so 1048575 bytes stays below 1 << 20
  // and prints as "1024.0 KB".
  if (bytes < (1ULL << 10)) return fmt::format("{} B", bytes);
  if (bytes < (1ULL << 20)) return fmt::format("{:.1f} KB", n / kKiB);
  if (bytes < (1ULL << 30)) return fmt::format("{:.1f} MB", n / (kKiB * kKiB));
  if (units == ByteUnits::UpToGigabytes) return fmt::format("{:.2f} GB", n / (kKiB * kKiB * kKiB));
  if (bytes < (1ULL << 40)) return fmt::format("{:.1f} GB", n / (kKiB * kKiB * kKiB));
  return fmt::format("{:.1f} TB", n / (kKiB * kKiB * kKiB * kKiB));
}

std::uint64_t bytes_freed_by_removal(std::uint64_t size, std::uint64_t allocated, std::uint64_t link_count) {
  if (link_count > 1) return 0;
  return allocated == 0 ? size : allocated;
}

std::uint64_t bytes_freed_by_removal(const struct stat& st) {
  return st.st_nlink > 1 ? 0 : static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

std::uint64_t bytes_freed_by_moving_away(const std::string& path, std::uint64_t size, std::uint64_t allocated) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return bytes_freed_by_removal(st);
  }
  return bytes_freed_by_removal(size, allocated, 1);
}

std::uint64_t RemovalTally::freed(const struct stat& st) {
  if (st.st_nlink <= 1) return bytes_freed_by_removal(st);
  // With two links, the first name makes this 1 and frees 0; the second makes it 2 and frees the
  // blocks. Passing one name twice counts as two.
  const std::uint64_t seen = ++names_seen_[{st.st_dev, st.st_ino}];
  return seen >= st.st_nlink ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
}

std::uint64_t RemovalTally::freed_by_moving_away(const std::string& path, std::uint64_t size, std::uint64_t allocated) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return freed(st);
  return bytes_freed_by_removal(size, allocated, 1);
}

std::uint64_t bytes_a_copy_takes(const struct stat& st) {
  // A negative length becomes 0, since the unsigned cast would make it huge.
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  const auto blocks = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  return blocks < size ? blocks : size;
}

std::uint64_t CopyRoom::add(const struct stat& st) {
  // Only files with several links are remembered; a failed insert means an earlier name was
  // counted.
  if (st.st_nlink > 1 && !files_.insert({st.st_dev, st.st_ino}).second) return 0;
  const std::uint64_t room = bytes_a_copy_takes(st);
  total_ += room;
  return room;
}

}  // namespace kit
