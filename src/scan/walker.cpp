#include "scan/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace scanner {
namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return EntryType::Other;
  }
}

std::string error_text(const std::string& path, int err) {
  return "IO error at " + path + ": " + std::strerror(err);
}

struct Child {
  std::string name;
  std::optional<EntryType> type;
};

// Lists one directory completely, so no descriptor stays open while the
// walk descends (deep trees never run out of descriptors). The entries are
// read in blocks into `buffer`, in the order the file system returns them.
bool list_directory(const std::string& dir, std::vector<Child>& out, std::vector<char>& buffer, int& err) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return false;
  }
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      out.push_back({d->d_name, type_from_dirent(d->d_type)});
    }
  }
  ::close(fd);
  return err == 0;
}

// The text of `dir / name` for a plain entry name.
std::string child_path(const std::string& dir, const std::string& name) {
  std::string text;
  text.reserve(dir.size() + 1 + name.size());
  text += dir;
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  return text;
}

class Walk {
 public:
  Walk(std::optional<std::uint32_t> max_depth, const WalkVisitor& visit)
      : max_depth_(max_depth), visit_(visit), buffer_(kListingBlock) {}

  // Visits `dir` (already yielded) and everything below it.
  bool descend(const std::string& dir, std::uint32_t depth) {
    if (max_depth_ && depth >= *max_depth_) return true;
    std::vector<Child> children;
    int err = 0;
    bool complete = list_directory(dir, children, buffer_, err);
    for (Child& child : children) {
      WalkEntry entry{child_path(dir, child.name), depth + 1, EntryType::Other};
      if (!child.type) {
        struct stat st;
        if (::lstat(entry.path.c_str(), &st) != 0) {
          const int lstat_err = errno;
          WalkError e{entry.path, error_text(entry.path, lstat_err)};
          if (!visit_(nullptr, &e)) return false;
          continue;
        }
        child.type = type_from_mode(st.st_mode);
      }
      entry.type = *child.type;
      if (!visit_(&entry, nullptr)) return false;
      if (entry.type == EntryType::Directory && !descend(entry.path, depth + 1)) return false;
    }
    if (!complete) {
      WalkError e{dir, error_text(dir, err)};
      if (!visit_(nullptr, &e)) return false;
    }
    return true;
  }

 private:
  // Directory entries are read this many bytes at a time.
  static constexpr std::size_t kListingBlock = 64 * 1024;

  std::optional<std::uint32_t> max_depth_;
  const WalkVisitor& visit_;
  std::vector<char> buffer_;  // one listing at a time: each is complete before the walk descends
};

}  // namespace

bool walk_tree(const std::filesystem::path& root, std::optional<std::uint32_t> max_depth, const WalkVisitor& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {  // a root that is a link is followed
    const int err = errno;
    WalkError e{root, error_text(root.native(), err)};
    return visit(nullptr, &e);
  }
  WalkEntry entry{root.native(), 0, type_from_mode(st.st_mode)};
  if (!visit(&entry, nullptr)) return false;
  if (entry.type != EntryType::Directory) return true;
  // Descending into a root that is a link must open the link's target.
  std::filesystem::path start = root;
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) start = root / "";
  Walk walk(max_depth, visit);
  return walk.descend(start.native(), 0);
}

}  // namespace scanner
