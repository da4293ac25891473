#pragma once
// B-tree pages: the byte layout of leaf and branch pages, bounds-checked read
// views over them, in-place editors for pages the current write transaction
// wrote itself, the page checksums, the builders that write new pages at the
// size their content needs, and the guard through which one stored key or
// value is handed out. Also the narrow page-store interface the tree code
// reads, writes, allocates and frees pages through.
//
// Layout (all integers little-endian, offsets absolute from the page start):
//   leaf:   [0]=1, [1] reserved, [2..4) pair count n, key end offsets (u32,
//           variable-width keys only), value end offsets (u32, variable-width
//           values only), the keys back to back, then the values.
//   branch: [0]=2, [1] reserved, [2..4) key count m, [4..8) reserved, m+1
//           child checksums (u128), m+1 child page numbers (u64), key end
//           offsets (u32, variable-width keys only), then the keys. Key i
//           bounds its neighbours: every key under child i is <= it and
//           every key under child i + 1 is greater. It need not be a key
//           the tree holds (see separator_between).
//
// Thread rules: accessors only read shared immutable bytes and may run on any
// thread; mutators, builders and the page store's writing operations run only
// in the single write transaction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/base.h"
#include "vorn/tree_store/page_store/header.h"
#include "vorn/tree_store/page_store/page_manager.h"
#include "vorn/types.h"

namespace vorn::tree_store {

using page_store::BtreeHeader;
using page_store::Checksum;
using page_store::PageNumber;
using Width = std::optional<uint32_t>;  // a fixed byte width; absent = variable

// The key order and stored widths one tree is built with.
struct TreeTypes {
  KeyCompare compare;
  Width key_width;
  Width value_width;

  static TreeTypes of(const KeyType& key, const ValueType& value) {
    return TreeTypes{key.compare, key.fixed_width, value.fixed_width};
  }
};

// No sound tree is deeper: every branch has two or more children and a file
// holds fewer than 2^41 pages. A deeper descent means a damaged file whose
// pages point in a cycle.
inline constexpr size_t MAX_TREE_DEPTH = 64;

// The error of a descent that went deeper than MAX_TREE_DEPTH.
StorageError too_deep(PageNumber page);

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;

// XXH3 128-bit, seed 0: the checksum of a page's used bytes.
Checksum hash_bytes(Bytes bytes);

// The packed little-endian u64 form of a page number, as branch pages store it.
PageNumber read_page_number(const uint8_t* at);
void write_page_number(uint8_t* at, PageNumber page);

Checksum read_checksum(const uint8_t* at);
void write_checksum(uint8_t* at, Checksum value);

// A read-only page: shared immutable bytes kept alive by `owner`.
struct PageRef {
  PageNumber number;
  std::shared_ptr<const void> owner;
  Bytes bytes;
};

// What keeps a writable page's bytes: the page store's own handle, held
// alone (no allocation per page), or any shared holder (stores in memory).
class PageOwner {
 public:
  PageOwner() = default;
  template <class T>
  PageOwner(std::shared_ptr<T> shared) : held_(std::shared_ptr<void>(std::move(shared))) {}
  explicit PageOwner(page_store::PageMut page) : held_(std::move(page)) {}

 private:
  std::variant<std::monostate, std::shared_ptr<void>, page_store::PageMut> held_;
};

// A writable page of the current write transaction. Releasing `owner`
// hands the bytes back to the page store's write buffer.
struct PageMut {
  PageNumber number;
  PageOwner owner;
  std::span<uint8_t> bytes;
};

// What the tree code needs of the page store, as seen by one write
// transaction (allocations are recorded in that transaction's tracker) or by
// a reader (which never allocates).
class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual Result<PageRef> get_page(PageNumber page) = 0;
  // get_page into `into`, which a descent reuses from level to level: a
  // store whose pages share one holder keeps the one `into` has, so that
  // a descent takes no share of it per page. On failure `into` is as
  // before.
  virtual Result<void> get_page_into(PageNumber page, PageRef& into) {
    auto read = get_page(page);
    if (!read) return std::unexpected(read.error());
    into = std::move(*read);
    return {};
  }
  // A page read by a walk in key order, which reads each page once.
  virtual Result<PageRef> get_page_walked(PageNumber page) { return get_page(page); }
  // Only for pages allocated since the last commit.
  virtual Result<PageMut> get_page_mut(PageNumber page) = 0;
  // A new page run of at least `bytes` bytes, recorded as uncommitted. The
  // caller writes each of the first `bytes` bytes; the rest are zero.
  virtual Result<PageMut> allocate(size_t bytes) = 0;
  // Hands a page back to its allocator at once.
  virtual Result<void> free(PageNumber page) = 0;
  // Frees the page only when it was allocated since the last commit.
  virtual Result<bool> free_if_uncommitted(PageNumber page) = 0;
  virtual bool uncommitted(PageNumber page) = 0;
  virtual uint32_t page_size() const = 0;
  // Hints that these pages of this transaction will be read next, so that
  // their loads overlap; by default nothing.
  virtual void prefetch_uncommitted(std::span<const PageNumber> pages) {}
};

// The error of a page too short to hold its type and count.
StorageError page_too_short(PageNumber page);

// The page type byte, or Corrupted for a page too short to hold one.
// Inline: every level of every get asks it.
inline Result<uint8_t> page_type(const PageRef& page) {
  if (page.bytes.size() < 4) [[unlikely]] return std::unexpected(page_too_short(page.number));
  return page.bytes[0];
}

uint64_t leaf_size(size_t pairs, uint64_t key_bytes, uint64_t value_bytes, Width key_width,
                   Width value_width);
uint64_t branch_size(size_t keys, uint64_t key_bytes, Width key_width);

// Read view of a leaf page. `open` checks every offset against the page
// length once, so the accessors after it never read outside the page; an
// offset read again later is kept inside the page too, as a reader's page
// can change under it when a damaged file let the writer reuse it.
class LeafAccessor {
 public:
  static Result<LeafAccessor> open(Bytes page, PageNumber number, Width key_width,
                                   Width value_width);

  size_t num_pairs() const { return num_pairs_; }
  Bytes key(size_t i) const;
  Bytes value(size_t i) const;
  std::pair<size_t, size_t> key_range(size_t i) const;
  std::pair<size_t, size_t> value_range(size_t i) const;
  // Start of value i; for i = num_pairs the used length.
  size_t offset_of_value(size_t i) const;
  size_t offset_of_first_value() const { return keys_end_; }
  uint64_t length_of_pairs(size_t start, size_t end) const;
  uint64_t length_of_keys(size_t start, size_t end) const;
  size_t total_length() const { return total_length_; }
  // Binary search: (index, found); without a match the insertion index.
  std::pair<size_t, bool> position(Bytes query, KeyCompare compare) const;

  Bytes page() const { return page_; }
  Width key_width() const { return key_width_; }
  Width value_width() const { return value_width_; }

 private:
  size_t key_end(size_t i) const;
  size_t value_end(size_t i) const;

  Bytes page_;
  Width key_width_, value_width_;
  size_t num_pairs_ = 0;
  size_t header_ = 0;
  size_t keys_end_ = 0;
  size_t total_length_ = 0;
};

// Read view of a branch page, checked like LeafAccessor.
class BranchAccessor {
 public:
  static Result<BranchAccessor> open(Bytes page, PageNumber number, Width key_width);

  size_t num_keys() const { return num_keys_; }
  Bytes key(size_t i) const;
  PageNumber child_page(size_t i) const;
  Checksum child_checksum(size_t i) const;
  // (child index, child page) for the query: equal to key i goes to child i.
  // `loaded`: the length of the page's head the caller has started loading
  // (a descent's preload); a search within it starts no loads of its own.
  std::pair<size_t, PageNumber> child_for_key(Bytes query, KeyCompare compare,
                                              size_t loaded = 0) const;
  size_t total_length() const { return total_length_; }
  Width key_width() const { return key_width_; }

 private:
  size_t key_end(size_t i) const;

  Bytes page_;
  Width key_width_;
  size_t num_keys_ = 0;
  size_t keys_start_ = 0;
  size_t total_length_ = 0;
};

// Checksums over the used bytes, with the engine's corruption texts.
Result<Checksum> leaf_checksum(Bytes page, PageNumber number, Width key_width,
                               Width value_width);
Result<Checksum> branch_checksum(Bytes page, PageNumber number, Width key_width);

// In-place edits of a leaf page written by the current transaction. The page
// keeps the canonical layout: it is byte-identical over its used length to a
// leaf built from the new pair sequence.
class LeafMutator {
 public:
  LeafMutator(std::span<uint8_t> page, PageNumber number, Width key_width, Width value_width);

  // Whether insert(i, overwrite, key, value) fits the page's free tail. A page
  // larger than one base page takes new pairs in place only at its end.
  static bool sufficient_insert_inplace_space(const LeafAccessor& leaf, PageNumber number,
                                              size_t page_length, size_t i, bool overwrite,
                                              Bytes key, Bytes value);

  // Where a new pair at i goes, taken from a view of the page's bytes (or
  // of an identical copy) before it is opened for writing.
  struct InsertAt {
    size_t pairs, keys_end, used, key_at, value_at;
  };
  static InsertAt insert_at(const LeafAccessor& leaf, size_t i);

  // Returns where the value now starts in the page.
  size_t insert(size_t i, bool overwrite, Bytes key, Bytes value);
  // A new pair at i, placed as `at` (from insert_at for i) says.
  size_t insert_new(size_t i, Bytes key, Bytes value, const InsertAt& at);
  void remove(size_t i);
  // remove with `leaf`, this page's own accessor as opened: the page is
  // not read through a second time.
  void remove(size_t i, const LeafAccessor& leaf);
  // Keeps the first `keep` pairs (at least one) and zeroes the bytes the
  // others used.
  void truncate(size_t keep);
  // Drops the first `count` pairs (keeping at least one) in one move and
  // zeroes the bytes freed at the end.
  void remove_front(size_t count);

 private:

  // The leaf's used bytes, copied into this thread's scratch buffer (valid
  // until the next edit on the thread).
  const ByteVec& used_copy() const;

  std::span<uint8_t> page_;
  PageNumber number_;
  Width key_width_, value_width_;
};

// Edits of a branch page written by the current transaction, in place. The
// page keeps the canonical layout, as LeafMutator's leaves do.
class BranchMutator {
 public:
  explicit BranchMutator(std::span<uint8_t> page);
  // Overwrites one child's page number and checksum.
  void write_child_page(size_t i, PageNumber child, Checksum checksum);
  // Child i split in two: `left` takes its slot, `key` follows it and
  // `right` becomes child i + 1; the later keys and children move up one.
  // The branch's used bytes grow by branch_size(1, key.size(), key_width)
  // less 32, which must fit the page.
  void insert_child(size_t i, PageNumber left, Checksum left_checksum, Bytes key, PageNumber right,
                    Checksum right_checksum, Width key_width);
  // Drops the first child and the first key; the later ones move down one.
  // The branch must keep at least one key.
  void remove_first_child(Width key_width);

 private:
  std::span<uint8_t> page_;
};

// Writes the pairs of one leaf in order into a page, checking at the end that
// the page came out exactly as announced.
class RawLeafBuilder {
 public:
  RawLeafBuilder(std::span<uint8_t> page, Width key_width, Width value_width, size_t num_pairs,
                 size_t provisioned_key_bytes);
  void append(Bytes key, Bytes value);
  void finish() const;

 private:
  std::span<uint8_t> page_;
  Width key_width_, value_width_;
  size_t num_pairs_;
  size_t provisioned_key_bytes_;
  size_t header_;
  size_t written_ = 0;
  size_t key_end_ = 0;
  size_t value_end_ = 0;
};

class RawBranchBuilder {
 public:
  RawBranchBuilder(std::span<uint8_t> page, size_t num_keys, Width key_width);
  void write_first_page(PageNumber child, Checksum checksum);
  void write_nth_key(Bytes key, PageNumber child, Checksum checksum, size_t n);
  void finish() const;

 private:
  std::span<uint8_t> page_;
  size_t num_keys_;
  Width key_width_;
  size_t keys_written_ = 0;
  size_t key_end_ = 0;
};

// The key a branch keeps between two neighbouring leaves: every key of the
// left one is <= it and every key of the right one is greater. In a tree of
// variable-width keys in bytewise order it is the shortest head of the
// right leaf's first key that is past the left leaf's last key (whole UTF-8
// characters, so that text keys stay text), when one is shorter than that
// last key; otherwise the last key itself. Shorter keys let a branch hold
// more children, so a large tree is shallower and has fewer branch pages.
Bytes separator_between(Bytes last_left, Bytes first_right, const TreeTypes& types);

struct LeafSplit {
  PageMut left;
  ByteVec separator;  // the last key of the left page
  PageMut right;
};

// Collects the pairs of a new leaf (borrowed bytes: the pages they come from
// must stay alive until build) and writes it, split in two when needed.
class LeafBuilder {
 public:
  LeafBuilder(PageStore& store, size_t capacity, Width key_width, Width value_width);

  void push(Bytes key, Bytes value);
  void push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip);
  size_t num_pairs() const { return pairs_.size(); }
  bool should_split() const;
  Result<PageMut> build();
  // Splits after pair split_index().
  Result<LeafSplit> build_split();
  // Splits after pair d - 1 (0 < d < pairs).
  Result<LeafSplit> build_split_at(size_t d);

  // The left page's pair count of build_split.
  size_t split_index() const;
  // The key of pair i as pushed.
  Bytes key(size_t i) const { return pairs_[i].first; }
  // Leaf size of pairs [begin, end).
  uint64_t size_of(size_t begin, size_t end) const;
  // A page of pairs [begin, end) alone: the right half of a split whose
  // left half stays where it is.
  Result<PageMut> build_range(size_t begin, size_t end);

 private:
  Result<PageMut> write(size_t begin, size_t end, uint64_t key_bytes, uint64_t value_bytes);
  // The key and value bytes of pairs [begin, end).
  std::pair<uint64_t, uint64_t> bytes_of(size_t begin, size_t end) const;

  PageStore& store_;
  Width key_width_, value_width_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  uint64_t total_key_bytes_ = 0;
  uint64_t total_value_bytes_ = 0;
};

struct BranchSplit {
  PageMut left;
  ByteVec middle;  // moves up to the parent; stored in neither half
  PageMut right;
};

class BranchBuilder {
 public:
  BranchBuilder(PageStore& store, size_t child_capacity, Width key_width);

  void push_child(PageNumber child, Checksum checksum);
  void push_key(Bytes key);
  void push_all(const BranchAccessor& branch);
  // Replaces child i after it was pushed.
  void replace_child(size_t i, PageNumber child, Checksum checksum);
  size_t num_children() const { return children_.size(); }
  std::pair<PageNumber, Checksum> child(size_t i) const { return children_[i]; }
  // Used bytes of a branch holding the keys pushed so far.
  uint64_t size() const { return branch_size(keys_.size(), total_key_bytes_, key_width_); }
  bool should_split() const;
  Result<PageMut> build();
  // Splits at the middle key.
  Result<BranchSplit> build_split();
  // Splits at key d (0 < d < keys - 1: both halves keep a key); false when
  // a half would not fit a base page.
  bool split_fits(size_t d) const;
  Result<BranchSplit> build_split_at(size_t d);
  // Writes the branch over `page` (one that must not split and at least
  // size() bytes long), zeroing the bytes after it; the pushed keys must
  // not lie in `page`.
  void build_into(std::span<uint8_t> page) const;

 private:
  Result<PageMut> write(size_t first_key, size_t end_key, uint64_t key_bytes);
  void write_keys(std::span<uint8_t> page, size_t first_key, size_t end_key) const;

  PageStore& store_;
  Width key_width_;
  std::vector<std::pair<PageNumber, Checksum>> children_;
  std::vector<Bytes> keys_;
  uint64_t total_key_bytes_ = 0;
};

// One stored key or value handed to a caller. Over a read-only page it shares
// the page's bytes; otherwise it owns a private copy (every read made inside
// a write transaction, so that no guard sees a page change under it).
class AccessGuard {
 public:
  static AccessGuard over_page(PageRef page, size_t offset, size_t length);
  static AccessGuard owned(Bytes bytes);

  Bytes value() const;
  bool is_owned() const { return std::holds_alternative<ByteVec>(page_); }

 private:
  std::variant<PageRef, ByteVec> page_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

}  // namespace vorn::tree_store
