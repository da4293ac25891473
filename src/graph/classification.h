// What a graph node is taken to be. Written in JSON by its variant name and
// shown to people as spaced words ("Active Project").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace graph {

enum class Classification : std::uint8_t {
  ActiveProject,
  ArchiveProject,
  MigrationArtifact,
  BackupSnapshot,
  SnapshotMirror,
  MediaArchive,
  DerivedOutput,
  StagingIntake,
  ReferenceExport,
  WorkingSet,
  Cache,
  SecuritySensitive,
  SensitiveSuspected,
  SystemArtifact,
  Unknown,
};

// Variant names in declaration order: the JSON texts.
inline constexpr std::array<std::string_view, 15> kClassificationNames = {
    "ActiveProject",   "ArchiveProject", "MigrationArtifact", "BackupSnapshot",
    "SnapshotMirror",  "MediaArchive",   "DerivedOutput",     "StagingIntake",
    "ReferenceExport", "WorkingSet",     "Cache",             "SecuritySensitive",
    "SensitiveSuspected", "SystemArtifact", "Unknown",
};

std::string_view variant_name(Classification classification);
std::string_view display_words(Classification classification);

}  // namespace graph
