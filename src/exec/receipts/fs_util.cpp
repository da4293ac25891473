#include "exec/receipts/fs_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "exec/receipts/crypto.h"
#include "kit/blake3.h"
#include "kit/text.h"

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

std::expected<void, int> create_parent_dirs(const std::filesystem::path& dest) {
  auto parent = dest.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.value());
  return {};
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = kit::to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string temp_path_for(const std::filesystem::path& dest, std::string_view default_name) {
  std::string name = dest.filename().string();
  if (name.empty() || name == "." || name == ".." || !kit::is_valid_utf8(name)) name = default_name;
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / fmt::format(".{}.{}.tmp", name, random_uuid_v4())).string();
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

}  // namespace exec::receipts
