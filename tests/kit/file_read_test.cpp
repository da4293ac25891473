#include "kit/file_read.h"

#include <filesystem>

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

}  // namespace
