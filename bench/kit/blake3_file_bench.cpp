// Hashing whole files from the page cache: 2,000 files of 4 KiB (the many
// small files of a scanned tree), one file of 64 MiB, and one of 64 MiB
// with holes (a mebibyte written every sixteen, the rest never written, as
// disk images and preallocated files are). The baseline is a
// plain read loop into a fresh zeroed 1 MiB buffer per file, as the kit's
// file hasher read before it took over the scan's reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/blake3.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  fs::path dir;
  std::vector<std::string> small;
  std::string large;
  std::string sparse;

  Corpus() {
    dir = fs::temp_directory_path() / fmt::format("vd-blake3-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    for (int i = 0; i < 2000; ++i) {
      small.push_back((dir / fmt::format("f{}", i)).string());
      (void)kit::atomic_write(small.back(), bytes);
    }
    std::string big(64u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    large = (dir / "large").string();
    (void)kit::atomic_write(large, big);
    sparse = (dir / "sparse").string();
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t at = 0; at < big.size(); at += 16u << 20) {
      (void)!::pwrite(fd, big.data() + at, 1u << 20, static_cast<off_t>(at));
    }
    (void)!::ftruncate(fd, static_cast<off_t>(big.size()));
    ::close(fd);
  }
  ~Corpus() { fs::remove_all(dir); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

kit::Blake3Digest baseline(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buffer(1 << 20);
  kit::Blake3Hasher h;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finalize();
}

void BM_SmallFiles_Kit(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& path : corpus().small) benchmark::DoNotOptimize(kit::blake3_file(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().small.size()));
}

void BM_SmallFiles_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& path : corpus().small) benchmark::DoNotOptimize(baseline(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().small.size()));
}

void BM_LargeFile_Kit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kit::blake3_file(corpus().large));
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}

void BM_LargeFile_Baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baseline(corpus().large));
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}

void BM_SparseFile_Kit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kit::blake3_file(corpus().sparse));
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}

void BM_SparseFile_Baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baseline(corpus().sparse));
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}

BENCHMARK(BM_SmallFiles_Kit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFiles_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFile_Kit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFile_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFile_Kit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFile_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
