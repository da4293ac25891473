#include "scan/detect/digests_ahead.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "kit/unique_fd.h"
#include "scan/walk/file_probe.h"

namespace scan::duplicate {

Digest full_digest(const walk::FileRecord& file, const walk::ListedRoot* listed, const std::function<bool()>& stop) {
  const std::filesystem::path path = file.path;
  if (!listed) return fingerprint::full_blake3(path, stop);
  kit::UniqueFd fd(walk::open_listed_file(*listed, path.native()));
  if (!fd) return std::unexpected(fingerprint::open_failure(path, errno));
  return fingerprint::full_blake3_fd(fd.get(), path, stop);
}

DigestsAhead::~DigestsAhead() {
  halt_.store(true, std::memory_order_relaxed);
  join();
}

void DigestsAhead::start(std::function<std::vector<const walk::FileRecord*>()> choose, std::size_t threads,
                         std::function<bool()> stop, std::optional<walk::ListedRoot> listed) {
  join();
  files_.clear();
  digests_.clear();
  done_.clear();
  next_.store(0, std::memory_order_relaxed);
  halt_.store(false, std::memory_order_relaxed);
  stop_ = std::move(stop);
  listed_ = std::move(listed);
  // Nothing thrown leaves a thread: a file whose digest could not be made
  // (the process out of memory) is left to the confirmation, which hashes
  // every file not hashed ahead itself.
  auto work = [this] {
    try {
      for (;;) {
        if (halt_.load(std::memory_order_relaxed) || (stop_ && stop_())) return;
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= files_.size()) return;
        digests_[i] = full_digest(*files_[i], listed_ ? &*listed_ : nullptr, stop_);
        if (stop_ && stop_()) return;  // its read may have been cut short
        done_[i] = 1;
      }
    } catch (const std::exception&) {
    }
  };
  auto coordinate = [this, work, choose = std::move(choose), threads] {
    std::vector<std::thread> helpers;
    try {
      files_ = choose();
      digests_.assign(files_.size(), Digest{});
      done_.assign(files_.size(), 0);
      const std::size_t count = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(files_.size(), 1));
      helpers.reserve(count - 1);
      for (std::size_t t = 1; t < count; ++t) {
        try {
          helpers.emplace_back(work);
        } catch (const std::exception&) {
          break;  // fewer threads hash
        }
      }
    } catch (const std::exception&) {
      // Nothing to hash with: nothing is hashed ahead.
      files_.clear();
      digests_.clear();
      done_.clear();
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  };
  try {
    coordinator_ = std::thread(std::move(coordinate));
  } catch (const std::exception&) {
    // Nothing is hashed ahead; the confirmation hashes every file itself.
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
  if (coordinator_.joinable()) coordinator_.join();
}

}  // namespace scan::duplicate
