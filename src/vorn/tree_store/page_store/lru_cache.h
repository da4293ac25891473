// LRUCache: a second-chance approximation of a least-recently-used map from
// file offsets to values, used by the read cache and the write buffer.
// Not synchronised: callers hold a lock around it. Lookups through get()
// only set an atomic flag, so they may run under a shared lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vorn::tree_store::page_store {

template <class T>
class LRUCache {
 public:
  // Returns the replaced value when the key was present.
  std::optional<T> insert(uint64_t key, T value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      T old = std::move(it->second.value);
      it->second.value = std::move(value);
      it->second.recently_used.store(false, std::memory_order_relaxed);
      return old;
    }
    entries_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry recently used.
  const T* get(uint64_t key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    mark_used(it->second);
    return &it->second.value;
  }

  T* get_mut(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    mark_used(it->second);
    return &it->second.value;
  }

  std::optional<T> remove(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    T value = std::move(it->second.value);
    entries_.erase(it);
    if (queue_.size() > 2 * entries_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        auto e = entries_.find(k);
        if (e != entries_.end()) {
          e->second.recently_used.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }

  std::optional<std::pair<uint64_t, T>> pop_lowest_priority() {
    if (entries_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      bool expected = true;
      if (it->second.recently_used.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<uint64_t, T> out{key, std::move(it->second.value)};
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    entries_.clear();
    queue_.clear();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Visits every entry in the map's own order.
  template <class F>
  void for_each(F f) {
    for (auto& [key, entry] : entries_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(T v) : value(std::move(v)) {}
    T value;
    mutable std::atomic<bool> recently_used{false};
  };
  // Writes the flag only when it changes: readers on several threads then
  // do not fight over the cache line of a hot entry.
  static void mark_used(const Entry& entry) {
    if (!entry.recently_used.load(std::memory_order_relaxed)) {
      entry.recently_used.store(true, std::memory_order_relaxed);
    }
  }
  std::unordered_map<uint64_t, Entry> entries_;
  std::deque<uint64_t> queue_;
};

}  // namespace vorn::tree_store::page_store
