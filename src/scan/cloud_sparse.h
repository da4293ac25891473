// Where a file's bytes really are: cloud placeholders recognised by name, and
// a census of placeholders, sparse files and the bytes that removing the
// other files would free. Stateless and reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "graph/records.h"

namespace scan::cloud_sparse {

// A node counts as sparse only when its size exceeds its allocation by
// more than this many bytes.
inline constexpr std::uint64_t kSparseGap = 4096;
// The unit of the block count the file system reports.
inline constexpr std::uint64_t kBlockUnit = 512;

struct LocalityCensus {
  std::uint64_t total_files = 0;
  std::uint64_t cloud_stub_count = 0;
  std::uint64_t sparse_count = 0;
  std::uint64_t cloud_stub_logical_bytes = 0;
  std::uint64_t sparse_logical_bytes = 0;
  std::uint64_t sparse_allocated_bytes = 0;
  std::uint64_t freeable_claim_bytes = 0;

  bool operator==(const LocalityCensus&) const = default;
};

// The census as one JSON object, the seven counters in declaration order,
// pretty-printed with two-space indentation (no final line break).
std::string to_pretty_json(const LocalityCensus& census);

// True when the file name (lower-cased; empty when not valid UTF-8) ends
// with ".icloud", or begins with "." and contains "icloud". Looks at the
// last path component only; never touches the file system.
bool is_icloud_placeholder(std::string_view path);

// Counts placeholders and sparse nodes and sums the bytes each non-placeholder
// node's file claims on disk (its blocks, shared out over its hard links;
// the recorded allocation when the file cannot be examined). Sums saturate.
// Never reads a placeholder's file.
// The files' metadata is queried on the oneTBB pool.
LocalityCensus locality_census(std::span<const graph::FileNode> nodes);
// Adds the counters of `part` (the census of more files) to `total`.
void add_census(LocalityCensus& total, const LocalityCensus& part);

// The same census of a listing taken chunk by chunk (add). The counts are
// taken as each chunk passes; of each file to examine only its path and
// recorded allocation are kept (the path in one arena), and finish examines
// them folder by folder on the oneTBB pool: each folder of plain absolute
// paths is opened once and its files looked up by name in it, so a tree
// costs one lookup of a whole path per folder, not per file. Any other
// path, and the files of a folder that cannot be opened, are examined by
// their whole paths as locality_census does.
//
// Thread rules: one thread adds and finishes; finish waits for its pool
// work.
class LocalityCensusBuilder {
 public:
  LocalityCensusBuilder();
  LocalityCensusBuilder(LocalityCensusBuilder&&) noexcept;
  LocalityCensusBuilder& operator=(LocalityCensusBuilder&&) noexcept;
  ~LocalityCensusBuilder();

  void add(std::span<const graph::FileNode> nodes);
  LocalityCensus finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scan::cloud_sparse
