#pragma once
// Walks over one B-tree: BtreeRangeIter yields the entries between two bounds
// in ascending key order; BtreeExtractIf removes each entry it yields; and
// AllPageNumbersBtreeIter yields every page of a tree once, a branch before
// its children, children left to right.
//
// A walk reads a page once per cursor passing it. A page read that fails is
// yielded as one error item, after which the walk yields nothing more. A tree
// must not be changed while a walk over it is live, except through the
// extracting walk itself.
//
// Thread rules: an iterator belongs to one transaction and is used by one
// thread at a time; items share immutable page bytes and may outlive it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/mutex.h"
#include "vorn/tree_store/btree_base.h"
#include "vorn/tree_store/btree_mutator.h"

namespace vorn::tree_store {

struct RangeBound {
  enum class Kind { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  ByteVec key;

  static RangeBound unbounded() { return {}; }
  static RangeBound included(Bytes key) { return {Kind::Included, ByteVec(key.begin(), key.end())}; }
  static RangeBound excluded(Bytes key) { return {Kind::Excluded, ByteVec(key.begin(), key.end())}; }
};

// A start bound (unbounded or an included key) and an end bound.
struct KeyRange {
  RangeBound start;
  RangeBound end;

  static KeyRange all() { return {}; }
};

// One yielded entry: its key and value bytes, kept alive by `owner` (the
// leaf page, or a private copy for walks inside a write transaction).
struct EntryGuard {
  std::shared_ptr<const void> owner;
  Bytes key;
  Bytes value;
};

// The page path of a cursor: the pages from the root down, each with the
// index of the pair (leaf) or child (branch) it stands on.
class TreeCursor {
 public:
  struct Level {
    PageRef page;
    size_t index = 0;
    size_t count = 0;  // pairs of a leaf, children of a branch
    std::optional<LeafAccessor> leaf;
    std::optional<BranchAccessor> branch;
  };

  bool at_entry() const { return !path_.empty(); }
  const Level& top() const { return path_.back(); }

  // Descends from `page` to the first pair of its subtree.
  Result<void> descend_first(PageStore& store, PageRef page, TreeTypes types);
  // Descends towards `query`: to the first pair not less than it.
  Result<void> descend_to(PageStore& store, PageRef page, TreeTypes types, Bytes query);
  // One pair forward; leaves the cursor empty after the last pair.
  Result<void> advance(PageStore& store, TreeTypes types);
  // Moves past the end of an exhausted leaf to the next pair, if any.
  Result<void> settle(PageStore& store, TreeTypes types);
  // Moves past the rest of the current leaf to the next pair, if any.
  Result<void> skip_leaf(PageStore& store, TreeTypes types);

 private:
  Result<void> push(PageStore& store, PageRef page, TreeTypes types, std::optional<Bytes> query);

  std::vector<Level> path_;
};

class BtreeRangeIter {
 public:
  // `copy_entries`: yield private copies instead of sharing the page bytes.
  static Result<BtreeRangeIter> make(const KeyRange& range, std::optional<PageNumber> root,
                                     std::shared_ptr<PageStore> store, TreeTypes types,
                                     bool copy_entries);

  // None at the end; an error item ends the walk.
  std::optional<Result<EntryGuard>> next();
  // How many entries next() would still yield, or the error it would end
  // with: a walk without an end bound counts whole leaves (reading the same
  // pages in the same order), one with an end bound counts entry by entry.
  // The walk is finished afterwards.
  Result<uint64_t> count_rest();

 private:
  bool before_end(Bytes key) const;

  std::shared_ptr<PageStore> store_;
  TreeTypes types_{};
  TreeCursor cursor_;
  RangeBound end_;
  bool copy_entries_ = false;
  bool advance_needed_ = false;
  bool finished_ = true;
};

// The shared list of pages released by a write transaction's trees but not
// yet reusable; the transaction decides when they become free.
struct FreedPages {
  FreedPages() = default;
  // A list no other thread sees yet.
  explicit FreedPages(std::vector<PageNumber> initial) : pages(std::move(initial)) {}

  kit::Mutex mutex;
  std::vector<PageNumber> pages VD_GUARDED_BY(mutex);
};

// A range walk that removes every yielded entry from the tree. Its deletions
// copy every changed page instead of editing it, and the pages they release
// are settled only when the walk is destroyed, so the pages under the cursor
// stay intact. Entries the walk did not reach stay in the tree.
class BtreeExtractIf {
 public:
  using Predicate = std::function<bool(Bytes key, Bytes value)>;

  BtreeExtractIf(BtreeRangeIter inner, std::optional<BtreeHeader>& root,
                 std::shared_ptr<PageStore> store, std::shared_ptr<FreedPages> freed,
                 std::shared_ptr<WriteFailure> failure, TreeTypes types, Predicate predicate);
  ~BtreeExtractIf();
  BtreeExtractIf(BtreeExtractIf&&) = default;
  BtreeExtractIf& operator=(BtreeExtractIf&&) = delete;

  std::optional<Result<EntryGuard>> next();

 private:
  BtreeRangeIter inner_;
  std::optional<BtreeHeader>* root_;
  std::shared_ptr<PageStore> store_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<WriteFailure> failure_;  // may be null
  TreeTypes types_;
  Predicate predicate_;
  std::vector<PageNumber> deferred_frees_;
};

class AllPageNumbersBtreeIter {
 public:
  static Result<AllPageNumbersBtreeIter> make(PageNumber root, Width key_width, Width value_width,
                                              std::shared_ptr<PageStore> store);

  std::optional<Result<PageNumber>> next();

 private:
  struct Pending {
    PageRef page;
    BranchAccessor branch;
    size_t next_child = 0;
  };

  Result<void> push(PageRef page);

  std::shared_ptr<PageStore> store_;
  Width key_width_, value_width_;
  std::optional<PageNumber> first_;
  std::vector<Pending> stack_;
  bool finished_ = false;
};

}  // namespace vorn::tree_store
