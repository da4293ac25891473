// Extended attributes in tests: whether a folder's file system keeps user
// attributes, a scratch folder that does, reading and setting one, and an
// access list set with setfacl where it is installed, or written as the
// attribute itself. Header only; the
// functions touch only the paths they are given.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/child_process.h"

namespace vd_test {

inline bool set_xattr(const std::string& path, const char* name, const std::string& value) {
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The attribute's value, a final link not followed; none when it is absent.
inline std::optional<std::string> get_xattr(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// True when a file made in `dir` takes a user extended attribute.
inline bool keeps_user_xattrs(const std::filesystem::path& dir) {
  const std::string probe = (dir / ".vd-xattr-probe").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  const bool kept = set_xattr(probe, "user.probe", "1");
  ::unlink(probe.c_str());
  return kept;
}

// Where scratch folders whose files take user attributes are made: empty
// (the system's temporary folder) when it keeps them, else a folder
// "xattr-scratch" in the working folder (the build tree, under ctest);
// none when neither does.
inline std::optional<std::filesystem::path> xattr_scratch_base() {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec && keeps_user_xattrs(tmp)) return std::filesystem::path();
  const auto here = std::filesystem::current_path(ec) / "xattr-scratch";
  std::filesystem::create_directories(here, ec);
  if (!ec && keeps_user_xattrs(here)) return here;
  return std::nullopt;
}

// Runs setfacl with `entry` ("u:65534:r") on the file; false when setfacl
// is not installed or refuses.
inline bool set_acl_entry(const std::string& path, const std::string& entry) {
  ChildSpec spec;
  spec.argv = {"setfacl", "-m", entry, path};
  return wait_child(start_child(spec)).status == 0;
}

// Gives the file an access list that lets user `uid` read it (what
// "setfacl -m u:UID:r" gives a file of mode 0640), written as the attribute
// itself, so that no program is needed; false where the file system keeps
// no access lists.
inline bool set_user_read_acl(const std::string& path, std::uint32_t uid) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);  // the version of the attribute's layout
  const std::uint32_t kNoId = 0xFFFFFFFF;
  const std::uint32_t entries[][3] = {
      {0x01, 6, kNoId},  // the owner: read and write
      {0x02, 4, uid},    // the user: read
      {0x04, 4, kNoId},  // the group: read
      {0x10, 4, kNoId},  // the mask: read
      {0x20, 0, kNoId},  // others: nothing
  };
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return set_xattr(path, "system.posix_acl_access", bytes);
}

}  // namespace vd_test
