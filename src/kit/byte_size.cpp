#include "kit/byte_size.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace kit {

std::string format_bytes(std::uint64_t bytes, ByteUnits units) {
  constexpr double kKiB = 1024.0;
  const auto n = static_cast<double>(bytes);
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

}  // namespace kit
