#pragma once
// One insertion or deletion in a copy-on-write B-tree. A MutateHelper is made
// around the tree's root slot for a single operation. Committed pages are
// never changed: each changed node is written as a new page bottom-up and the
// page it replaces is released. A page the current write transaction wrote
// itself may be edited in place instead (when `modify_uncommitted` is set).
//
// Released pages go back to the allocator at once when this transaction
// allocated them (and `modify_uncommitted` holds); every other released page
// is appended to `freed`, whose fate the transaction decides.
//
// Every page written or edited is recorded with UNCOMPUTED_CHECKSUM until the
// transaction finalises the tree's checksums.
//
// Values handed back (old or removed values) are private copies: the removal
// or replacement is complete when the call returns.
//
// Thread rules: only the write transaction's thread; the caller holds the
// freed list's lock for the whole call.

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "kit/mutex.h"
#include "vorn/tree_store/btree_base.h"

namespace vorn::tree_store {

inline constexpr Checksum UNCOMPUTED_CHECKSUM = 999;

// The bytes of a value just written, inside its (writable) leaf page.
struct MutableValueGuard {
  PageMut page;
  size_t offset = 0;
  size_t length = 0;

  std::span<uint8_t> value() const { return page.bytes.subspan(offset, length); }
};

struct InsertOutcome {
  std::optional<AccessGuard> old_value;
  MutableValueGuard inserted;
};

// One pair of a run of insertions; both borrowed for the call.
struct KeyValue {
  Bytes key;
  Bytes value;
};

// A leaf of this transaction that an insertion just wrote, and the range of
// keys the branches above it send there: `lower` < key <= `upper` (an absent
// bound is open). Every page from the root down to it is of this
// transaction, with its checksum left uncomputed, so a later key of that
// range that fits the leaf can be written there in place and nothing above
// it changes. Valid only until the tree is changed in any other way.
struct LeafHint {
  PageNumber leaf;
  std::optional<ByteVec> lower;
  std::optional<ByteVec> upper;
  // The branch of this transaction that holds the leaf as child `index`,
  // when it stayed where it was, and the upper bound of the keys the
  // branches above send to it (absent: open).
  std::optional<PageNumber> parent;
  size_t index = 0;
  std::optional<ByteVec> parent_upper;
};

// The first failed mutation of a write transaction. A mutation that fails
// part-way may already have released pages of the tree it changed, so from
// then on the transaction may only abort.
// Every mutation asks first; while none failed the answer costs no lock.
class WriteFailure {
 public:
  void record(const StorageError& error);
  // Whether a mutation failed: one load, no lock.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<StorageError> error() const;

 private:
  mutable kit::Mutex mutex_;
  std::optional<StorageError> error_ VD_GUARDED_BY(mutex_);
  std::atomic<bool> failed_{false};  // set once error_ is
};

class MutateHelper {
 public:
  MutateHelper(std::optional<BtreeHeader>& root, PageStore& store,
               std::vector<PageNumber>& freed, TreeTypes types, bool modify_uncommitted);

  Result<InsertOutcome> insert(Bytes key, Bytes value);
  // Inserts into the hint's leaf, whose range holds the key, where it is,
  // as insert would; none (and nothing changed) when insert would do more
  // than edit that leaf in place. The next key of an `ascending` run that
  // no longer fits the leaf gets a new leaf beside it, as insert would
  // split the leaf, when the hint's parent can take it: the hint then moves
  // to the new leaf.
  Result<std::optional<InsertOutcome>> insert_into_leaf(LeafHint& hint, Bytes key, Bytes value, bool ascending);
  // Writes a start of `pairs` into the hint's leaf's range in one go: keys
  // ascending and in range, merged with the leaf's pairs (a key the leaf
  // holds gets the new value). Up to a few pages of them are cut into full
  // leaves, the first rewritten where it is and the others new beside it,
  // when the hint's parent takes them where it is; else only as many as
  // fit the leaf. A committed leaf (the hint moved beside its leaf) is
  // copied once with the pairs merged in, the copy taking its slot in the
  // parent, and released; it stays where it is when every pair goes past
  // its end. The hint moves to the leaf of the last pair written.
  // Returns how many pairs were written; 0 when insert would do more than
  // that (nothing changed then).
  Result<size_t> insert_run_into_leaf(LeafHint& hint, std::span<const KeyValue> pairs);
  // Moves the hint to the leaf beside it under the same parent that holds
  // `key`, a key past the hint's range; the leaf may be committed. False
  // (the hint unchanged) when the parent is not of this transaction or
  // the key lies past the parent's range.
  Result<bool> move_hint_beside(LeafHint& hint, Bytes key);
  // The insertion is the next of an ascending run into the same leaf: a
  // full leaf of this transaction splits where the run goes on instead of
  // in the middle.
  void set_sequential(bool sequential) { sequential_ = sequential; }
  // After a successful insert: the leaf the next key of an ascending run
  // most likely goes to, when the tree allows writing there directly.
  std::optional<LeafHint> take_hint();
  // Overwrites the value of a present key along a path of pages this
  // transaction wrote; the new value must not be longer than the old one.
  Result<void> insert_inplace(Bytes key, Bytes value);
  // The removed value, or none when the key is absent.
  Result<std::optional<AccessGuard>> remove(Bytes key);
  // Removes the first entry in one descent along the leftmost path; its key
  // and value, or none when the tree is empty.
  Result<std::optional<std::pair<AccessGuard, AccessGuard>>> remove_first();
  // After remove_first: the leaf that now holds the first entry, when the
  // removal left it where it is or rewrote it alone on a page of this
  // transaction, every page above it of this transaction with its checksum
  // left uncomputed; none when the tree changed in any other way.
  std::optional<PageNumber> first_leaf() const { return first_leaf_; }
  // With first_leaf(): the branch of this transaction that holds it as its
  // first child, when the leaf is not the root.
  std::optional<PageNumber> first_parent() const { return first_parent_; }

  // The page-release rule shared by insertion and deletion.
  Result<void> conditional_free(PageNumber page);

  struct Sibling {
    ByteVec separator;
    PageNumber page;
    Checksum checksum;
  };

  struct InsertionResult {
    PageNumber new_root;
    Checksum root_checksum;
    std::optional<Sibling> additional_sibling;
    MutableValueGuard inserted;
    std::optional<AccessGuard> old_value;
  };

  struct Subtree { PageNumber page; Checksum checksum; };
  struct DeletedLeaf {};
  // A leaf that would be less than a third full; `bytes` is a copy of the old
  // leaf, which still holds pair `deleted`. The old page is already released.
  struct PartialLeaf { ByteVec bytes; PageNumber number; size_t deleted; };
  struct PartialBranch { PageNumber page; Checksum checksum; };
  struct DeletedBranch { PageNumber page; Checksum checksum; };
  using DeletionResult =
      std::variant<Subtree, DeletedLeaf, PartialLeaf, PartialBranch, DeletedBranch>;

  // The result of a rebuilt branch: one child left, underfull or a subtree.
  Result<DeletionResult> finalize_branch_builder(BranchBuilder& builder);

 private:
  struct Deletion {
    DeletionResult result;
    std::optional<AccessGuard> removed;
  };

  // A page a removal descends to or merges with. A drain from the front
  // reads each committed page on its way once (it is copied or released
  // then): as a private copy from the file, not through the mapping, whose
  // faults cost more than the read.
  Result<PageRef> read_for_removal(PageNumber page);
  Result<InsertionResult> insert_helper(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<InsertionResult> insert_leaf(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<InsertionResult> insert_branch(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<void> insert_inplace_helper(PageMut page, Bytes key, Bytes value);
  // Writes the pair into the leaf where it is; `page` is released first.
  Result<MutableValueGuard> insert_in_place(PageRef& page, const LeafAccessor& leaf, size_t k, bool found,
                                            Bytes key, Bytes value);
  // Records which leaf of a leaf-level result to hint.
  void note_leaf(const InsertionResult& result, Bytes key);
  // The new leaf of insert_into_leaf's ascending run, linked into the
  // hint's parent.
  Result<std::optional<InsertOutcome>> append_beside(LeafHint& hint, const LeafAccessor& leaf, Bytes key,
                                                     Bytes value);
  // The hint's parent, when it can take new children after the hint's leaf
  // where it is, and how many of them, with separators of the given sizes
  // (the first ones); none when not one.
  Result<std::optional<std::pair<PageMut, size_t>>> parent_with_room(const LeafHint& hint,
                                                                     std::span<const size_t> separator_sizes);
  // The hint's parent, when it is of this transaction on a base page and
  // holds the hint's leaf where the hint says.
  Result<std::optional<PageMut>> editable_parent(const LeafHint& hint);
  // How many new children, with separators of the given sizes (the first
  // ones), the parent takes where it is.
  size_t room_for_children(const PageMut& parent, std::span<const size_t> separator_sizes) const;

  Result<Deletion> delete_helper(PageRef page, Checksum checksum, Bytes key);
  Result<Deletion> delete_leaf(PageRef page, Checksum checksum, Bytes key);
  Result<Deletion> delete_branch(PageRef page, Checksum checksum, Bytes key);
  Result<void> merge_leaf(const BranchAccessor& branch, size_t i, size_t s, PartialLeaf& partial,
                          BranchBuilder& outer, std::vector<PageNumber>& released,
                          ByteVec& held_separator);
  Result<void> merge_branch(const BranchAccessor& branch, size_t i, size_t s,
                            std::optional<PageNumber> partial, PageNumber child,
                            Checksum child_checksum, BranchBuilder& outer,
                            std::vector<PageNumber>& released, ByteVec& held_separator);

  std::optional<BtreeHeader>& root_;
  PageStore& store_;
  std::vector<PageNumber>& freed_;
  TreeTypes types_;
  bool modify_uncommitted_;
  size_t depth_ = 0;  // levels of the current descent
  bool first_ = false;                  // removing the first entry, whatever its key
  std::optional<AccessGuard> first_key_;  // the first entry's key, once removed
  std::optional<PageNumber> first_leaf_;  // see first_leaf()
  std::optional<PageNumber> first_parent_;  // see first_parent()
  bool sequential_ = false;
  // The hint of the current insertion: the bounds narrowed on the way down.
  std::optional<ByteVec> lower_, upper_;
  std::optional<PageNumber> hinted_leaf_;
  bool hinted_right_ = false;  // the hinted leaf is the right part of a split
  std::optional<PageNumber> parent_;
  size_t parent_index_ = 0;
  std::optional<ByteVec> parent_upper_;
};

}  // namespace vorn::tree_store
