// The key order of a batch of entries: each entry's key, a view into the
// entry, beside its place in the batch, sorted by key on the pool. Used
// where a large batch is written in key order, so that the leaves it fills
// stay full.
//
// Thread rules: sort_by_key runs on the pool and returns when done; the
// keys must stay unchanged and alive while the order is used.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "kit/worker_pool.h"

namespace graph {

// Trivial, so that the order of a million entries can be allocated
// unwritten (std::make_unique_for_overwrite) and its pages first written by
// the pool's threads side by side: the first write of a fresh page is the
// dear part of filling it, and one thread writing tens of megabytes of them
// held a batch up for a good part of a second.
struct KeyedPlace {
  const char* data;
  std::size_t size;
  std::size_t index;

  std::string_view key() const { return {data, size}; }
  // By key; entries with one key keep their order, as a stable sort would.
  friend bool operator<(const KeyedPlace& a, const KeyedPlace& b) {
    if (const int c = a.key().compare(b.key()); c != 0) return c < 0;
    return a.index < b.index;
  }
};

// Fills `order` with the keys of entries 0 .. order.size() - 1 (`key_of(i)`,
// a string_view) and sorts it.
template <class KeyOf>
void sort_by_key(std::span<KeyedPlace> order, const KeyOf& key_of) {
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const std::string_view key = key_of(i);
                        order[i] = {key.data(), key.size(), i};
                      }
                    });
  kit::parallel_sort(order.begin(), order.end());
}

}  // namespace graph
