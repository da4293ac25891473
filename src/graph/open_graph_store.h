// How a command opens the graph store: a deadline of 1800 seconds, and a
// notice on standard error, at most every two seconds, while another process
// holds the database. Used on the command's main thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "graph/store.h"
#include "kit/beneath.h"

namespace graph {

inline constexpr std::chrono::seconds kOpenDeadline{1800};

// The waiter that announces a queued open: "graph database busy: another
// Dorrik process holds exclusive access to {path}; queued, retrying in {}ms"
// and a line feed, written to `out` at the first wait and then only when at
// least two seconds have passed since the last notice.
class BusyNotice {
 public:
  explicit BusyNotice(std::FILE* out) : out_(out) {}
  void operator()(const BusyWait& wait);

 private:
  std::FILE* out_;
  std::optional<std::chrono::steady_clock::time_point> last_notice_;
};

// The folder of a database a command names by its path, opened once as
// kit::Beneath opens a folder (the links of its path followed once, the
// place they lead to walked from "/" without following any): the
// database, its lock, the scan turn and a promotion record are then reached
// by their names in it (FileAt), never by their paths again. Failure: the
// open's text.
std::expected<kit::Beneath, std::string> open_database_folder(const std::filesystem::path& path);

// The database `path` in the folder `folder` opened for it.
FileAt database_in(const kit::Beneath& folder, const std::filesystem::path& path);

// Opens the store at `path`, through its folder (open_database_folder;
// whose failure reads "failed to open graph db {path}: {reason}"). A
// failure is the text "graph database busy: another Dorrik process holds
// exclusive access to {path}" when the store's error speaks of a lock
// conflict, else "failed to open graph db {path}: {store error}".
std::expected<GraphStore, std::string> open_graph_store(
    const std::filesystem::path& path, std::optional<std::uint64_t> read_cache_bytes = std::nullopt,
    bool read_only = false);
// The same for the database `file` in a folder the command holds; with
// `refuse_link` a link at its name is refused (a staged database).
std::expected<GraphStore, std::string> open_graph_store(const FileAt& file,
                                                        std::optional<std::uint64_t> read_cache_bytes,
                                                        bool read_only, bool refuse_link = false);

// Waits as open_graph_store does (its deadline, its notice) until this
// process holds the lock file `lock`, taken on behalf of the database `db`,
// which the notice and the errors name (both in the folder the command
// holds): a scan takes its turn so, and the database's own lock
// (lock_file_of) while it replaces the file. `stop`, when set, is asked
// before each wait; true ends the wait with the text "cancelled". Other
// failures: the busy error's text once the deadline has passed, "failed to
// lock graph db {path}: {store error}" when the lock file cannot be opened
// or locked.
std::expected<LockFile, std::string> hold_lock_file(const FileAt& db, const FileAt& lock,
                                                    const std::function<bool()>& stop = {});

// The same for a lock file that its holder removes when it lets go (see
// RemovableLock): a scan's turn.
std::expected<RemovableLock, std::string> hold_removable_lock_file(const FileAt& db, const FileAt& lock,
                                                                   const std::function<bool()>& stop = {});

// Opens the store `file` for reading, as open_graph_store does, under its
// lock that this process already holds (hold_lock_file with
// lock_file_of(file)): the store keeps the lock when it opens; when the
// open fails the lock stays in `lock`, still held. Failure: "failed to open
// graph db {path}: {store error}".
std::expected<GraphStore, std::string> open_locked_graph_store(const FileAt& file, LockFile& lock);

// Opens the store for a command that only reads a graph. Before anything is
// opened or created it refuses a path that does not exist or is no graph
// database (check_database_file, graph/database_file.h: a folder, a pipe,
// an empty or short file, one without the database's header), so that such
// a command never turns bad input into a new database;
// when the file then fails to open as a database, the lock file this call
// made beside it is removed again. Such a command reads its listings once,
// front to back, so the engine keeps at most kReaderCacheBytes of pages read
// rather than most of the database.
inline constexpr std::uint64_t kReaderCacheBytes = std::uint64_t{64} << 20;

// The pages a scan keeps of the database it builds: it writes every table
// in key order, chunk by chunk, and reads back only the few pages a chunk
// merges into, so a small cache serves it as well as a large one, and the
// scan's memory does not grow with the database.
inline constexpr std::uint64_t kScanCacheBytes = std::uint64_t{256} << 20;
// Unless `for_writing` (a command that records into the graph, such as a
// review session), the store is opened read-only and the file's bytes and
// times stay as they were, except that a database a killed writer left
// needing repair is repaired (and the repair committed), and one that lacks
// a table gets it, as by any open for writing. The database's folder is
// opened once (open_database_folder) and everything after, the settling of
// a promotion included, goes through it.
std::expected<GraphStore, std::string> open_existing_graph_store(const std::filesystem::path& path,
                                                                bool for_writing = false);

}  // namespace graph
