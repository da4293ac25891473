/*
 * Worker threads claim file indexes from a shared counter and each writes only the slots it
 * claimed, so no lock is needed. Slots are read after a join, which makes those writes visible
 * despite the relaxed atomics. Starting again first waits for the earlier run, whose vectors are
 * reused.
 */
#include "scan/digests_ahead.h"

#include <algorithm>
#include <system_error>

namespace duplicate {

DigestsAhead::~DigestsAhead() {
  // Set before joining, or the join would wait for every remaining file.
  halt_.store(true, std::memory_order_relaxed);
  join();
}

void DigestsAhead::start(std::vector<const graph::FileNode*> files, std::size_t threads, std::function<bool()> stop) {
  join();
  files_ = std::move(files);
  digests_.assign(files_.size(), Digest{});
  done_.assign(files_.size(), 0);
  next_.store(0, std::memory_order_relaxed);
  halt_.store(false, std::memory_order_relaxed);
  stop_ = std::move(stop);
  auto work = [this] {
    for (;;) {
      // All workers call the same stop_, so it must bear concurrent calls.
      if (halt_.load(std::memory_order_relaxed) || (stop_ && stop_())) return;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= files_.size()) return;
      digests_[i] = fingerprint::full_blake3(files_[i]->path);
      done_[i] = 1;
    }
  };
  // 8 threads for 3 files gives 3; no files still gives one, which returns at once.
  const std::size_t count = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(files_.size(), 1));
  for (std::size_t t = 0; t < count; ++t) {
    try {
      threads_.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the files no thread hashed are hashed when confirmed
    }
  }
}

ReadyDigests DigestsAhead::take() {
  join();
  ReadyDigests ready;
  ready.reserve(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (done_[i]) ready.insert_or_assign(files_[i], std::move(digests_[i]));
  }
  files_.clear();
  digests_.clear();
  done_.clear();
  return ready;
}

void DigestsAhead::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace duplicate
