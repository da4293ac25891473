#include "packs/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/own_files.h"
#include "kit/path_text.h"
#include "kit/try.h"
#include "packs/skip_path.h"
#include "packs/watch_channel.h"
#include "platform/file_watch.h"
#include "scan/walk/walker.h"

namespace packs::watch {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The one protected-path decision of the watcher: the root check, every
// event and every listing go through it.
bool is_protected(const std::string& path, const policy::SacredPathConfig& policy) {
  return should_skip_path(path, policy);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return trim_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string WatchError::display() const {
  switch (kind) {
    case Kind::RootMissing: return fmt::format("target root does not exist: {}", detail);
    case Kind::RootNotDirectory: return fmt::format("target root is not a directory: {}", detail);
    case Kind::ProtectedRoot: return fmt::format("refusing to watch protected root: {}", detail);
    case Kind::WatcherFailed: return fmt::format("notify watcher failed: {}", detail);
    case Kind::TimedOut: return fmt::format("watch timed out after {}", format_duration(timeout));
  }
  return detail;
}

std::expected<void, WatchError> validate_watch_root(const std::string& root, const policy::SacredPathConfig& policy) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(WatchError{WatchError::Kind::RootMissing, root, {}});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(WatchError{WatchError::Kind::RootNotDirectory, root, {}});
  if (is_protected(root, policy) || exists(kit::path_join(root, ".git"))) {
    return std::unexpected(WatchError{WatchError::Kind::ProtectedRoot, root, {}});
  }
  // A quarantine where a run holds files is the program's own folder.
  if (auto held = kit::held_place_of(root); held && held->quarantine) {
    return std::unexpected(WatchError{WatchError::Kind::ProtectedRoot, kit::held_place_text(root, *held), {}});
  }
  return {};
}

void enqueue_changed_path(const std::string& path, const std::string& event_kind,
                          const policy::SacredPathConfig& policy, WatchQueue& queue) {
  if (is_protected(path, policy)) {
    if (queue.skipped.size() < kMaxSkips) {
      queue.skipped.push_back({path, "sacred_path"});
    } else if (queue.skipped_dropped != UINT64_MAX) {
      ++queue.skipped_dropped;
    }
    return;
  }
  if (!is_regular_file(path) || kit::is_own_file(path, kit::OwnPlaces::from_environment())) return;
  for (const auto& q : queue.queued) {
    if (kit::compare_paths(q.path, path) == 0) return;
  }
  queue.queued.push_back({path, event_kind, kit::now_utc()});
}

namespace {

// What a file looked like when last seen: a change of any of these (or a
// new file at the path) is new content.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> regular_file_identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that has changed and is not queued yet: being written, or seen
// too young to be known complete.
struct Pending {
  std::string kind;                  // the event that first reported it
  std::optional<Identity> observed;  // at the last look, none before the first
  Clock::time_point still_since;     // of the last change noticed
};

// One pass's queue, with the paths it holds and the protected paths
// already recorded, each judged once per pass. What protects a folder is
// looked up once per pass (a `.git` made since the last pass is seen).
struct Pass {
  explicit Pass(const policy::SacredPathConfig& policy) : protection(policy::protected_paths(policy)) {}
  policy::ProtectedPaths protection;
  WatchQueue queue;
  std::unordered_map<std::string, std::size_t> queued_paths;  // -> position in the queue
  std::unordered_set<std::string> skipped_paths;
  Clock::time_point first_queued{};
};

enum class Change { Created, Written, Closed, MovedIn, MovedOut, Removed, Attributes, Ignored };

Change change_of(const platform::WatchEvent& ev) {
  using K = platform::WatchEventKind;
  switch (ev.kind) {
    case K::Create: return Change::Created;
    case K::Remove: return Change::Removed;
    case K::Any: return Change::Written;
    case K::Access: return ev.kind_text == "Access(Close(Write))" ? Change::Closed : Change::Ignored;
    case K::Modify:
      if (ev.kind_text == "Modify(Name(To))") return Change::MovedIn;
      if (ev.kind_text == "Modify(Name(From))") return Change::MovedOut;
      if (ev.kind_text.starts_with("Modify(Metadata")) return Change::Attributes;
      return Change::Written;
    case K::Other: return Change::Ignored;
  }
  return Change::Ignored;
}

}  // namespace

struct WatchSession::State {
  std::string root;  // absolute, as the watcher reports paths
  kit::OwnPlaces own_places = kit::OwnPlaces::from_environment();
  policy::SacredPathConfig policy;
  WatchOptions options;
  std::shared_ptr<WatchChannel> channel;
  std::unique_ptr<platform::FileWatcher> watcher;
  std::optional<WatchError> failed;
  std::unordered_map<std::string, Pending> pending;
  std::map<std::string, Identity> queued;  // as last queued, live paths only; ordered to drop a folder's
  WatchChannel::Batch batch;

  ~State() {
    // Refuse further sends first, then stop the watcher's thread.
    if (channel) channel->close();
    watcher.reset();
  }

  void notice(const std::string& text) {
    if (options.notice) {
      options.notice(text);
    } else {
      kit::logger_for("watch")->warn("{}", text);
    }
  }

  // True when the path may be queued; a protected one is recorded as
  // skipped, once per pass.
  bool admit(const std::string& path, Pass& pass) {
    if (pass.skipped_paths.contains(path)) return false;
    if (!should_skip_path(path, pass.protection)) return true;
    if (pass.skipped_paths.insert(path).second) {
      if (pass.queue.skipped.size() < kMaxSkips) {
        pass.queue.skipped.push_back({path, "sacred_path"});
      } else if (pass.queue.skipped_dropped != UINT64_MAX) {
        ++pass.queue.skipped_dropped;
      }
    }
    return false;
  }

  // Queues the file unless it was queued before with the same content or
  // is one of the program's own files (its key, databases, journals and
  // their companions, plans, run folders, transient files: kit/own_files.h),
  // never the operator's.
  void queue(const std::string& path, const std::string& kind, const Identity& id, Pass& pass) {
    if (kit::is_own_file(path, own_places)) return;
    auto [it, fresh] = queued.try_emplace(path, id);
    if (!fresh) {
      if (it->second == id) return;
      it->second = id;
    }
    if (!pass.queued_paths.try_emplace(path, pass.queue.queued.size()).second) return;  // already in this pass's queue
    if (pass.queue.queued.empty()) pass.first_queued = Clock::now();
    pass.queue.queued.push_back({path, kind, kit::now_utc()});
  }

  // A file found by a listing: queued when it has stood still for the
  // settle time already, else watched until it is complete.
  void found(const std::string& path, const std::string& kind, Pass& pass) {
    if (!admit(path, pass)) return;
    auto id = regular_file_identity(path);
    if (!id) return;
    if (auto q = queued.find(path); q != queued.end() && q->second == *id) return;
    if (pending.contains(path)) return;  // its writer's close or stillness decides
    if (wall_now_ns() - id->mtime_ns >= options.settle.count()) {
      queue(path, kind, *id, pass);
    } else {
      pending.emplace(path, Pending{kind, id, Clock::now()});
    }
  }

  // The path left (a folder with everything below it): a file that comes
  // back is new again, and one queued in this pass is taken out (a
  // temporary file renamed or removed before the pass ended).
  void forget(const std::string& path, bool folder, Pass& pass) {
    pending.erase(path);
    queued.erase(path);
    if (auto it = pass.queued_paths.find(path); it != pass.queued_paths.end()) {
      pass.queue.queued[it->second].path.clear();
      pass.queued_paths.erase(it);
    }
    if (!folder) return;
    if (!pass.queued_paths.empty()) {
      std::erase_if(pass.queued_paths, [&](const auto& entry) {
        if (!kit::path_starts_with(entry.first, path)) return false;
        pass.queue.queued[entry.second].path.clear();
        return true;
      });
    }
    queued.erase(queued.lower_bound(path + '/'), queued.lower_bound(path + char('/' + 1)));
    if (!pending.empty()) {
      std::erase_if(pending, [&](const auto& entry) { return kit::path_starts_with(entry.first, path); });
    }
  }

  void handle(const platform::WatchEvent& ev, Pass& pass) {
    if (ev.origin == platform::WatchOrigin::Overflow) {
      notice(fmt::format("watch: the kernel's event queue overflowed and events were lost; re-listing {}", root));
      relist(pass);
      return;
    }
    const Change change = change_of(ev);
    for (const auto& path : ev.paths) {
      switch (change) {
        case Change::Ignored: break;
        case Change::Removed:
        case Change::MovedOut: forget(path, ev.folder, pass); break;
        case Change::Created:
          if (ev.origin == platform::WatchOrigin::Listing && !ev.folder) {
            found(path, ev.kind_text, pass);
            break;
          }
          [[fallthrough]];
        case Change::Written:
          if (ev.folder) {
            admit(path, pass);  // only to record a protected folder
          } else if (auto it = pending.find(path); it != pending.end()) {
            it->second.still_since = Clock::now();  // admitted when it was first seen
          } else if (admit(path, pass)) {
            pending.emplace(path, Pending{ev.kind_text, std::nullopt, Clock::now()});
          }
          break;
        case Change::Attributes:
          // Times or mode changed: a file queued before keeps its content,
          // any other is looked at once it stands still.
          if (ev.folder || !admit(path, pass)) break;
          if (auto it = pending.find(path); it != pending.end()) {
            it->second.still_since = Clock::now();
            break;
          }
          if (auto q = queued.find(path); q != queued.end()) {
            if (auto id = regular_file_identity(path); id && id->dev == q->second.dev && id->ino == q->second.ino &&
                                                      id->size == q->second.size) {
              q->second = *id;
              break;
            }
          }
          pending.emplace(path, Pending{ev.kind_text, std::nullopt, Clock::now()});
          break;
        case Change::Closed: {
          auto it = pending.find(path);
          if (it == pending.end()) break;  // opened for writing but not changed
          const std::string kind = std::move(it->second.kind);
          pending.erase(it);
          if (auto id = regular_file_identity(path)) queue(path, kind, *id, pass);
          break;
        }
        case Change::MovedIn:
          if (!admit(path, pass) || ev.folder) break;  // a folder's files come from its listing
          pending.erase(path);
          if (auto id = regular_file_identity(path)) queue(path, ev.kind_text, *id, pass);
          break;
      }
    }
  }

  // Queues every file that stood still for the settle time; returns when
  // the next one is due.
  Clock::time_point settle(Clock::time_point now, Pass& pass) {
    Clock::time_point next = Clock::time_point::max();
    for (auto it = pending.begin(); it != pending.end();) {
      Pending& p = it->second;
      if (now - p.still_since < options.settle) {
        next = std::min(next, p.still_since + options.settle);
        ++it;
        continue;
      }
      auto id = regular_file_identity(it->first);
      if (!id) {
        it = pending.erase(it);
        continue;
      }
      const bool still = p.observed ? *p.observed == *id : wall_now_ns() - id->mtime_ns >= options.settle.count();
      if (!still) {
        p.observed = id;
        p.still_since = now;
        next = std::min(next, now + options.settle);
        ++it;
        continue;
      }
      queue(it->first, p.kind, *id, pass);
      it = pending.erase(it);
    }
    return next;
  }

  // Lists the whole folder after events were lost: every file not queued
  // with its present content is queued (or watched until complete), and
  // what is gone is forgotten.
  void relist(Pass& pass) {
    std::map<std::string, Identity> before;
    before.swap(queued);
    scan::walk::walk_tree(root, std::nullopt, [&](scan::walk::WalkEntry* entry, const scan::walk::WalkError*) {
      if (entry == nullptr || entry->type != scan::walk::EntryType::Regular) return true;
      if (auto q = before.find(entry->path); q != before.end()) queued.insert(before.extract(q));
      found(entry->path, "Any", pass);
      return true;
    });
  }

  // Takes out the entries whose files left before the pass ended; true
  // when some remain.
  static bool compact(Pass& pass) {
    if (pass.queued_paths.size() == pass.queue.queued.size()) return !pass.queue.queued.empty();
    std::erase_if(pass.queue.queued, [](const QueuedClassification& q) { return q.path.empty(); });
    for (std::size_t i = 0; i < pass.queue.queued.size(); ++i) pass.queued_paths[pass.queue.queued[i].path] = i;
    return !pass.queue.queued.empty();
  }

  std::expected<WatchQueue, WatchError> pass(std::chrono::nanoseconds timeout) {
    if (failed) return std::unexpected(*failed);
    const auto start = Clock::now();
    const bool unbounded = timeout > Clock::time_point::max() - start;
    const auto deadline = unbounded ? Clock::time_point::max() : start + timeout;
    const auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(250));
    Pass pass(policy);
    auto settle_due = settle(start, pass);
    for (;;) {
      auto now = Clock::now();
      const bool has_queue = !pass.queue.queued.empty();
      if (!has_queue && now >= deadline) return std::unexpected(WatchError{WatchError::Kind::TimedOut, {}, timeout});
      // Once something is queued, what is already waiting joins it; a burst
      // that goes on is left to the next pass after one slice.
      if (has_queue && now - pass.first_queued >= slice && compact(pass)) return std::move(pass.queue);
      std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero();
      if (!has_queue) {
        wait = std::min<std::chrono::nanoseconds>(deadline - now, slice);
        if (settle_due <= now) wait = std::chrono::nanoseconds::zero();
        else if (settle_due - now < wait) wait = settle_due - now;
      }
      channel->receive(wait, batch);
      if (batch.dropped != 0) {
        notice(fmt::format("watch: {} file-system events dropped (event queue full at {} entries); re-listing {}",
                           batch.dropped, options.channel_capacity, root));
        relist(pass);
      }
      for (auto& message : batch.messages) {
        if (!message) {
          failed = WatchError{WatchError::Kind::WatcherFailed, message.error().message, {}};
          return std::unexpected(*failed);
        }
        handle(*message, pass);
      }
      now = Clock::now();
      if (!pending.empty() && now + options.settle < settle_due) settle_due = now + options.settle;
      if (now >= settle_due) settle_due = settle(now, pass);
      if (has_queue && batch.empty() && compact(pass)) return std::move(pass.queue);
    }
  }
};

WatchSession::WatchSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
WatchSession::~WatchSession() = default;

std::expected<std::unique_ptr<WatchSession>, WatchError> WatchSession::open(std::string root,
                                                                           policy::SacredPathConfig policy,
                                                                           WatchOptions options) {
  VD_TRY(validate_watch_root(root, policy));
  auto state = std::make_unique<State>();
  state->policy = std::move(policy);
  state->channel = std::make_shared<WatchChannel>(options.channel_capacity);
  state->options = std::move(options);
  auto watcher = platform::FileWatcher::watch_recursive(
      root, [channel = state->channel](platform::WatchMessage m) { channel->send(std::move(m)); });
  if (!watcher) return std::unexpected(WatchError{WatchError::Kind::WatcherFailed, watcher.error(), {}});
  state->watcher = std::move(*watcher);
  state->root = state->watcher->root();
  return std::unique_ptr<WatchSession>(new WatchSession(std::move(state)));
}

std::expected<WatchQueue, WatchError> WatchSession::next_pass(std::chrono::nanoseconds timeout) {
  return state_->pass(timeout);
}

std::expected<WatchQueue, WatchError> watch_once(WatchConfig config) {
  VD_TRY_ASSIGN(auto session, WatchSession::open(std::move(config.root), std::move(config.policy)));
  return session->next_pass(config.timeout);
}

}  // namespace packs::watch
