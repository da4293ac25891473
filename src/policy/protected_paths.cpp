#include "policy/protected_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "kit/beneath.h"
#include "kit/file_read.h"
#include "kit/mount_table.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/unique_fd.h"
#include "policy/base_bundle.h"
#include "policy/bundle.h"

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
  for (const std::string& pattern : config.patterns) {
    std::string_view core = pattern;
    while (core.starts_with("**/")) core.remove_prefix(3);
    while (core.ends_with("/**")) core.remove_suffix(3);
    if (kit::is_single_name(core) && core.find('*') == std::string_view::npos) {
      paths.sacred_names.emplace_back(core);
    }
  }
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

std::expected<std::string, kit::BeneathError> destination_place(ProtectedPaths& paths, std::string_view destination,
                                                                PathKind kind) {
  if (kind == PathKind::File) {
    const std::size_t slash = destination.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
    if (slash != std::string_view::npos && slash > 0 && kit::is_single_name(name)) {
      const std::string_view folder = destination.substr(0, slash);
      auto it = paths.places.find(folder);
      if (it == paths.places.end()) {
        auto place = kit::resolved_place(folder);
        if (!place) return std::unexpected(std::move(place.error()));
        it = paths.places.emplace(std::string(folder), std::move(*place)).first;
      }
      return kit::path_join(it->second, name);
    }
  }
  return kit::resolved_place(destination);
}

namespace {

constexpr std::string_view kDestinationWhy =
    "protected (a sacred path, an application bundle or a Git working tree); nothing is planned or written there";
constexpr std::string_view kOutputWhy = "protected (a sacred path); no output is written there";

// "{noun} {named} is {why}", "{noun} {named} lies in {by}, which is {why}",
// or with `place` (where it leads, when that is not where it is named)
// "{noun} {named} leads to {place}, which is {why}" / "..., which lies in
// {by}, which is {why}".
std::string refusal_text(std::string_view noun, std::string_view named, const std::optional<std::string>& place,
                         std::string_view reached, std::string_view by, std::string_view why) {
  const std::string shown = kit::escape_control(kit::utf8_lossy(named));
  const std::string subject =
      place ? fmt::format("{} {} leads to {}, which", noun, shown, kit::escape_control(kit::utf8_lossy(*place)))
            : fmt::format("{} {}", noun, shown);
  if (absolute_text(by) == reached) return fmt::format("{} is {}", subject, why);
  return fmt::format("{} lies in {}, which is {}", subject, kit::escape_control(kit::utf8_lossy(by)), why);
}

// The shallowest folder of the absolute path `path` (or the path itself)
// whose text is sacred; none when the path is not.
std::optional<std::string> sacred_part(const ProtectedPaths& paths, const std::string& path) {
  if (!is_sacred_path(path, paths.rules)) return std::nullopt;
  std::string prefix;
  for (const kit::PathComponent& c : kit::path_components(path)) {
    if (c.kind != kit::ComponentKind::Normal) continue;
    prefix += '/';
    prefix += c.text;
    if (is_sacred_path(prefix, paths.rules)) return prefix;
  }
  return path;
}

// A destination the system cannot resolve (kit::resolved_place): refused,
// naming it and the part of it that fails.
std::string unresolved_refusal(std::string_view destination, const kit::BeneathError& error) {
  const std::string shown = kit::escape_control(kit::utf8_lossy(destination));
  if (error.text.starts_with(shown)) return fmt::format("destination {}; nothing is planned or written there", error.text);
  return fmt::format("destination {}: {}; nothing is planned or written there", shown, error.text);
}

// The home folders of the users the system lists (read from the password
// file itself, so any thread may do it) and of $HOME.
std::vector<std::string> home_folders() {
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') homes.emplace_back(home);
  if (std::FILE* file = std::fopen("/etc/passwd", "re")) {
    struct passwd entry {};
    struct passwd* read = nullptr;
    std::vector<char> buffer(16384);
    while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &read) == 0 && read != nullptr) {
      if (entry.pw_dir != nullptr && entry.pw_dir[0] == '/' && std::string_view(entry.pw_dir) != "/") {
        homes.emplace_back(entry.pw_dir);
      }
    }
    std::fclose(file);
  }
  std::sort(homes.begin(), homes.end());
  homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
  return homes;
}

}  // namespace

std::optional<std::string> protected_destination(ProtectedPaths& paths, std::string_view destination,
                                                 PathKind kind) {
  const std::string written = absolute_text(destination);
  const auto reached = destination_place(paths, destination, kind);
  if (!reached) return unresolved_refusal(destination, reached.error());
  const std::string& place = *reached;
  // The place first: a refusal names the folder the path leads to.
  std::optional<std::string> by = protecting_path(paths, place, kind);
  const bool elsewhere = place != written;
  bool through_place = by.has_value() && elsewhere;
  if (!by) by = protecting_path(paths, destination, kind);
  if (!by) return std::nullopt;
  return refusal_text("destination", destination, through_place ? std::optional<std::string>(place) : std::nullopt,
                      through_place ? place : written, *by, kDestinationWhy);
}

std::optional<std::string> held_destination(ProtectedPaths& paths, std::string_view destination, PathKind kind,
                                            std::string_view run_root, std::optional<kit::HoldKind> run_kind) {
  const std::string written = absolute_text(destination);
  const std::string own = run_root.empty() ? std::string() : absolute_text(run_root);
  // The held folders at and above `at` (above it for a file), nearest
  // first: the first one that is not the run's own refuses.
  auto refusing = [&](const std::string& at) -> std::optional<kit::HeldPlace> {
    std::optional<std::string> from = at;
    if (kind == PathKind::File) from = kit::path_parent(at);
    if (!from || from->empty()) return std::nullopt;
    std::optional<kit::HeldPlace> place = paths.held.place_of(*from);
    while (place) {
      // The run's own folder, held by runs of its kind only; a quarantine
      // may also lie below one that quarantine runs hold (caches-plan's
      // "caches" folder in a quarantine root an earlier run holds).
      const bool at_own = place->folder == own ||
                          (run_kind == kit::HoldKind::Quarantine && !own.empty() &&
                           kit::path_starts_with(own, place->folder));
      const bool mine = run_kind && at_own &&
                        (*run_kind == kit::HoldKind::Quarantine ? !place->offload : !place->quarantine);
      if (!mine) return place;
      const auto above = kit::path_parent(place->folder);
      if (!above || above->empty()) break;
      place = paths.held.place_of(*above);
    }
    return std::nullopt;
  };
  const std::string shown = kit::escape_control(kit::utf8_lossy(destination));
  constexpr std::string_view kWhy = "; nothing is planned or moved there";
  if (auto place = refusing(written)) {
    return fmt::format("destination {}{}", kit::utf8_lossy(kit::held_place_text(shown, *place)), kWhy);
  }
  const auto leads = destination_place(paths, destination, kind);
  if (!leads) return unresolved_refusal(destination, leads.error());
  const std::string& reached = *leads;
  if (reached != written) {
    if (auto place = refusing(reached)) {
      return fmt::format("destination {} leads to {}{}", shown,
                         kit::utf8_lossy(kit::held_place_text(kit::escape_control(reached), *place)), kWhy);
    }
  }
  return std::nullopt;
}

namespace {

// A folder's device and inode, links followed; none when it is not there.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The quarantine folder a walk of it started at, open, and what its runs
// hold as the walk last read it.
struct QuarantineWalk {
  int root_fd = -1;
  const std::string& root;
  const kit::OwnPlaces& places;
  kit::HeldFiles& held;
  // How many more times the mark may be read again in this walk: each
  // reading keeps what it found, and a run moving files in faster than the
  // walk meets them must not make it read the mark for every one.
  int& readings_left;
};

// Whether the regular file `name` of the open folder `fd` (named `path`),
// which no run was putting there when the walk read the quarantine's mark,
// is one a run sharing the quarantine has put there since: its mark and
// journal are read again. A run records a move in its journal before the
// file arrives, so a file met after that reading is known to it.
bool placed_since_read(const QuarantineWalk& walk, int fd, const std::string& path, std::string_view name) {
  if (walk.readings_left <= 0) return false;  // called the operator's: the quarantine is refused, nothing moved
  --walk.readings_left;
  const std::array<std::string_view, 1> mark{kit::kHoldMarkName};
  (void)walk.held.held_in(walk.root_fd, walk.root, mark);
  if (walk.held.is_placing(path, name)) return true;
  const std::array<std::string_view, 1> one{name};
  return !walk.held.held_in(fd, path, one).empty();
}

// The first entry below the open folder `fd` (named `path`) that is not the
// program's, depth first: a regular file own_files does not know, or any
// entry but a folder; none when there is none.
std::optional<std::string> first_not_own(int fd, const std::string& path, const QuarantineWalk& walk) {
  const kit::OwnPlaces& places = walk.places;
  kit::HeldFiles& held = walk.held;
  // Listed through a description of its own: a dup would share the
  // caller's offset, and a folder read before would list as empty.
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return path;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return path;
  }
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::optional<std::string> other;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode)) {
      files.emplace_back(name);
    } else if (!other) {
      other = kit::path_join(path, name);
    }
  }
  ::closedir(dir);
  if (other) return other;
  std::vector<std::string_view> names(files.begin(), files.end());
  const std::vector<std::size_t> own = kit::own_files_in_folder(fd, path, names, places, held);
  for (std::size_t i = 0, k = 0; i < names.size(); ++i) {
    if (k < own.size() && own[k] == i) {
      ++k;
      continue;
    }
    // On its way in for a run that shares the quarantine: the run's.
    if (held.is_placing(path, names[i])) continue;
    // Gone since it was listed (a lock another run's end took away).
    if (struct stat st {}; ::fstatat(fd, files[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    // Moved in by a run sharing the quarantine since its mark was read.
    if (placed_since_read(walk, fd, path, names[i])) continue;
    return kit::path_join(path, files[i]);
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : folders) {
    const std::string below = kit::path_join(path, name);
    if (kit::is_style_quarantine(below)) continue;
    const kit::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0 && errno == ENOENT) continue;  // removed since it was listed
    if (sub.get() < 0) return below;
    if (auto found = first_not_own(sub.get(), below, walk)) return found;
  }
  return std::nullopt;
}

constexpr std::string_view kOwnFolder = "a quarantine is a folder of its own: give it a new or empty folder";

// The home folders of the user running the command: $HOME and the one the
// system lists for the user.
std::vector<std::string> own_homes() {
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') homes.emplace_back(home);
  struct passwd entry {};
  struct passwd* read = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &read) == 0 && read != nullptr &&
      entry.pw_dir != nullptr && entry.pw_dir[0] == '/' && std::string_view(entry.pw_dir) != "/") {
    homes.emplace_back(entry.pw_dir);
  }
  return homes;
}

}  // namespace

std::optional<std::string> quarantine_folder_refusal(std::string_view folder, int fd) {
  const std::string written = absolute_text(folder);
  const std::string shown = kit::escape_control(kit::utf8_lossy(folder));
  // Where the folder as named leads (a ".." taken from the folder reached,
  // never from the text); one the system cannot resolve is refused.
  std::string place = written;
  if (fd < 0) {
    auto resolved = kit::resolved_place(folder);
    if (!resolved) return fmt::format("quarantine folder {}", resolved.error().text);
    place = std::move(*resolved);
  }
  std::optional<std::pair<dev_t, ino_t>> identity;
  if (struct stat st {}; fd >= 0 && ::fstat(fd, &st) == 0) {
    identity = std::pair{st.st_dev, st.st_ino};
  } else if (fd < 0) {
    identity = folder_identity(place);
  }
  for (const std::string& home : own_homes()) {
    if (identity && identity == folder_identity(home)) {
      return fmt::format("quarantine folder {} is the home folder {}, which holds the operator's files and the "
                         "program's key; {}",
                         shown, kit::escape_control(kit::utf8_lossy(home)), kOwnFolder);
    }
    const std::string config = kit::path_join(home, ".config/vantrel-dorrik");
    const std::string config_place = kit::resolved_place(config).value_or(config);
    for (const std::string& named : {config, config_place}) {
      if (kit::path_starts_with(place, named) || kit::path_starts_with(written, named)) {
        return fmt::format("quarantine folder {} lies in {}, the program's configuration folder; {}", shown,
                           kit::escape_control(kit::utf8_lossy(config)), kOwnFolder);
      }
    }
  }
  const kit::UniqueFd opened(fd >= 0 ? ::dup(fd) : ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0) return std::nullopt;  // not there yet (or no folder: the open of the run says so)
  kit::HeldFiles held;
  held.seed_above(place);
  const kit::OwnPlaces places = kit::OwnPlaces::from_environment();
  int readings_left = 8;
  if (auto found = first_not_own(opened.get(), place, QuarantineWalk{opened.get(), place, places, held, readings_left})) {
    return fmt::format("quarantine folder {} holds {}, which is not the program's; {}", shown,
                       kit::escape_control(kit::utf8_lossy(*found)), kOwnFolder);
  }
  return std::nullopt;
}

const std::vector<KnownProtectedFolder>& known_protected_folders(ProtectedPaths& paths) {
  if (!paths.known_folders) {
    std::vector<KnownProtectedFolder> known;
    for (const std::string& home : home_folders()) {
      for (const std::string& name : paths.sacred_names) {
        const std::string path = kit::path_join(home, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) known.push_back({st.st_dev, st.st_ino, path});
      }
    }
    paths.known_folders = std::move(known);
  }
  return *paths.known_folders;
}

namespace {

constexpr std::string_view kDestinationNothing = "nothing is planned or written there";
constexpr std::string_view kOutputNothing = "no output is written there";

// How deep the judgement of one folder may go through the mounts that show
// it: each step is a mount whose root lies higher in its file system (or a
// mount above it); more than this is no ordinary mount table.
constexpr int kMountDepthLimit = 16;

// `base` with `rest` below it ("" is `base` itself).
std::string place_below(std::string_view base, std::string_view rest) {
  return rest.empty() ? std::string(base) : kit::path_join(base, rest);
}

// One folder judged as opened: the folder as the caller names it (for the
// texts), and the mounts of the process, read the first time a level
// needs them.
struct OpenedJudgement {
  ProtectedPaths& paths;
  std::string_view folder;
  std::string named;
  bool output = false;
  std::string_view noun;
  std::string_view why;
  std::string_view nothing;
  std::optional<std::expected<std::vector<kit::MountEntry>, std::string>> mounts;
  // A folder judged already with every folder above it (by device and
  // inode, and the mount it lies on): the walk up stops there, and a level
  // on that mount is not judged by its mount again.
  struct Judged {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t mount = 0;
  };
  std::optional<Judged> judged;

  const std::expected<std::vector<kit::MountEntry>, std::string>& table() {
    if (!mounts) mounts.emplace(kit::read_mount_table());
    return *mounts;
  }
  std::string shown() const { return kit::escape_control(kit::utf8_lossy(folder)); }
  std::string untold(std::string_view at, std::string_view reason) const {
    return fmt::format("{} {}: where {} lies in its file system cannot be told ({}); {}", noun, shown(),
                       kit::escape_control(kit::utf8_lossy(at)), reason, nothing);
  }
};

// The shallowest folder of the absolute `place` (or the place itself) that
// is protected by its name alone: a sacred path and, for a destination, a
// folder named ".git" or an application bundle. No lookup on the file
// system: `place` may be where a folder lies in a file system that is not
// seen there.
std::optional<std::string> named_protection(const ProtectedPaths& paths, const std::string& place, bool output) {
  std::string prefix;
  for (const kit::PathComponent& c : kit::path_components(place)) {
    if (c.kind != kit::ComponentKind::Normal) continue;
    prefix += '/';
    prefix += c.text;
    if (is_sacred_path(prefix, paths.rules)) return prefix;
    if (output) continue;
    if (c.text == ".git") return prefix;
    if (const auto ext = kit::path_extension(c.text)) {
      const std::string lower = kit::ascii_lower(*ext);
      for (const std::string& e : paths.bundle_extensions) {
        if (lower == e) return prefix;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> judge_opened(OpenedJudgement& j, int fd, const std::string& walked, const std::string& tail,
                                        int depth);

const kit::MountEntry* mount_with_id(const std::vector<kit::MountEntry>& table, std::uint64_t id) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const kit::MountEntry& e) { return e.id == id; });
  return it == table.end() ? nullptr : &*it;
}

// A folder of a file system as a mount of it shows it: opened when the
// mount shows it at `seen` (walked from "/", following no link below the
// mount point); where another mount covers the way there (or the mount
// point itself), that mount's id and the path it covers instead.
struct InView {
  kit::UniqueFd fd;
  std::optional<std::uint64_t> cover;
  std::string covered_at;
};

InView reach_in_view(const kit::MountEntry& view, const std::string& seen) {
  InView r;
  const kit::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return r;
  const std::string point = kit::path_strip_prefix(view.mount_point, "/").value_or("");
  kit::UniqueFd at(point.empty() ? ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0)
                                 : kit::open_file_beneath(top.get(), point, O_PATH | O_DIRECTORY));
  std::string walked = view.mount_point;
  auto shown = [&](int fd) {
    const auto id = kit::mount_id_of(fd);
    if (id && *id == view.id) return true;
    r.cover = id.value_or(0);
    r.covered_at = walked;
    return false;
  };
  if (!at || !shown(at.get())) return r;
  const std::string rest = kit::path_strip_prefix(seen, view.mount_point).value_or("");
  for (const kit::PathComponent& c : kit::path_components(rest)) {
    if (c.kind != kit::ComponentKind::Normal) return r;
    const std::string name(c.text);
    kit::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return r;
    walked = kit::path_join(walked, name);
    if (!shown(next.get())) return r;
    at = std::move(next);
  }
  r.fd = std::move(at);
  return r;
}

// Where each known protected folder lies in its file systems, by the mount
// table: the place its name has in the file system of the folder holding
// it (whatever is mounted on it now), and the top shown by every mount
// stacked on it (a mount put over it hides it from its path, not from a
// bind mount of a folder below it).
struct KnownPlace {
  const kit::MountEntry* mount = nullptr;  // a mount of the file system it lies in
  std::string place;
  std::string known;  // the known folder's path
};

std::vector<KnownPlace> known_places(OpenedJudgement& j, const std::vector<kit::MountEntry>& table) {
  std::vector<KnownPlace> places;
  for (const KnownProtectedFolder& k : known_protected_folders(j.paths)) {
    const auto resolved = kit::resolved_place(k.path);
    if (!resolved) continue;  // nothing is there to be reached
    const std::string& at = *resolved;
    const auto name = kit::path_file_name(at);
    std::string parent = kit::path_parent(at).value_or("/");
    if (parent.empty()) parent = "/";
    const kit::UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (above && name) {
      const auto id = kit::mount_id_of(above.get());
      const kit::MountEntry* m = id ? mount_with_id(table, *id) : nullptr;
      if (m != nullptr && !m->root.empty() && !m->mount_point.empty()) {
        if (const auto inside = kit::path_strip_prefix(parent, m->mount_point)) {
          places.push_back({m, kit::path_join(place_below(m->root, *inside), *name), k.path});
        }
      }
    }
    for (const kit::MountEntry& e : table) {
      if (e.mount_point == at && !e.root.empty()) places.push_back({&e, e.root, k.path});
    }
  }
  return places;
}

// The place `folder` (absolute, as a mount table names it) with `tail`
// below it, judged where it is: by its names (protecting_path; for an
// output, the sacred patterns), then the folder itself, found from "/"
// through no link (its links followed once first), judged as opened.
// `self` is the mount whose place this is (an overlay's upper folder): when
// the deepest folder of its path that exists lies on `self`, the place is
// not seen here (a container's root, say) and its names alone judge it;
// when it is not there otherwise, it cannot be told.
std::optional<std::string> judge_place(OpenedJudgement& j, const std::string& folder, const std::string& tail,
                                       std::uint64_t self, const std::string& at, std::string_view what, int depth) {
  const std::string place = place_below(folder, tail);
  if (!j.output) {
    if (auto by = protecting_path(j.paths, place)) return refusal_text(j.noun, j.folder, place, place, *by, j.why);
  } else if (auto by = sacred_part(j.paths, place)) {
    return refusal_text(j.noun, j.folder, place, place, *by, j.why);
  }
  const kit::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return j.untold(at, fmt::format("{}: {}", what, kit::os_error_text(errno)));
  auto resolved = kit::resolved_place(folder);
  if (!resolved) return j.untold(at, fmt::format("{} {}", what, resolved.error().text));
  std::string deepest = std::move(*resolved);
  std::string rest;
  for (;;) {
    const std::string rel = kit::path_strip_prefix(deepest, "/").value_or("");
    kit::UniqueFd there(rel.empty() ? ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0)
                                    : kit::open_file_beneath(top.get(), rel, O_PATH | O_DIRECTORY));
    if (there) {
      const auto id = kit::mount_id_of(there.get());
      if (id && *id == self) return std::nullopt;
      if (!rest.empty()) {
        return j.untold(at, fmt::format("{} {} is not there", what, kit::escape_control(kit::utf8_lossy(folder))));
      }
      return judge_opened(j, there.get(), deepest, tail, depth + 1);
    }
    if (errno != ENOENT) {
      return j.untold(
          at, fmt::format("{} {}: {}", what, kit::escape_control(kit::utf8_lossy(folder)), kit::os_error_text(errno)));
    }
    const auto name = kit::path_file_name(deepest);
    if (!name) {
      return j.untold(at, fmt::format("{} {} is not there", what, kit::escape_control(kit::utf8_lossy(folder))));
    }
    rest = place_below(*name, rest);
    deepest = kit::path_parent(deepest).value_or("/");
    if (deepest.empty()) deepest = "/";
  }
}

// An overlay puts what is written through it in its upper folder, by way
// of its work folder: those places are judged (judge_place) with the rest
// of the folder below them. An overlay that names either by no absolute
// path cannot be told; one with no upper folder writes nowhere.
std::optional<std::string> judge_overlay(OpenedJudgement& j, const kit::MountEntry& mount, const std::string& at,
                                         const std::string& below, int depth) {
  const std::string point = kit::escape_control(kit::utf8_lossy(mount.mount_point));
  const std::optional<std::string> inside =
      mount.mount_point.empty() ? std::nullopt : kit::path_strip_prefix(at, mount.mount_point);
  if (!inside || mount.root.empty()) {
    return j.untold(at, fmt::format("the overlay mount {} shows no folder's path", mount.id));
  }
  if (depth >= kMountDepthLimit) return j.untold(at, "too many mounts show it");
  const std::string real = place_below(kit::path_strip_prefix(mount.root, "/").value_or(""), *inside);
  for (const auto& [key, what] : {std::pair{"upperdir", "its upper folder"}, std::pair{"workdir", "its work folder"}}) {
    const auto option = kit::mount_option(mount, key);
    if (!option) continue;
    if (!*option) return j.untold(at, fmt::format("the overlay mounted at {}: {}", point, option->error()));
    const std::string& folder = **option;
    if (!folder.starts_with('/') || !kit::is_plain_path(folder)) {
      return j.untold(at, fmt::format("the overlay mounted at {} names {} {}, which is no absolute path", point, what,
                                      kit::escape_control(kit::utf8_lossy(folder))));
    }
    const std::string tail = std::string_view(key) == "upperdir" ? place_below(real, below) : std::string();
    const std::string shown = fmt::format("the overlay mounted at {}: {}", point, what);
    if (auto refusal = judge_place(j, folder, tail, mount.id, at, shown, depth)) return refusal;
  }
  return std::nullopt;
}

// The folder whose status is `st`, seen at `at` on the mount `mount_id`,
// where `below` is the rest of the folder as named under `at`.
// An overlay is judged by where it writes (judge_overlay). A mount that
// shows a folder below the top of its file system hides the folders above
// that one from "..": the folder is judged again where another mount of
// the same file system shows it with them (the one whose root is highest
// first), else by where it lies in its file system, by name and against
// the places of the known protected folders there; and where a mount
// would show it but another mount covers it there (a folder hidden under
// another mount), it cannot be told.
std::optional<std::string> judge_mount(OpenedJudgement& j, const struct stat& st, const std::string& at,
                                       std::uint64_t mount_id, const std::string& below, int depth) {
  const auto& table = j.table();
  if (!table) return j.untold(at, table.error());
  const kit::MountEntry* mount = mount_with_id(*table, mount_id);
  if (mount == nullptr) return j.untold(at, fmt::format("mount {} is not in the mount table", mount_id));
  if (mount->type == "overlay") {
    if (auto refusal = judge_overlay(j, *mount, at, below, depth)) return refusal;
  }
  if (mount->root == "/") return std::nullopt;
  if (mount->root.empty() || mount->mount_point.empty()) {
    return j.untold(at, fmt::format("mount {} shows no folder's path", mount_id));
  }
  const std::optional<std::string> inside = kit::path_strip_prefix(at, mount->mount_point);
  if (!inside) {
    return j.untold(at, fmt::format("it is not below the mount point {}",
                                    kit::escape_control(kit::utf8_lossy(mount->mount_point))));
  }
  if (depth >= kMountDepthLimit) return j.untold(at, "too many mounts show it");
  const std::string real = place_below(mount->root, *inside);
  // The other mounts of the file system that show the folders above the
  // mount's root, the highest first.
  std::vector<const kit::MountEntry*> views;
  for (const kit::MountEntry& e : *table) {
    if (!e.same_file_system(*mount) || e.root.empty() || e.mount_point.empty() || e.root == mount->root) continue;
    if (kit::path_starts_with(mount->root, e.root)) views.push_back(&e);
  }
  std::stable_sort(views.begin(), views.end(), [](const kit::MountEntry* a, const kit::MountEntry* b) {
    return kit::path_components(a->root).size() < kit::path_components(b->root).size();
  });
  // Where a view would show the folder but a mount of something else covers
  // the way (one that shows the folder itself does not hide it).
  std::optional<std::string> hidden;
  for (const kit::MountEntry* view : views) {
    const std::string seen = place_below(view->mount_point, kit::path_strip_prefix(real, view->root).value_or(""));
    // Found without following a link, and taken only when it is the very
    // folder opened.
    const InView in = reach_in_view(*view, seen);
    if (in.cover && !hidden) {
      const kit::MountEntry* cover = mount_with_id(*table, *in.cover);
      if (cover == nullptr || !cover->same_file_system(*mount) || cover->root.empty() ||
          !kit::path_starts_with(real, cover->root)) {
        hidden = in.covered_at;
      }
    }
    struct stat there_st {};
    if (!in.fd || ::fstat(in.fd.get(), &there_st) != 0 || there_st.st_dev != st.st_dev ||
        there_st.st_ino != st.st_ino) {
      continue;
    }
    const std::string place = place_below(seen, below);
    if (!j.output) {
      if (auto by = protecting_path(j.paths, seen)) return refusal_text(j.noun, j.folder, place, place, *by, j.why);
    } else if (auto by = sacred_part(j.paths, seen)) {
      return refusal_text(j.noun, j.folder, place, place, *by, j.why);
    }
    return judge_opened(j, in.fd.get(), seen, below, depth + 1);
  }
  // Seen nowhere else: judged by where it lies in its file system.
  const std::string device = fmt::format("{}:{}", mount->major, mount->minor);
  auto lies_in = [&](const std::string& by) {
    return fmt::format("{} {} lies at {} in the file system {} (mounted at {} from {}), which lies in {}, which is {}",
                       j.noun, j.shown(), kit::escape_control(kit::utf8_lossy(place_below(real, below))), device,
                       kit::escape_control(kit::utf8_lossy(mount->mount_point)),
                       kit::escape_control(kit::utf8_lossy(mount->root)), kit::escape_control(kit::utf8_lossy(by)),
                       j.why);
  };
  for (const KnownPlace& k : known_places(j, *table)) {
    if (k.mount->same_file_system(*mount) && kit::path_starts_with(real, k.place)) return lies_in(k.known);
  }
  if (auto by = named_protection(j.paths, real, j.output)) return lies_in(*by);
  if (hidden) {
    return j.untold(at, fmt::format("it lies at {} in the file system {}, which a mount of something else covers at {}",
                                    kit::escape_control(kit::utf8_lossy(place_below(real, below))), device,
                                    kit::escape_control(kit::utf8_lossy(*hidden))));
  }
  return std::nullopt;
}

// The folder open as `fd`, seen at `walked`, with `tail` the rest of the
// folder as named below it: the folder and each one above it, reached
// through "..", by device and inode (a known protected folder), by what
// they hold (a ".git" entry, for a destination), and by the mounts they
// lie on (judge_mount).
std::optional<std::string> judge_opened(OpenedJudgement& j, int fd, const std::string& walked, const std::string& tail,
                                        int depth) {
  // Where the folder opened first is not where it is named (a link on the
  // named path), for the texts.
  const std::optional<std::string> elsewhere =
      walked != j.named && !kit::path_starts_with(j.named, walked) ? std::optional<std::string>(walked) : std::nullopt;
  const std::vector<KnownProtectedFolder>& known = known_protected_folders(j.paths);
  struct stat top {};
  const bool have_top = ::stat("/", &top) == 0;
  kit::UniqueFd level(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  std::string at = walked;
  std::optional<std::uint64_t> last_mount;
  while (level) {
    struct stat st {};
    if (::fstat(level.get(), &st) != 0) break;
    if (j.judged && st.st_dev == j.judged->device && st.st_ino == j.judged->inode) break;
    // The rest of the folder as named below this level.
    const std::string below = place_below(kit::path_strip_prefix(walked, at).value_or(""), tail);
    for (const KnownProtectedFolder& k : known) {
      if (k.device != st.st_dev || k.inode != st.st_ino) continue;
      const std::string place = place_below(k.path, below);
      return refusal_text(j.noun, j.folder, place != j.named ? std::optional<std::string>(place) : std::nullopt, place,
                          k.path, j.why);
    }
    struct stat git {};
    if (!j.output && ::fstatat(level.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0) {
      if (depth == 0) return refusal_text(j.noun, j.folder, elsewhere, walked, at, j.why);
      const std::string place = place_below(walked, tail);
      return refusal_text(j.noun, j.folder, place, place, at, j.why);
    }
    const auto mount_id = kit::mount_id_of(level.get());
    if (!mount_id) return j.untold(at, fmt::format("its mount: {}", kit::os_error_text(mount_id.error())));
    if (*mount_id != last_mount) {
      last_mount = *mount_id;
      const bool judged_mount = j.judged && *mount_id == j.judged->mount;
      if (!judged_mount) {
        if (auto refusal = judge_mount(j, st, at, *mount_id, below, depth)) return refusal;
      }
    }
    if (have_top && st.st_dev == top.st_dev && st.st_ino == top.st_ino) break;
    kit::UniqueFd up(::openat(level.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up || ::fstat(up.get(), &up_st) != 0 || (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino)) break;
    at = kit::path_parent(at).value_or("/");
    if (at.empty()) at = "/";
    level = std::move(up);
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<std::string> judge_folder(ProtectedPaths& paths, int fd, std::string_view path, std::string_view folder,
                                        WrittenFolder use, std::optional<OpenedJudgement::Judged> judged) {
  const bool output = use == WrittenFolder::kOutput;
  OpenedJudgement j{paths,
                    folder,
                    absolute_text(folder),
                    output,
                    output ? "output folder" : "destination",
                    output ? kOutputWhy : kDestinationWhy,
                    output ? kOutputNothing : kDestinationNothing,
                    {},
                    judged};
  const std::string walked = absolute_text(path);
  const std::optional<std::string> elsewhere =
      walked != j.named && !kit::path_starts_with(j.named, walked) ? std::optional<std::string>(walked) : std::nullopt;
  // As named, and as walked.
  if (!output) {
    if (auto refusal = protected_destination(paths, folder)) return refusal;
    if (auto by = protecting_path(paths, walked)) return refusal_text(j.noun, folder, elsewhere, walked, *by, j.why);
  } else {
    for (const std::string& text : {j.named, kit::resolved_place(folder).value_or(walked), walked}) {
      if (auto by = sacred_part(paths, text)) {
        const bool away = text != j.named;
        return refusal_text(j.noun, folder, away ? std::optional<std::string>(text) : std::nullopt, text, *by, j.why);
      }
    }
  }
  // As opened.
  const std::string tail = elsewhere ? std::string() : kit::path_strip_prefix(j.named, walked).value_or("");
  return judge_opened(j, fd, walked, tail, 0);
}

}  // namespace

std::optional<std::string> protected_folder(ProtectedPaths& paths, int fd, std::string_view path,
                                            std::string_view folder, WrittenFolder use) {
  return judge_folder(paths, fd, path, folder, use, std::nullopt);
}

std::optional<std::string> protected_folder_below(ProtectedPaths& paths, int fd, std::string_view path,
                                                  std::string_view folder, int judged_fd, WrittenFolder use) {
  struct stat st {};
  const auto mount = kit::mount_id_of(judged_fd);
  if (::fstat(judged_fd, &st) != 0 || !mount) return judge_folder(paths, fd, path, folder, use, std::nullopt);
  return judge_folder(paths, fd, path, folder, use, OpenedJudgement::Judged{st.st_dev, st.st_ino, *mount});
}

std::function<std::optional<std::string>(const kit::CheckedFolder&)> written_folder_check(ProtectedPaths& paths,
                                                                                          std::string folder,
                                                                                          WrittenFolder use) {
  // The folders below the root are judged for as long as the walk lives,
  // by the same rules, kept here (what was looked up is not); each
  // judgement has a copy of its own, so walks that share the check may
  // judge on several threads.
  // (What was looked up, and the held folders met, stay with `paths`.)
  const auto rules_of = [](const ProtectedPaths& from) {
    auto copy = std::make_unique<ProtectedPaths>();
    copy->rules = from.rules;
    copy->sacred_names = from.sacred_names;
    copy->known_folders = from.known_folders;
    copy->bundle_extensions = from.bundle_extensions;
    return copy;
  };
  return [&paths, rules = std::shared_ptr<const ProtectedPaths>(rules_of(paths)), rules_of, folder = std::move(folder),
          use](const kit::CheckedFolder& opened) {
    if (opened.below) {
      const auto own = rules_of(*rules);
      return protected_folder(*own, opened.fd, opened.path, opened.path, use);
    }
    return protected_folder(paths, opened.fd, opened.path, folder, use);
  };
}

std::expected<kit::Beneath, std::string> open_written_folder(ProtectedPaths& paths, const std::string& folder,
                                                             WrittenFolder use, kit::RootOpen how) {
  how.check = written_folder_check(paths, folder, use);
  auto opened = kit::Beneath::open(folder, how);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

std::expected<kit::Beneath, kit::AtomicWriteError> open_output_folder_of(std::string_view path, bool create) {
  std::string folder = kit::path_parent(path).value_or("");
  if (folder.empty()) folder = ".";
  ProtectedPaths protection = base_protected_paths();
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = create;
  how.check = written_folder_check(protection, folder, WrittenFolder::kOutput);
  auto opened = kit::Beneath::open(folder, how);
  if (opened) return std::move(*opened);
  const int code = opened.error().code;
  kit::AtomicWriteError e{create ? kit::AtomicStep::CreateDir : kit::AtomicStep::CreateTemp,
                          {},
                          std::string(path),
                          code,
                          std::strerror(code),
                          {}};
  if (opened.error().refused || opened.error().unresolved || (code != ENOENT && code != ENOTDIR)) {
    e.refusal = std::move(opened.error().text);
  }
  return std::unexpected(std::move(e));
}

std::optional<std::string> protected_destination_opened(ProtectedPaths& paths, std::string_view destination) {
  if (auto refusal = protected_destination(paths, destination)) return refusal;
  std::string at = absolute_text(destination);
  for (;;) {
    kit::RootOpen how;
    how.links = kit::LinksAbove::kResolvedOnce;
    how.check = written_folder_check(paths, std::string(destination), WrittenFolder::kDestination);
    auto opened = kit::Beneath::open(at, how);
    if (opened) return std::nullopt;
    if (opened.error().refused) return std::move(opened.error().text);
    // Whatever else stops the open is for the command to say.
    if (opened.error().code != ENOENT || at == "/") return std::nullopt;
    at = kit::path_parent(at).value_or("/");
    if (at.empty()) at = "/";
  }
}

ProtectedPaths base_protected_paths() {
  static const SacredPathConfig base = [] {
    auto bundle = parse_bundle(base_bundle_text(), kEmbeddedBundleLabel);
    return bundle ? bundle->sacred_paths : SacredPathConfig{};
  }();
  return protected_paths(base);
}

}  // namespace policy
