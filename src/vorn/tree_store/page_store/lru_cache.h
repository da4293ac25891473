// LRUCache: a second-chance approximation of a least-recently-used map from
// file offsets to values, used by the read cache and the write buffer.
// Not synchronised: callers hold a lock around it. Lookups through get()
// only set an atomic flag, so they may run under a shared lock.
//
// The entries live in one open-addressing table (linear probing, at most
// half full, removal by shifting back), so a lookup of a page reads one
// cache line of the table instead of a bucket and then a node elsewhere.
// Pointers returned by get() and get_mut() hold until the next insert or
// removal.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::tree_store::page_store {

template <class T>
class LRUCache {
 public:
  // Returns the replaced value when the key was present.
  std::optional<T> insert(uint64_t key, T value) {
    if (Slot* slot = find(key)) {
      T old = std::move(slot->value);
      slot->value = std::move(value);
      slot->recently_used.store(false, std::memory_order_relaxed);
      return old;
    }
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry recently used.
  const T* get(uint64_t key) const {
    const Slot* slot = find(key);
    if (!slot) return nullptr;
    mark_used(*slot);
    return &slot->value;
  }

  // The entry, not marked recently used.
  const T* peek(uint64_t key) const {
    const Slot* slot = find(key);
    return slot ? &slot->value : nullptr;
  }

  // Starts loading the slot a lookup of `key` reads first (a hint).
  void prefetch_slot(uint64_t key) const {
    if (size_ != 0) __builtin_prefetch(&slots_[home(key)]);
  }

  T* get_mut(uint64_t key) {
    Slot* slot = find(key);
    if (!slot) return nullptr;
    mark_used(*slot);
    return &slot->value;
  }

  std::optional<T> remove(uint64_t key) {
    Slot* slot = find(key);
    if (!slot) return std::nullopt;
    T value = std::move(slot->value);
    erase(size_t(slot - slots_.data()));
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* e = find(k)) {
          e->recently_used.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }

  std::optional<std::pair<uint64_t, T>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* slot = find(key);
      if (!slot) continue;
      bool expected = true;
      if (slot->recently_used.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<uint64_t, T> out{key, std::move(slot->value)};
      erase(size_t(slot - slots_.data()));
      return out;
    }
    return std::nullopt;
  }

  // Empties the map but keeps its table for the next fill, so a cache
  // filled and emptied over and over (the write buffer at each commit)
  // does not grow again from a few slots every time. The table is given
  // back when it is many times what the last few fills needed.
  void clear() {
    recent_peak_ = std::max(size_, recent_peak_ - recent_peak_ / 4);
    if (slots_.size() > MIN_SLOTS && slots_.size() > 8 * recent_peak_) {
      size_t capacity = MIN_SLOTS;
      while (capacity < 2 * recent_peak_) capacity *= 2;
      slots_ = std::vector<Slot>(capacity);
      shift_ = 64 - unsigned(__builtin_ctzll(capacity));
    } else if (size_ != 0) {
      for (Slot& slot : slots_) {
        if (!slot.full) continue;
        slot.full = false;
        slot.value = T{};
        slot.recently_used.store(false, std::memory_order_relaxed);
      }
    }
    size_ = 0;
    queue_.clear();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Visits every entry in the table's own order.
  template <class F>
  void for_each(F f) {
    for (Slot& slot : slots_) {
      if (slot.full) f(slot.key, slot.value);
    }
  }

 private:
  static constexpr size_t MIN_SLOTS = 16;

  struct Slot {
    Slot() = default;
    Slot(Slot&& other) noexcept
        : key(other.key),
          full(other.full),
          recently_used(other.recently_used.load(std::memory_order_relaxed)),
          value(std::move(other.value)) {}
    Slot& operator=(Slot&& other) noexcept {
      key = other.key;
      full = other.full;
      recently_used.store(other.recently_used.load(std::memory_order_relaxed), std::memory_order_relaxed);
      value = std::move(other.value);
      return *this;
    }

    uint64_t key = 0;
    bool full = false;
    mutable std::atomic<bool> recently_used{false};
    T value{};
  };

  // Writes the flag only when it changes: readers on several threads then
  // do not fight over the cache line of a hot entry.
  static void mark_used(const Slot& slot) {
    if (!slot.recently_used.load(std::memory_order_relaxed)) {
      slot.recently_used.store(true, std::memory_order_relaxed);
    }
  }

  // Offsets are multiples of the page size: a multiplicative hash spreads
  // them over the table.
  size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t mask() const { return slots_.size() - 1; }

  const Slot* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (!slot.full) return nullptr;
      if (slot.key == key) return &slot;
    }
  }
  Slot* find(uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }

  void place(uint64_t key, T value) {
    size_t i = home(key);
    while (slots_[i].full) i = (i + 1) & mask();
    slots_[i].key = key;
    slots_[i].full = true;
    slots_[i].recently_used.store(false, std::memory_order_relaxed);
    slots_[i].value = std::move(value);
    ++size_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    size_t capacity = old.empty() ? MIN_SLOTS : 2 * old.size();
    slots_ = std::vector<Slot>(capacity);
    shift_ = 64 - unsigned(__builtin_ctzll(capacity));
    size_ = 0;
    for (Slot& slot : old) {
      if (!slot.full) continue;
      bool used = slot.recently_used.load(std::memory_order_relaxed);
      place(slot.key, std::move(slot.value));
      if (used) mark_used(*find(slot.key));
    }
  }

  // Empties slot i and moves later entries of its probe run back, so that
  // every entry stays reachable from its home slot without gaps.
  void erase(size_t i) {
    for (size_t j = (i + 1) & mask(); slots_[j].full; j = (j + 1) & mask()) {
      size_t h = home(slots_[j].key);
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i].full = false;
    slots_[i].value = T{};
    slots_[i].recently_used.store(false, std::memory_order_relaxed);
    --size_;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;
  std::deque<uint64_t> queue_;
  // A decaying high-water mark of the entries held when cleared.
  size_t recent_peak_ = 0;
};

}  // namespace vorn::tree_store::page_store
