// The one copy of a file's content: the data written, the holes left holes
// (so the copy takes the blocks its source took), the length kept when the
// file ends in a hole, and everything read hashed, holes as zeros.
#include "kit/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/unique_fd.h"
#include "support/temp_dir.h"

namespace {

// A file written at a few places, its length set past its last write; the
// content a plain read gives.
std::string write_sparse(const std::string& path, std::uint64_t length,
                         const std::vector<std::pair<std::uint64_t, std::string>>& writes) {
  kit::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd);
  std::string content(length, '\0');
  for (const auto& [at, bytes] : writes) {
    EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    content.replace(at, bytes.size(), bytes);
  }
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  return content;
}

std::uint64_t blocks_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(FileCopy, DataIsWrittenHolesStayHolesAndEverythingIsHashed) {
  const vd_test::TempDir disk("kit-copy");
  // A tmpfs beside the disk keeps holes too: the copy is also made there.
  const vd_test::TempDir shm("kit-copy", "/dev/shm");
  std::vector<std::filesystem::path> places = {disk.path()};
  if (shm.ok()) places.push_back(shm.path());

  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251 + 1);
  const std::uint64_t mib = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<std::pair<std::uint64_t, std::string>> writes;
    off_t from = 0;  // where the copy starts reading
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}},
      {"dense", 100000, {{0, std::string(100000, 'd')}}},
      {"all hole", 8 * mib, {}},
      {"hole, data, hole", 6 * mib, {{2 * mib + 3, data}}},
      {"data, hole, data", 3 * mib + data.size(), {{0, "head"}, {3 * mib, data}}},
      {"several runs", 5 * mib, {{0, data}, {mib, data}, {4 * mib + 100, "tail"}}},
      {"short, ending in a hole", 300000, {{100000, data}}},
      {"read from an offset", 4 * mib, {{0, data}, {3 * mib, data}}, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = disk / "source";
    const std::string content = write_sparse(source, c.length, c.writes).substr(static_cast<std::size_t>(c.from));
    // One block per edge between data and hole, and a block of rounding.
    const std::uint64_t slack = (2 * c.writes.size() + 1) * 4096;
    for (const auto& place : places) {
      const std::string copy = (place / "copy").string();
      std::filesystem::remove(copy);
      kit::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
      kit::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(in && out);
      ASSERT_EQ(::lseek(in.get(), c.from, SEEK_SET), c.from);
      kit::Blake3Hasher hasher;
      ASSERT_TRUE(kit::copy_file_data(in.get(), out.get(), &hasher).has_value()) << place;
      out = kit::UniqueFd();
      EXPECT_EQ(hasher.finalize_hex(), kit::blake3_hex(content)) << place;
      EXPECT_EQ(std::filesystem::file_size(copy), content.size()) << place;
      EXPECT_EQ(kit::blake3_file_hex(copy).value_or(""), kit::blake3_hex(content)) << place;
      EXPECT_LE(blocks_of(copy), blocks_of(source) + slack) << place;
    }
  }
}

TEST(FileCopy, AFailedWriteIsTheErrorOfTheCopy) {
  const vd_test::TempDir dir("kit-copy");
  const std::string source = dir / "source";
  write_sparse(source, 4 << 20, {{1 << 20, std::string(5000, 'x')}});
  kit::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  kit::UniqueFd read_only(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  auto copied = kit::copy_file_data(in.get(), read_only.get());
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), EBADF);
}

}  // namespace
