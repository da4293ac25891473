#include "kit/name_limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace kit {

namespace {

// Reads the limits of `folder` into `limits`; false when it is no folder.
bool read_limits(const std::string& folder, NameLimits& limits) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const long name = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name > 0) limits.name_max = static_cast<std::size_t>(name);
  const long whole = ::pathconf(folder.c_str(), _PC_PATH_MAX);
  if (whole > 0) limits.path_max = static_cast<std::size_t>(whole);
  return true;
}

}  // namespace

NameLimits name_limits(std::string_view path) {
  NameLimits limits;
  std::string at = path.empty() ? std::string(".") : std::string(path);
  for (;;) {
    if (read_limits(at, limits)) return limits;
    std::optional<std::string> parent = path_parent(at);
    if (!parent) return limits;
    std::string next = parent->empty() ? std::string(".") : std::move(*parent);
    if (next == at) return limits;
    at = std::move(next);
  }
}

std::optional<std::string> name_limit_problem(std::string_view path, const NameLimits& limits) {
  for (const auto& c : path_components(path)) {
    if (c.kind == ComponentKind::Normal && c.text.size() > limits.name_max) {
      return fmt::format("name of {} bytes is longer than the {} the destination holds: {}", c.text.size(),
                         limits.name_max, utf8_lossy(c.text));
    }
  }
  if (path.size() + 1 > limits.path_max) {
    return fmt::format("path of {} bytes is longer than the {} the destination holds", path.size(), limits.path_max - 1);
  }
  return std::nullopt;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t step = std::max<std::size_t>(1, utf8_sequence_length(text, end));
    if (end + step > bytes) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace kit
