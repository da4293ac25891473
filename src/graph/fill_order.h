// The order in which records sorted by key go into a table so that its
// leaves end up well filled.
//
// Records inserted in key order only ever append to the last leaf, which
// splits in the middle when full and never sees its left half again: every
// leaf stays about half full, and the file is about twice the size it
// needs. So sorted records go in two ascending passes: first two records of
// every three, whose leaves split half full as before, then every third,
// each into the leaf its neighbours left room in. Records with one key stay
// in the first pass, in their order, so the later still replaces the
// earlier; what is stored in the end is the same in any order.
//
// Thread rules: a pure function.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace graph {

// Positions into `sorted_keys` (ascending, equal keys adjacent) in the
// order to insert them.
template <typename Key>
std::vector<std::size_t> fill_order(std::span<const Key> sorted_keys) {
  const std::size_t n = sorted_keys.size();
  auto second_pass = [&](std::size_t i) {
    return i % 3 == 2 && sorted_keys[i] != sorted_keys[i - 1] && (i + 1 == n || sorted_keys[i] != sorted_keys[i + 1]);
  };
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!second_pass(i)) order.push_back(i);
  }
  for (std::size_t i = 2; i < n; i += 3) {
    if (second_pass(i)) order.push_back(i);
  }
  return order;
}

}  // namespace graph
