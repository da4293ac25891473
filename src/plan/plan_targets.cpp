#include "plan/plan_targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "kit/text.h"
#include "plan/path_util.h"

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
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  std::size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  NameParts parts;
  parts.stem = (stem.empty() || !kit::is_valid_utf8(stem)) ? "file" : std::string(stem);
  if (extension && kit::is_valid_utf8(*extension)) parts.suffix = fmt::format(".{}", *extension);
  return parts;
}

}  // namespace

bool ClaimedSet::claim(const std::filesystem::path& path) {
  return members_.insert(normalized_path_text(path.native())).second;
}

bool ClaimedSet::contains(const std::filesystem::path& path) const {
  return members_.contains(normalized_path_text(path.native()));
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

  if (auto target = try_name(file_name.native()); target || stop) return target;
  NameParts parts = split_name(file_name.native());
  if (auto target = try_name(fmt::format("{}_{}{}", parts.stem, sequence, parts.suffix));
      target || stop) {
    return target;
  }
  for (int attempt = 1; attempt <= 9999; ++attempt) {
    auto target = try_name(fmt::format("{}_{}_{}{}", parts.stem, sequence, attempt, parts.suffix));
    if (target || stop) return target;
  }
  return std::nullopt;
}

}  // namespace plan::plan_targets
