/*
 * Reads extended attributes into sorted lists, compares such lists, and carries a file's owner,
 * attributes, mode and times over to another open file. The readers share one routine, which
 * sizes, reads and orders the entries. The comparers walk two lists in step and rely on that
 * order. keep_attributes reads the source through the same routine, gathers what the destination
 * refuses, logs each loss at the end and returns the list.
 */
#include "kit/file_attrs.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"

namespace kit {

namespace {

// How an owner the copy could not be given begins (AttributeLoss).
constexpr std::string_view kOwnerLoss = "owner ";

// Reads a list or a value whose size may grow between the asking and the
// reading: `get(buffer, size)` is the system call (size 0 asks the size).
template <typename Get>
std::expected<std::string, int> read_growing(Get get) {
  // Only ERANGE starts another try: the data outgrew the buffer between the two calls, so the size
  // is asked afresh. After eight such tries the caller gets ERANGE instead of an endless loop.
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t want = get(nullptr, 0);
    if (want < 0) return std::unexpected(errno);
    std::string bytes(static_cast<std::size_t>(want), '\0');
    // A second call with size 0 would only ask for the size again, so an empty list or value is
    // answered here.
    if (want == 0) return bytes;
    const ssize_t got = get(bytes.data(), bytes.size());
    if (got >= 0) {
      // The data may also have shrunk since it was sized; the unused tail of zeros is cut off.
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
  return std::unexpected(ERANGE);
}

// Serves both the descriptor and the path readers: `list` yields the names, each ended by a NUL,
// and `get` the value of one name. One unreadable value fails the whole read, unless the attribute
// has just vanished.
template <typename List, typename Get>
std::expected<std::vector<Xattr>, int> read_all(List list, Get get) {
  auto names = read_growing(list);
  if (!names) {
    if (names.error() == ENOTSUP) return std::vector<Xattr>();
    return std::unexpected(names.error());
  }
  std::vector<Xattr> out;
  std::size_t at = 0;
  while (at < names->size()) {
    // For "user.a\0user.b\0" the first end is 6 and the next name starts at 7; its end is 13, and
    // 14 is the list's size, which ends the loop. The min covers a last name without its NUL.
    const std::size_t end = std::min(names->find('\0', at), names->size());
    std::string name = names->substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    auto value = read_growing([&](char* buf, std::size_t size) { return get(name.c_str(), buf, size); });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed since it was listed
      return std::unexpected(value.error());
    }
    out.push_back(Xattr{std::move(name), std::move(*value)});
  }
  // xattr_difference and xattr_missing step through two lists by name and would report false
  // differences on unsorted ones.
  std::sort(out.begin(), out.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::expected<std::vector<Xattr>, int> read_xattrs(int fd) {
  return read_all([fd](char* buf, std::size_t size) { return ::flistxattr(fd, buf, size); },
                  [fd](const char* name, char* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); });
}

std::expected<std::vector<Xattr>, int> read_xattrs_at(const std::string& path) {
  const char* p = path.c_str();
  return read_all([p](char* buf, std::size_t size) { return ::llistxattr(p, buf, size); },
                  [p](const char* name, char* buf, std::size_t size) { return ::lgetxattr(p, name, buf, size); });
}

std::optional<std::string> xattr_difference(const std::vector<Xattr>& a, const std::vector<Xattr>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    // The smaller name is the one the other list lacks. With a = {user.a, user.c} and b = {user.a,
    // user.b}, the first pair matches, then user.b sorts before user.c and is returned by the next
    // test.
    if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) return a[i].name;
    if (i == a.size() || b[j].name < a[i].name) return b[j].name;
    if (a[i].value != b[j].value) return a[i].name;
    ++i;
    ++j;
  }
  return std::nullopt;
}

std::optional<std::string> xattr_missing(const std::vector<Xattr>& held, const std::vector<Xattr>& copy) {
  // j never moves back: `held` is in name order too, so names of `copy` passed over for one entry
  // cannot match a later one.
  std::size_t j = 0;
  for (const Xattr& x : held) {
    while (j < copy.size() && copy[j].name < x.name) ++j;
    if (j == copy.size() || copy[j].name != x.name || copy[j].value != x.value) return x.name;
  }
  return std::nullopt;
}

std::optional<std::string> acl_added(const std::vector<Xattr>& held, const std::vector<Xattr>& copy) {
  for (const Xattr& x : copy) {
    if (!is_acl_xattr(x.name)) continue;
    // Only the name is looked for; a differing value does not count as added.
    const bool there = std::any_of(held.begin(), held.end(), [&](const Xattr& h) { return h.name == x.name; });
    if (!there) return x.name;
  }
  return std::nullopt;
}

bool is_acl_xattr(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

std::string xattr_shown(std::string_view name) {
  return fmt::format("{} {}", is_acl_xattr(name) ? "access list" : "extended attribute", utf8_lossy(name));
}

std::string attribute_loss_text(std::string_view path, const AttributeLoss& loss, KeptFrom kept_from) {
  // The fixed labels and the owner text already read as words; anything else is taken for an
  // attribute's name and gets its kind put before it.
  const std::string what =
      loss.attribute == "times" || loss.attribute == "extended attributes" || loss.attribute.starts_with(kOwnerLoss)
          ? loss.attribute
          : xattr_shown(loss.attribute);
  if (kept_from == KeptFrom::kReplaced) {
    return fmt::format("{}: {} of the file it replaces not kept: {}", utf8_lossy(path), what,
                       std::strerror(loss.code));
  }
  return fmt::format("{}: {} not kept on the copy: {}", utf8_lossy(path), what, std::strerror(loss.code));
}

std::expected<std::vector<AttributeLoss>, int> keep_attributes(int from, const struct stat& from_st, int to,
                                                               std::string_view to_path, KeptFrom kept_from) {
  const bool copy = kept_from == KeptFrom::kSource;
  std::vector<AttributeLoss> lost;
  // Where the process may: an unprivileged one owns its copies, and gives
  // them no other owner, nor a group it is not in. What it could not give
  // is said: a copy that takes the place of its source may not be another
  // user's file then (exec/fs_ops.h).
  if (::fchown(to, from_st.st_uid, from_st.st_gid) != 0) {
    // Saved now, as the fstat below may overwrite errno.
    const int code = errno;
    struct stat now {};
    // A refused fchown is no loss when the file already has the wanted owner and group. If the
    // status cannot be read, the loss is recorded.
    if (::fstat(to, &now) != 0 || now.st_uid != from_st.st_uid || now.st_gid != from_st.st_gid) {
      lost.push_back({fmt::format("{}{}:{}", kOwnerLoss, from_st.st_uid, from_st.st_gid), code});
    }
  }
  if (auto attrs = read_xattrs(from); !attrs) {
    lost.push_back({"extended attributes", attrs.error()});
  } else {
    for (const Xattr& x : *attrs) {
      // New content is given no file capabilities of the file it replaces.
      if (!copy && x.name == "security.capability") continue;
      // Flag 0 creates the attribute or replaces one the destination already has.
      if (::fsetxattr(to, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0) lost.push_back({x.name, errno});
    }
  }
  // A source mode of 04755 gives a copy 04755, but a replacement 0755. The mask also drops the
  // file type bits held in st_mode.
  if (::fchmod(to, from_st.st_mode & (copy ? 07777 : 0777)) != 0) return std::unexpected(errno);
  if (copy) {
    // Taken from the status the caller passed in, not from a fresh look at the source.
    const std::array<struct timespec, 2> times = {from_st.st_atim, from_st.st_mtim};
    if (::futimens(to, times.data()) != 0) lost.push_back({"times", errno});
  }
  if (!lost.empty()) {
    auto log = logger_for(copy ? "copy" : "output");
    for (const AttributeLoss& loss : lost) log->warn("{}", attribute_loss_text(to_path, loss, kept_from));
  }
  return lost;
}

}  // namespace kit
