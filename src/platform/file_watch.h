// A recursive file-system watcher on inotify: one subscription covers a
// folder and every folder below it, including folders created or moved in
// later: their watches are added first, then they are listed whole at every
// depth and the files and folders found are reported as created (origin
// Listing). A folder moved out of the tree is no longer watched. Every
// event carries absolute paths and a kind (Any, Access, Create, Modify,
// Remove, Other) with a diagnostic text such as "Create(File)" or
// "Modify(Name(To))"; a file closed after writing is "Access(Close(Write))".
// Symbolic links are never followed: a link is reported when it is created
// or moved in, never listed nor watched through.
//
// When the kernel's event queue overflows, events were lost: the watcher
// renews the watches of the whole tree and then delivers one event of
// origin Overflow (kind Other, the root as its path), after which the
// receiver re-lists what it needs. Failures (the per-user watch limit
// reached while adding a folder, a read error, the root itself removed or
// moved away) are delivered as a WatchFailure and end delivery: events are
// never lost silently.
//
// Thread rules: the handler runs on the watcher's own thread, one call at a
// time. Destroying the watcher stops that thread; once the destructor has
// returned the handler is never called again.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other };

// Where an event comes from: the kernel, the listing of a folder that
// appeared, or the recovery from lost events.
enum class WatchOrigin { Kernel, Listing, Overflow };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::string kind_text;           // "Create(File)", "Remove(Folder)", ...
  std::vector<std::string> paths;  // absolute
  WatchOrigin origin = WatchOrigin::Kernel;
  bool folder = false;  // the entry is a folder (as the kernel or the listing saw it)
};

struct WatchFailure {
  std::string message;
};

using WatchMessage = std::expected<WatchEvent, WatchFailure>;
using WatchHandler = std::function<void(WatchMessage)>;

class FileWatcher {
 public:
  // Subscribes `root` (a folder; made absolute against the working folder)
  // and every folder below it, then starts delivering. Fails with the
  // reason (including the watch limit) when any folder cannot be watched.
  static std::expected<std::unique_ptr<FileWatcher>, std::string> watch_recursive(const std::string& root,
                                                                                   WatchHandler handler);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  // The watched folder as an absolute path, the base of every event's path.
  const std::string& root() const;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
