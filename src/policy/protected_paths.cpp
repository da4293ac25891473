#include "policy/protected_paths.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "kit/beneath.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace policy {

namespace {

// The path made absolute and lexically normal, without a final "/".
std::string absolute_text(std::string_view path) {
  if (kit::is_plain_absolute(path) && (path.size() == 1 || !path.ends_with('/')) &&
      path.find("//") == std::string_view::npos) {
    return std::string(path);
  }
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (!ec) p = std::move(abs);
  }
  std::string text = p.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// True when `path` is protected by its own name or content, whatever lies
// above it.
bool protected_itself(const ProtectedPaths& paths, std::string_view path, PathKind kind = PathKind::Unknown) {
  if (const auto name = kit::path_file_name(path)) {
    if (*name == ".git") return true;
    if (const auto ext = kit::path_extension(*name)) {
      const std::string lower = kit::ascii_lower(*ext);
      for (const std::string& e : paths.bundle_extensions) {
        if (lower == e) return true;
      }
    }
  }
  if (is_sacred_path(path, paths.rules)) return true;
  if (kind == PathKind::File) return false;
  struct stat st{};
  return ::lstat(kit::path_join(path, ".git").c_str(), &st) == 0;
}

// The verdict for a folder and, on the way, for every folder above it.
std::optional<std::string> folder_verdict(ProtectedPaths& paths, const std::string& folder) {
  std::vector<std::string> chain;  // folders not yet known, innermost first
  std::optional<std::string> above;
  std::string at = folder;
  for (;;) {
    if (const auto it = paths.folders.find(at); it != paths.folders.end()) {
      above = it->second;
      break;
    }
    chain.push_back(at);
    std::optional<std::string> parent = kit::path_parent(at);
    if (!parent || parent->empty() || *parent == at) break;
    at = std::move(*parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!above && protected_itself(paths, *it)) above = *it;
    paths.folders.emplace(*it, above);
  }
  return above;
}

// The verdict for any path, its folder judged (and kept) on the way.
std::optional<std::string> protecting_path_of(ProtectedPaths& paths, std::string_view path, PathKind kind) {
  const std::string abs = absolute_text(path);
  if (std::optional<std::string> parent = kit::path_parent(abs); parent && !parent->empty() && *parent != abs) {
    if (auto verdict = folder_verdict(paths, *parent)) return verdict;
  }
  if (protected_itself(paths, abs, kind)) return abs;
  return std::nullopt;
}

}  // namespace

ProtectedPaths protected_paths(const SacredPathConfig& config) {
  ProtectedPaths paths;
  paths.rules = compile_sacred_paths(config);
  paths.bundle_extensions.push_back("app");
  for (const std::string& e : config.app_bundle_extensions) {
    std::string lower = kit::ascii_lower(e);
    if (!lower.empty() && lower != "app") paths.bundle_extensions.push_back(std::move(lower));
  }
  return paths;
}

std::optional<std::string> protecting_path(ProtectedPaths& paths, std::string_view path, PathKind kind) {
  return protecting_path(paths, path, kind, kit::is_plain_path(path));
}

std::optional<std::string> protecting_path(ProtectedPaths& paths, std::string_view path, PathKind kind, bool plain) {
  // A plain absolute path (what a scan records) is its own absolute text,
  // and its folder is the text before its last "/": a folder already
  // judged is found by that view, with no text made.
  if (plain && path.starts_with('/')) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    if (folder != paths.last_folder) {
      const auto it = paths.folders.find(folder);
      if (it == paths.folders.end()) return protecting_path_of(paths, path, kind);
      paths.last_folder.assign(folder);
      paths.last_verdict = it->second;
    }
    if (paths.last_verdict) return paths.last_verdict;
    if (protected_itself(paths, path, kind)) return std::string(path);
    return std::nullopt;
  }
  return protecting_path_of(paths, path, kind);
}

const std::optional<std::string>& folder_protection(ProtectedPaths& paths, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  if (folder != paths.last_folder || paths.last_folder.empty()) {
    auto it = paths.folders.find(folder);
    if (it == paths.folders.end()) {
      folder_verdict(paths, std::string(folder));
      it = paths.folders.find(folder);
    }
    paths.last_folder.assign(folder);
    paths.last_verdict = it->second;
  }
  return paths.last_verdict;
}

const std::optional<std::string>* judged_folder_protection(const ProtectedPaths& paths, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  const auto it = paths.folders.find(folder);
  return it == paths.folders.end() ? nullptr : &it->second;
}

bool file_protects_itself(const ProtectedPaths& paths, std::string_view path) {
  return protected_itself(paths, path, PathKind::File);
}

bool is_protected_path(ProtectedPaths& paths, std::string_view path, PathKind kind) {
  return protecting_path(paths, path, kind).has_value();
}

std::string destination_place(ProtectedPaths& paths, std::string_view destination, PathKind kind) {
  if (kind == PathKind::File) {
    const std::size_t slash = destination.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
    if (slash != std::string_view::npos && slash > 0 && kit::is_single_name(name)) {
      const std::string_view folder = destination.substr(0, slash);
      auto it = paths.places.find(folder);
      if (it == paths.places.end()) it = paths.places.emplace(std::string(folder), kit::resolved_place(folder)).first;
      return kit::path_join(it->second, name);
    }
  }
  return kit::resolved_place(destination);
}

std::optional<std::string> protected_destination(ProtectedPaths& paths, std::string_view destination,
                                                 PathKind kind) {
  const std::string written = absolute_text(destination);
  const std::string place = destination_place(paths, destination, kind);
  // The place first: a refusal names the folder the path leads to.
  std::optional<std::string> by = protecting_path(paths, place, kind);
  const bool elsewhere = place != written;
  bool through_place = by.has_value() && elsewhere;
  if (!by) by = protecting_path(paths, destination, kind);
  if (!by) return std::nullopt;
  const std::string shown = kit::escape_control(kit::utf8_lossy(destination));
  constexpr std::string_view kWhy =
      "protected (a sacred path, an application bundle or a Git working tree); nothing is planned or written there";
  const std::string subject =
      through_place ? fmt::format("destination {} leads to {}, which", shown,
                                  kit::escape_control(kit::utf8_lossy(place)))
                    : fmt::format("destination {}", shown);
  const std::string& reached = through_place ? place : written;
  if (absolute_text(*by) == reached) return fmt::format("{} is {}", subject, kWhy);
  return fmt::format("{} lies in {}, which is {}", subject, kit::escape_control(kit::utf8_lossy(*by)), kWhy);
}

}  // namespace policy
