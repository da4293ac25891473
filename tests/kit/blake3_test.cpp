#include "kit/blake3.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(kit::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(kit::blake3_hex("[]"), kit::blake3_hex(std::string("[]")));
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  kit::Blake3Hasher h;
  for (size_t at = 0; at < data.size(); at += 4093) {
    h.update(std::string_view(data).substr(at, 4093));
  }
  EXPECT_EQ(h.finalize_hex(), kit::blake3_hex(data));
}

// A stop is asked every mebibyte: the read of a long file ends with
// ECANCELED at the first one asked after it says stop, and a stop that
// never says so changes nothing.
TEST(Blake3, FileHashStopsWhenAsked) {
  const vd_test::TempDir tmp("vd-blake3-stop");
  const std::filesystem::path path = tmp.path() / "long";
  const std::string data(3 << 20, 'q');
  std::ofstream(path, std::ios::binary) << data;
  int asked = 0;
  auto stopped = kit::blake3_file(path.string(), [&] { return ++asked == 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error_number, ECANCELED);
  EXPECT_EQ(asked, 2);  // once before the first mebibyte, once before the second
  asked = 0;
  EXPECT_EQ(kit::blake3_file_hex(path.string(), [&] { return ++asked < 0; }).value(), kit::blake3_hex(data));
  EXPECT_EQ(asked, 4);
}

// Runs `b3sum --no-names FILE` by argument vector; empty when unavailable.
std::string b3sum_of(const std::filesystem::path& path) {
  vd_test::ChildSpec spec;
  spec.argv = {"b3sum", "--no-names", path.string()};
  spec.err = vd_test::ChildStream::descriptor(STDERR_FILENO);
  vd_test::ChildRun run = vd_test::run_child(std::move(spec), path.parent_path(), std::nullopt, "b3sum");
  if (run.end.status != 0) return "";
  while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == ' ')) run.out.pop_back();
  return run.out;
}

TEST(Blake3, FileDigestsMatchTheReferenceTool) {
  const vd_test::TempDir tmp("kit-b3");
  const std::filesystem::path& dir = tmp.path();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{(1 << 20) + 1},
                           std::size_t{24u << 20}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    const std::string path = (dir / ("in-" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string expected = b3sum_of(path);
    if (expected.empty()) GTEST_SKIP() << "b3sum not installed";
    EXPECT_EQ(kit::blake3_file_hex(path).value(), expected) << size;
    EXPECT_EQ(kit::blake3_hex(data), expected) << size;
  }
  auto missing = kit::blake3_file_hex((dir / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

// A file with holes: written at a few places, its length set past its last
// write. Returns the content a plain read gives.
std::string write_sparse(const std::string& path, std::uint64_t length,
                         const std::vector<std::pair<std::uint64_t, std::string>>& writes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::string content(length, '\0');
  for (const auto& [at, bytes] : writes) {
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    content.replace(at, bytes.size(), bytes);
  }
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
  return content;
}

// Holes are handed over as the zeros a read gives, wherever they lie, from
// any starting offset, with the stop still asked every mebibyte; a file cut
// short while it is read gives no digest.
TEST(Blake3, FilesWithHolesDigestAsTheirContent) {
  const vd_test::TempDir tmp("kit-b3-sparse");
  const std::filesystem::path& dir = tmp.path();
  const std::string path = (dir / "sparse").string();
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253 + 1);
  const std::uint64_t mib = 1 << 20;
  struct Case {
    std::uint64_t length;
    std::vector<std::pair<std::uint64_t, std::string>> writes;
  };
  const std::vector<Case> cases = {
      {3 * mib, {}},                                                 // all hole
      {3 * mib, {{mib + 5, data}}},                                  // hole, data, hole
      {3 * mib, {{0, "head"}, {2 * mib, data}}},                     // data, hole, data, hole
      {3 * mib + 7, {{3 * mib + 7 - data.size(), data}}},            // ends with data
      {5 * mib, {{0, data}, {mib, data}, {4 * mib + 100, "tail"}}},  // several runs
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string content = write_sparse(path, cases[c].length, cases[c].writes);
    int asked = 0;
    EXPECT_EQ(kit::blake3_file_hex(path, [&] { return ++asked < 0; }).value(), kit::blake3_hex(content)) << c;
    // As for a file without holes: before each mebibyte and before the
    // read that finds the end (one more where a hole splits a piece).
    EXPECT_GE(asked, static_cast<int>(cases[c].length / mib + 1)) << c;
    EXPECT_LE(asked, static_cast<int>(cases[c].length / mib + 2)) << c;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 4099, SEEK_SET), 4099);
    EXPECT_EQ(kit::blake3_fd(fd, path).value(), kit::blake3(std::string_view(content).substr(4099))) << c;
    ::close(fd);
  }

  write_sparse(path, 3 * mib, {{2 * mib, data}});
  bool cut = false;
  auto read = kit::read_file_pieces(path, [&](std::span<const std::uint8_t>) {
    if (!std::exchange(cut, true)) std::filesystem::resize_file(path, mib / 2);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().error_number, EAGAIN);
  EXPECT_EQ(read.error().text(), path + ": changed while it was read");
}

TEST(Blake3, FileHashRefusesLinksAndSpecialFilesByPath) {
  const vd_test::TempDir tmp("kit-b3-special");
  const std::filesystem::path& dir = tmp.path();
  const std::string target = (dir / "target").string();
  std::ofstream(target) << "data";
  EXPECT_EQ(kit::blake3_file_hex(target).value(), kit::blake3_hex("data"));

  const std::string link = (dir / "link").string();
  std::filesystem::create_symlink(target, link);
  auto linked = kit::blake3_file_hex(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error_number, ELOOP);
  EXPECT_EQ(linked.error().text(), link + ": is a symbolic link (not followed)");

  // A FIFO would block a plain read: refused at once.
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = kit::blake3_file_hex(fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().text(), fifo + ": not a regular file");
  EXPECT_FALSE(kit::blake3_file_hex(dir.string()));
}

}  // namespace
