// Bitmaps of the page allocators. U64GroupedBitmap is a flat bitmap of
// 64-bit words; BtreeBitmap stacks summary levels above one so that its
// lowest clear bit is found with one word read per level. A set bit marks
// something unavailable. Plain values, mutated by one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/error.h"

namespace vorn::tree_store::page_store {

struct U64GroupedBitmap {
  uint32_t len = 0;
  std::vector<uint64_t> words;

  // A bitmap of len bits, all clear or all set (spare bits included).
  static U64GroupedBitmap new_empty(uint32_t len);
  static U64GroupedBitmap new_full(uint32_t len);

  bool get(uint32_t bit) const;
  void set(uint32_t bit);
  void clear(uint32_t bit);
  bool any_unset() const;  // some bit below len is clear

  size_t serialized_len() const { return 4 + 8 * words.size(); }
  std::vector<uint8_t> to_vec() const;
  void write_to(std::vector<uint8_t>& out) const;
  // Bounds-checked: a length that is not 4 plus whole words, or a word count
  // that does not fit len, is reported as corruption.
  static Result<U64GroupedBitmap> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;
};

struct BtreeBitmap {
  // Index 0 is the root, the last entry the leaf level.
  std::vector<U64GroupedBitmap> levels;

  static BtreeBitmap make(uint32_t capacity);  // every bit set

  uint32_t len() const;  // leaf bit count
  uint32_t get_height() const { return uint32_t(levels.size()); }
  bool get(uint32_t bit) const;
  void set(uint32_t bit);
  void clear(uint32_t bit);
  std::optional<uint32_t> find_first_unset() const;
  void update_to_root(uint32_t bit, bool full);
  const U64GroupedBitmap& leaf() const { return levels.back(); }

  size_t serialized_len() const;
  std::vector<uint8_t> to_vec() const;
  void write_to(std::vector<uint8_t>& out) const;
  // Bounds-checked; the levels must have the shape make() gives and keep
  // the summary invariant, or the input is reported as corruption.
  static Result<BtreeBitmap> from_bytes(std::span<const uint8_t> bytes);

  // Whether the levels have the shape of a bitmap of len() bits and every
  // summary bit is set exactly when the word below it is full.
  bool is_consistent() const;

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;
};

}  // namespace vorn::tree_store::page_store
