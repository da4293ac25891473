// What a move within one file system costs the file in use check: a bare
// rename that replaces nothing, against the same rename with the moved file
// held under a read lease from before it until after it
// (fsops::rename_unheld_at), over 10,000 files of 4 KiB moved from one
// folder to another and back. Runs in a scratch folder under /tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "exec/fs_ops.h"
#include "kit/beneath.h"

namespace {

namespace fsops = exec::fsops;

constexpr int kFiles = 10000;

struct Scratch {
  std::string root;
  int from = -1;
  int to = -1;
  std::vector<std::string> names;
  Scratch() {
    std::string pattern = "/tmp/vd-rename-bench-XXXXXX";
    root = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root + "/a");
    std::filesystem::create_directories(root + "/b");
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("f" + std::to_string(i));
      std::ofstream(root + "/a/" + names.back()) << std::string(4096, 'x');
    }
    from = ::open((root + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    to = ::open((root + "/b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Scratch() {
    ::close(from);
    ::close(to);
    std::filesystem::remove_all(root);
  }
};

// Moves every file to the other folder and back: 2 * kFiles moves.
template <typename Move>
void there_and_back(benchmark::State& state, Move move) {
  Scratch s;
  for (auto _ : state) {
    for (const int dirs : {0, 1}) {
      const int a = dirs == 0 ? s.from : s.to;
      const int b = dirs == 0 ? s.to : s.from;
      for (const std::string& name : s.names) {
        const kit::BeneathSlot from{nullptr, a, name, {}};
        const kit::BeneathSlot to{nullptr, b, name, {}};
        if (!move(from, to)) state.SkipWithError("a move failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFiles);
}

void BM_Rename(benchmark::State& state) {
  there_and_back(state, [](const kit::BeneathSlot& from, const kit::BeneathSlot& to) {
    return kit::rename_noreplace_at(from, to).has_value();
  });
}
BENCHMARK(BM_Rename)->Unit(benchmark::kMillisecond);

void BM_RenameUnheld(benchmark::State& state) {
  fsops::OpenWriters writers;
  there_and_back(state, [&writers](const kit::BeneathSlot& from, const kit::BeneathSlot& to) {
    return fsops::rename_unheld_at(from, from.name, to, to.name, writers).has_value();
  });
}
BENCHMARK(BM_RenameUnheld)->Unit(benchmark::kMillisecond);

}  // namespace
