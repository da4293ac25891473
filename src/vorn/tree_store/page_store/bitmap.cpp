/*
 * Implements a flat bitmap and a stack of them in which each upper bit tells whether one 64-bit
 * word of the level below is full. Changes go to the leaf first and then climb to the root, while
 * a search descends from the root, so a leaf bit changed without the climb would mislead the
 * search. Fullness is tested on whole words, which makes the value of unused bits past the end
 * matter. In byte form the stack is a header of end offsets followed by the bytes of its levels,
 * and loading checks shape and summaries before returning a value.
 */
#include "vorn/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

namespace {

// Widened to 64 bits because bits + 63 would wrap for counts close to 2^32. 65 bits need 2 words
// and 0 bits need none.
uint32_t words_for(uint32_t bits) { return uint32_t((uint64_t(bits) + 63) / 64); }

void check_bit(uint32_t bit, uint32_t len) {
  if (bit >= len) panic(std::to_string(bit) + " must be less than " + std::to_string(len));
}

// The level sizes make() builds for a capacity, root first.
std::vector<uint32_t> level_sizes(uint32_t capacity) {
  // Each level has one bit per word of the level below, until 64 bits or fewer fit in one root
  // word. A capacity of 5000 gives 5000, 79 and 2, returned as 2, 79, 5000; a capacity of 0 gives
  // a single level without words.
  std::vector<uint32_t> sizes;
  uint32_t bits = capacity;
  while (true) {
    sizes.push_back(bits);
    if (bits <= 64) break;
    bits = words_for(bits);
  }
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

}  // namespace

U64GroupedBitmap U64GroupedBitmap::new_empty(uint32_t len) {
  return U64GroupedBitmap{len, std::vector<uint64_t>(words_for(len), 0)};
}

U64GroupedBitmap U64GroupedBitmap::new_full(uint32_t len) {
  // Spare bits of the last word start set, so that a partly used word equals all ones as soon as
  // its real bits are set.
  return U64GroupedBitmap{len, std::vector<uint64_t>(words_for(len), ~uint64_t(0))};
}

bool U64GroupedBitmap::get(uint32_t bit) const {
  check_invariant(bit < len, "bit < self.len");
  return (words[bit / 64] >> (bit % 64)) & 1;
}

void U64GroupedBitmap::set(uint32_t bit) {
  check_invariant(bit < len, "bit < self.len");
  words[bit / 64] |= uint64_t(1) << (bit % 64);
}

void U64GroupedBitmap::clear(uint32_t bit) {
  check_bit(bit, len);
  words[bit / 64] &= ~(uint64_t(1) << (bit % 64));
}

bool U64GroupedBitmap::any_unset() const {
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t word = words[w];
    // The last word may be partly used: with len 70 the second word has 6 bits and the mask 0x3F.
    // A whole word gets its mask separately because shifting a 64-bit value by 64 is undefined.
    uint32_t bits_here = std::min<uint32_t>(64, len - uint32_t(w * 64));
    uint64_t mask = bits_here == 64 ? ~uint64_t(0) : ((uint64_t(1) << bits_here) - 1);
    if ((word & mask) != mask) return true;
  }
  return false;
}

void U64GroupedBitmap::write_to(std::vector<uint8_t>& out) const {
  append_u32_le(out, len);
  // A saved allocator state holds a region's bitmaps, hundreds of
  // kilobytes: on a little-endian machine the words are already in their
  // stored order and go in as one copy.
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    out.insert(out.end(), bytes, bytes + 8 * words.size());
  } else {
    size_t at = out.size();
    out.resize(at + 8 * words.size());
    uint8_t* p = out.data() + at;
    for (uint64_t w : words) {
      store_u64_le(p, w);
      p += 8;
    }
  }
}

std::vector<uint8_t> U64GroupedBitmap::to_vec() const {
  std::vector<uint8_t> out;
  out.reserve(serialized_len());
  write_to(out);
  return out;
}

Result<U64GroupedBitmap> U64GroupedBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return std::unexpected(
        StorageError::corrupted("bitmap of " + std::to_string(bytes.size()) + " bytes"));
  }
  U64GroupedBitmap b;
  b.len = load_u32_le(bytes.data());
  size_t count = (bytes.size() - 4) / 8;
  // The word count must follow from len, since get, set and clear check a bit only against len
  // before they index words.
  if (count != words_for(b.len)) {
    return std::unexpected(StorageError::corrupted("bitmap of " + std::to_string(b.len) +
                                                   " bits holds " + std::to_string(count) + " words"));
  }
  b.words.resize(count);
  for (size_t i = 0; i < count; ++i) b.words[i] = load_u64_le(bytes.data() + 4 + 8 * i);
  return b;
}

BtreeBitmap BtreeBitmap::make(uint32_t capacity) {
  BtreeBitmap b;
  for (uint32_t bits : level_sizes(capacity)) b.levels.push_back(U64GroupedBitmap::new_full(bits));
  return b;
}

uint32_t BtreeBitmap::len() const {
  check_invariant(!levels.empty(), "i < self.get_height()");
  return levels.back().len;
}

bool BtreeBitmap::get(uint32_t bit) const {
  check_invariant(!levels.empty(), "i < self.get_height()");
  return levels.back().get(bit);
}

void BtreeBitmap::set(uint32_t bit) {
  check_invariant(!levels.empty(), "i < self.get_height()");
  U64GroupedBitmap& leaf = levels.back();
  leaf.set(bit);
  // The word is read after the bit is set, so the levels above learn whether it is full now.
  update_to_root(bit, leaf.words[bit / 64] == ~uint64_t(0));
}

void BtreeBitmap::clear(uint32_t bit) {
  check_invariant(!levels.empty(), "i < self.get_height()");
  levels.back().clear(bit);
  update_to_root(bit, false);
}

void BtreeBitmap::update_to_root(uint32_t bit, bool full) {
  // Starts one level above the leaf and does nothing when the leaf is also the root. Dividing by
  // 64 turns a bit's index into that of its word, which is also the index of its summary bit: 4200
  // becomes 65, then 1. Once a word on the way is not full, the summary bits above it are cleared.
  for (size_t i = levels.size() - 1; i-- > 0;) {
    bit /= 64;
    U64GroupedBitmap& level = levels[i];
    if (full) {
      level.set(bit);
      full = level.words[bit / 64] == ~uint64_t(0);
    } else {
      level.clear(bit);
    }
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  check_invariant(!levels.empty(), "i < self.get_height()");
  const U64GroupedBitmap& root = levels[0];
  // A capacity of 0 leaves the root without a word. Otherwise the root has at most 64 bits, so
  // this one word shows whether anything is clear.
  if (root.words.empty() || root.words[0] == ~uint64_t(0)) return std::nullopt;
  uint32_t e = uint32_t(std::countr_one(root.words[0]));
  for (size_t i = 1; i < levels.size(); ++i) {
    // A clear spare bit (only from damaged input) is not a bit of the map
    // and has no word below it.
    if (e >= levels[i - 1].len) return std::nullopt;
    uint64_t word = levels[i].words[e];
    check_invariant(word != ~uint64_t(0), "summary bit matches the word below it");
    // A bit found at one level is the word to read at the next: root bit 1, then bit 1 of word 1
    // gives 65, then bit 40 of word 65 gives 65 * 64 + 40 = 4200.
    e = e * 64 + uint32_t(std::countr_one(word));
  }
  // A clear spare bit (only from damaged input) is not a bit of the map.
  if (e >= len()) return std::nullopt;
  return e;
}

size_t BtreeBitmap::serialized_len() const {
  size_t n = 4 + 4 * levels.size();
  for (const auto& level : levels) n += level.serialized_len();
  return n;
}

void BtreeBitmap::write_to(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  append_u32_le(out, uint32_t(levels.size()));
  // End offsets count from the start of this bitmap, not of out, so the bytes can be embedded in a
  // larger buffer.
  size_t end = 4 + 4 * levels.size();
  for (const auto& level : levels) {
    end += level.serialized_len();
    check_invariant(end <= UINT32_MAX, "bitmap length fits in 32 bits");
    append_u32_le(out, uint32_t(end));
  }
  check_invariant(out.size() - start == 4 + 4 * levels.size(), "bitmap header length");
  for (const auto& level : levels) level.write_to(out);
}

std::vector<uint8_t> BtreeBitmap::to_vec() const {
  std::vector<uint8_t> out;
  out.reserve(serialized_len());
  write_to(out);
  return out;
}

Result<BtreeBitmap> BtreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  auto corrupt = [](const std::string& what) {
    return std::unexpected(StorageError::corrupted("summarised bitmap: " + what));
  };
  if (bytes.size() < 4) return corrupt("too short");
  uint32_t height = load_u32_le(bytes.data());
  // Six levels are enough for the largest 32-bit capacity, so the limit accepts the shapes make()
  // builds.
  if (height == 0 || height > 8 || 4 + 4 * uint64_t(height) > bytes.size()) {
    return corrupt("bad level count " + std::to_string(height));
  }
  BtreeBitmap b;
  size_t start = 4 + 4 * size_t(height);
  for (uint32_t i = 0; i < height; ++i) {
    uint32_t end = load_u32_le(bytes.data() + 4 + 4 * i);
    // Each level starts where the one before it ended; an end below start would make the
    // subtraction below wrap.
    if (end < start || end > bytes.size()) return corrupt("level end offset out of range");
    auto level = U64GroupedBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return std::unexpected(level.error());
    b.levels.push_back(std::move(*level));
    start = end;
  }
  if (!b.is_consistent()) return corrupt("levels do not agree");
  return b;
}

bool BtreeBitmap::is_consistent() const {
  if (levels.empty()) return false;
  // The shape is compared first because it gives every lower word a summary bit, which keeps
  // upper.get(w) below in range.
  std::vector<uint32_t> sizes = level_sizes(levels.back().len);
  if (sizes.size() != levels.size()) return false;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].len != sizes[i]) return false;
  }
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    const auto& upper = levels[i];
    const auto& lower = levels[i + 1];
    for (uint32_t w = 0; w < lower.words.size(); ++w) {
      bool full = lower.words[w] == ~uint64_t(0);
      if (upper.get(w) != full) return false;
    }
  }
  return true;
}

}  // namespace vorn::tree_store::page_store
