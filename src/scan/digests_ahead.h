// DigestsAhead: full-content digests of files, made on threads of their own
// while the caller does other work (the scan hashes its size candidates
// while it writes the graph), and taken once when needed.
//
// Thread rules: start and take run on one thread; the hashing threads read
// only the listed nodes' paths, which must stay in place until take or
// destruction. Destroying an unfinished instance stops the hashing at the
// next file and waits for its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph/records.h"
#include "scan/fingerprint.h"

namespace duplicate {

using Digest = std::expected<std::string, fingerprint::FingerprintError>;

// Digests by the node they were made for.
using ReadyDigests = std::unordered_map<const graph::FileNode*, Digest>;

class DigestsAhead {
 public:
  DigestsAhead() = default;
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;
  ~DigestsAhead();

  // Starts hashing `files` on `threads` threads (at least one). `stop`,
  // asked before each file, ends the hashing early when true.
  void start(std::vector<const graph::FileNode*> files, std::size_t threads, std::function<bool()> stop);

  // Waits for the hashing and returns what it made: every file's digest,
  // or only those hashed before it was stopped. Empty when never started.
  ReadyDigests take();

 private:
  void join();

  std::vector<const graph::FileNode*> files_;
  std::vector<Digest> digests_;
  std::vector<char> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halt_{false};
  std::function<bool()> stop_;
  std::vector<std::thread> threads_;
};

}  // namespace duplicate
