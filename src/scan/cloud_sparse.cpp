#include "scan/cloud_sparse.h"

#include <sys/stat.h>

#include <limits>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace scan::cloud_sparse {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

// The bytes the file at `node.path` holds on its device, divided among its
// hard links; the recorded allocation when the file cannot be examined.
std::uint64_t claimed_bytes(const graph::FileNode& node) {
  // A path holding a NUL byte names no file (the system call would see a
  // shorter, different path).
  if (node.path.native().find('\0') != std::string::npos) return node.allocated_size;
  struct stat st {};
  if (::stat(node.path.c_str(), &st) != 0) return node.allocated_size;
  std::uint64_t blocks = st.st_blocks < 0 ? 0 : static_cast<std::uint64_t>(st.st_blocks);
  std::uint64_t bytes = saturating_mul(blocks, kBlockUnit);
  if (st.st_nlink >= 2) bytes /= static_cast<std::uint64_t>(st.st_nlink);
  return bytes;
}

}  // namespace

std::string to_pretty_json(const LocalityCensus& census) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  out.key("total_files");
  out.u64(census.total_files);
  out.key("cloud_stub_count");
  out.u64(census.cloud_stub_count);
  out.key("sparse_count");
  out.u64(census.sparse_count);
  out.key("cloud_stub_logical_bytes");
  out.u64(census.cloud_stub_logical_bytes);
  out.key("sparse_logical_bytes");
  out.u64(census.sparse_logical_bytes);
  out.key("sparse_allocated_bytes");
  out.u64(census.sparse_allocated_bytes);
  out.key("freeable_claim_bytes");
  out.u64(census.freeable_claim_bytes);
  out.end_object();
  return out.text();
}

bool is_icloud_placeholder(std::string_view path) {
  std::string_view name = kit::path_file_name(path).value_or("");
  if (!kit::is_valid_utf8(name)) return false;
  // Lowering ASCII letters is enough here: no other character lower-cases
  // to a sequence that contains "icloud" (U+0130 becomes "i" followed by a
  // combining dot, never "i" followed by "c").
  const std::string lowered = kit::ascii_lower(name);
  std::string_view lower = lowered;
  if (lower.ends_with(".icloud")) return true;
  return lower.starts_with('.') && lower.find("icloud") != std::string_view::npos;
}

namespace {

LocalityCensus census_in_order(std::span<const graph::FileNode> nodes) {
  LocalityCensus census;
  census.total_files = nodes.size();
  for (const graph::FileNode& node : nodes) {
    if (is_icloud_placeholder(node.path.native())) {
      census.cloud_stub_count += 1;
      census.cloud_stub_logical_bytes = saturating_add(census.cloud_stub_logical_bytes, node.size);
      continue;
    }
    if (node.size > node.allocated_size && node.size - node.allocated_size > kSparseGap) {
      census.sparse_count += 1;
      census.sparse_logical_bytes = saturating_add(census.sparse_logical_bytes, node.size);
      census.sparse_allocated_bytes =
          saturating_add(census.sparse_allocated_bytes, node.allocated_size);
    }
    census.freeable_claim_bytes = saturating_add(census.freeable_claim_bytes, claimed_bytes(node));
  }
  return census;
}

}  // namespace

void add_census(LocalityCensus& total, const LocalityCensus& part) {
  total.total_files = saturating_add(total.total_files, part.total_files);
  total.cloud_stub_count = saturating_add(total.cloud_stub_count, part.cloud_stub_count);
  total.sparse_count = saturating_add(total.sparse_count, part.sparse_count);
  total.cloud_stub_logical_bytes = saturating_add(total.cloud_stub_logical_bytes, part.cloud_stub_logical_bytes);
  total.sparse_logical_bytes = saturating_add(total.sparse_logical_bytes, part.sparse_logical_bytes);
  total.sparse_allocated_bytes = saturating_add(total.sparse_allocated_bytes, part.sparse_allocated_bytes);
  total.freeable_claim_bytes = saturating_add(total.freeable_claim_bytes, part.freeable_claim_bytes);
}

// Saturating sums do not depend on the order they are taken in, so the
// files are split among the workers.
LocalityCensus locality_census(std::span<const graph::FileNode> nodes) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, nodes.size(), 64), LocalityCensus{},
      [&](const tbb::blocked_range<std::size_t>& r, LocalityCensus sum) {
        add_census(sum, census_in_order(nodes.subspan(r.begin(), r.size())));
        return sum;
      },
      [](LocalityCensus a, const LocalityCensus& b) {
        add_census(a, b);
        return a;
      });
}

}  // namespace scan::cloud_sparse
