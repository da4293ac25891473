#include "kit/name_limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace kit {

NameLimits name_limits_for(std::string_view path) {
  NameLimits limits;
  std::string at(path);
  for (;;) {
    auto parent = path_parent(at);
    at = parent && !parent->empty() ? *parent : std::string(".");
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    if (at == "." || at == "/") break;
  }
  errno = 0;
  if (const long name = ::pathconf(at.c_str(), _PC_NAME_MAX); name > 0) limits.name_max = static_cast<std::size_t>(name);
  if (const long whole = ::pathconf(at.c_str(), _PC_PATH_MAX); whole > 0) limits.path_max = static_cast<std::size_t>(whole);
  return limits;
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

}  // namespace kit
