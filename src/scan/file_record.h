// FileRecord: the compact per-file record a scan holds while its derived
// stages run. Its texts are views (into a FileRecords arena, or into the
// file node it was made from), its large optional parts pointers, and its
// members are named as the file node's, so a record reads where a node
// was read: `path.native()`, `*blake3_hash`, `media_metadata->width`.
// About 300 bytes plus the texts, against a kilobyte and more for a
// graph::FileNode whose path keeps its components on the heap; the file
// node the store writes is made from a record when it is encoded
// (make_file_node) and not kept.
//
// Thread rules: records are plain values; FileRecords is filled on one
// thread at a time (the scan's file pass fills its records on the worker
// pool, each worker with an arena of its own) and may then be read by any number of
// threads while nobody changes it. fill_record may run on any thread, each
// with an arena of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "kit/text_arena.h"
#include "kit/time.h"

namespace scanner {

struct ScannedFile;

// A path's text, read as std::filesystem::path is read by the stages:
// native() and c_str() (always followed by a NUL).
struct PathText {
  std::string_view text;

  std::string_view native() const { return text; }
  const char* c_str() const { return text.data(); }
  operator std::filesystem::path() const { return std::filesystem::path(text); }
};

struct FileRecord {
  std::string_view id;
  PathText path;
  std::string_view relative_path;
  std::uint64_t size = 0;
  std::uint64_t allocated_size = 0;
  std::optional<std::string_view> blake3_hash;
  std::optional<std::string_view> perceptual_hash;
  std::optional<std::string_view> extension;
  std::string_view mime_type;
  kit::Timestamp modified_at{};
  std::optional<kit::Timestamp> created_at;
  std::optional<kit::Timestamp> last_used_at;
  std::optional<graph::LastUsedSource> last_used_source;
  bool blake3_hash_is_sampled = false;
  bool is_sacred = false;
  // Of is_sacred: a sacred pattern matches the file itself.
  bool sacred_direct = false;
  // The sacred ancestor the protection is inherited from (empty: none).
  std::string_view inherited_from;
  // Absent (null) unless the record views a node that has them, or a stage
  // set them (see FileRecords::keep).
  const graph::MediaMeta* media_metadata = nullptr;
  const graph::NodeAssessment* assessment = nullptr;
  const graph::SacredProvenance* sacred_provenance = nullptr;
  const graph::AudioMetadata* audio_metadata = nullptr;
  // The node the record views, when it was made from one.
  const graph::FileNode* source = nullptr;
};

// The file node a record stands for, in `volume_id` (a record viewing a
// node gives a copy of that node).
graph::FileNode make_file_node(const FileRecord& record, std::string_view volume_id);

// Fills `out` with the record of a scanned file, with a fresh id, its texts
// copied into `arena` (which the records then adopt).
void fill_record(kit::TextArena& arena, const ScannedFile& file, FileRecord& out);

// The protection provenance of the file node a record stands for: the one
// it views or was given, else the one its own pattern and inherited
// ancestor make; none when neither is there.
std::optional<graph::SacredProvenance> sacred_provenance_of(const FileRecord& record);

// Records and the texts and parts they view. Moves keep every view valid.
class FileRecords {
 public:
  FileRecords() = default;
  FileRecords(FileRecords&&) noexcept = default;
  FileRecords& operator=(FileRecords&&) noexcept = default;

  // Views of `nodes`, which must outlive the records and stay unchanged.
  static FileRecords viewing(std::span<const graph::FileNode> nodes);

  std::vector<FileRecord> records;

  // Makes the records view the texts of `arena` too: its texts stay as
  // long as the records (an arena filled by fill_record).
  void adopt(kit::TextArena&& arena);

  // A text kept as long as the records (one thread at a time).
  std::string_view keep(std::string_view text);
  // Parts set on records by a stage, kept as long as the records.
  const graph::AudioMetadata* keep(graph::AudioMetadata audio);
  const graph::NodeAssessment* keep(graph::NodeAssessment assessment);

 private:
  std::vector<kit::TextArena> arenas_;
  kit::TextArena own_;
  std::deque<graph::AudioMetadata> audio_;
  std::deque<graph::NodeAssessment> assessments_;
};

}  // namespace scanner
