// Finding and testing local transcription programs, with small fake
// programs in a scratch folder standing in for them.
#include "packs/transcript_backend.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace packs::transcript {
namespace {

namespace fs = std::filesystem;

class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
  }

  std::string program(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  BackendEnvironment env(std::optional<std::string> override_value = std::nullopt) const {
    BackendEnvironment e;
    e.override_value = std::move(override_value);
    e.search_path = (dir_ / "bin").string();
    e.home = (dir_ / "home").string();
    e.probe_time_limit = std::chrono::milliseconds(500);
    return e;
  }

  const vd_test::TempDir tmp_{"transcript-backend"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Backends, CandidatesFromPathThenWellKnownFoldersOnce) {
  EXPECT_TRUE(resolve_local_backend_candidates(env())->empty());
  const std::string on_path = program("bin/whisper", "exit 0");
  const std::string local = program("home/.local/bin/whisper-cli", "exit 0");
  program("home/.local/bin/whisper", "exit 0");
  const std::string python = program("home/Library/Python/3.11/bin/mlx_whisper", "exit 0");
  BackendEnvironment e = env();
  e.search_path = (dir_ / "bin").string() + ":" + (dir_ / "home/.local/bin").string();
  auto found = resolve_local_backend_candidates(e);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 4u);
  // whisper-cli through PATH, listed once although ~/.local/bin is also a
  // well-known folder.
  EXPECT_EQ((*found)[0].path, local);
  EXPECT_EQ((*found)[0].source, BackendSource::Path);
  EXPECT_EQ((*found)[1].path, on_path);
  EXPECT_EQ((*found)[2].path, (dir_ / "home/.local/bin/whisper").string());
  EXPECT_EQ((*found)[2].source, BackendSource::WellKnownDir);
  EXPECT_EQ((*found)[3].path, python);
  EXPECT_EQ((*found)[3].source, BackendSource::WellKnownDir);
}

TEST_F(Backends, OverrideRules) {
  const std::string pinned = program("tools/my-whisper", "exit 0");
  program("home/.local/bin/wk", "exit 0");
  std::ofstream(dir_ / "tools/plain") << "x";
  auto by_path = resolve_local_backend_candidates(env(pinned));
  ASSERT_TRUE(by_path);
  EXPECT_EQ((*by_path)[0].name, "my-whisper");
  EXPECT_EQ((*by_path)[0].source, BackendSource::EnvOverride);
  auto by_name = resolve_local_backend_candidates(env(" wk "));
  ASSERT_TRUE(by_name);
  EXPECT_EQ((*by_name)[0].path, (dir_ / "home/.local/bin/wk").string());
  EXPECT_TRUE(resolve_local_backend_candidates(env("   "))->empty());

  EXPECT_EQ(resolve_local_backend_candidates(env("nowhere")).error(),
            "VANTREL_DORRIK_WHISPER=nowhere not found on PATH or in standard install dirs");
  EXPECT_TRUE(resolve_local_backend_candidates(env("tools/my-whisper"))
                  .error()
                  .starts_with("VANTREL_DORRIK_WHISPER=tools/my-whisper must be an absolute path \u2014 "));
  for (const fs::path& bad : {dir_ / "tools", dir_ / "tools/plain"}) {
    EXPECT_EQ(resolve_local_backend_candidates(env(bad.string())).error(),
              "VANTREL_DORRIK_WHISPER points at " + bad.string() + ", which is not an executable file");
  }
}

TEST_F(Backends, ProbeTriesFlagsAndStopsAHungProgram) {
  const std::string version_only = program("v", "[ \"$1\" = --version ] && exit 0; exit 1");
  const std::string broken = program("b", "exit 3");
  const std::string hangs = program("h", "[ \"$1\" = --version ] && exit 0; /bin/sleep 30");
  EXPECT_TRUE(probe_backend_works(version_only, env()));
  EXPECT_FALSE(probe_backend_works(broken, env()));
  EXPECT_FALSE(probe_backend_works((dir_ / "absent").string(), env()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_backend_works(hangs, env()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The child sees the augmented PATH.
  const std::string path_check =
      program("p", "case \":$PATH:\" in *:/usr/local/bin:*) exit 0;; esac; exit 1");
  EXPECT_TRUE(probe_backend_works(path_check, env()));
}

TEST_F(Backends, AugmentedPathDropsEmptyAndRepeatedEntries) {
  BackendEnvironment e = env();
  e.search_path = "/a::/b:/a:/usr/local/bin";
  e.home.reset();
  EXPECT_EQ(augmented_child_path(e), "/a:/b:/usr/local/bin:/opt/homebrew/bin");
}

TEST_F(Backends, StatusNamesTheChosenBackendOrWhatBlocked) {
  const TranscriptStatus none = TranscriptStatus::detect(env());
  EXPECT_FALSE(none.local_backend_found);
  EXPECT_FALSE(none.resolution_blocker);
  EXPECT_FALSE(none.resolution_note);
  EXPECT_EQ(none.default_tier, TranscriptTier::Off);

  const std::string broken = program("bin/whisper-cli", "exit 1");
  const TranscriptStatus blocked = TranscriptStatus::detect(env());
  EXPECT_EQ(blocked.resolution_blocker, ResolutionBlocker::FoundNotRunnable);
  EXPECT_EQ(blocked.resolution_note, "found but not runnable (failed --help/--version probe): " + broken);

  const TranscriptStatus pinned = TranscriptStatus::detect(env(broken));
  EXPECT_EQ(pinned.resolution_blocker, ResolutionBlocker::OverrideUnusable);
  EXPECT_TRUE(pinned.resolution_note->starts_with("VANTREL_DORRIK_WHISPER resolved to " + broken));

  const std::string works = program("bin/whisper", "exit 0");
  const TranscriptStatus chosen = TranscriptStatus::detect(env());
  EXPECT_TRUE(chosen.local_backend_found);
  EXPECT_EQ(chosen.local_backend, "whisper");
  EXPECT_EQ(chosen.local_backend_path, works);
  EXPECT_EQ(chosen.local_backend_source, "path");
  EXPECT_FALSE(chosen.resolution_blocker);
}

}  // namespace
}  // namespace packs::transcript
