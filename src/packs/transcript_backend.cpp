/*
 * Finds the speech-to-text programs on this machine and works out whether one of them can be
 * started. A BackendEnvironment snapshot goes into resolve_local_backend_candidates, which gives
 * either the one pinned program or an ordered list from PATH and the install folders.
 * probe_backend_works then starts a candidate under the PATH that augmented_child_path builds.
 * TranscriptStatus::detect joins these steps and turns the outcome into a report, where a missing
 * backend is a normal state and not an error.
 */
#include "packs/transcript_backend.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kit/path_text.h"
#include "kit/text.h"
#include "platform/process.h"

namespace packs::transcript {
namespace {

constexpr const char* kProbeFlags[] = {"--help", "--version", "-h", "-V"};

// An unset variable gives nullopt, while one that is set but empty gives an empty string; later
// code has to treat the two cases itself.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_dir(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_path(const std::string& a, const std::string& b) { return kit::compare_paths(a, b) == 0; }

// The first entry for a path wins, so a program found through PATH and again in an install folder
// keeps the source Path.
void add_unique(std::vector<ResolvedBackend>& list, ResolvedBackend candidate) {
  for (const ResolvedBackend& existing : list) {
    if (same_path(existing.path, candidate.path)) return;
  }
  list.push_back(std::move(candidate));
}

}  // namespace

BackendEnvironment BackendEnvironment::from_process() {
  BackendEnvironment env;
  // data() can serve as a C string here because the constant views a whole string literal, which
  // ends in a null byte.
  env.override_value = env_value(kOverrideVariable.data());
  env.search_path = env_value("PATH");
  env.home = env_value("HOME");
  env.model = env_value(kModelVariable.data());
  return env;
}

std::string_view source_label(BackendSource source) {
  switch (source) {
    case BackendSource::EnvOverride: return "env_override";
    case BackendSource::Path: return "path";
    case BackendSource::WellKnownDir: return "well_known_dir";
  }
  return "path";
}

std::string_view blocker_label(ResolutionBlocker blocker) {
  return blocker == ResolutionBlocker::OverrideUnusable ? "override_unusable" : "found_not_runnable";
}

bool is_executable_file(const std::string& path) { return platform::is_executable_file(path); }

std::optional<std::string> path_lookup(std::string_view name, const BackendEnvironment& env) {
  if (!env.search_path) return std::nullopt;
  return platform::find_on_path(name, *env.search_path);
}

// The order is the search order. Without HOME only the two fixed folders are given. They and
// ~/.local/bin are listed without a check that they exist, because the search tests the file
// joined to each folder.
std::vector<std::string> well_known_backend_dirs(const BackendEnvironment& env) {
  std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  if (!env.home) return dirs;
  dirs.push_back(kit::path_join(*env.home, ".local/bin"));
  const std::string python = kit::path_join(*env.home, "Library/Python");
  // A Library/Python folder that cannot be opened adds nothing. Otherwise each entry with a bin
  // folder counts, so Library/Python/3.11/bin is listed when it exists.
  if (DIR* handle = ::opendir(python.c_str())) {
    std::vector<std::string> bins;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const std::string bin = kit::path_join(kit::path_join(python, name), "bin");
      if (is_dir(bin)) bins.push_back(bin);
    }
    ::closedir(handle);
    // readdir promises no order; sorting keeps the candidate order the same from call to call.
    std::sort(bins.begin(), bins.end(), [](const std::string& a, const std::string& b) { return kit::path_less(a, b); });
    dirs.insert(dirs.end(), bins.begin(), bins.end());
  }
  return dirs;
}

std::expected<std::vector<ResolvedBackend>, std::string> resolve_local_backend_candidates(
    const BackendEnvironment& env) {
  std::optional<std::string> override_value;
  // An override that is not valid UTF-8, or is blank after trimming, counts as unset, and the
  // ordinary search runs.
  if (env.override_value && kit::is_valid_utf8(*env.override_value)) {
    const std::string_view trimmed = kit::trim_unicode_whitespace(*env.override_value);
    if (!trimmed.empty()) override_value = std::string(trimmed);
  }
  if (override_value) {
    const std::string& value = *override_value;
    // A value without a slash is a program name, looked up on PATH and then in the install
    // folders. Every outcome inside the override branch is one candidate or an error, so a pinned
    // program that cannot be found never gives way to another backend.
    if (value.find('/') == std::string::npos) {
      if (auto found = path_lookup(value, env)) {
        return std::vector<ResolvedBackend>{{value, *found, BackendSource::EnvOverride}};
      }
      for (const std::string& dir : well_known_backend_dirs(env)) {
        const std::string candidate = kit::path_join(dir, value);
        if (is_executable_file(candidate)) {
          return std::vector<ResolvedBackend>{{value, candidate, BackendSource::EnvOverride}};
        }
      }
      return std::unexpected(fmt::format("{}={} not found on PATH or in standard install dirs", kOverrideVariable, value));
    }
    if (value.front() != '/') {
      return std::unexpected(fmt::format(
          "{}={} must be an absolute path \u2014 a relative path resolves against the launching process's working "
          "directory, which is `/` for a Finder-launched app",
          kOverrideVariable, value));
    }
    if (!is_executable_file(value)) {
      return std::unexpected(fmt::format("{} points at {}, which is not an executable file", kOverrideVariable, value));
    }
    // The last path component becomes the name. It matters later: run_local_transcribe looks for
    // "mlx" in it when choosing command shapes and writes it into the model hint.
    const auto name = kit::path_file_name(value);
    return std::vector<ResolvedBackend>{
        {name ? kit::utf8_lossy(*name) : value, value, BackendSource::EnvOverride}};
  }
  std::vector<ResolvedBackend> candidates;
  // PATH hits of all names come before any install folder hit. With whisper on PATH and
  // whisper-cli only in /usr/local/bin, whisper is tried first, although whisper-cli stands first
  // in kBackendNames.
  for (std::string_view name : kBackendNames) {
    if (auto found = path_lookup(name, env)) add_unique(candidates, {std::string(name), *found, BackendSource::Path});
  }
  const std::vector<std::string> dirs = well_known_backend_dirs(env);
  for (std::string_view name : kBackendNames) {
    for (const std::string& dir : dirs) {
      const std::string candidate = kit::path_join(dir, name);
      if (is_executable_file(candidate)) add_unique(candidates, {std::string(name), candidate, BackendSource::WellKnownDir});
    }
  }
  return candidates;
}

// A failed start or a non-zero exit moves on to the next flag, since programs differ in the flags
// they accept. A timeout ends the test at once; otherwise a hanging program could cost four
// limits, 20 seconds at the default of 5.
bool probe_backend_works(const std::string& program, const BackendEnvironment& env) {
  const std::string path_entry = "PATH=" + augmented_child_path(env);
  for (const char* flag : kProbeFlags) {
    auto run = platform::run_capture({program, flag}, {.capture_stderr = true,
                                                       .max_output_bytes = 0,
                                                       .time_limit = env.probe_time_limit,
                                                       .environment = {path_entry}});
    if (!run) continue;
    if (run->timed_out) return false;
    if (run->exit_status == 0) return true;
  }
  return false;
}

// A PATH that is not valid UTF-8 is dropped whole. For "/usr/bin::/usr/local/bin" and no HOME, the
// empty entry is skipped and the result is "/usr/bin:/usr/local/bin:/opt/homebrew/bin", because
// /usr/local/bin is already listed when the well-known folders are added.
std::string augmented_child_path(const BackendEnvironment& env) {
  std::vector<std::string> entries;
  auto add = [&entries](std::string entry) {
    if (entry.empty()) return;
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  };
  if (env.search_path && kit::is_valid_utf8(*env.search_path)) {
    std::string_view rest = *env.search_path;
    while (true) {
      const std::size_t colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string& dir : well_known_backend_dirs(env)) add(kit::utf8_lossy(dir));
  return fmt::format("{}", fmt::join(entries, ":"));
}

// The first candidate that passes the probe fills the status. api_wired and default_tier keep
// their defaults on every path.
TranscriptStatus TranscriptStatus::detect(const BackendEnvironment& env) {
  TranscriptStatus status;
  auto candidates = resolve_local_backend_candidates(env);
  if (!candidates) {
    status.resolution_blocker = ResolutionBlocker::OverrideUnusable;
    status.resolution_note = candidates.error();
    return status;
  }
  for (const ResolvedBackend& candidate : *candidates) {
    if (!probe_backend_works(candidate.path, env)) continue;
    status.local_backend = candidate.name;
    status.local_backend_path = kit::utf8_lossy(candidate.path);
    status.local_backend_source = std::string(source_label(candidate.source));
    status.local_backend_found = true;
    return status;
  }
  // Nothing installed is reported without a blocker or a note, which sets it apart from programs
  // that were found but failed.
  if (candidates->empty()) return status;
  // Looking at the first entry is enough, because an override yields exactly one candidate and the
  // ordinary search never uses this source.
  if (candidates->front().source == BackendSource::EnvOverride) {
    status.resolution_blocker = ResolutionBlocker::OverrideUnusable;
    status.resolution_note = fmt::format(
        "{} resolved to {} but it failed the --help/--version probe; fix or unset it to fall back to other installed "
        "backends",
        kOverrideVariable, candidates->front().path);
    return status;
  }
  std::vector<std::string> paths;
  for (const ResolvedBackend& candidate : *candidates) paths.push_back(candidate.path);
  status.resolution_blocker = ResolutionBlocker::FoundNotRunnable;
  status.resolution_note =
      fmt::format("found but not runnable (failed --help/--version probe): {}", fmt::join(paths, ", "));
  return status;
}

}  // namespace packs::transcript
