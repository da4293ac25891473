#include "kit/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "kit/atomic_write.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(FileRead, ReadsEveryByteAndNamesTheFailedStep) {
  const vd_test::TempDir tmp("vd-file-read");
  const fs::path& dir = tmp.path();
  std::string big(200'000, '\0');  // more than one piece, NUL bytes included
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(kit::atomic_write((dir / "big").string(), big).has_value());

  EXPECT_EQ(kit::read_file((dir / "big").string()).value(), big);

  auto missing = kit::read_file((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, kit::FileReadError::Step::Open);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(kit::read_file_bytes((dir / "missing").string()).error(), "No such file or directory (os error 2)");

  // In pieces: the same bytes in order, each piece at most 64 KiB; a
  // receiver that stops early ends the reading without an error.
  std::string pieces;
  std::size_t count = 0;
  ASSERT_TRUE(kit::read_file_chunks((dir / "big").string(), [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 65536u);
    pieces.append(piece);
    ++count;
    return true;
  }));
  EXPECT_EQ(pieces, big);
  EXPECT_GE(count, 4u);
  count = 0;
  ASSERT_TRUE(kit::read_file_chunks((dir / "big").string(), [&](std::string_view) { return ++count < 2; }));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(kit::read_file_chunks((dir / "missing").string(), [](std::string_view) { return true; }).error().step,
            kit::FileReadError::Step::Open);

  auto folder = kit::read_file(dir.string());  // opens, then the read fails
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().step, kit::FileReadError::Step::Read);
  EXPECT_EQ(folder.error().error_number, EISDIR);
}

// A kept file is read only when a regular file within its bound, never
// through a link and never waiting on what is at its name.
TEST(FileRead, AKeptFileIsARegularFileWithinItsBoundOrIsRefusedAtOnce) {
  const vd_test::TempDir tmp("vd-kept-read");
  const fs::path& dir = tmp.path();
  ASSERT_TRUE(kit::atomic_write((dir / "ten").string(), std::string("0123456789")).has_value());
  fs::create_symlink(dir / "ten", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // A hole: its size, not its blocks, is what counts.
  {
    const int fd = ::open((dir / "hole").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  using Kind = kit::KeptFileError::Kind;
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<Kind> refused;  // none: read whole
  };
  for (const Case& c : {Case{"ten", 10, std::nullopt}, Case{"ten", 9, Kind::kTooLarge}, Case{"link", 100, Kind::kLink},
                        Case{"fifo", 100, Kind::kNotRegular}, Case{"folder", 100, Kind::kNotRegular},
                        Case{"hole", 1 << 20, Kind::kTooLarge}}) {
    SCOPED_TRACE(c.name);
    auto read = kit::read_kept_file_at(at, c.name, c.limit);
    if (!c.refused) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->value(), "0123456789");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.refused);
  }
  EXPECT_FALSE(kit::read_kept_file_at(at, "missing", 10).value().has_value());
  EXPECT_EQ(kit::kept_file_error_text(kit::read_kept_file_at(at, "fifo", 10).error(), "j/fifo", "a journal"),
            "j/fifo is not a regular file (a FIFO)");
  EXPECT_EQ(kit::kept_file_error_text(kit::read_kept_file_at(at, "ten", 4).error(), "j/ten", "a journal of this run"),
            "j/ten is 10 bytes (10 B), more than the 4 bytes (4 B) a journal of this run can hold");
  // Opened to write, a link or a FIFO is refused as well, made when missing.
  EXPECT_EQ(kit::open_kept_file_at(at, "link", O_RDWR | O_CREAT).error().kind, Kind::kLink);
  EXPECT_EQ(kit::open_kept_file_at(at, "fifo", O_RDWR | O_CREAT).error().kind, Kind::kNotRegular);
  EXPECT_TRUE(kit::open_kept_file_at(at, "new", O_RDWR | O_CREAT, 0600).has_value());
  ::close(at);
}

}  // namespace
