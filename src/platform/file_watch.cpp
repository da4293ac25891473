/*
 * Watches a folder tree through one inotify instance and turns kernel records into messages for a
 * handler. Setup adds a watch to each folder of the tree, then starts one thread that waits on
 * both the inotify descriptor and a stop descriptor. That thread reads batches of records, looks
 * up each record's folder by watch descriptor, and calls the handler with the joined path. The
 * same thread adds and drops watches as folders come and go, so the descriptor map needs no lock.
 * A failure is handed to the handler and ends the loop.
 */
#include "platform/file_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include "kit/exception_text.h"
#include "kit/path_text.h"

namespace platform {

namespace {

// The last two flags are conditions, not events: adding a watch fails when the path is a link or
// not a folder. This still holds if the entry was replaced after an earlier check.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                     IN_ONLYDIR;

std::string errno_text(int err) { return std::strerror(err); }

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return kit::path_join(buf, path);
}

// Uses lstat, so a link to a folder counts as a link and gives false.
bool is_real_dir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

WatchEvent event(WatchEventKind kind, std::string text, std::string path, bool folder = false,
                 WatchOrigin origin = WatchOrigin::Kernel) {
  WatchEvent e;
  e.kind = kind;
  e.kind_text = std::move(text);
  e.paths.push_back(std::move(path));
  e.origin = origin;
  e.folder = folder;
  return e;
}

}  // namespace

struct FileWatcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  WatchHandler handler;
  std::map<int, std::string> folders;  // watch descriptor -> absolute folder path
  std::string root;                    // absolute
  // Tells the root's own removal, which ends delivery, from that of a folder below it, which does
  // not.
  int root_wd = -1;
  std::thread thread;
  // Ends the delivery loop once set. After setup only the watcher's thread touches it, so it needs
  // no synchronisation.
  bool failed = false;

  // Runs after the thread has been joined, or when none was started, so no read or poll is using
  // these descriptors.
  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  std::expected<void, std::string> add_folder(const std::string& path) {
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kWatchMask);
    if (wd < 0) {
      // Saved at once, because building the message may change errno.
      const int err = errno;
      if (err == ENOSPC) {
        return std::unexpected("inotify watch limit reached (fs.inotify.max_user_watches) while watching " + path);
      }
      return std::unexpected("cannot watch " + path + ": " + errno_text(err));
    }
    // The kernel returns the same descriptor for a folder that is already watched, so adding it
    // again replaces the stored path and makes no second entry.
    folders[wd] = path;
    if (path == root) root_wd = wd;
    return {};
  }

  // Watches `path` and every folder below it: each folder's watch is added
  // before it is listed, so nothing created in it afterwards goes unseen.
  // With `report`, the files and folders found are delivered as created, in
  // two events (the folders, then the files) once the whole tree is
  // listed: a folder that appeared after the subscription may already hold
  // files the kernel never reported. Links and other special entries are
  // passed over.
  std::expected<void, std::string> add_tree(const std::string& path, bool report) {
    std::vector<std::string> found_folders;
    std::vector<std::string> found_files;
    // Null lists mean that nothing is collected. If the walk fails part way, what it found so far
    // is still delivered below before the error is returned. An entry created between the watch
    // and the listing can reach the handler twice, from the kernel and from here.
    auto ok = add_tree_into(path, report ? &found_folders : nullptr, report ? &found_files : nullptr);
    if (report) {
      for (auto* found : {&found_folders, &found_files}) {
        if (found->empty()) continue;
        const bool folders_found = found == &found_folders;
        WatchEvent e;
        e.kind = WatchEventKind::Create;
        e.kind_text = folders_found ? "Create(Folder)" : "Create(File)";
        e.paths = std::move(*found);
        e.origin = WatchOrigin::Listing;
        e.folder = folders_found;
        handler(std::move(e));
      }
    }
    return ok;
  }

  std::expected<void, std::string> add_tree_into(const std::string& path, std::vector<std::string>* found_folders,
                                                 std::vector<std::string>* found_files) {
    if (auto ok = add_folder(path); !ok) return ok;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {};  // gone again
      return std::unexpected("cannot read folder " + path + ": " + errno_text(err));
    }
    std::vector<std::string> subfolders;
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      std::string child = kit::path_join(path, name);
      unsigned char type = d->d_type;
      // Some file systems do not give the entry type, so lstat supplies it. Here DT_LNK stands for
      // anything that is neither a folder nor a regular file, a pipe for example, and is passed
      // over below.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        subfolders.push_back(std::move(child));
      } else if (type == DT_REG && found_files != nullptr) {
        found_files->push_back(std::move(child));
      }
    }
    ::closedir(dir);
    // Descends only after the directory stream is closed, so a deep tree holds one stream open at
    // a time. A parent is listed before the folders inside it.
    for (auto& child : subfolders) {
      if (found_folders != nullptr) found_folders->push_back(child);
      if (auto ok = add_tree_into(child, found_folders, found_files); !ok) return ok;
    }
    return {};
  }

  // Stops watching `path` and every folder below it (the folder left the
  // tree: the kernel would go on reporting it under its old name).
  void remove_tree(const std::string& path) {
    for (auto it = folders.begin(); it != folders.end();) {
      // The root's watch is kept whatever the path. Removing a watch makes the kernel queue an
      // IN_IGNORED record, which later finds no entry to erase and does no harm.
      if (it->first != root_wd && kit::path_starts_with(it->second, path)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void fail(std::string message) {
    // Set before the handler is called, so the loop ends even if the handler throws.
    failed = true;
    handler(std::unexpected(WatchFailure{std::move(message)}));
  }

  void handle(const inotify_event& ev) {
    // Must be tested first: an overflow record belongs to no watch, so its descriptor would match
    // nothing below.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Folders made while events were lost are not watched yet, and those
      // moved away are still watched under their old names: renew every
      // watch (an existing one keeps its descriptor), drop the ones no
      // longer found, then let the receiver re-list.
      std::map<int, std::string> before;
      // Suppose 1 is the root, 2 is "a" and 3 is "b", and "a" was moved away unseen. The new walk
      // fills the map with 1 and 3 again, and the loop below then removes watch 2.
      before.swap(folders);
      auto ok = add_tree(root, false);
      for (const auto& [wd, path] : before) {
        if (!folders.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
      }
      if (!ok) {
        fail(ok.error());
        return;
      }
      // Sent only after the watches are renewed, so a change made while the receiver lists the
      // tree again still produces an event.
      WatchEvent lost = event(WatchEventKind::Other, "Other", root, true, WatchOrigin::Overflow);
      handler(std::move(lost));
      return;
    }
    // Comes before the general IN_IGNORED case, which would quietly forget the root and leave the
    // handler waiting for events that never come.
    if (ev.wd == root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
      fail("the watched folder was removed or moved away: " + root);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      folders.erase(ev.wd);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // reported by its parent
    auto it = folders.find(ev.wd);
    // Records already queued for a dropped watch find no entry and are skipped. A record without a
    // name concerns the watched folder itself, not something in it.
    if (it == folders.end() || ev.len == 0) return;
    const std::string path = kit::path_join(it->second, ev.name);
    const bool folder = (ev.mask & IN_ISDIR) != 0;
    const char* noun = folder ? "Folder" : "File";
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (ev.mask & IN_CREATE) {
        handler(event(WatchEventKind::Create, fmt_kind("Create", noun), path, folder));
      } else {
        handler(event(WatchEventKind::Modify, "Modify(Name(To))", path, folder));
      }
      // The new folder is reported before its contents. It is checked again because it may be gone
      // or replaced by now, and then there is nothing to list.
      if (folder && is_real_dir(path)) {
        if (auto ok = add_tree(path, true); !ok) fail(ok.error());
      }
    } else if (ev.mask & IN_MOVED_FROM) {
      handler(event(WatchEventKind::Modify, "Modify(Name(From))", path, folder));
      if (folder) remove_tree(path);
    } else if (ev.mask & IN_DELETE) {
      // No watch is removed here: the kernel drops the watch of a deleted folder itself and sends
      // IN_IGNORED, which erases the map entry.
      handler(event(WatchEventKind::Remove, fmt_kind("Remove", noun), path, folder));
    } else if (ev.mask & IN_MODIFY) {
      handler(event(WatchEventKind::Modify, "Modify(Data(Content))", path));
    } else if (ev.mask & IN_CLOSE_WRITE) {
      handler(event(WatchEventKind::Access, "Access(Close(Write))", path));
    } else if (ev.mask & IN_ATTRIB) {
      handler(event(WatchEventKind::Modify, "Modify(Metadata(Any))", path));
    }
  }

  static std::string fmt_kind(const char* kind, const char* noun) { return std::string(kind) + "(" + noun + ")"; }

  // Nothing thrown leaves the thread: an event that cannot be delivered
  // (the process out of memory) ends delivery as a failure.
  void run() noexcept {
    try {
      deliver();
    } catch (const std::exception& e) {
      try {
        // Building or delivering the failure can throw as well; then the flag alone records that
        // delivery has ended.
        fail(kit::exception_text(e));
      } catch (const std::exception&) {
        failed = true;
      }
    }
  }

  void deliver() {
    // Aligned because the records are read in place through a cast pointer.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (!failed) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("poll failed: " + errno_text(errno));
        return;
      }
      // Checked before the inotify descriptor, so events still queued are not delivered once a
      // stop is requested.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t len = ::read(inotify_fd, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail("reading inotify events failed: " + errno_text(errno));
        return;
      }
      // Records vary in length: a 16-byte header, then a name padded with zeros. With "a.txt"
      // padded to 16 bytes, the next record starts 32 bytes on. A failure drops the rest of the
      // batch.
      for (ssize_t off = 0; off < len && !failed;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

const std::string& FileWatcher::root() const { return state_->root; }

FileWatcher::~FileWatcher() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    // An eventfd takes an 8-byte integer; any value above zero makes it readable and wakes the
    // poll. The handler must not destroy the watcher, because the thread would then be joining
    // itself.
    std::uint64_t one = 1;
    (void)!::write(state_->stop_fd, &one, sizeof one);
    state_->thread.join();
  }
}

std::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::watch_recursive(const std::string& root,
                                                                                     WatchHandler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  // Non-blocking, so a read that finds nothing returns EAGAIN and the thread goes back to the
  // poll, where it can see a stop request.
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return std::unexpected("cannot create inotify instance: " + errno_text(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return std::unexpected("cannot create stop signal: " + errno_text(errno));
  const std::string abs = absolute(root);
  if (!is_real_dir(abs)) return std::unexpected("not a folder (symbolic links are not followed): " + abs);
  state->root = abs;
  // The whole tree is watched before the thread starts, so the two never use the map together.
  // Entries already present are not reported.
  if (auto ok = state->add_tree(abs, false); !ok) return std::unexpected(ok.error());
  // The pointer stays valid when the owner is moved below: only the unique_ptr moves, not the
  // object.
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    return std::unexpected("cannot start watching " + abs + ": " + kit::exception_text(e));
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

}  // namespace platform
