#include "scan/walk/cloud_sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <limits>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/text_arena.h"
#include "kit/unique_fd.h"
#include "kit/worker_pool.h"

namespace scan::cloud_sparse {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

// The bytes a file's status says it holds on its device, divided among its
// hard links.
std::uint64_t claimed_of(const struct stat& st) {
  std::uint64_t blocks = st.st_blocks < 0 ? 0 : static_cast<std::uint64_t>(st.st_blocks);
  std::uint64_t bytes = saturating_mul(blocks, kBlockUnit);
  if (st.st_nlink >= 2) bytes /= static_cast<std::uint64_t>(st.st_nlink);
  return bytes;
}

// The bytes the file at `path` holds on its device, divided among its hard
// links; `allocated` (the recorded allocation) when it cannot be examined.
std::uint64_t claimed_bytes(const char* path, std::string_view text, std::uint64_t allocated) {
  // A path holding a NUL byte names no file (the system call would see a
  // shorter, different path).
  if (text.find('\0') != std::string_view::npos) return allocated;
  struct stat st {};
  if (::stat(path, &st) != 0) return allocated;
  return claimed_of(st);
}

std::uint64_t claimed_bytes(const graph::FileNode& node) {
  return claimed_bytes(node.path.c_str(), node.path.native(), node.allocated_size);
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

// The census of the nodes; each file to examine is handed to `claim`
// (which adds its claimed bytes) in place of being examined here.
template <class Claim>
LocalityCensus census_in_order(std::span<const graph::FileNode> nodes, const Claim& claim) {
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
    claim(census, node);
  }
  return census;
}

LocalityCensus census_in_order(std::span<const graph::FileNode> nodes) {
  return census_in_order(nodes, [](LocalityCensus& census, const graph::FileNode& node) {
    census.freeable_claim_bytes = saturating_add(census.freeable_claim_bytes, claimed_bytes(node));
  });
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
  return kit::parallel_reduce(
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

// ---- ClaimedBytes

struct ClaimedBytes::State {
  // A file to examine: its folder and name (views into `paths`), or its
  // whole path alone (an empty name) when it is not a plain absolute path.
  struct Pending {
    std::string_view folder;
    std::string_view name;
    std::uint64_t allocated = 0;
    std::size_t folder_hash = 0;
  };
  explicit State(std::size_t batch) : batch(batch) {}
  std::size_t batch;
  ClaimTotals totals;
  kit::TextArena paths;
  std::vector<Pending> pending;

  void examine();
};

namespace {

void add_claim(ClaimTotals& totals, std::uint64_t allocated, const struct stat* status) {
  if (status == nullptr) {
    totals.claimed = saturating_add(totals.claimed, allocated);
    return;
  }
  const std::uint64_t share = claimed_of(*status);
  totals.claimed = saturating_add(totals.claimed, share);
  if (allocated > share) {
    totals.shared_bytes = saturating_add(totals.shared_bytes, allocated - share);
    totals.shared_files = saturating_add(totals.shared_files, 1);
  }
}

void add_totals(ClaimTotals& a, const ClaimTotals& b) {
  a.claimed = saturating_add(a.claimed, b.claimed);
  a.shared_bytes = saturating_add(a.shared_bytes, b.shared_bytes);
  a.shared_files = saturating_add(a.shared_files, b.shared_files);
}

}  // namespace

void ClaimedBytes::State::examine() {
  // The files of a folder one after another, grouped by a hash of the
  // folder's text (saturating sums do not depend on the order they are
  // taken in); a group that two folders share by chance opens each in turn.
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, pending.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        pending[k].folder_hash = std::hash<std::string_view>{}(pending[k].folder);
                      }
                    });
  kit::parallel_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.folder_hash < b.folder_hash; });
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (k == 0 || pending[k].folder_hash != pending[k - 1].folder_hash) starts.push_back(k);
  }
  starts.push_back(pending.size());
  const ClaimTotals found = kit::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, starts.size() - 1, 16), ClaimTotals{},
      [&](const tbb::blocked_range<std::size_t>& r, ClaimTotals sum) {
        std::string text;
        for (std::size_t g = r.begin(); g != r.end(); ++g) {
          const std::span<const Pending> group(pending.data() + starts[g], starts[g + 1] - starts[g]);
          kit::UniqueFd dir;
          std::optional<std::string_view> dir_folder;
          for (const Pending& file : group) {
            if (!file.name.empty() && dir_folder != file.folder) {
              dir_folder = file.folder;
              dir = file.folder.find('\0') == std::string_view::npos
                        ? kit::UniqueFd(::open(std::string(file.folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                        : kit::UniqueFd();
            }
            struct stat status {};
            if (dir && !file.name.empty() && file.name.find('\0') == std::string_view::npos) {
              text.assign(file.name);
              add_claim(sum, file.allocated, ::fstatat(dir.get(), text.c_str(), &status, 0) == 0 ? &status : nullptr);
              continue;
            }
            // The whole path: the folder's text runs on into the name. A
            // path holding a NUL byte names no file (the system call would
            // see a shorter, different path).
            const std::string_view path =
                file.name.empty() ? file.folder
                                  : std::string_view(file.folder.data(), file.folder.size() + 1 + file.name.size());
            text.assign(path);
            const bool examined = path.find('\0') == std::string_view::npos && ::stat(text.c_str(), &status) == 0;
            add_claim(sum, file.allocated, examined ? &status : nullptr);
          }
        }
        return sum;
      },
      [](ClaimTotals a, const ClaimTotals& b) {
        add_totals(a, b);
        return a;
      });
  add_totals(totals, found);
  pending.clear();
  paths = kit::TextArena();
}

ClaimedBytes::ClaimedBytes(std::size_t batch) : state_(std::make_unique<State>(std::max<std::size_t>(batch, 1))) {}
ClaimedBytes::ClaimedBytes(ClaimedBytes&&) noexcept = default;
ClaimedBytes& ClaimedBytes::operator=(ClaimedBytes&&) noexcept = default;
ClaimedBytes::~ClaimedBytes() = default;

void ClaimedBytes::add(std::string_view file, std::uint64_t allocated) {
  State& st = *state_;
  const std::string_view path = st.paths.keep(file);
  const std::size_t slash = path.rfind('/');
  if (path.starts_with('/') && kit::is_plain_path(path) && slash != 0) {
    st.pending.push_back({path.substr(0, slash), path.substr(slash + 1), allocated});
  } else {
    st.pending.push_back({path, {}, allocated});
  }
  if (st.pending.size() >= st.batch) st.examine();
}

ClaimTotals ClaimedBytes::finish() && {
  state_->examine();
  return state_->totals;
}

// ---- LocalityCensusBuilder

struct LocalityCensusBuilder::State {
  LocalityCensus counts;
  ClaimedBytes claims;
};

LocalityCensusBuilder::LocalityCensusBuilder() : state_(std::make_unique<State>()) {}
LocalityCensusBuilder::LocalityCensusBuilder(LocalityCensusBuilder&&) noexcept = default;
LocalityCensusBuilder& LocalityCensusBuilder::operator=(LocalityCensusBuilder&&) noexcept = default;
LocalityCensusBuilder::~LocalityCensusBuilder() = default;

void LocalityCensusBuilder::add(std::span<const graph::FileNode> nodes) {
  State& st = *state_;
  add_census(st.counts, census_in_order(nodes, [&](LocalityCensus&, const graph::FileNode& node) {
               st.claims.add(node.path.native(), node.allocated_size);
             }));
}

LocalityCensus LocalityCensusBuilder::finish() && {
  State& st = *state_;
  LocalityCensus out = st.counts;
  out.freeable_claim_bytes = saturating_add(out.freeable_claim_bytes, std::move(st.claims).finish().claimed);
  return out;
}

}  // namespace scan::cloud_sparse
