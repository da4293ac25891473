#include "plan/plan_targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "kit/name_limit.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace plan::plan_targets {
namespace {

enum class Probe { Absent, Present, Failed };

Probe probe(const std::filesystem::path& candidate) {
  struct stat info {};
  if (::lstat(candidate.c_str(), &info) == 0) return Probe::Present;
  return errno == ENOENT ? Probe::Absent : Probe::Failed;
}

// Stem and suffix of a file name: the stem is the name before its last "."
// ("file" when empty or not UTF-8); the suffix is "." and the extension, or
// empty when there is none or it is not UTF-8. A name whose only "." leads
// it has no extension.
struct NameParts {
  std::string stem;
  std::string suffix;
};

NameParts split_name(std::string_view name) {
  std::optional<std::string_view> stem = kit::path_file_stem(name);
  std::optional<std::string_view> extension = kit::path_extension(name);
  NameParts parts;
  parts.stem = (!stem || stem->empty() || !kit::is_valid_utf8(*stem)) ? "file" : std::string(*stem);
  if (extension && kit::is_valid_utf8(*extension)) parts.suffix = fmt::format(".{}", *extension);
  return parts;
}

// The path rewritten from its components, so that a/b, a//b and a/./b/
// give one text, in lower case as the simulation compares targets.
std::string claim_key(const std::filesystem::path& path) {
  std::string key;
  for (const kit::PathComponent& part : kit::path_components(path.native())) {
    if (!key.empty() && key.back() != '/') key += '/';
    key += part.text;
  }
  return kit::unicode_lower(kit::utf8_lossy(key));
}

}  // namespace

std::string fitted_name(std::string_view stem, std::string_view tail, std::size_t name_max) {
  const std::size_t room = tail.size() >= name_max ? 0 : name_max - tail.size();
  std::string name(kit::utf8_prefix(stem, room));
  name.append(tail);
  return name;
}

bool ClaimedSet::claim(const std::filesystem::path& path) {
  return members_.insert(claim_key(path)).second;
}

bool ClaimedSet::contains(const std::filesystem::path& path) const {
  return members_.contains(claim_key(path));
}

std::optional<std::filesystem::path> unique_move_target(const std::filesystem::path& folder,
                                                        const std::filesystem::path& file_name,
                                                        std::size_t sequence,
                                                        ClaimedSet& claimed) {
  // Returns the candidate once it is free, nothing to go on, or stops.
  bool stop = false;
  auto try_name = [&](const std::string& name) -> std::optional<std::filesystem::path> {
    std::filesystem::path candidate = folder / name;
    Probe found = probe(candidate);
    if (found == Probe::Failed) stop = true;
    if (found != Probe::Absent || !claimed.claim(candidate)) return std::nullopt;
    return candidate;
  };

  // Only a single name keeps the target inside the folder.
  const std::string& name = file_name.native();
  if (!kit::is_single_name(name)) return std::nullopt;
  const std::size_t name_max = kit::name_limits(folder.native()).name_max;
  if (name.size() <= name_max) {
    if (auto target = try_name(name); target || stop) return target;
  }
  NameParts parts = split_name(name);
  if (auto target = try_name(fitted_name(parts.stem, fmt::format("_{}{}", sequence, parts.suffix), name_max));
      target || stop) {
    return target;
  }
  for (int attempt = 1; attempt <= 9999; ++attempt) {
    auto target = try_name(fitted_name(parts.stem, fmt::format("_{}_{}{}", sequence, attempt, parts.suffix), name_max));
    if (target || stop) return target;
  }
  return std::nullopt;
}

}  // namespace plan::plan_targets
