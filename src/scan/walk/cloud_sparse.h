// Where a file's bytes really are: cloud placeholders recognised by name, and
// a census of placeholders, sparse files and the bytes that removing the
// other files would free. Stateless and reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// The bytes files claim on their devices (their blocks shared out over
// their hard links; the recorded allocation of a file that cannot be
// examined, a path holding a NUL byte included), summed: all of them, and
// of the files claiming less than their recorded allocation the difference
// and their number. Of each file only its path (in one arena) and recorded
// allocation are kept until a batch of them is full or the sum is asked
// for; a batch is examined folder by folder on the oneTBB pool: each
// folder of plain absolute paths is opened once and its files looked up by
// name in it, so a tree costs one lookup of a whole path per folder and
// batch, not per file. Any other path, and the files of a folder that
// cannot be opened, are examined by their whole paths. Sums saturate.
//
// Thread rules: one thread adds and finishes; each examination waits for
// its pool work.
struct ClaimTotals {
  std::uint64_t claimed = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shared_files = 0;
};

class ClaimedBytes {
 public:
  // Files examined at a time, at most.
  static constexpr std::size_t kBatch = std::size_t{1} << 18;

  explicit ClaimedBytes(std::size_t batch = kBatch);
  ClaimedBytes(ClaimedBytes&&) noexcept;
  ClaimedBytes& operator=(ClaimedBytes&&) noexcept;
  ~ClaimedBytes();

  void add(std::string_view path, std::uint64_t allocated);
  ClaimTotals finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same census of a listing taken chunk by chunk (add): the counts as
// each chunk passes, the claimed bytes through ClaimedBytes.
//
// Thread rules: one thread adds and finishes.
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
