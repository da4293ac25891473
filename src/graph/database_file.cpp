/*
 * Judges a candidate in order of cost: one fstatat call turns away missing paths, folders, special
 * files and short files, and only then is the file opened and its leading bytes compared with the
 * magic. The path form wraps its argument as a FileAt and hands it on, so both forms share the
 * same checks and messages. The test for an unfinished database stands apart and works on bytes
 * its caller has already read.
 */
#include "graph/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "graph/store_error.h"
#include "kit/unique_fd.h"
#include "vorn/tree_store/page_store/header.h"

namespace graph {

namespace {

using vorn::tree_store::page_store::DB_HEADER_SIZE;
using vorn::tree_store::page_store::HEADER_MAGIC;

}  // namespace

std::expected<void, std::string> check_database_file(const std::filesystem::path& path) {
  return check_database_file(file_at_path(path));
}

std::expected<void, std::string> check_database_file(const FileAt& file) {
  const std::string shown = display_path(file.path);
  auto not_one = [&](const std::string& reason) {
    return std::unexpected(fmt::format("{} is not a graph database: {}", shown, reason));
  };
  auto unreadable = [&](int error) {
    return std::unexpected(fmt::format("cannot read graph db {}: {}", shown, std::strerror(error)));
  };
  struct ::stat st{};
  // The flags are 0, so a symbolic link is followed and the file it leads to is judged. ENOTDIR, a
  // path component that is not a folder, counts as absence too.
  if (::fstatat(file.folder, file.name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(fmt::format("graph db does not exist: {}", shown));
    return unreadable(errno);
  }
  if (S_ISDIR(st.st_mode)) return not_one("it is a folder");
  if (!S_ISREG(st.st_mode)) return not_one("it is not a regular file");
  if (st.st_size == 0) return not_one("it is empty");
  if (static_cast<std::uint64_t>(st.st_size) < DB_HEADER_SIZE) {
    return not_one(fmt::format("it is {} bytes long, too short to be one", st.st_size));
  }
  // Not blocking: the path may have been swapped for a pipe since.
  kit::UniqueFd fd(::openat(file.folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unreadable(errno);
  std::array<std::uint8_t, HEADER_MAGIC.size()> head{};
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so the loop goes on until the magic's length is
  // filled. At end of file `done` stays short, which is refused below.
  while (done < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + done, head.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < head.size() || !std::equal(head.begin(), head.end(), HEADER_MAGIC.begin())) {
    return not_one("it does not begin with a graph database's header");
  }
  return {};
}

bool is_unfinished_database(std::string_view head) {
  // all_of holds for an empty range, so without this line an empty head would pass as zeros.
  if (head.empty()) return false;
  if (std::all_of(head.begin(), head.end(), [](char c) { return c == '\0'; })) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  return vorn::tree_store::page_store::is_creation_header(std::span<const std::uint8_t>(bytes, head.size()));
}

}  // namespace graph
