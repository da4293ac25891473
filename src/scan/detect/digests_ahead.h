// DigestsAhead: full-content digests of files, made on threads of their own
// while the caller does other work (the scan hashes its size candidates
// while it writes the graph), and taken once when needed.
//
// Thread rules: start and take run on one thread; what `choose` reads and
// the listed nodes' paths must stay unchanged until take or destruction,
// and what `choose` writes may be read only after take. Destroying an unfinished instance stops the hashing at the
// next file and waits for its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph/records.h"
#include "scan/detect/fingerprint.h"
#include "scan/walk/file_record.h"
#include "scan/walk/scanner.h"

namespace scan::duplicate {

using Digest = std::expected<std::string, fingerprint::FingerprintError>;

// Digests by the node they were made for.
using ReadyDigests = std::unordered_map<const walk::FileRecord*, Digest>;

// The whole-content digest of `file`, read through the root the walk listed
// when `listed` is given (walk::open_listed_file: a folder swapped for a
// link since the walk is never passed through, and the file is then an
// unreadable one), else by its path. `stop` as in fingerprint::full_blake3.
Digest full_digest(const walk::FileRecord& file, const walk::ListedRoot* listed,
                   const std::function<bool()>& stop = {});

class DigestsAhead {
 public:
  DigestsAhead() = default;
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;
  ~DigestsAhead();

  // Starts, on a thread of its own, `choose` and then the hashing of the
  // files it returns on `threads` threads (at least one). `stop`, asked
  // before each file, ends the hashing early when true. The files are read
  // through `listed` when given (see full_digest).
  void start(std::function<std::vector<const walk::FileRecord*>()> choose, std::size_t threads,
             std::function<bool()> stop, std::optional<walk::ListedRoot> listed = std::nullopt);

  // Waits for the hashing and returns what it made: every file's digest,
  // or only those hashed before it was stopped. Empty when never started.
  ReadyDigests take();

 private:
  void join();

  std::vector<const walk::FileRecord*> files_;
  std::vector<Digest> digests_;
  std::vector<char> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halt_{false};
  std::function<bool()> stop_;
  std::optional<walk::ListedRoot> listed_;
  std::thread coordinator_;
};

}  // namespace scan::duplicate
