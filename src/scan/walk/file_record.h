// FileRecord: the compact per-file record a scan holds while its derived
// stages run. Its texts are views (into a FileRecords arena, or into the
// file node it was made from), its large optional parts pointers, and its
// members are named as the file node's, so a record reads where a node
// was read: `path.native()`, `*blake3_hash`, `assessment->classification`.
// About 216 bytes plus the texts, against a kilobyte and more for a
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

namespace scan::walk {

struct ScannedFile;

// A path's text, read as std::filesystem::path is read by the stages:
// native() and c_str() (always followed by a NUL).
struct PathText {
  std::string_view text;

  std::string_view native() const { return text; }
  const char* c_str() const { return text.data(); }
  operator std::filesystem::path() const { return std::filesystem::path(text); }
};

// An optional text in 16 bytes, where std::optional<std::string_view> takes
// 24: absent is a null pointer, and a present empty text points at "". Read
// as the optional is: `if (t)`, `*t`, `t->size()`, `t.value_or(...)`.
class OptionalText {
 public:
  constexpr OptionalText() = default;
  constexpr OptionalText(std::nullopt_t) {}
  constexpr OptionalText(std::string_view text) : data_(text.data() ? text.data() : ""), size_(text.size()) {}
  constexpr OptionalText(const std::optional<std::string_view>& text) {
    if (text) *this = OptionalText(*text);
  }

  constexpr explicit operator bool() const { return data_ != nullptr; }
  constexpr bool has_value() const { return data_ != nullptr; }
  constexpr std::string_view operator*() const { return {data_, size_}; }
  constexpr std::string_view value_or(std::string_view other) const { return data_ ? **this : other; }
  struct Arrow {
    std::string_view text;
    constexpr const std::string_view* operator->() const { return &text; }
  };
  constexpr Arrow operator->() const { return {**this}; }
  constexpr operator std::optional<std::string_view>() const {
    if (!data_) return std::nullopt;
    return **this;
  }

  friend constexpr bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  friend constexpr bool operator==(const OptionalText& a, std::string_view b) { return a && *a == b; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// An optional time stamp in 16 bytes, where std::optional<kit::Timestamp>
// takes 24: absent is a nanosecond count no time stamp has.
class OptionalTime {
 public:
  constexpr OptionalTime() = default;
  constexpr OptionalTime(std::nullopt_t) {}
  constexpr OptionalTime(kit::Timestamp at) : at_(at) {}
  constexpr OptionalTime(const std::optional<kit::Timestamp>& at) {
    if (at) at_ = *at;
  }

  constexpr explicit operator bool() const { return at_.nanos != kAbsent; }
  constexpr bool has_value() const { return at_.nanos != kAbsent; }
  constexpr const kit::Timestamp& operator*() const { return at_; }
  constexpr const kit::Timestamp* operator->() const { return &at_; }
  constexpr operator std::optional<kit::Timestamp>() const {
    if (!has_value()) return std::nullopt;
    return at_;
  }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  kit::Timestamp at_{0, kAbsent};
};

// When a file was last used, and who said so: few files have it.
struct LastUse {
  kit::Timestamp at{};
  graph::LastUsedSource source = graph::LastUsedSource::Spotlight;
};

struct FileRecord {
  std::string_view id;
  PathText path;
  std::string_view relative_path;
  std::uint64_t size = 0;
  std::uint64_t allocated_size = 0;
  OptionalText blake3_hash;
  OptionalText perceptual_hash;
  OptionalText extension;
  std::string_view mime_type;
  kit::Timestamp modified_at{};
  OptionalTime created_at;
  bool blake3_hash_is_sampled = false;
  bool is_sacred = false;
  // Of is_sacred: a sacred pattern matches the file itself.
  bool sacred_direct = false;
  // The sacred ancestor the protection is inherited from (empty: none).
  std::string_view inherited_from;
  // Absent (null) unless the record views a node that has them, or a stage
  // or the scan set them (see FileRecords::keep).
  const LastUse* last_use = nullptr;
  const graph::NodeAssessment* assessment = nullptr;
  const graph::AudioMetadata* audio_metadata = nullptr;
  // The node the record views, when it was made from one; its media
  // metadata and sacred provenance are read there.
  const graph::FileNode* source = nullptr;

  const graph::MediaMeta* media_metadata() const;
};

// The file node a record stands for, in `volume_id` (a record viewing a
// node gives a copy of that node, with any assessment or tags a stage has
// given the record since).
graph::FileNode make_file_node(const FileRecord& record, std::string_view volume_id);

// The same written over `node`, whatever it held: every member is set, and
// the strings and parts it holds are reused, so that a writer filling the
// same nodes chunk after chunk allocates little.
void fill_file_node(const FileRecord& record, std::string_view volume_id, graph::FileNode& node);

// Fills `out` with the record of a scanned file, with a fresh id, its texts
// copied into `arena` (which the records then adopt).
void fill_record(kit::TextArena& arena, const ScannedFile& file, FileRecord& out);

// The protection provenance of the file node a record stands for: that of
// the node it views, else the one its own pattern and inherited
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
  const LastUse* keep(LastUse last_use);

 private:
  std::vector<kit::TextArena> arenas_;
  kit::TextArena own_;
  std::deque<graph::AudioMetadata> audio_;
  std::deque<graph::NodeAssessment> assessments_;
  std::deque<LastUse> last_uses_;
};

}  // namespace scan::walk
