#include "kit/blake3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vd-blake3-stop-" + std::to_string(::getpid()));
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
  std::filesystem::remove(path);
}

// Runs `b3sum --no-names FILE` by argument vector; empty when unavailable.
std::string b3sum_of(const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const char* argv[] = {"b3sum", "--no-names", path.c_str(), nullptr};
    ::execvp("b3sum", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, FileDigestsMatchTheReferenceTool) {
  const auto dir = std::filesystem::temp_directory_path() / ("kit-b3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{(1 << 20) + 1},
                           std::size_t{24u << 20}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    const std::string path = (dir / ("in-" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string expected = b3sum_of(path);
    if (expected.empty()) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "b3sum not installed";
    }
    EXPECT_EQ(kit::blake3_file_hex(path).value(), expected) << size;
    EXPECT_EQ(kit::blake3_hex(data), expected) << size;
  }
  auto missing = kit::blake3_file_hex((dir / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_number, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(Blake3, FileHashRefusesLinksAndSpecialFilesByPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("kit-b3-special-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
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
  std::filesystem::remove_all(dir);
}

}  // namespace
