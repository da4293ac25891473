// The file nodes of a tree as the organisation and structure planners read
// them: for each node only its path, size, times of change and use, its
// extension, assessment, protected flag and volume, a record of about a
// hundred bytes beside its path text. The path texts live in one arena of
// large blocks; equal assessments, extensions and volume ids are held once
// and shared. A listing of a large tree is taken chunk by chunk into it
// (add), so the whole FileNode list is never held.
//
// Thread rules: plain value; one thread at a time (sort_by_path shares its
// comparisons out on the oneTBB pool and waits for them). A record's views and
// pointers stay valid while its OrganizeFiles lives, moves included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/records.h"
#include "kit/text_arena.h"
#include "kit/time.h"

namespace plan::organize {

struct OrganizeFile {
  std::string_view path;  // the node's path text as stored
  std::uint64_t size = 0;
  kit::Timestamp modified_at{};
  std::optional<kit::Timestamp> last_used_at;
  const graph::NodeAssessment* assessment = nullptr;  // none when null
  const std::string* extension = nullptr;             // none when null
  const std::string* volume_id = nullptr;             // never null once added
  std::optional<graph::LastUsedSource> last_used_source;
  bool is_sacred = false;
  bool plain_path = false;  // kit::is_plain_path of `path`, asked once
};

class OrganizeFiles {
 public:
  OrganizeFiles();
  OrganizeFiles(OrganizeFiles&&) noexcept;
  OrganizeFiles& operator=(OrganizeFiles&&) noexcept;
  OrganizeFiles(const OrganizeFiles&) = delete;
  OrganizeFiles& operator=(const OrganizeFiles&) = delete;
  ~OrganizeFiles();

  // The records of `nodes`, in the order given.
  static OrganizeFiles of(std::span<const graph::FileNode> nodes);

  void reserve(std::size_t count) { files_.reserve(count); }
  // Appends the record of `node`.
  void add(const graph::FileNode& node);
  // Orders the records by kit::path_less of their paths, equal paths in
  // the order they were added.
  void sort_by_path();

  std::span<const OrganizeFile> files() const { return files_; }
  // The records to change in place (their flags; paths and shared texts
  // stay as they are).
  std::span<OrganizeFile> mutable_files() { return files_; }
  bool empty() const { return files_.empty(); }
  std::size_t size() const { return files_.size(); }

 private:
  struct AssessmentHash {
    std::size_t operator()(const graph::NodeAssessment& a) const;
  };

  kit::TextArena paths_;  // the paths the files view
  std::unordered_set<graph::NodeAssessment, AssessmentHash> assessments_;
  std::unordered_set<std::string> texts_;  // extensions and volume ids
  // The shared values given out last: the next node mostly holds the same
  // ones and is not looked up again.
  const graph::NodeAssessment* last_assessment_ = nullptr;
  const std::string* last_extension_ = nullptr;
  const std::string* last_volume_id_ = nullptr;
  std::vector<OrganizeFile> files_;
};

// A file node holding what the stale score (scan::stalescore::assess_stale) reads
// of the record: path, times of change and use, protected flag and
// classification. Its reclaimable bytes are not meaningful.
graph::FileNode stale_view(const OrganizeFile& file);

}  // namespace plan::organize
