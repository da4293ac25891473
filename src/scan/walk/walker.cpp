#include "scan/walk/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

#include "kit/unique_fd.h"
#include "scan/walk/worker_pool.h"

namespace scan::walk {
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
  int type_error = 0;  // not 0: the type could not be read
};

// Reads the open directory's whole listing in blocks into `buffer`, in
// the order the file system returns the entries, and hands each entry but
// "." and ".." to `add(name, type, inode)` (no type when the listing gives
// none); false with `err` set when a read fails part-way.
template <typename Add>
bool read_listing(int fd, std::vector<char>& buffer, int& err, Add&& add) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      add(std::string_view(name), type_from_dirent(d->d_type), d->d_ino);
    }
  }
}

// Folders below the root are opened through an open ancestor (the
// anchor), never following a link: a folder swapped for a symbolic link
// after its parent was listed fails to open (ELOOP or ENOTDIR) and is
// reported as any unreadable folder is. Each component between the anchor
// and the folder is opened in turn the same way, so that only a bounded
// number of ancestors need stay open however deep the tree.
struct Anchor {
  int fd = -1;         // none: the folder is the root, opened by its path
  std::size_t at = 0;  // where the folder's path below the anchor starts
};

// How many folder descriptors the walks of the process keep open as
// anchors at most: an eighth of what the process may open, between 4 and
// 256, so that descriptors remain for the files the walk looks at and for
// the rest of the program.
// Read as each walk starts.
int anchor_budget() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<int>(std::clamp<rlim_t>(rl.rlim_cur / 8, 4, 256));
}

// Anchors held by every walk of the process.
std::atomic<int> g_anchors_held{0};

// Takes one anchor of the budget; false (nothing taken) when none is left,
// unless the folder is the root, whose subdirectories have no other anchor
// (nothing below the root is ever opened by its path).
bool take_anchor(int budget, bool root) {
  if (g_anchors_held.fetch_add(1, std::memory_order_relaxed) < budget || root) return true;
  g_anchors_held.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void give_anchor_back() { g_anchors_held.fetch_sub(1, std::memory_order_relaxed); }

// A folder held open as the anchor of the folders below it, its place in
// the budget given back as it closes.
struct HeldAnchor {
  kit::UniqueFd fd;
  explicit HeldAnchor(kit::UniqueFd open) : fd(std::move(open)) {}
  HeldAnchor(const HeldAnchor&) = delete;
  HeldAnchor& operator=(const HeldAnchor&) = delete;
  ~HeldAnchor() { give_anchor_back(); }
};

// Where the path of a child of the folder `dir` starts below it.
std::size_t below(const std::string& dir) { return dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1); }

// Opens the folder whose full path is `path` for listing, through
// `anchor`. A path the system cannot name whole (PATH_MAX) fails as
// opening it by that path does, as nothing after the walk could reach what
// lies below it. -1 with errno set on failure.
int open_folder(const Anchor& anchor, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (anchor.fd < 0) return ::open(path.c_str(), kFlags);
  std::string_view rest = std::string_view(path).substr(anchor.at);
  int fd = anchor.fd;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string name(last ? rest : rest.substr(0, slash));
    const int next = ::openat(fd, name.c_str(), last ? kFlags : O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int err = errno;
    if (fd != anchor.fd) ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    fd = next;
    rest.remove_prefix(slash + 1);
  }
}

// The type of the entry `name` of the open folder `dir_fd` when its listing
// gave none, read without following a link; errno when it cannot be read.
std::optional<EntryType> type_at(int dir_fd, std::string_view name, int& err) {
  struct stat st;
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return std::nullopt;
  }
  return type_from_mode(st.st_mode);
}

// The text of `dir / name` for a plain entry name.
std::string child_path(const std::string& dir, std::string_view name) {
  std::string text;
  text.reserve(dir.size() + 1 + name.size());
  text += dir;
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  return text;
}

// Directory entries are read this many bytes at a time.
constexpr std::size_t kListingBlock = 64 * 1024;

class Walk {
 public:
  Walk(std::optional<std::uint32_t> max_depth, const WalkVisitor& visit)
      : max_depth_(max_depth),
        visit_(visit),
        buffer_(kListingBlock),
        budget_(anchor_budget()),
        levels_(std::min(kHeldLevels, budget_)) {}

  // Visits `dir` (already yielded; opened through `anchor`) and everything
  // below it. The folder stays open while its children are visited, as the
  // anchor of its subdirectories, for a bounded number of levels; below
  // those, the deepest open one is their anchor.
  bool descend(const Anchor& anchor, const std::string& dir, std::uint32_t depth) {
    if (max_depth_ && depth >= *max_depth_) return true;
    std::vector<Child> children;
    int err = 0;
    kit::UniqueFd fd(open_folder(anchor, dir));
    bool complete = fd.get() >= 0;
    if (!complete) {
      err = errno;
    } else {
      complete = read_listing(fd.get(), buffer_, err, [&](std::string_view name, std::optional<EntryType> type, ino_t) {
        Child& child = children.emplace_back(Child{std::string(name), type});
        if (!type) child.type = type_at(fd.get(), name, child.type_error);
      });
    }
    Anchor inner = anchor;
    const bool root = anchor.fd < 0;
    const bool hold = fd.get() >= 0 && (root || held_ < levels_) && take_anchor(budget_, root);
    if (hold) {
      inner = {fd.get(), below(dir)};
      ++held_;
    } else {
      fd = kit::UniqueFd();
    }
    const bool finished = visit_children(inner, dir, depth, children);
    if (hold) {
      --held_;
      give_anchor_back();
    }
    if (!finished) return false;
    if (!complete) {
      WalkError e{dir, error_text(dir, err)};
      if (!visit_(nullptr, &e)) return false;
    }
    return true;
  }

 private:
  // At most this many levels of one walk stay open.
  static constexpr int kHeldLevels = 32;

  bool visit_children(const Anchor& anchor, const std::string& dir, std::uint32_t depth,
                      std::vector<Child>& children) {
    for (Child& child : children) {
      WalkEntry entry{child_path(dir, child.name), depth + 1, EntryType::Other};
      if (!child.type) {
        WalkError e{entry.path, error_text(entry.path, child.type_error)};
        if (!visit_(nullptr, &e)) return false;
        continue;
      }
      entry.type = *child.type;
      if (!visit_(&entry, nullptr)) return false;
      if (entry.type == EntryType::Directory && !descend(anchor, entry.path, depth + 1)) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> max_depth_;
  const WalkVisitor& visit_;
  std::vector<char> buffer_;  // one listing at a time: each is complete before the walk descends
  int budget_;                // anchors the process may hold
  int levels_;                // levels held open at most
  int held_ = 0;              // levels held open now
};

// One directory of a parallel listing: its children in listing order, and
// for each subdirectory the walk enters, that directory's own listing.
struct ListedDir;

struct ListedChild {
  std::string path;
  ListedDir* dir = nullptr;  // the listing's folders own it
  int type_error = 0;        // not 0: the type could not be read, which is an error in place of the entry
  EntryType type = EntryType::Other;
  bool probed = false;  // a regular file the hook saw: its probe is the folder's next one
};

// Counts of steps of the flat listing: entries, errors and hooked files.
struct Steps {
  std::size_t entries = 0;
  std::size_t errors = 0;
  std::size_t files = 0;

  Steps& operator+=(const Steps& other) {
    entries += other.entries;
    errors += other.errors;
    files += other.files;
    return *this;
  }
};

struct ListedDir {
  std::string path;  // as opened below the anchor, and as an error names it
  kit::UniqueFd opened;  // the folder when it was opened ahead of its listing (the root)
  // The open ancestor the folder is opened through (its parent, unless the
  // budget of anchors was spent), kept open until then; none for the root,
  // which is opened by its path.
  std::shared_ptr<const HeldAnchor> anchor;
  std::size_t anchor_at = 0;
  std::uint32_t depth = 0;
  std::vector<ListedChild> children;
  // The regular files as the hook saw them, in listing order; made once at
  // their final size, so they stay in place for the listing's life.
  std::vector<FileProbe> probes;
  int error = 0;  // not 0: the listing failed (after the children it read)
  std::vector<ListedDir*> subdirs;  // the children the walk enters, in order
  Steps own;    // the folder's own steps, counted while it is listed
  Steps total;  // with every step below it
  Steps start;  // where its steps begin in the flat listing
};

// Every folder below the root, made by whichever worker lists its parent;
// they stay in place as the container grows.
using Folders = tbb::concurrent_vector<std::unique_ptr<ListedDir>>;

// A folder's regular files are handed to the hook this many to a task.
constexpr std::size_t kFilesPerTask = 16;

// The names of a folder's regular files, kept for the hook while the
// folder is open: one block of text, each name ended by a zero byte.
struct FileNames {
  std::string text;
  std::vector<std::size_t> at;     // where each name starts
  std::vector<std::size_t> child;  // which child it is
  std::vector<ino_t> inode;        // its inode number, as the listing gives it
};

// The order in which a folder's files are looked at: by inode number, which
// on most file systems follows where their inodes and contents lie on the
// disk, so that reading what the cache does not hold seeks less than in
// the listing's (often hashed) order. Each file's result keeps its place.
std::vector<std::uint32_t> inode_order(const FileNames& names) {
  std::vector<std::uint32_t> order(names.inode.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names.inode[a] < names.inode[b]; });
  return order;
}

// Lists `dir` as Walk::descend does before it visits the children, hands
// its regular files to the hook while the folder is open, and readies the
// listing of every subdirectory the walk enters.
void list_into(ListedDir& dir, std::optional<std::uint32_t> max_depth, const FileHook& on_file,
               const ErrorHook& on_error, const FolderHook& on_folder, int budget, std::vector<char>& buffer,
               Folders& folders) {
  kit::UniqueFd folder = dir.opened ? std::move(dir.opened)
                                     : kit::UniqueFd(open_folder(Anchor{dir.anchor ? dir.anchor->fd.get() : -1, dir.anchor_at}, dir.path));
  const int open_err = errno;
  // The subdirectories are opened through this folder, which stays open
  // until the last of them is, or through this folder's own anchor when no
  // more anchors may be held; the last folder opened through an anchor
  // closes it.
  std::shared_ptr<const HeldAnchor> anchor = std::exchange(dir.anchor, nullptr);
  if (folder.get() < 0) {
    dir.error = open_err;
    dir.own.errors = 1;
    if (on_error) on_error(dir.path, dir.error);
    return;
  }
  const std::uint32_t depth = dir.depth + 1;
  const bool enter = !(max_depth && depth >= *max_depth);
  FileNames names;
  read_listing(folder.get(), buffer, dir.error, [&](std::string_view name, std::optional<EntryType> type, ino_t inode) {
    ListedChild& out = dir.children.emplace_back();
    out.path = child_path(dir.path, name);
    if (!type) {
      type = type_at(folder.get(), name, out.type_error);
      if (!type) {
        ++dir.own.errors;
        if (on_error) on_error(out.path, out.type_error);
        return;
      }
    }
    out.type = *type;
    ++dir.own.entries;
    if (out.type == EntryType::Regular && (on_file || on_folder)) {
      out.probed = true;
      names.at.push_back(names.text.size());
      names.child.push_back(dir.children.size() - 1);
      names.inode.push_back(inode);
      names.text.append(name);
      names.text.push_back('\0');
    }
  });
  const int folder_fd = folder.get();
  const std::size_t files = names.at.size();
  // The files the folder hook leaves out are never handed over; a folder it
  // leaves out whole is listed as empty, its listing's errors with it.
  std::vector<bool> left_out;
  if (on_folder) {
    std::vector<std::string_view> listed(files);
    for (std::size_t k = 0; k < files; ++k) listed[k] = names.text.data() + names.at[k];
    FolderLeftOut out = on_folder(folder_fd, dir.path, listed);
    if (out.whole) {
      dir.children.clear();
      dir.own = {};
      dir.error = 0;
      return;
    }
    for (const std::size_t k : out.files) {
      if (k >= files) continue;
      if (left_out.empty()) left_out.resize(files);
      left_out[k] = true;
    }
  }
  if (dir.error != 0) {
    ++dir.own.errors;
    if (on_error) on_error(dir.path, dir.error);
  }
  std::size_t anchor_at = dir.anchor_at;
  bool held = false;
  if (enter) {
    for (ListedChild& child : dir.children) {
      if (child.type != EntryType::Directory || child.type_error != 0) continue;
      if (!held) {
        held = true;
        if (take_anchor(budget, !anchor)) {
          anchor = std::make_shared<const HeldAnchor>(std::move(folder));
          anchor_at = below(dir.path);
        }
      }
      ListedDir& sub = **folders.push_back(std::make_unique<ListedDir>());
      sub.path = child.path;
      sub.anchor = anchor;
      sub.anchor_at = anchor_at;
      sub.depth = depth;
      child.dir = &sub;
      dir.subdirs.push_back(&sub);
    }
  }
  if (!on_file) {
    // Without a file hook the files are plain entries.
    for (const std::size_t child : names.child) dir.children[child].probed = false;
    return;
  }
  dir.own.files = files;
  if (files == 0) return;
  dir.probes.resize(files);
  for (std::size_t k = 0; k < left_out.size(); ++k) dir.probes[k].left_out = left_out[k];
  const std::vector<std::uint32_t> order = inode_order(names);
  auto hand_over = [&](std::size_t i) {
    const std::size_t k = order[i];
    if (!left_out.empty() && left_out[k]) return;
    dir.probes[k] = on_file(folder_fd, names.text.data() + names.at[k], dir.children[names.child[k]].path);
  };
  if (files <= kFilesPerTask) {
    for (std::size_t k = 0; k < files; ++k) hand_over(k);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files, kFilesPerTask),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) hand_over(k);
                        });
    });
  }
}

// Counts the steps below every folder, children before parents.
void count_steps(ListedDir& dir) {
  dir.total = dir.own;
  for (ListedDir* sub : dir.subdirs) {
    count_steps(*sub);
    dir.total += sub->total;
  }
}

// Moves the folder's steps into their places in the flat listing, as the
// walk orders them (an entry, then every step below it; a file's probe
// stays in place), gives each subdirectory its place to do the same, and
// frees the folder's own copy of its children.
void place_steps(ListedDir& dir, TreeListing& out) {
  Steps at = dir.start;
  std::size_t probe = 0;
  for (ListedChild& child : dir.children) {
    if (child.type_error != 0) {
      out.errors[at.errors++] = {at.entries, WalkError{child.path, error_text(child.path, child.type_error)}};
      continue;
    }
    out.entries[at.entries++] = {std::move(child.path), dir.depth + 1, child.type};
    if (child.probed) out.files[at.files++] = &dir.probes[probe++];
    if (child.dir) {
      child.dir->start = at;
      at += child.dir->total;
    }
  }
  if (dir.error != 0) out.errors[at.errors++] = {at.entries, WalkError{dir.path, error_text(dir.path, dir.error), true}};
  // The flat listing now holds everything the children said; only the
  // probes stay with the folder.
  dir.children = {};
  dir.path = {};
}

// What a listing's probes live in: the root's folder and every folder
// below it, or the root when it is a file. The folders and their probes
// are freed on the pool, as the workers that made them allocated them.
struct ListingStorage {
  ListedDir top;
  Folders folders;
  std::optional<FileProbe> root_file;

  ListingStorage() = default;
  ListingStorage(const ListingStorage&) = delete;
  ListingStorage& operator=(const ListingStorage&) = delete;
  ~ListingStorage() {
    // While an exception unwinds (the pool may be what failed), and when
    // the pool cannot take the work, they are freed on this thread.
    if (std::uncaught_exceptions() == 0) {
      try {
        for_each_index(folders.size(), 64, [&](std::size_t i) { folders[i].reset(); });
      } catch (...) {
      }
    }
    for (auto& folder : folders) folder.reset();
  }
};

}  // namespace

std::optional<TreeListing> list_tree(const std::filesystem::path& root, std::optional<std::uint32_t> max_depth,
                                     const ListingGate& gate, const FileHook& on_file, const ErrorHook& on_error,
                                     const FolderHook& on_folder) {
  TreeListing listing;
  if (!gate(0)) return std::nullopt;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {  // a root that is a link is followed
    const int err = errno;
    if (on_error) on_error(root.native(), err);
    listing.errors.emplace_back(0, WalkError{root, error_text(root.native(), err)});
    return listing;
  }
  listing.entries.push_back({root.native(), 0, type_from_mode(st.st_mode)});
  auto storage = std::make_shared<ListingStorage>();
  listing.storage = storage;
  if (listing.entries.back().type == EntryType::Regular && on_file) {
    // A root that is a file is looked at as a listed file is, by its path;
    // the hook may take the entry's path, as it does a listed file's.
    storage->root_file.emplace(on_file(AT_FDCWD, root.c_str(), listing.entries.back().path));
    listing.files.push_back(&*storage->root_file);
  }
  if (listing.entries.back().type != EntryType::Directory || (max_depth && *max_depth == 0)) return listing;
  ListedDir& top = storage->top;
  Folders& folders = storage->folders;
  top.path = root.native();
  // Listing a root that is a link must open the link's target.
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) top.path = (root / "").native();
  // The root is opened once: the listing goes through it, and the listing
  // hands a copy on to whoever reads the files afterwards.
  top.opened = kit::UniqueFd(open_folder(Anchor{}, top.path));
  if (top.opened) {
    listing.root = kit::UniqueFd(::fcntl(top.opened.get(), F_DUPFD_CLOEXEC, 0));
    listing.root_at = below(top.path);
  }

  const int budget = anchor_budget();
  std::atomic<std::uint64_t> listed{1};
  std::atomic<bool> abandoned{false};
  std::vector<ListedDir*> start{&top};
  worker_arena().execute([&] {
    tbb::parallel_for_each(start.begin(), start.end(), [&](ListedDir* dir, tbb::feeder<ListedDir*>& more) {
      if (abandoned.load(std::memory_order_relaxed)) return;
      if (!gate(listed.load(std::memory_order_relaxed))) {
        abandoned.store(true, std::memory_order_relaxed);
        return;
      }
      thread_local std::vector<char> buffer(kListingBlock);
      list_into(*dir, max_depth, on_file, on_error, on_folder, budget, buffer, folders);
      listed.fetch_add(dir->children.size(), std::memory_order_relaxed);
      for (ListedDir* sub : dir->subdirs) more.add(sub);
    });
  });
  if (abandoned.load()) return std::nullopt;

  // The flat listing is laid out from the counts, then every folder moves
  // its own steps into place on the pool.
  count_steps(top);
  top.start = {listing.entries.size(), listing.errors.size(), listing.files.size()};
  listing.entries.reserve(top.start.entries + top.total.entries);
  prepare_large_buffer(listing.entries.data(), listing.entries.capacity() * sizeof(WalkEntry));
  listing.entries.resize(top.start.entries + top.total.entries);
  listing.errors.resize(top.start.errors + top.total.errors);
  listing.files.reserve(top.start.files + top.total.files);
  prepare_large_buffer(listing.files.data(), listing.files.capacity() * sizeof(FileProbe*));
  listing.files.resize(top.start.files + top.total.files);
  start = {&top};
  worker_arena().execute([&] {
    tbb::parallel_for_each(start.begin(), start.end(), [&](ListedDir* dir, tbb::feeder<ListedDir*>& more) {
      place_steps(*dir, listing);
      for (ListedDir* sub : dir->subdirs) more.add(sub);
    });
  });
  return listing;
}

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
  return walk.descend(Anchor{}, start.native(), 0);
}

}  // namespace scan::walk
