// Local transcription backends: outside speech-to-text programs
// ("whisper-cli", "whisper", "mlx_whisper", or the one pinned by
// VANTREL_DORRIK_WHISPER), found on PATH or in well-known install folders,
// tested by starting them with a help or version flag under a time limit,
// and the state of the local tier that transcript-status reports. Nothing is
// cached: every call looks again.
//
// Thread rules: runs on the calling thread; test children run one at a time
// and a hung one is killed and reaped before the test returns.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/transcript.h"

namespace packs::transcript {

inline constexpr std::string_view kOverrideVariable = "VANTREL_DORRIK_WHISPER";
inline constexpr std::string_view kModelVariable = "VANTREL_WHISPER_MODEL";
inline constexpr std::string_view kBackendNames[] = {"whisper-cli", "whisper", "mlx_whisper"};
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5'000};

// What the backend search reads from the environment.
struct BackendEnvironment {
  std::optional<std::string> override_value;  // VANTREL_DORRIK_WHISPER
  std::optional<std::string> search_path;     // PATH
  std::optional<std::string> home;            // HOME
  std::optional<std::string> model;           // VANTREL_WHISPER_MODEL
  std::chrono::milliseconds probe_time_limit = kProbeTimeLimit;

  static BackendEnvironment from_process();
};

enum class BackendSource { EnvOverride, Path, WellKnownDir };
std::string_view source_label(BackendSource source);  // "env_override", "path", "well_known_dir"

struct ResolvedBackend {
  std::string name;
  std::string path;
  BackendSource source = BackendSource::Path;
};

enum class ResolutionBlocker { OverrideUnusable, FoundNotRunnable };
std::string_view blocker_label(ResolutionBlocker blocker);  // "override_unusable", "found_not_runnable"

struct TranscriptStatus {
  std::optional<std::string> local_backend;
  std::optional<std::string> local_backend_path;
  std::optional<std::string> local_backend_source;
  std::optional<std::string> resolution_note;
  bool local_backend_found = false;
  bool api_wired = false;
  TranscriptTier default_tier = TranscriptTier::Off;
  std::optional<ResolutionBlocker> resolution_blocker;

  static TranscriptStatus detect(const BackendEnvironment& env = BackendEnvironment::from_process());
};

// A regular file (symbolic links followed) with an execute bit.
bool is_executable_file(const std::string& path);
// The first executable `name` in an absolute PATH entry; relative and empty
// entries are never searched, so the working directory plays no part.
std::optional<std::string> path_lookup(std::string_view name, const BackendEnvironment& env);
std::vector<std::string> well_known_backend_dirs(const BackendEnvironment& env);
std::expected<std::vector<ResolvedBackend>, std::string> resolve_local_backend_candidates(
    const BackendEnvironment& env);
// True when the program exits 0 for "--help", "--version", "-h" or "-V"; a
// program still running after the time limit is killed and counts as not
// working (no further flag is tried).
bool probe_backend_works(const std::string& program, const BackendEnvironment& env);
// PATH for backend processes: PATH's non-empty entries, then the well-known
// folders, each once.
std::string augmented_child_path(const BackendEnvironment& env);

}  // namespace packs::transcript
