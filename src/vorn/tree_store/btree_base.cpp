#include "vorn/tree_store/btree_base.h"

#include "vorn/tree_store/page_store/xxh3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::tree_store {

namespace {

using page_store::load_u16_le;
using page_store::load_u32_le;
using page_store::load_u64_le;
using page_store::store_u16_le;
using page_store::store_u64_le;

uint16_t read_u16(const uint8_t* at) { return load_u16_le(at); }
void write_u16(uint8_t* at, uint16_t value) { store_u16_le(at, value); }
uint32_t read_u32(const uint8_t* at) { return load_u32_le(at); }

// An end offset read again after open checked it, kept inside the page: a
// reader's page bytes come from the file's mapping, and a damaged file's
// allocation state can let the writer reuse a page a reader still holds.
// The reader then sees garbage, never bytes outside the page (ranges also
// keep their start at or before their end).
size_t end_offset_in(Bytes page, const uint8_t* at) {
  return std::min<size_t>(read_u32(at), page.size());
}

// Key i of a page's variable-width keys, whose u32 end offsets lie at
// `ends` and the first of which starts at `first`: what the accessors'
// key() gives, without their index check, compiled into a search's steps
// (a search's indexes lie below the count). Those calls were a sixth of a
// get's instructions.
[[gnu::always_inline]] inline Bytes key_at(Bytes page, const uint8_t* ends, size_t first, size_t i) {
  size_t end = end_offset_in(page, ends + 4 * i);
  size_t start = std::min(i == 0 ? first : end_offset_in(page, ends + 4 * (i - 1)), end);
  return Bytes(page.data() + start, end - start);
}

#if defined(__x86_64__)
// Whether any of the `count` (>= 5) u32 offsets at `at` is below the one
// before it, eight (or four) at a time, the last step overlapping the one
// before: checked one by one, the offsets of the pages every get opens
// took a tenth of its instructions.
[[gnu::target("avx2")]] bool descending_avx2(const uint8_t* at, size_t count) {
  using V8 = __m256i;
  using V4 = __m128i;
  // An offset is below its predecessor exactly when the larger of the two
  // is not itself.
  if (count < 9) {
    V4 here = _mm_loadu_si128(reinterpret_cast<const V4*>(at + 4));
    V4 before = _mm_loadu_si128(reinterpret_cast<const V4*>(at));
    V4 last = _mm_loadu_si128(reinterpret_cast<const V4*>(at + 4 * (count - 4)));
    V4 before_last = _mm_loadu_si128(reinterpret_cast<const V4*>(at + 4 * (count - 5)));
    V4 found = _mm_or_si128(_mm_xor_si128(_mm_max_epu32(here, before), here),
                            _mm_xor_si128(_mm_max_epu32(last, before_last), last));
    return !_mm_testz_si128(found, found);
  }
  V8 found = _mm256_setzero_si256();
  for (size_t i = 1;; i += 8) {
    if (i + 8 > count) i = count - 8;
    V8 here = _mm256_loadu_si256(reinterpret_cast<const V8*>(at + 4 * i));
    V8 before = _mm256_loadu_si256(reinterpret_cast<const V8*>(at + 4 * (i - 1)));
    found = _mm256_or_si256(found, _mm256_xor_si256(_mm256_max_epu32(here, before), here));
    if (i + 8 >= count) break;
  }
  return !_mm256_testz_si256(found, found);
}

const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// The last of `count` (>= 1) u32 end offsets at `at` when they are in
// order from `from`, else `size` + 1; the caller checks the last against
// the page's `size`. Each pair of neighbours is compared on its own, so the
// loop carries nothing but the verdict and never stops early: the pages
// opened on every get are sound, and a branch per offset cost more than
// the comparisons it would skip.
uint64_t ordered_ends(const uint8_t* at, size_t count, uint64_t from, uint64_t size) {
  unsigned bad = read_u32(at) < from;
#if defined(__x86_64__)
  if (HAS_AVX2 && count >= 5) {
    bad |= unsigned(descending_avx2(at, count));
    return bad ? size + 1 : read_u32(at + 4 * (count - 1));
  }
#endif
  for (size_t i = 1; i < count; ++i) bad |= unsigned(read_u32(at + 4 * i) < read_u32(at + 4 * (i - 1)));
  return bad ? size + 1 : read_u32(at + 4 * (count - 1));
}

void write_u32(uint8_t* at, uint64_t value) {
  check_invariant(value <= UINT32_MAX, "offset fits u32");
  page_store::store_u32_le(at, static_cast<uint32_t>(value));
}

uint64_t variable(Width w) { return w ? 0 : 1; }

std::string leaf_error(PageNumber number, const std::string& what) {
  return "Leaf page " + number.text() + " corrupted. " + what;
}

std::string branch_error(PageNumber number, const std::string& what) {
  return "Branch page " + number.text() + " corrupted. " + what;
}

// Binary search over n sorted keys: (index, found); without a match the
// insertion index.
template <class Key, class Compare>
std::pair<size_t, bool> search_with(size_t n, Bytes query, Key key, Compare compare) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto r = compare(query, key(mid));
    if (r > 0) {
      lo = mid + 1;
    } else if (r < 0) {
      hi = mid;
    } else {
      return {mid, true};
    }
  }
  return {lo, false};
}

// The bytewise order of a and b, which agree on their first `from` bytes
// (from <= both lengths), and the length of their common prefix.
struct PrefixOrder {
  int order;  // <0, 0, >0 as a is before, equal to, after b
  size_t common;
};

[[gnu::always_inline]] inline PrefixOrder compare_bytes_from(Bytes a, Bytes b, size_t from) {
  size_t shorter = std::min(a.size(), b.size());
  size_t i = from;
  // Eight bytes a step: the first differing byte is the lowest set byte of
  // the little-endian words' difference.
  for (; i + 8 <= shorter; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (uint64_t diff = x ^ y) {
      size_t at = i + size_t(std::countr_zero(diff)) / 8;
      return {a[at] < b[at] ? -1 : 1, at};
    }
  }
  for (; i < shorter; ++i) {
    if (a[i] != b[i]) return {a[i] < b[i] ? -1 : 1, i};
  }
  return {a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0, shorter};
}

// search_with for bytewise keys. Every key between two keys the query lies
// between shares the query's common prefix with both, so each comparison
// starts past the shorter of the two prefixes: keys of one branch of a
// path-like key space share long prefixes, and comparing them again and
// again was a large share of a lookup.
// Starts loading the keys the first `levels` steps of a search over
// [lo, hi) may compare: a page's keys are mostly out of the processor's
// caches, and the steps of a search would otherwise wait for them one by
// one.
template <class Key>
void prefetch_search_keys(size_t lo, size_t hi, int levels, Key& key) {
  if (levels == 0 || lo >= hi) return;
  size_t mid = lo + (hi - lo) / 2;
  Bytes k = key(mid);
  if (!k.empty()) {
    __builtin_prefetch(k.data());
    __builtin_prefetch(k.data() + k.size() - 1);
  }
  prefetch_search_keys(lo, mid, levels - 1, key);
  prefetch_search_keys(mid + 1, hi, levels - 1, key);
}

template <class Key>
std::pair<size_t, bool> search_bytewise(size_t n, Bytes query, Key key, bool loading) {
  // Searches of a few keys touch a line or two: nothing to overlap.
  if (n >= 16 && !loading) prefetch_search_keys(0, n, 3, key);
  size_t lo = 0, hi = n;
  size_t lo_common = 0, hi_common = 0;  // with the keys just outside [lo, hi)
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    PrefixOrder r = compare_bytes_from(query, key(mid), std::min(lo_common, hi_common));
    if (r.order > 0) {
      lo = mid + 1;
      lo_common = r.common;
    } else if (r.order < 0) {
      hi = mid;
      hi_common = r.common;
    } else {
      return {mid, true};
    }
  }
  return {lo, false};
}

// `loading`: the keys are on their way into the caches already.
template <class Key>
std::pair<size_t, bool> search(size_t n, Bytes query, Key key, KeyCompare compare,
                               bool loading = false) {
  // compare_bytes, compiled in place for the key types that use it (every
  // table's keys but fixed-width ones of other orders).
  if (compare == &compare_bytes) return search_bytewise(n, query, key, loading);
  return search_with(n, query, key, compare);
}

void copy_into(std::span<uint8_t> page, size_t at, Bytes bytes) {
  check_invariant(at <= page.size() && bytes.size() <= page.size() - at,
                  "page write within the page");
  if (!bytes.empty()) std::memcpy(page.data() + at, bytes.data(), bytes.size());
}

}  // namespace

Checksum hash_bytes(Bytes bytes) {
  return page_store::hash128_with_seed(bytes, 0);
}

PageNumber read_page_number(const uint8_t* at) { return PageNumber::from_u64(load_u64_le(at)); }

void write_page_number(uint8_t* at, PageNumber page) { store_u64_le(at, page.to_u64()); }

Checksum read_checksum(const uint8_t* at) { return page_store::load_u128_le(at); }

void write_checksum(uint8_t* at, Checksum value) { page_store::store_u128_le(at, value); }

StorageError too_deep(PageNumber page) {
  return StorageError::corrupted("B-tree deeper than " + std::to_string(MAX_TREE_DEPTH) +
                                 " levels at page " + page.text());
}

StorageError page_too_short(PageNumber page) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Page too short");
}

Bytes separator_between(Bytes last_left, Bytes first_right, const TreeTypes& types) {
  if (types.key_width || types.compare != compare_bytes) return last_left;
  const size_t common = std::min(last_left.size(), first_right.size());
  size_t cut = 0;
  while (cut < common && last_left[cut] == first_right[cut]) ++cut;
  // The right key's head up to and including its first differing byte is
  // past the left key; any longer head is too. A head ends before a byte
  // that continues a UTF-8 character.
  ++cut;
  while (cut < first_right.size() && (first_right[cut] & 0xC0) == 0x80) ++cut;
  // A head as long as the right key is that key, which belongs to the right.
  if (cut >= first_right.size() || cut >= last_left.size()) return last_left;
  return first_right.first(cut);
}

uint64_t leaf_size(size_t pairs, uint64_t key_bytes, uint64_t value_bytes, Width key_width,
                   Width value_width) {
  return 4 + 4 * pairs * (variable(key_width) + variable(value_width)) + key_bytes + value_bytes;
}

uint64_t branch_size(size_t keys, uint64_t key_bytes, Width key_width) {
  return 32 + 24 * keys + 4 * keys * variable(key_width) + key_bytes;
}

// ---------------------------------------------------------------- leaf view

Result<LeafAccessor> LeafAccessor::open(Bytes page, PageNumber number, Width key_width,
                                        Width value_width) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(StorageError::corrupted(leaf_error(number, what)));
  };
  if (page.size() < 4 || page[0] != LEAF) return fail("Not a leaf page");
  LeafAccessor leaf;
  leaf.page_ = page;
  leaf.key_width_ = key_width;
  leaf.value_width_ = value_width;
  leaf.num_pairs_ = read_u16(page.data() + 2);
  size_t n = leaf.num_pairs_;
  if (n == 0) return fail("Number of pairs is zero");
  uint64_t header = 4 + 4 * n * (variable(key_width) + variable(value_width));
  if (header > page.size()) return fail("Offsets beyond end of data");
  leaf.header_ = header;
  // Every get opens a leaf: the offsets are checked in passes that do not
  // stop, as a branch's are; only a page that fails is walked again, to
  // name its first key or value out of bounds.
  const uint64_t size = page.size();
  const uint8_t* offsets = page.data() + 4;
  uint64_t keys_end =
      key_width ? header + n * uint64_t{*key_width} : ordered_ends(offsets, n, header, size);
  uint64_t prev = size + 1;
  if (keys_end <= size) {
    prev = value_width ? keys_end + n * uint64_t{*value_width}
                       : ordered_ends(offsets + 4 * n * variable(key_width), n, keys_end, size);
  }
  if (prev > size) {
    prev = header;
    for (size_t i = 0; i < n; ++i) {
      uint64_t end = key_width ? header + (i + 1) * uint64_t{*key_width}
                               : read_u32(page.data() + 4 + 4 * i);
      if (end < prev || end > size) return fail("Key " + std::to_string(i) + " out of bounds");
      prev = end;
    }
    keys_end = prev;
    for (size_t i = 0; i < n; ++i) {
      uint64_t end = value_width ? keys_end + (i + 1) * uint64_t{*value_width}
                                 : read_u32(page.data() + 4 + 4 * (i + n * variable(key_width)));
      if (end < prev || end > size) return fail("Value " + std::to_string(i) + " out of bounds");
      prev = end;
    }
  }
  leaf.keys_end_ = keys_end;
  leaf.total_length_ = prev;
  return leaf;
}

size_t LeafAccessor::key_end(size_t i) const {
  if (key_width_) return header_ + (i + 1) * *key_width_;
  return end_offset_in(page_, page_.data() + 4 + 4 * i);
}

size_t LeafAccessor::value_end(size_t i) const {
  if (value_width_) return keys_end_ + (i + 1) * *value_width_;
  return end_offset_in(page_, page_.data() + 4 + 4 * (i + num_pairs_ * variable(key_width_)));
}

std::pair<size_t, size_t> LeafAccessor::key_range(size_t i) const {
  check_invariant(i < num_pairs_, "i < num_pairs");
  size_t end = key_end(i);
  return {std::min(i == 0 ? header_ : key_end(i - 1), end), end};
}

std::pair<size_t, size_t> LeafAccessor::value_range(size_t i) const {
  check_invariant(i < num_pairs_, "i < num_pairs");
  size_t end = value_end(i);
  return {std::min(i == 0 ? keys_end_ : value_end(i - 1), end), end};
}

Bytes LeafAccessor::key(size_t i) const {
  auto [start, end] = key_range(i);
  return page_.subspan(start, end - start);
}

Bytes LeafAccessor::value(size_t i) const {
  auto [start, end] = value_range(i);
  return page_.subspan(start, end - start);
}

size_t LeafAccessor::offset_of_value(size_t i) const {
  return i == num_pairs_ ? total_length_ : value_range(i).first;
}

uint64_t LeafAccessor::length_of_keys(size_t start, size_t end) const {
  if (end == 0 || start >= end) return 0;
  return key_end(end - 1) - key_range(start).first;
}

uint64_t LeafAccessor::length_of_pairs(size_t start, size_t end) const {
  if (start >= end) return 0;
  uint64_t values = value_end(end - 1) - value_range(start).first;
  return length_of_keys(start, end) + values;
}

std::pair<size_t, bool> LeafAccessor::position(Bytes query, KeyCompare compare) const {
  if (key_width_) return search(num_pairs_, query, [this](size_t i) { return key(i); }, compare);
  const uint8_t* ends = page_.data() + 4;
  // The key lambdas are compiled into the search's steps, as key_at is:
  // left to the compiler, a call per step cost a tenth of a search.
  auto key = [&](size_t i) __attribute__((always_inline)) { return key_at(page_, ends, header_, i); };
  return search(num_pairs_, query, key, compare);
}

// -------------------------------------------------------------- branch view

Result<BranchAccessor> BranchAccessor::open(Bytes page, PageNumber number, Width key_width) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(StorageError::corrupted(branch_error(number, what)));
  };
  if (page.size() < 4 || page[0] != BRANCH) return fail("Not a branch page");
  BranchAccessor branch;
  branch.page_ = page;
  branch.key_width_ = key_width;
  branch.num_keys_ = read_u16(page.data() + 2);
  size_t m = branch.num_keys_;
  if (m == 0) return fail("Number of keys is zero");
  uint64_t start = 32 + 24 * m + 4 * m * variable(key_width);
  if (start > page.size()) return fail("Offsets beyond end of data");
  branch.keys_start_ = start;
  // Every visit on the way down opens a branch, so the offsets are checked
  // in one pass that does not stop (no branch per key); only a page that
  // fails is walked again, to name the first key out of bounds.
  const uint64_t size = page.size();
  uint64_t prev = key_width ? start + m * uint64_t{*key_width}
                            : ordered_ends(page.data() + 32 + 24 * m, m, start, size);
  if (prev > size) {
    prev = start;
    for (size_t i = 0; i < m; ++i) {
      uint64_t end = key_width ? start + (i + 1) * uint64_t{*key_width}
                               : read_u32(page.data() + 32 + 24 * m + 4 * i);
      if (end < prev || end > size) return fail("Key " + std::to_string(i) + " out of bounds");
      prev = end;
    }
  }
  branch.total_length_ = prev;
  return branch;
}

size_t BranchAccessor::key_end(size_t i) const {
  if (key_width_) return keys_start_ + (i + 1) * *key_width_;
  return end_offset_in(page_, page_.data() + 32 + 24 * num_keys_ + 4 * i);
}

Bytes BranchAccessor::key(size_t i) const {
  check_invariant(i < num_keys_, "i < num_keys");
  size_t end = key_end(i);
  size_t start = std::min(i == 0 ? keys_start_ : key_end(i - 1), end);
  return page_.subspan(start, end - start);
}

PageNumber BranchAccessor::child_page(size_t i) const {
  check_invariant(i <= num_keys_, "i <= num_keys");
  return read_page_number(page_.data() + 8 + 16 * (num_keys_ + 1) + 8 * i);
}

Checksum BranchAccessor::child_checksum(size_t i) const {
  check_invariant(i <= num_keys_, "i <= num_keys");
  return read_checksum(page_.data() + 8 + 16 * i);
}

std::pair<size_t, PageNumber> BranchAccessor::child_for_key(Bytes query, KeyCompare compare,
                                                            size_t loaded) const {
  // Equal to key i goes to child i, as does a query between keys i-1 and i.
  const bool loading = total_length_ <= loaded;
  size_t i;
  if (key_width_) {
    i = search(num_keys_, query, [this](size_t k) { return key(k); }, compare, loading).first;
  } else {
    const uint8_t* ends = page_.data() + 32 + 24 * num_keys_;
    // Compiled into the search's steps, as in LeafAccessor::position.
    auto key = [&](size_t k) __attribute__((always_inline)) { return key_at(page_, ends, keys_start_, k); };
    i = search(num_keys_, query, key, compare, loading).first;
  }
  // A search's index lies at or below the key count: no check needed.
  return {i, read_page_number(page_.data() + 8 + 16 * (num_keys_ + 1) + 8 * i)};
}

// ---------------------------------------------------------------- checksums

Result<Checksum> leaf_checksum(Bytes page, PageNumber number, Width key_width,
                               Width value_width) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(StorageError::corrupted(leaf_error(number, what)));
  };
  if (page.size() < 4) return fail("Number of pairs is zero");
  uint64_t n = read_u16(page.data() + 2);
  if (n == 0) return fail("Number of pairs is zero");
  auto missing = [&] { return fail("Couldn't find offset for pair " + std::to_string(n - 1)); };
  uint64_t end;
  if (key_width && value_width) {
    end = 4 + n * (uint64_t{*key_width} + *value_width);
  } else if (value_width) {
    if (4 * n + 4 > page.size()) return missing();
    end = read_u32(page.data() + 4 * n) + n * uint64_t{*value_width};
  } else {
    uint64_t at = 4 + 4 * (n - 1 + n * variable(key_width));
    if (at + 4 > page.size()) return missing();
    end = read_u32(page.data() + at);
  }
  if (end > page.size()) {
    return fail("Last offset " + std::to_string(end) + " beyond end of data " +
                std::to_string(page.size()));
  }
  return hash_bytes(page.first(end));
}

Result<Checksum> branch_checksum(Bytes page, PageNumber number, Width key_width) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(StorageError::corrupted(branch_error(number, what)));
  };
  if (page.size() < 4) return fail("Number of keys is zero");
  uint64_t m = read_u16(page.data() + 2);
  if (m == 0) return fail("Number of keys is zero");
  uint64_t end;
  if (key_width) {
    end = 32 + m * (uint64_t{*key_width} + 24);
  } else {
    if (28 * m + 32 > page.size()) {
      return fail("Can't find offset for key " + std::to_string(m - 1));
    }
    end = read_u32(page.data() + 28 * m + 28);
  }
  if (end > page.size()) {
    return fail("Last offset " + std::to_string(end) + " beyond end of data " +
                std::to_string(page.size()));
  }
  return hash_bytes(page.first(end));
}

// ----------------------------------------------------------------- mutators

LeafMutator::LeafMutator(std::span<uint8_t> page, PageNumber number, Width key_width,
                         Width value_width)
    : page_(page), number_(number), key_width_(key_width), value_width_(value_width) {
  check_invariant(!page.empty() && page[0] == LEAF, "mem[0] == LEAF");
}

bool LeafMutator::sufficient_insert_inplace_space(const LeafAccessor& leaf, PageNumber number,
                                                  size_t page_length, size_t i, bool overwrite,
                                                  Bytes key, Bytes value) {
  int64_t free_bytes = static_cast<int64_t>(page_length) - static_cast<int64_t>(leaf.total_length());
  if (overwrite) {
    int64_t growth = static_cast<int64_t>(key.size() + value.size()) -
                     static_cast<int64_t>(leaf.length_of_pairs(i, i + 1));
    return growth <= free_bytes;
  }
  if (number.page_order > 0 && i < leaf.num_pairs()) return false;
  uint64_t required = key.size() + value.size() + 4 * variable(leaf.key_width()) +
                      4 * variable(leaf.value_width());
  return static_cast<int64_t>(required) <= free_bytes;
}

namespace {

// Rewrites a leaf page in place with a new pair sequence. The pairs may point
// into `old`, a private copy of the page's used bytes.
void rewrite_leaf(std::span<uint8_t> page, const std::vector<std::pair<Bytes, Bytes>>& pairs,
                  Width key_width, Width value_width) {
  check_invariant(pairs.size() <= 0xFFFF, "num_pairs fits u16");
  uint64_t key_bytes = 0, value_bytes = 0;
  for (auto& [k, v] : pairs) key_bytes += k.size(), value_bytes += v.size();
  check_invariant(leaf_size(pairs.size(), key_bytes, value_bytes, key_width, value_width) <=
                      page.size(),
                  "required space fits the page");
  RawLeafBuilder writer(page, key_width, value_width, pairs.size(), key_bytes);
  for (auto& [k, v] : pairs) writer.append(k, v);
  writer.finish();
}

}  // namespace

// A private copy of a leaf's used bytes, which an in-place edit rewrites.
// The scratch buffers are reused so that an edit allocates nothing.
const ByteVec& LeafMutator::used_copy() const {
  auto leaf = LeafAccessor::open(page_, number_, key_width_, value_width_);
  if (!leaf) fail_invariant("leaf edited in place is well-formed");
  thread_local ByteVec scratch;
  scratch.assign(page_.begin(), page_.begin() + leaf->total_length());
  return scratch;
}

namespace {
std::vector<std::pair<Bytes, Bytes>>& scratch_pairs(size_t capacity) {
  thread_local std::vector<std::pair<Bytes, Bytes>> pairs;
  pairs.clear();
  pairs.reserve(capacity);
  return pairs;
}
}  // namespace

LeafMutator::InsertAt LeafMutator::insert_at(const LeafAccessor& leaf, size_t i) {
  const size_t n = leaf.num_pairs();
  check_invariant(i <= n, "insert position within the leaf");
  const size_t keys_end = leaf.offset_of_first_value(), used = leaf.total_length();
  return InsertAt{n, keys_end, used, i < n ? leaf.key_range(i).first : keys_end,
                  i < n ? leaf.value_range(i).first : used};
}

// A new pair at i: the pairs after it, and the offsets, move in place.
size_t LeafMutator::insert_new(size_t i, Bytes key, Bytes value, const InsertAt& at) {
  const size_t n = at.pairs;
  check_invariant(i <= n && n >= 1 && page_.size() >= 4 && load_u16_le(page_.data() + 2) == n,
                  "insert position within the leaf");
  check_invariant(n + 1 <= 0xFFFF, "num_pairs fits u16");
  if (key_width_) check_invariant(key.size() == *key_width_, "key.len() == fixed_key_size");
  if (value_width_) check_invariant(value.size() == *value_width_, "value.len() == fixed_value_size");
  const bool var_keys = !key_width_, var_values = !value_width_;
  // Each offset table grows by one entry, so everything after the tables
  // moves by `grown`; keys from i on move by the new key's length as well,
  // values from i on by the new key's and value's lengths.
  const size_t grown = 4 * (size_t(var_keys) + size_t(var_values));
  const size_t header = 4 + n * grown;
  const size_t keys_end = at.keys_end, used = at.used, key_at = at.key_at, value_at = at.value_at;
  check_invariant(header <= key_at && key_at <= keys_end && keys_end <= value_at && value_at <= used,
                  "insert position within the leaf");
  const size_t kl = key.size(), vl = value.size();
  check_invariant(used + grown + kl + vl <= std::min<size_t>(page_.size(), UINT32_MAX),
                  "required space fits the page");

  // Back to front, each piece to a higher offset than it had.
  uint8_t* p = page_.data();
  auto move = [p](size_t from, size_t to, size_t length) {
    if (length > 0) std::memmove(p + to, p + from, length);
  };
  move(value_at, value_at + grown + kl + vl, used - value_at);
  if (vl > 0) std::memcpy(p + value_at + grown + kl, value.data(), vl);
  move(keys_end, keys_end + grown + kl, value_at - keys_end);
  move(key_at, key_at + grown + kl, keys_end - key_at);
  if (kl > 0) std::memcpy(p + key_at + grown, key.data(), kl);
  move(header, header + grown, key_at - header);

  // The offset tables, rewritten where they stand: the value ends first (they
  // move up by one key-end entry), each table from its last entry down, so
  // that every old entry is read before its bytes are written over.
  write_u16(p + 2, static_cast<uint16_t>(n + 1));
  auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
  auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
  if (var_values) {
    const size_t old_table = 4 + 4 * n * size_t(var_keys), table = old_table + 4 * size_t(var_keys);
    for (size_t j = n; j > i; --j) put(table + 4 * j, get(old_table + 4 * (j - 1)) + grown + kl + vl);
    put(table + 4 * i, value_at + grown + kl + vl);
    for (size_t j = i; j-- > 0;) put(table + 4 * j, get(old_table + 4 * j) + grown + kl);
  }
  if (var_keys) {
    for (size_t j = n; j > i; --j) put(4 + 4 * j, get(4 + 4 * (j - 1)) + grown + kl);
    put(4 + 4 * i, key_at + grown + kl);
    for (size_t j = i; j-- > 0;) put(4 + 4 * j, get(4 + 4 * j) + grown);
  }
  return value_at + grown + kl;
}

void LeafMutator::truncate(size_t keep) {
  auto leaf = LeafAccessor::open(page_, number_, key_width_, value_width_);
  if (!leaf) fail_invariant("leaf edited in place is well-formed");
  const size_t n = leaf->num_pairs();
  check_invariant(keep >= 1 && keep <= n, "kept pairs within the leaf");
  if (keep == n) return;
  const bool var_keys = !key_width_, var_values = !value_width_;
  const size_t width = 4 * (size_t(var_keys) + size_t(var_values));
  const size_t header = 4 + n * width, new_header = 4 + keep * width;
  const size_t keys_end = leaf->offset_of_first_value();
  const size_t kept_keys_end = leaf->key_range(keep - 1).second;
  const size_t kept_values_end = leaf->value_range(keep - 1).second;
  const size_t used = leaf->total_length();
  // Keys move down by the offsets dropped, values by those and the keys
  // dropped as well.
  const size_t key_shift = header - new_header;
  const size_t value_shift = key_shift + (keys_end - kept_keys_end);
  uint8_t* p = page_.data();
  auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
  auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
  // Front to back: each entry and piece moves to a lower offset than it had.
  write_u16(p + 2, static_cast<uint16_t>(keep));
  if (var_keys) {
    for (size_t j = 0; j < keep; ++j) put(4 + 4 * j, get(4 + 4 * j) - key_shift);
  }
  if (var_values) {
    const size_t old_table = 4 + 4 * n * size_t(var_keys), table = 4 + 4 * keep * size_t(var_keys);
    for (size_t j = 0; j < keep; ++j) put(table + 4 * j, get(old_table + 4 * j) - value_shift);
  }
  std::memmove(p + new_header, p + header, kept_keys_end - header);
  std::memmove(p + keys_end - value_shift, p + keys_end, kept_values_end - keys_end);
  const size_t new_used = kept_values_end - value_shift;
  std::memset(p + new_used, 0, used - new_used);
}

void LeafMutator::remove_front(size_t count) {
  auto leaf = LeafAccessor::open(page_, number_, key_width_, value_width_);
  if (!leaf) fail_invariant("leaf edited in place is well-formed");
  const size_t n = leaf->num_pairs();
  check_invariant(count < n, "a leaf keeps a pair");
  if (count == 0) return;
  const size_t keep = n - count;
  const bool var_keys = !key_width_, var_values = !value_width_;
  const size_t width = 4 * (size_t(var_keys) + size_t(var_values));
  const size_t new_header = 4 + keep * width;
  const size_t keys_end = leaf->offset_of_first_value();
  const size_t first_kept_key = leaf->key_range(count).first;
  const size_t first_kept_value = leaf->value_range(count).first;
  const size_t used = leaf->total_length();
  // Kept keys move down by the offsets and keys dropped, kept values by
  // those and the values dropped as well.
  const size_t key_shift = first_kept_key - new_header;
  const size_t value_shift = key_shift + (first_kept_value - keys_end);
  uint8_t* p = page_.data();
  auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
  auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
  // Front to back: each entry and piece moves to a lower offset than it had.
  write_u16(p + 2, static_cast<uint16_t>(keep));
  if (var_keys) {
    for (size_t j = 0; j < keep; ++j) put(4 + 4 * j, get(4 + 4 * (j + count)) - key_shift);
  }
  if (var_values) {
    const size_t old_table = 4 + 4 * n * size_t(var_keys), table = 4 + 4 * keep * size_t(var_keys);
    for (size_t j = 0; j < keep; ++j) put(table + 4 * j, get(old_table + 4 * (j + count)) - value_shift);
  }
  std::memmove(p + new_header, p + first_kept_key, keys_end - first_kept_key);
  std::memmove(p + first_kept_value - value_shift, p + first_kept_value, used - first_kept_value);
  const size_t new_used = used - value_shift;
  std::memset(p + new_used, 0, used - new_used);
}

size_t LeafMutator::insert(size_t i, bool overwrite, Bytes key, Bytes value) {
  if (!overwrite) {
    auto leaf = LeafAccessor::open(page_, number_, key_width_, value_width_);
    if (!leaf) fail_invariant("leaf edited in place is well-formed");
    return insert_new(i, key, value, insert_at(*leaf, i));
  }
  const ByteVec& copy = used_copy();
  auto leaf = LeafAccessor::open(copy, number_, key_width_, value_width_);
  if (!leaf) fail_invariant("leaf edited in place is well-formed");
  size_t n = leaf->num_pairs();
  check_invariant(i <= n && (!overwrite || i < n), "insert position within the leaf");
  auto& pairs = scratch_pairs(n + 1);
  for (size_t j = 0; j < n; ++j) {
    if (j == i) {
      pairs.emplace_back(overwrite ? leaf->key(j) : key, value);
      if (overwrite) continue;
    }
    pairs.emplace_back(leaf->key(j), leaf->value(j));
  }
  if (i == n) pairs.emplace_back(key, value);
  rewrite_leaf(page_, pairs, key_width_, value_width_);
  auto written = LeafAccessor::open(page_, number_, key_width_, value_width_);
  if (!written) fail_invariant("leaf edited in place is well-formed");
  return written->value_range(i).first;
}

void LeafMutator::remove(size_t i) {
  auto leaf = LeafAccessor::open(page_, number_, key_width_, value_width_);
  if (!leaf) fail_invariant("leaf edited in place is well-formed");
  remove(i, *leaf);
}

void LeafMutator::remove(size_t i, const LeafAccessor& opened) {
  const LeafAccessor* leaf = &opened;
  check_invariant(leaf->page().data() == page_.data(), "the accessor is of this page");
  const size_t n = leaf->num_pairs();
  check_invariant(i < n, "i < num_pairs");
  check_invariant(n > 1, "num_pairs > 1");
  const bool var_keys = !key_width_, var_values = !value_width_;
  const size_t width = 4 * (size_t(var_keys) + size_t(var_values));
  const size_t header = 4 + n * width, new_header = header - width;
  const auto [key_start, key_end] = leaf->key_range(i);
  const auto [value_start, value_end] = leaf->value_range(i);
  const size_t keys_end = leaf->offset_of_first_value();
  const size_t used = leaf->total_length();
  const size_t key_len = key_end - key_start, value_len = value_end - value_start;
  uint8_t* p = page_.data();
  auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
  auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
  // Front to back: each entry and piece moves to a lower offset than it
  // had, so every byte is read before it is written over. Keys before the
  // removed one move down by the dropped offsets, later keys and earlier
  // values by the removed key as well, later values by the removed value
  // too.
  write_u16(p + 2, static_cast<uint16_t>(n - 1));
  if (var_keys) {
    for (size_t j = 0, to = 0; j < n; ++j) {
      if (j == i) continue;
      size_t end = get(4 + 4 * j);
      put(4 + 4 * to++, end - width - (j > i ? key_len : 0));
    }
  }
  if (var_values) {
    const size_t old_table = 4 + 4 * n * size_t(var_keys), table = 4 + 4 * (n - 1) * size_t(var_keys);
    for (size_t j = 0, to = 0; j < n; ++j) {
      if (j == i) continue;
      size_t end = get(old_table + 4 * j);
      put(table + 4 * to++, end - width - key_len - (j > i ? value_len : 0));
    }
  }
  auto move_down = [p](size_t from, size_t to, size_t length) {
    if (length > 0) std::memmove(p + to, p + from, length);
  };
  move_down(header, new_header, key_start - header);
  move_down(key_end, key_start - width, keys_end - key_end);
  move_down(keys_end, keys_end - width - key_len, value_start - keys_end);
  move_down(value_end, value_start - width - key_len, used - value_end);
  const size_t new_used = used - width - key_len - value_len;
  std::memset(p + new_used, 0, used - new_used);
}

BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  check_invariant(page.size() >= 4 && page[0] == BRANCH, "mem[0] == BRANCH");
}

void BranchMutator::write_child_page(size_t i, PageNumber child, Checksum checksum) {
  size_t m = read_u16(page_.data() + 2);
  check_invariant(i <= m && 8 + 16 * (m + 1) + 8 * (i + 1) <= page_.size(),
                  "child slot within the branch");
  write_checksum(page_.data() + 8 + 16 * i, checksum);
  write_page_number(page_.data() + 8 + 16 * (m + 1) + 8 * i, child);
}

void BranchMutator::insert_child(size_t i, PageNumber left, Checksum left_checksum, Bytes key,
                                 PageNumber right, Checksum right_checksum, Width key_width) {
  auto branch = BranchAccessor::open(page_, PageNumber{}, key_width);
  if (!branch) fail_invariant("branch edited in place is well-formed");
  const size_t m = branch->num_keys();
  check_invariant(i <= m, "child slot within the branch");
  check_invariant(m + 1 <= 0xFFFF, "num_keys fits u16");
  if (key_width) check_invariant(key.size() == *key_width, "key.len() == fixed_key_size");
  const bool var_keys = !key_width;
  const size_t kl = key.size();
  // One more checksum (16 bytes), page number (8) and key end (4, variable
  // keys only): the key ends and keys move up by `grown`, keys from i on by
  // the new key's length as well.
  const size_t grown = 24 + 4 * size_t(var_keys);
  const size_t keys_start = 32 + 24 * m + 4 * m * size_t(var_keys);
  const size_t used = branch->total_length();
  const size_t key_at = i < m ? size_t(branch->key(i).data() - page_.data()) : used;
  check_invariant(used + grown + kl <= std::min<size_t>(page_.size(), UINT32_MAX),
                  "required space fits the page");

  uint8_t* p = page_.data();
  auto move = [p](size_t from, size_t to, size_t length) {
    if (length > 0) std::memmove(p + to, p + from, length);
  };
  // Back to front, each piece to a higher offset than it had.
  move(key_at, key_at + grown + kl, used - key_at);
  if (kl > 0) std::memcpy(p + key_at + grown, key.data(), kl);
  move(keys_start, keys_start + grown, key_at - keys_start);
  // The key ends move up by 24 bytes, from the last down: every old entry
  // is read before its bytes are written over.
  if (var_keys) {
    auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
    auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
    const size_t old_table = 32 + 24 * m, table = 32 + 24 * (m + 1);
    for (size_t j = m; j > i; --j) put(table + 4 * j, get(old_table + 4 * (j - 1)) + grown + kl);
    put(table + 4 * i, key_at + grown + kl);
    for (size_t j = i; j-- > 0;) put(table + 4 * j, get(old_table + 4 * j) + grown);
  }
  // Page numbers: old [8 + 16(m+1), +8(m+1)), new [8 + 16(m+2), +8(m+2)).
  const size_t old_pages = 8 + 16 * (m + 1), new_pages = 8 + 16 * (m + 2);
  move(old_pages + 8 * (i + 1), new_pages + 8 * (i + 2), 8 * (m - i));
  move(old_pages, new_pages, 8 * i);
  write_page_number(p + new_pages + 8 * i, left);
  write_page_number(p + new_pages + 8 * (i + 1), right);
  // Checksums: [8, 8 + 16(m+1)) grows by one entry at its end.
  move(8 + 16 * (i + 1), 8 + 16 * (i + 2), 16 * (m - i));
  write_checksum(p + 8 + 16 * i, left_checksum);
  write_checksum(p + 8 + 16 * (i + 1), right_checksum);
  write_u16(p + 2, static_cast<uint16_t>(m + 1));
}

void BranchMutator::remove_first_child(Width key_width) {
  auto branch = BranchAccessor::open(page_, PageNumber{}, key_width);
  if (!branch) fail_invariant("branch edited in place is well-formed");
  const size_t m = branch->num_keys();
  check_invariant(m >= 2, "the branch keeps a key");
  const bool var_keys = !key_width;
  const size_t shrunk = 24 + 4 * size_t(var_keys);
  const size_t keys_start = 32 + 24 * m + 4 * m * size_t(var_keys);
  const size_t first_key_end = keys_start + branch->key(0).size();
  const size_t key_len = first_key_end - keys_start;
  const size_t used = branch->total_length();
  uint8_t* p = page_.data();
  auto move_down = [p](size_t from, size_t to, size_t length) {
    if (length > 0) std::memmove(p + to, p + from, length);
  };
  // Front to back, each piece to a lower offset than it had: checksums
  // [8, 8 + 16(m+1)) lose their first entry, the page numbers move from
  // 8 + 16(m+1) to 8 + 16m less their first, the key ends from 32 + 24m
  // to 8 + 24m less their first, each lower by the dropped bytes.
  move_down(8 + 16, 8, 16 * m);
  move_down(8 + 16 * (m + 1) + 8, 8 + 16 * m, 8 * m);
  if (var_keys) {
    auto get = [p](size_t at) { return page_store::load_u32_le(p + at); };
    auto put = [p](size_t at, size_t end) { page_store::store_u32_le(p + at, static_cast<uint32_t>(end)); };
    const size_t old_table = 32 + 24 * m, table = 8 + 24 * m;
    for (size_t j = 1; j < m; ++j) put(table + 4 * (j - 1), get(old_table + 4 * j) - shrunk - key_len);
  }
  move_down(first_key_end, keys_start - shrunk, used - first_key_end);
  const size_t new_used = used - shrunk - key_len;
  std::memset(p + new_used, 0, used - new_used);
  write_u16(p + 2, static_cast<uint16_t>(m - 1));
}

// ------------------------------------------------------------- raw builders

RawLeafBuilder::RawLeafBuilder(std::span<uint8_t> page, Width key_width, Width value_width,
                               size_t num_pairs, size_t provisioned_key_bytes)
    : page_(page),
      key_width_(key_width),
      value_width_(value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes) {
  check_invariant(num_pairs <= 0xFFFF, "num_pairs fits u16");
  header_ = 4 + 4 * num_pairs * (variable(key_width) + variable(value_width));
  check_invariant(page.size() >= header_, "leaf header fits the page");
  page_[0] = LEAF;
  page_[1] = 0;
  write_u16(page_.data() + 2, static_cast<uint16_t>(num_pairs));
  key_end_ = header_;
  value_end_ = header_ + provisioned_key_bytes;
}

void RawLeafBuilder::append(Bytes key, Bytes value) {
  if (key_width_) check_invariant(key.size() == *key_width_, "key.len() == fixed_key_size");
  if (value_width_) {
    check_invariant(value.size() == *value_width_, "value.len() == fixed_value_size");
  }
  size_t j = written_;
  check_invariant(j < num_pairs_, "pairs written <= num_pairs");
  size_t key_start = key_end_;
  size_t value_start = value_end_;
  key_end_ = key_start + key.size();
  if (!key_width_) write_u32(page_.data() + 4 + 4 * j, key_end_);
  check_invariant(key_end_ - header_ <= provisioned_key_bytes_,
                  "written_key_len <= self.provisioned_key_bytes");
  copy_into(page_, key_start, key);
  value_end_ = value_start + value.size();
  if (!value_width_) {
    write_u32(page_.data() + 4 + 4 * (j + num_pairs_ * variable(key_width_)), value_end_);
  }
  copy_into(page_, value_start, value);
  ++written_;
}

void RawLeafBuilder::finish() const {
  check_invariant(written_ == num_pairs_, "self.pairs_written == self.num_pairs");
  check_invariant(header_ + provisioned_key_bytes_ == key_end_,
                  "self.provisioned_key_bytes == written key bytes");
}

RawBranchBuilder::RawBranchBuilder(std::span<uint8_t> page, size_t num_keys, Width key_width)
    : page_(page), num_keys_(num_keys), key_width_(key_width) {
  check_invariant(num_keys > 0, "num_keys > 0");
  check_invariant(num_keys <= 0xFFFF, "num_keys fits u16");
  key_end_ = 32 + 24 * num_keys + 4 * num_keys * variable(key_width);
  check_invariant(page.size() >= key_end_, "branch header fits the page");
  page_[0] = BRANCH;
  page_[1] = 0;
  write_u16(page_.data() + 2, static_cast<uint16_t>(num_keys));
  std::memset(page_.data() + 4, 0, 4);
}

void RawBranchBuilder::write_first_page(PageNumber child, Checksum checksum) {
  write_checksum(page_.data() + 8, checksum);
  write_page_number(page_.data() + 8 + 16 * (num_keys_ + 1), child);
}

void RawBranchBuilder::write_nth_key(Bytes key, PageNumber child, Checksum checksum, size_t n) {
  check_invariant(n < num_keys_, "n < self.num_keys");
  check_invariant(n == keys_written_, "n == self.keys_written");
  keys_written_ = n + 1;
  write_checksum(page_.data() + 8 + 16 * (n + 1), checksum);
  write_page_number(page_.data() + 8 + 16 * (num_keys_ + 1) + 8 * (n + 1), child);
  size_t start = key_end_;
  key_end_ = start + key.size();
  if (!key_width_) write_u32(page_.data() + 32 + 24 * num_keys_ + 4 * n, key_end_);
  copy_into(page_, start, key);
}

void RawBranchBuilder::finish() const {
  check_invariant(keys_written_ == num_keys_, "self.keys_written == self.num_keys");
}

// ----------------------------------------------------------------- builders

LeafBuilder::LeafBuilder(PageStore& store, size_t capacity, Width key_width, Width value_width)
    : store_(store), key_width_(key_width), value_width_(value_width) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

void LeafBuilder::push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    push(leaf.key(i), leaf.value(i));
  }
}

bool LeafBuilder::should_split() const {
  return leaf_size(pairs_.size(), total_key_bytes_, total_value_bytes_, key_width_,
                   value_width_) > store_.page_size() &&
         pairs_.size() > 1;
}

size_t LeafBuilder::split_index() const {
  uint64_t half = (total_key_bytes_ + total_value_bytes_) / 2;
  uint64_t sum = 0;
  size_t d = 0;
  for (size_t i = 0; i + 1 < pairs_.size(); ++i) {
    sum += pairs_[i].first.size() + pairs_[i].second.size();
    ++d;
    if (sum >= half) break;
  }
  return d;
}

Result<PageMut> LeafBuilder::write(size_t begin, size_t end, uint64_t key_bytes,
                                   uint64_t value_bytes) {
  auto page = store_.allocate(
      leaf_size(end - begin, key_bytes, value_bytes, key_width_, value_width_));
  if (!page) return std::unexpected(page.error());
  RawLeafBuilder writer(page->bytes, key_width_, value_width_, end - begin, key_bytes);
  for (size_t i = begin; i < end; ++i) writer.append(pairs_[i].first, pairs_[i].second);
  writer.finish();
  return page;
}

std::pair<uint64_t, uint64_t> LeafBuilder::bytes_of(size_t begin, size_t end) const {
  uint64_t key_bytes = 0, value_bytes = 0;
  for (size_t i = begin; i < end; ++i) key_bytes += pairs_[i].first.size(), value_bytes += pairs_[i].second.size();
  return {key_bytes, value_bytes};
}

uint64_t LeafBuilder::size_of(size_t begin, size_t end) const {
  const auto [key_bytes, value_bytes] = bytes_of(begin, end);
  return leaf_size(end - begin, key_bytes, value_bytes, key_width_, value_width_);
}

Result<PageMut> LeafBuilder::build_range(size_t begin, size_t end) {
  check_invariant(begin < end && end <= pairs_.size(), "leaf part within the pairs");
  const auto [key_bytes, value_bytes] = bytes_of(begin, end);
  return write(begin, end, key_bytes, value_bytes);
}

Result<PageMut> LeafBuilder::build() {
  check_invariant(!pairs_.empty(), "leaf has a pair");
  return write(0, pairs_.size(), total_key_bytes_, total_value_bytes_);
}

Result<LeafSplit> LeafBuilder::build_split() {
  check_invariant(pairs_.size() >= 2, "leaf split has two pairs");
  return build_split_at(split_index());
}

Result<LeafSplit> LeafBuilder::build_split_at(size_t d) {
  check_invariant(d >= 1 && d < pairs_.size(), "both halves of a leaf split keep a pair");
  const auto [left_keys, left_values] = bytes_of(0, d);
  auto left = write(0, d, left_keys, left_values);
  if (!left) return std::unexpected(left.error());
  auto right = write(d, pairs_.size(), total_key_bytes_ - left_keys,
                     total_value_bytes_ - left_values);
  if (!right) return std::unexpected(right.error());
  Bytes sep = pairs_[d - 1].first;
  return LeafSplit{std::move(*left), ByteVec(sep.begin(), sep.end()), std::move(*right)};
}

BranchBuilder::BranchBuilder(PageStore& store, size_t child_capacity, Width key_width)
    : store_(store), key_width_(key_width) {
  children_.reserve(child_capacity);
  keys_.reserve(child_capacity > 0 ? child_capacity - 1 : 0);
}

void BranchBuilder::push_child(PageNumber child, Checksum checksum) {
  children_.emplace_back(child, checksum);
}

void BranchBuilder::push_key(Bytes key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

void BranchBuilder::push_all(const BranchAccessor& branch) {
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    push_child(branch.child_page(i), branch.child_checksum(i));
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) push_key(branch.key(i));
}

void BranchBuilder::replace_child(size_t i, PageNumber child, Checksum checksum) {
  check_invariant(i < children_.size(), "replaced child was pushed");
  children_[i] = {child, checksum};
}

bool BranchBuilder::should_split() const {
  return branch_size(keys_.size(), total_key_bytes_, key_width_) > store_.page_size() &&
         keys_.size() > 2;
}

Result<PageMut> BranchBuilder::write(size_t first_key, size_t end_key, uint64_t key_bytes) {
  size_t m = end_key - first_key;
  auto page = store_.allocate(branch_size(m, key_bytes, key_width_));
  if (!page) return std::unexpected(page.error());
  write_keys(page->bytes, first_key, end_key);
  return page;
}

void BranchBuilder::write_keys(std::span<uint8_t> page, size_t first_key, size_t end_key) const {
  size_t m = end_key - first_key;
  RawBranchBuilder writer(page, m, key_width_);
  writer.write_first_page(children_[first_key].first, children_[first_key].second);
  for (size_t i = 0; i < m; ++i) {
    auto& [child, checksum] = children_[first_key + i + 1];
    writer.write_nth_key(keys_[first_key + i], child, checksum, i);
  }
  writer.finish();
}

void BranchBuilder::build_into(std::span<uint8_t> page) const {
  check_invariant(children_.size() == keys_.size() + 1, "self.children.len() == self.keys.len() + 1");
  uint64_t used = size();
  check_invariant(used <= page.size(), "the branch fits the page it is written over");
  write_keys(page, 0, keys_.size());
  std::memset(page.data() + used, 0, page.size() - used);
}

Result<PageMut> BranchBuilder::build() {
  check_invariant(children_.size() == keys_.size() + 1, "self.children.len() == self.keys.len() + 1");
  return write(0, keys_.size(), total_key_bytes_);
}

Result<BranchSplit> BranchBuilder::build_split() {
  check_invariant(keys_.size() >= 3, "self.keys.len() >= 3");
  return build_split_at(keys_.size() / 2);
}

bool BranchBuilder::split_fits(size_t d) const {
  const size_t m = keys_.size();
  if (d == 0 || d + 1 >= m) return false;
  uint64_t left_bytes = 0;
  for (size_t i = 0; i < d; ++i) left_bytes += keys_[i].size();
  const uint64_t right_bytes = total_key_bytes_ - left_bytes - keys_[d].size();
  return branch_size(d, left_bytes, key_width_) <= store_.page_size() &&
         branch_size(m - d - 1, right_bytes, key_width_) <= store_.page_size();
}

Result<BranchSplit> BranchBuilder::build_split_at(size_t d) {
  check_invariant(children_.size() == keys_.size() + 1, "self.children.len() == self.keys.len() + 1");
  size_t m = keys_.size();
  check_invariant(d >= 1 && d + 1 < m, "both halves of a branch split keep a key");
  uint64_t left_bytes = 0;
  for (size_t i = 0; i < d; ++i) left_bytes += keys_[i].size();
  auto left = write(0, d, left_bytes);
  if (!left) return std::unexpected(left.error());
  auto right = write(d + 1, m, total_key_bytes_ - left_bytes - keys_[d].size());
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(*left), ByteVec(keys_[d].begin(), keys_[d].end()),
                     std::move(*right)};
}

// ------------------------------------------------------------------- guards

AccessGuard AccessGuard::over_page(PageRef page, size_t offset, size_t length) {
  AccessGuard guard;
  guard.page_ = std::move(page);
  guard.offset_ = offset;
  guard.length_ = length;
  return guard;
}

AccessGuard AccessGuard::owned(Bytes bytes) {
  AccessGuard guard;
  guard.page_ = ByteVec(bytes.begin(), bytes.end());
  guard.length_ = bytes.size();
  return guard;
}

Bytes AccessGuard::value() const {
  if (auto* owned = std::get_if<ByteVec>(&page_)) return Bytes(*owned);
  return std::get<PageRef>(page_).bytes.subspan(offset_, length_);
}

}  // namespace vorn::tree_store
