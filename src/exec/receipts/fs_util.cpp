#include "exec/receipts/fs_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "exec/receipts/crypto.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"

namespace exec::receipts {
std::string system_error_text(int err) { return std::system_category().message(err); }

FdGuard::~FdGuard() {
  if (fd >= 0) ::close(fd);
}

int FdGuard::close() {
  int result = ::close(fd);
  fd = -1;
  return result;
}

std::expected<void, int> read_all_fd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      crypto::wipe(buf, sizeof buf);
      return std::unexpected(err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  crypto::wipe(buf, sizeof buf);  // the buffer may have held a private key
  return {};
}

std::expected<std::optional<std::string>, int> read_file_if_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  FdGuard guard{fd};
  std::string text;
  if (auto read = read_all_fd(fd, text); !read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(text));
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<void, int> create_parent_dirs(const std::string& dest) {
  std::string parent = kit::path_parent(dest).value_or("");
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.value());
  return {};
}

std::string temp_path_for(const std::string& dest, std::string_view default_name) {
  std::optional<std::string_view> name = kit::path_file_name(dest);
  std::string_view chosen = name && kit::is_valid_utf8(*name) ? *name : default_name;
  std::string dir = kit::path_parent(dest).value_or("");
  if (dir.empty()) dir = ".";
  return kit::path_join(dir, fmt::format(".{}.{}.tmp", chosen, kit::new_uuid_v4()));
}

std::expected<void, int> place_without_replacing(const std::string& temp, const std::string& dest) {
  if (::link(temp.c_str(), dest.c_str()) == 0) {
    ::unlink(temp.c_str());
    return {};
  }
  int err = errno;
  if (err == EEXIST) return std::unexpected(err);
  // File systems without hard links: a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
  err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(err);
  // Last resort: check, then rename (a short window remains).
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return std::unexpected(EEXIST);
  if (::rename(temp.c_str(), dest.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> replace_file_atomically(const std::string& dest, std::string_view content,
                                                         std::string_view default_name,
                                                         const ReplaceMessages& messages) {
  std::string temp = temp_path_for(dest, default_name);
  auto fail = [&](std::string_view message, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format(fmt::runtime(message), system_error_text(err)));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format(fmt::runtime(messages.create_temp), system_error_text(errno)));
  {
    FdGuard guard{fd};
    if (!write_all_fd(fd, content)) return fail(messages.write_temp, errno);
    if (::fsync(fd) != 0) return fail(messages.sync_temp, errno);
    if (guard.close() != 0) return fail(messages.write_temp, errno);
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(messages.rename, errno);
  std::string dir = kit::path_parent(dest).value_or("");
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace exec::receipts
