#include "report/display.h"

#include <algorithm>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace report {

std::string display_relative_path(std::string_view path, std::string_view root) {
  auto rest = kit::path_strip_prefix(path, root);
  if (!rest) return kit::utf8_lossy(path);
  if (rest->empty()) return "/";
  std::string text = kit::utf8_lossy(*rest);
  std::replace(text.begin(), text.end(), '\\', '/');
  return "/" + text;
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  const auto n = static_cast<double>(bytes);
  if (bytes < (1ULL << 10)) return fmt::format("{} B", bytes);
  if (bytes < (1ULL << 20)) return fmt::format("{:.1f} KB", n / kKiB);
  if (bytes < (1ULL << 30)) return fmt::format("{:.1f} MB", n / (kKiB * kKiB));
  if (bytes < (1ULL << 40)) return fmt::format("{:.1f} GB", n / (kKiB * kKiB * kKiB));
  return fmt::format("{:.1f} TB", n / (kKiB * kKiB * kKiB * kKiB));
}

}  // namespace report
