#pragma once
// Handles on one B-tree. Btree is a read-only snapshot view (point lookups,
// last entry, ranges). BtreeMut is the writable tree of a write transaction:
// it also inserts, removes, extracts, verifies and finalises checksums.
// RawBtree verifies the checksum chain, UntypedBtree walks every page and
// UntypedBtreeMut finalises the checksums of the pages a transaction wrote;
// those three know the key and value types only by their widths.
//
// Reads made through a BtreeMut hand out private copies, so that no guard
// shares the bytes of a page that the transaction may still change.
//
// A mutation that fails part-way may already have released pages of the old
// tree; it records the error in the transaction's WriteFailure, and every
// later mutation through any tree sharing it answers that error: only abort
// is possible then.
//
// A BtreeMut also remembers the leaf the last pop_first left the first entry
// in, and its parent, and drains them from there while nothing else changed
// the tree. The pairs it takes from that leaf stay in its bytes until the
// leaf empties, when it leaves its parent whole, or until the tree is used
// in any other way (its root read included), when the leaf drops them in
// one move; a committed leaf is then copied once with what is left.
//
// A BtreeMut remembers the leaf its last insertion wrote and that leaf's key
// range (LeafHint): the next key in the range that fits the leaf is written
// there without a descent, and a leaf that an ascending run fills splits
// where the run goes on, so runs of sorted keys leave full leaves. Any other
// change of the tree forgets it.
//
// Thread rules: Btree and the raw handles only read pages and may be used by
// readers in parallel with the writer. BtreeMut runs only in the single write
// transaction; insert, insert_run, insert_reserve, remove and pop_first hold
// the freed list's lock for the whole operation (a pop_first that takes a
// pair inside the held first leaf, and so releases no page, takes none).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/tree_store/btree_base.h"
#include "vorn/tree_store/btree_iters.h"
#include "vorn/tree_store/btree_mutator.h"

namespace vorn::tree_store {

// How a tree's pages stand, level by level from the root: how many pages
// each level has and how many of their bytes are used.
struct TreeLevel {
  uint64_t pages = 0;
  uint64_t page_bytes = 0;  // the pages' lengths
  uint64_t used_bytes = 0;  // the bytes their content uses
  uint64_t entries = 0;     // children of a branch level, pairs of a leaf level
};
using TreeShape = std::vector<TreeLevel>;

class Btree {
 public:
  // Reads the root page once when there is a root, and opens a branch root
  // once for every get (one that does not open is refused by each get).
  static Result<Btree> make(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store,
                            TreeTypes types);

  std::optional<BtreeHeader> root() const { return root_; }
  Result<std::optional<AccessGuard>> get(Bytes key) const;
  Result<std::optional<std::pair<AccessGuard, AccessGuard>>> last() const;
  Result<BtreeRangeIter> range(const KeyRange& range) const;
  // Reads every page once; empty for an empty tree.
  Result<TreeShape> shape() const;

 private:
  std::optional<BtreeHeader> root_;
  std::optional<PageRef> root_page_;
  // The root's view when it is a branch, opened (and its offsets checked)
  // once for every get; it reads the bytes root_page_ keeps.
  std::optional<BranchAccessor> root_branch_;
  std::shared_ptr<PageStore> store_;
  TreeTypes types_{};
};

class BtreeMut {
 public:
  BtreeMut(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store,
           std::shared_ptr<FreedPages> freed, std::shared_ptr<WriteFailure> failure,
           TreeTypes types);

  // A move takes the pops held in the first leaf along: the moved-from
  // tree holds none, so that they are written back once.
  BtreeMut(BtreeMut&& other) noexcept;
  BtreeMut& operator=(BtreeMut&& other) noexcept;
  BtreeMut(const BtreeMut&) = delete;
  BtreeMut& operator=(const BtreeMut&) = delete;

  // The root, with the pairs pop_first took applied to the pages first (a
  // failure there is recorded as the transaction's WriteFailure).
  std::optional<BtreeHeader> get_root() const;
  // The entry count, kept by every change (pops still held in the first
  // leaf included); the pages are left as they are.
  uint64_t length() const { return root_ ? root_->length : 0; }

  Result<std::optional<AccessGuard>> get(Bytes key) const;
  Result<std::optional<std::pair<AccessGuard, AccessGuard>>> last() const;
  Result<BtreeRangeIter> range(const KeyRange& range) const;

  // The replaced value, or none when the key was new.
  Result<std::optional<AccessGuard>> insert(Bytes key, Bytes value);
  // Inserts each pair as insert would, one after another, and drops the
  // replaced values. A stretch of the pairs in ascending key order is
  // written a leaf at a time: into the leaf the last insertion wrote, past
  // its last key into new leaves beside it, and past its range into the
  // next leaves of its parent, a committed one copied once with its share
  // of the run. Pairs in any other order are inserted one by one.
  Result<void> insert_run(std::span<const KeyValue> pairs);
  // Inserts `length` zero bytes and returns them for the caller to fill. The
  // guard holds the leaf open for writing: release it before the tree is
  // used again.
  Result<MutableValueGuard> insert_reserve(Bytes key, uint32_t length);
  // Overwrites a present key's value along pages this transaction wrote; the
  // value must not grow.
  Result<void> insert_inplace(Bytes key, Bytes value);
  // The removed value, or none when the key was absent.
  Result<std::optional<AccessGuard>> remove(Bytes key);
  // Removes the first entry and returns copies of its key and value.
  Result<std::optional<std::pair<AccessGuard, AccessGuard>>> pop_first();
  Result<BtreeExtractIf> extract_from_if(const KeyRange& range, BtreeExtractIf::Predicate pred);

  Result<bool> verify_checksum() const;
  // Computes the checksums of every page this transaction wrote, bottom-up,
  // and stores the resulting root.
  Result<std::optional<BtreeHeader>> finalize_dirty_checksums();

 private:
  // The last insertion's leaf, valid while the tree is as that insertion
  // left it: same root page and entry count.
  struct InsertHint {
    LeafHint leaf;
    PageNumber root;
    uint64_t length = 0;
    ByteVec last_key;
  };

  Result<void> check_not_failed() const;
  Result<InsertOutcome> insert_outcome(Bytes key, Bytes value);
  // insert_outcome with the freed list's lock held and the failure checked.
  // `run_goes_on`: a greater key follows this one in a run, so a split
  // is made where the run goes on even without a hint.
  Result<InsertOutcome> insert_locked(Bytes key, Bytes value, bool run_goes_on = false)
      VD_REQUIRES(freed_->mutex);
  bool hint_covers(Bytes key) const;
  // The tree is as the hint's insertion left it.
  bool hint_current() const;
  // And the hinted leaf is of this transaction.
  bool hint_usable() const;

  std::optional<InsertHint> hint_;

  // The leaf holding the first entry, as the last pop_first left it: while
  // the tree is unchanged since (same root page and entry count, checksums
  // uncomputed), the next pop_first takes the next pair there without a
  // descent. The first `taken` pairs of the leaf are already popped: they
  // stay in its bytes until settle() drops them. `held` is a private copy
  // of the leaf, read through `view`, that the popped pairs share: no
  // change or reuse of the page reaches them.
  // The leaf is of this transaction, or committed and child 0 of `parent`,
  // which is then of this transaction. The parent, when known, is of this
  // transaction: the leaf's last pair takes the leaf out of it where it is,
  // and the next leaf, as it is, becomes the first.
  struct FirstLeafHint {
    PageNumber leaf;
    PageNumber root;
    uint64_t length = 0;
    std::optional<PageNumber> parent;
    size_t taken = 0;
    PageRef held;
    std::optional<LeafAccessor> view;
  };
  mutable std::optional<FirstLeafHint> first_hint_;
  // The tree is as the last pop_first left it.
  bool first_hint_current() const;
  using Popped = Result<std::optional<std::pair<AccessGuard, AccessGuard>>>;
  // The pair at `taken` of the held leaf, sharing its copy, made where the
  // caller's result lies (no move of the guards on the way out).
  Popped held_pair() const;
  // pop_first of a pair of the held leaf that is not its last: the pair is
  // taken where it is.
  Popped take_held_pair();
  // pop_first from the hinted leaf; none (nothing changed) when the pop
  // needs a descent.
  Popped pop_from_first_leaf() VD_REQUIRES(freed_->mutex);
  // Drops the emptied first leaf from its parent and makes the next one
  // first; false (nothing changed) when the parent would keep fewer than
  // two children.
  Result<bool> advance_first_leaf() VD_REQUIRES(freed_->mutex);
  // Writes the pops still held in the first leaf into the pages and forgets
  // the first leaf. Every use of the tree but pop_first starts with it.
  Result<void> settle() const;
  Result<void> settle_locked() const VD_REQUIRES(freed_->mutex);
  template <class T>
  Result<T> note(Result<T> result) const {
    if (!result) failure_->record(result.error());
    return result;
  }

  std::optional<BtreeHeader> root_;
  std::shared_ptr<PageStore> store_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<WriteFailure> failure_;
  TreeTypes types_;
};

// The verdict of a verification that met an error: damage (a page outside
// the file, or one that does not decode) is a failed verification, false;
// read and other storage failures stay errors.
inline Result<bool> verification_failure(StorageError error) {
  if (error.kind == StorageError::Kind::Corrupted) return false;
  return std::unexpected(std::move(error));
}

struct RawBtree {
  std::optional<BtreeHeader> root;
  Width key_width, value_width;
  std::shared_ptr<PageStore> store;

  Result<bool> verify_checksum() const;
  // Depth-first: a checksum that cannot be computed, a wrong checksum, an
  // unknown page type or a page outside the file give false; only read
  // errors are errors.
  Result<bool> verify_checksum_helper(PageNumber page, Checksum expected,
                                      size_t depth = 0) const;
};

struct UntypedBtree {
  // The page path from the root down to the visited page.
  using Visitor = std::function<Result<void>(const std::vector<PageNumber>& path)>;

  std::optional<BtreeHeader> root;
  Width key_width, value_width;
  std::shared_ptr<PageStore> store;

  // Pre-order over every page; nothing for an empty tree.
  Result<void> visit_all_pages(const Visitor& visitor) const;
  Result<void> visit_pages_helper(std::vector<PageNumber>& path, const Visitor& visitor) const;
};

struct UntypedBtreeMut {
  using LeafVisitor = std::function<Result<void>(PageMut& leaf)>;

  std::optional<BtreeHeader> root;
  Width key_width, value_width;
  std::shared_ptr<PageStore> store;

  Result<std::optional<BtreeHeader>> finalize_dirty_checksums();
  Result<Checksum> finalize_dirty_checksums_helper(PageNumber page);
  // Visits every leaf page this transaction wrote.
  Result<void> dirty_leaf_visitor(const LeafVisitor& visitor);
  Result<void> dirty_leaf_visitor_helper(PageNumber page, const LeafVisitor& visitor);
};

}  // namespace vorn::tree_store
