/*
 * Walks a B-tree's pages in three ways: entries in key order within a range, entries removed while
 * they are walked, and the numbers of the tree's pages. A cursor keeps the path from root to leaf
 * as a stack, and the range iterator drives it one entry or one whole leaf at a time. The
 * extracting iterator wraps a range iterator and removes each match from the tree through a
 * mutator, holding back page frees until it is destroyed. The page walker keeps its own stack of
 * branches and reports parents before their children.
 */
#include "vorn/tree_store/btree_iters.h"

#include <string>

#include "vorn/tree_store/btree_mutator.h"

namespace vorn::tree_store {

namespace {

// An empty page has no type byte to read, so it is reported as type 0.
StorageError unknown_page_type(const PageRef& page) {
  return StorageError::corrupted("Page " + page.number.text() + " corrupted. Unknown page type " +
                                 std::to_string(page.bytes.empty() ? 0 : page.bytes[0]));
}

}  // namespace

// ------------------------------------------------------------------- cursor

Result<void> TreeCursor::push(PageStore& store, PageRef page, TreeTypes types,
                              std::optional<Bytes> query) {
  for (;;) {
    // The path includes the leaf. The limit also ends the loop in a damaged tree where a child
    // number leads back to one of its ancestors.
    if (path_.size() >= MAX_TREE_DEPTH) return std::unexpected(too_deep(page.number));
    auto type = page_type(page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto leaf = LeafAccessor::open(page.bytes, page.number, types.key_width, types.value_width);
      if (!leaf) return std::unexpected(leaf.error());
      // The position can equal the pair count: a leaf with 10 and 20 gives 2 for the query 25,
      // because a separator may lie above the last key of the leaf to its left. Callers therefore
      // run settle after a descent with a query.
      size_t index = query ? leaf->position(*query, types.compare).first : 0;
      path_.push_back(Level{std::move(page), index, leaf->num_pairs(), *leaf, std::nullopt});
      return {};
    }
    if (*type != BRANCH) return std::unexpected(unknown_page_type(page));
    auto branch = BranchAccessor::open(page.bytes, page.number, types.key_width);
    if (!branch) return std::unexpected(branch.error());
    size_t index = query ? branch->child_for_key(*query, types.compare).first : 0;
    PageNumber child = branch->child_page(index);
    // For a branch, index is the child now on the path and count is the number of children, one
    // more than the keys: 3 keys give children 0 to 3.
    path_.push_back(Level{std::move(page), index, branch->num_keys() + 1, std::nullopt, *branch});
    auto next = store.get_page(child);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
  }
}

Result<void> TreeCursor::descend_first(PageStore& store, PageRef page, TreeTypes types) {
  auto pushed = push(store, std::move(page), types, std::nullopt);
  if (!pushed) return pushed;
  return settle(store, types);
}

Result<void> TreeCursor::descend_to(PageStore& store, PageRef page, TreeTypes types,
                                    Bytes query) {
  auto pushed = push(store, std::move(page), types, query);
  if (!pushed) return pushed;
  return settle(store, types);
}

Result<void> TreeCursor::advance(PageStore& store, TreeTypes types) {
  if (path_.empty()) return {};
  ++path_.back().index;
  return settle(store, types);
}

// Restores the rule that the top of the path is a leaf with an entry at its index, or that the
// path is empty at the end of the tree. With a leaf used up under child 0 of a 3-child branch, the
// leaf is popped, the branch moves to child 1, and the descent takes the leftmost path from there.
// Branches on their last child are popped too.
Result<void> TreeCursor::settle(PageStore& store, TreeTypes types) {
  if (path_.empty() || path_.back().index < path_.back().count) return {};
  path_.pop_back();
  while (!path_.empty()) {
    Level& level = path_.back();
    if (++level.index < level.count) {
      auto child = store.get_page(level.branch->child_page(level.index));
      if (!child) {
        // A failed step empties the path, so a later advance does nothing instead of resuming from
        // a half-built path.
        path_.clear();
        return std::unexpected(child.error());
      }
      auto pushed = push(store, std::move(*child), types, std::nullopt);
      if (!pushed) path_.clear();
      return pushed;
    }
    path_.pop_back();
  }
  return {};
}

Result<void> TreeCursor::skip_leaf(PageStore& store, TreeTypes types) {
  if (path_.empty()) return {};
  path_.back().index = path_.back().count;
  return settle(store, types);
}

// -------------------------------------------------------------------- range

Result<BtreeRangeIter> BtreeRangeIter::make(const KeyRange& range, std::optional<PageNumber> root,
                                            std::shared_ptr<PageStore> store, TreeTypes types,
                                            bool copy_entries) {
  BtreeRangeIter iter;
  iter.store_ = std::move(store);
  iter.types_ = types;
  iter.end_ = range.end;
  iter.copy_entries_ = copy_entries;
  using Kind = RangeBound::Kind;
  if (range.start.kind != Kind::Unbounded && range.end.kind != Kind::Unbounded) {
    auto order = types.compare(range.start.key, range.end.key);
    // Equal bounds still hold one key when the end is included: 5 to 5 inclusive may yield 5,
    // while 5 to 5 exclusive is empty. An excluded start is not considered here; the skip below
    // handles it.
    bool empty = range.end.kind == Kind::Included ? order > 0 : order >= 0;
    if (empty) return iter;
  }
  if (!root) return iter;
  auto page = iter.store_->get_page(*root);
  if (!page) return std::unexpected(page.error());
  Result<void> placed = range.start.kind == Kind::Unbounded
                            ? iter.cursor_.descend_first(*iter.store_, std::move(*page), types)
                            : iter.cursor_.descend_to(*iter.store_, std::move(*page), types,
                                                      range.start.key);
  if (!placed) return std::unexpected(placed.error());
  // The descent lands on the first key at or above the start, so only an exact match is skipped.
  // With keys 10 and 30 and an excluded start of 20, the cursor stays on 30.
  if (range.start.kind == Kind::Excluded && iter.cursor_.at_entry()) {
    const auto& level = iter.cursor_.top();
    if (types.compare(level.leaf->key(level.index), range.start.key) == 0) {
      auto moved = iter.cursor_.advance(*iter.store_, types);
      if (!moved) return std::unexpected(moved.error());
    }
  }
  iter.finished_ = !iter.cursor_.at_entry();
  return iter;
}

bool BtreeRangeIter::before_end(Bytes key) const {
  switch (end_.kind) {
    case RangeBound::Kind::Unbounded:
      return true;
    case RangeBound::Kind::Included:
      return types_.compare(key, end_.key) <= 0;
    case RangeBound::Kind::Excluded:
      return types_.compare(key, end_.key) < 0;
  }
  return false;
}

std::optional<Result<EntryGuard>> BtreeRangeIter::next() {
  if (finished_) return std::nullopt;
  // The step past an entry waits for the following call, so an error in loading the next leaf is
  // returned on its own and not in place of an entry already found.
  if (advance_needed_) {
    advance_needed_ = false;
    auto moved = cursor_.advance(*store_, types_);
    if (!moved) {
      finished_ = true;
      return std::unexpected(moved.error());
    }
  }
  if (!cursor_.at_entry()) {
    finished_ = true;
    return std::nullopt;
  }
  const auto& level = cursor_.top();
  Bytes key = level.leaf->key(level.index);
  Bytes value = level.leaf->value(level.index);
  // Keys come in ascending order, so the first one past the end finishes the range.
  if (!before_end(key)) {
    finished_ = true;
    return std::nullopt;
  }
  advance_needed_ = true;
  // Without copying, the guard shares ownership of the page, and its key and value are views into
  // that page.
  if (!copy_entries_) return EntryGuard{level.page.owner, key, value};
  auto copy = std::make_shared<ByteVec>(key.begin(), key.end());
  copy->insert(copy->end(), value.begin(), value.end());
  // Key and value share one buffer, a 3-byte key and 5-byte value taking 8 bytes. The view is
  // taken only after the value is appended, since appending can move the buffer.
  Bytes all(*copy);
  return EntryGuard{copy, all.first(key.size()), all.subspan(key.size())};
}

// Uses up the iterator. A bounded end needs a comparison per entry, but an unbounded one lets
// whole leaves be added by their pair counts: at index 4 of a 10-pair leaf, 6 are added before
// moving on.
Result<uint64_t> BtreeRangeIter::count_rest() {
  uint64_t count = 0;
  if (end_.kind != RangeBound::Kind::Unbounded) {
    while (auto item = next()) {
      if (!*item) return std::unexpected(item->error());
      ++count;
    }
    return count;
  }
  if (finished_) return count;
  finished_ = true;
  // The entry under the cursor was already returned by next, so it must not be counted again.
  if (advance_needed_) {
    auto moved = cursor_.advance(*store_, types_);
    if (!moved) return std::unexpected(moved.error());
  }
  while (cursor_.at_entry()) {
    count += cursor_.top().count - cursor_.top().index;
    auto moved = cursor_.skip_leaf(*store_, types_);
    if (!moved) return std::unexpected(moved.error());
  }
  return count;
}

// ------------------------------------------------------------------ extract

BtreeExtractIf::BtreeExtractIf(BtreeRangeIter inner, std::optional<BtreeHeader>& root,
                               std::shared_ptr<PageStore> store,
                               std::shared_ptr<FreedPages> freed,
                               std::shared_ptr<WriteFailure> failure, TreeTypes types,
                               Predicate predicate)
    : inner_(std::move(inner)),
      root_(&root),
      store_(std::move(store)),
      freed_(std::move(freed)),
      failure_(std::move(failure)),
      types_(types),
      predicate_(std::move(predicate)) {}

BtreeExtractIf::~BtreeExtractIf() {
  // A moved-from shared pointer is null, and then there is nothing to release.
  if (!store_ || !freed_) return;
  std::lock_guard lock(freed_->mutex);
  for (PageNumber page : deferred_frees_) {
    // A page the store cannot free at once (or refuses) waits in the list.
    auto freed = store_->free_if_uncommitted(page);
    if (!freed || !*freed) freed_->pages.push_back(page);
  }
}

std::optional<Result<EntryGuard>> BtreeExtractIf::next() {
  for (;;) {
    auto item = inner_.next();
    if (!item || !*item) return item;
    // An empty predicate matches every entry.
    if (predicate_ && !predicate_((*item)->key, (*item)->value)) continue;
    // The inner cursor is not repositioned after a removal and goes on over the pages it started
    // from. Pages given up by the removal are therefore collected in deferred_frees_ and released
    // in the destructor. The root is reached through a pointer, so each removal starts from the
    // root left by the one before.
    MutateHelper helper(*root_, *store_, deferred_frees_, types_, false);
    auto removed = helper.remove((*item)->key);
    // The cursor has just read this key, so a removal that does not find it is treated as
    // corruption.
    if (removed && !*removed) {
      removed = std::unexpected(StorageError::corrupted("extracted entry not found in its tree"));
    }
    if (!removed) {
      if (failure_) failure_->record(removed.error());
      return std::unexpected(removed.error());
    }
    return item;
  }
}

// ---------------------------------------------------------------- all pages

Result<AllPageNumbersBtreeIter> AllPageNumbersBtreeIter::make(PageNumber root, Width key_width,
                                                              Width value_width,
                                                              std::shared_ptr<PageStore> store) {
  AllPageNumbersBtreeIter iter;
  iter.store_ = std::move(store);
  iter.key_width_ = key_width;
  iter.value_width_ = value_width;
  auto page = iter.store_->get_page(root);
  if (!page) return std::unexpected(page.error());
  auto pushed = iter.push(std::move(*page));
  if (!pushed) return std::unexpected(pushed.error());
  iter.first_ = root;
  return iter;
}

// Leaves have no children and are not stacked, though their type has been checked by then. The
// depth limit here counts branches only.
Result<void> AllPageNumbersBtreeIter::push(PageRef page) {
  auto type = page_type(page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) return {};
  if (*type != BRANCH) return std::unexpected(unknown_page_type(page));
  if (stack_.size() >= MAX_TREE_DEPTH) return std::unexpected(too_deep(page.number));
  auto branch = BranchAccessor::open(page.bytes, page.number, key_width_);
  if (!branch) return std::unexpected(branch.error());
  stack_.push_back(Pending{std::move(page), *branch, 0});
  return {};
}

// Gives a parent before its descendants: for a root R with a branch A over leaves x and y, then a
// leaf B, the order is R, A, x, y, B.
std::optional<Result<PageNumber>> AllPageNumbersBtreeIter::next() {
  if (finished_) return std::nullopt;
  if (first_) {
    PageNumber root = *first_;
    first_.reset();
    return root;
  }
  while (!stack_.empty()) {
    Pending& top = stack_.back();
    if (top.next_child > top.branch.num_keys()) {
      stack_.pop_back();
      continue;
    }
    // The child index moves on before push, which may grow the stack and leave the reference to
    // its top dangling.
    PageNumber child = top.branch.child_page(top.next_child++);
    auto page = store_->get_page(child);
    Result<void> pushed = page ? push(std::move(*page)) : std::unexpected(page.error());
    // A child's number is returned only once its page has been read and its type accepted; a
    // failure ends the walk for good.
    if (!pushed) {
      finished_ = true;
      stack_.clear();
      return std::unexpected(pushed.error());
    }
    return child;
  }
  finished_ = true;
  return std::nullopt;
}

}  // namespace vorn::tree_store
