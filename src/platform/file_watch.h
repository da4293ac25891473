// A recursive file-system watcher on inotify: one subscription covers a
// folder and every folder below it, including folders created or moved in
// later (their existing contents are reported as created). Every event
// carries absolute paths and a kind (Any, Access, Create, Modify, Remove,
// Other) with a diagnostic text such as "Create(File)" or
// "Modify(Name(To))". Symbolic links are never followed: a link to a folder
// is reported as an entry, never watched through.
//
// Failures the kernel reports after subscription (its event queue
// overflowed, the per-user watch limit was reached while adding a new
// folder, a read error) are delivered to the handler as a WatchFailure and
// end delivery: events are never lost silently.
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

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::string kind_text;           // "Create(File)", "Remove(Folder)", ...
  std::vector<std::string> paths;  // absolute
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
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
