// A quarantine onto another file system and its rollback, where every file
// is copied and hashed on the way (there and back): a few large files and
// many small ones, or a sparse disk image, copied from a scratch folder
// under /tmp to one under /dev/shm (a tmpfs) and back. The copy writes a
// file's data and leaves its holes, so the image costs what its data
// costs, not its length. Skipped where /dev/shm is missing or on the same
// file system as /tmp. Receipts go to a sink that keeps nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "exec/engine.h"
#include "exec/kept_copy.h"
#include "exec/rollback.h"
#include "kit/blake3.h"
#include "kit/time.h"

namespace {

namespace ex = exec::executor;

class NullSink : public ex::ReceiptSink {
 public:
  std::expected<void, std::string> emit(const ex::ReceiptRequest&) override { return {}; }
};

struct Folder {
  std::string path;
  explicit Folder(const std::string& base) {
    std::string pattern = base + "/vd-cross-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

enum class Tree { kLargeAndSmall, kSparseImage };

// The files: three of 48 MiB and 2,000 of 4 KiB; or one image of 1 GiB
// holding 8 MiB of data in four runs.
std::vector<std::string> lay_out(const std::string& root, Tree tree) {
  std::vector<std::string> paths;
  if (tree == Tree::kLargeAndSmall) {
    std::string large(48u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761u >> 24);
    for (int i = 0; i < 3; ++i) {
      paths.push_back(root + "/src/large/f" + std::to_string(i));
      std::filesystem::create_directories(root + "/src/large");
      std::ofstream(paths.back(), std::ios::binary) << large << i;
    }
    for (int i = 0; i < 2000; ++i) {
      const std::string dir = root + "/src/small/d" + std::to_string(i % 40);
      std::filesystem::create_directories(dir);
      paths.push_back(dir + "/f" + std::to_string(i));
      std::ofstream(paths.back(), std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26)) << i;
    }
    return paths;
  }
  std::filesystem::create_directories(root + "/src");
  paths.push_back(root + "/src/disk.img");
  const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string data(2u << 20, 'd');
  for (int run = 0; run < 4; ++run) {
    (void)!::pwrite(fd, data.data(), data.size(), static_cast<off_t>(run) * (256 << 20));
  }
  (void)!::ftruncate(fd, off_t{1} << 30);
  ::close(fd);
  return paths;
}

plan::ActionPlan quarantine_plan(const std::vector<std::string>& sources, const std::string& quarantine) {
  plan::ActionPlan p;
  p.plan_id = "bench";
  p.schema_version = "1.0.0";
  p.created_at = kit::Timestamp{kit::now_utc().seconds - 3600, 0};
  int i = 0;
  for (const std::string& source : sources) {
    plan::PlannedAction a;
    a.action_id = "a" + std::to_string(i++);
    a.action_type = plan::ActionType::Quarantine;
    a.source_path = source;
    a.target_path = quarantine + source;
    a.rationale = "bench";
    a.filesystem_compatible = true;
    // A quarantine records the content its file was decided on.
    a.preconditions.push_back(std::string(ex::kSourceDigestPrefix) + kit::blake3_file_hex(source).value_or(""));
    p.actions.push_back(std::move(a));
  }
  (void)p.seal_checksum();
  return p;
}

void BM_QuarantineAcrossFileSystemsAndBack(benchmark::State& state, Tree tree) {
  Folder disk("/tmp");
  Folder shm("/dev/shm");
  struct stat a {}, b {};
  if (disk.path.empty() || shm.path.empty() || ::stat(disk.path.c_str(), &a) != 0 ||
      ::stat(shm.path.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    state.SkipWithError("no tmpfs at /dev/shm beside /tmp");
    return;
  }
  const std::vector<std::string> sources = lay_out(disk.path, tree);
  const auto plan = quarantine_plan(sources, shm.path + "/q");
  const std::string ack = *ex::required_acknowledgement_for_plan(plan);
  NullSink sink;
  int run = 0;
  for (auto _ : state) {
    const std::string journal = disk.path + "/j" + std::to_string(run++) + ".json";
    auto approved = ex::ApprovedActionPlan::create(plan, ex::ExecutionApproval::for_plan(plan, "bench", ack));
    auto result = ex::execute_approved_plan(*approved, journal, {}, sink, std::nullopt);
    if (!result) state.SkipWithError(result.error().display().c_str());
    auto back = ex::rollback_journal(journal, sink);
    if (!back) state.SkipWithError(back.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sources.size()));
}
BENCHMARK_CAPTURE(BM_QuarantineAcrossFileSystemsAndBack, large_and_small, Tree::kLargeAndSmall)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuarantineAcrossFileSystemsAndBack, sparse_image, Tree::kSparseImage)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
