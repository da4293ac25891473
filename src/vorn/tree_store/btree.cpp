#include "vorn/tree_store/btree.h"

#include <algorithm>
#include <string>

#include "vorn/tree_store/page_store/buffer_pool.h"

namespace vorn::tree_store {

namespace {

StorageError unknown_page_type(const PageNumber& page, uint8_t type) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Unknown page type " +
                                 std::to_string(type));
}

AccessGuard guard_over(const PageRef& page, std::pair<size_t, size_t> range, bool copy) {
  if (copy) return AccessGuard::owned(page.bytes.subspan(range.first, range.second - range.first));
  return AccessGuard::over_page(page, range.first, range.second - range.first);
}

// Starts loading a page the descent goes on to, up to its first 4 KiB,
// together with its first line: a branch's child numbers, key offsets and
// keys, a leaf's offsets, keys and values, which the search reads one
// after another, arrive together instead of one miss at a time. Which
// part a search reads is known only once the page's header has arrived,
// and waiting for it before loading the rest cost more than the bytes
// never read (a branch's child checksums).
// (The search of such a page then starts no loads of its own.) The first
// line is asked for first: the page's type and count are what the descent
// waits for before anything else.
constexpr size_t PRELOAD_BYTES = 4096;

void prefetch_page(Bytes page) {
  if (page.size() >= PRELOAD_BYTES) {
    // A known count, unrolled: the loop's own steps were a tenth of a get.
#pragma GCC unroll 16
    for (size_t at = 0; at < PRELOAD_BYTES; at += 64) __builtin_prefetch(page.data() + at);
    return;
  }
  for (size_t at = 0; at < page.size(); at += 64) __builtin_prefetch(page.data() + at);
}

// Descends from `root` to the leaf that would hold `key`. The pages below
// the root are read one after another into one PageRef, which a found
// value's guard takes over.
// `root_branch`: the root's view when the root is a branch opened before
// (a snapshot's root is checked once, not on every get).
Result<std::optional<AccessGuard>> get_helper(PageStore& store, const PageRef& root, Bytes key,
                                              TreeTypes types, bool copy,
                                              const BranchAccessor* root_branch = nullptr) {
  PageRef below;
  const PageRef* page = &root;
  if (root_branch) {
    PageNumber child = root_branch->child_for_key(key, types.compare, PRELOAD_BYTES).second;
    if (auto read = store.get_page_into(child, below); !read) {
      return std::unexpected(read.error());
    }
    page = &below;
    prefetch_page(below.bytes);
  }
  for (size_t depth = root_branch ? 1 : 0;; ++depth) {
    if (depth > MAX_TREE_DEPTH) return std::unexpected(too_deep(page->number));
    auto type = page_type(*page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto leaf = LeafAccessor::open(page->bytes, page->number, types.key_width, types.value_width);
      if (!leaf) return std::unexpected(leaf.error());
      auto [i, found] = leaf->position(key, types.compare);
      if (!found) return std::optional<AccessGuard>{};
      auto [start, end] = leaf->value_range(i);
      if (copy) return std::optional<AccessGuard>{AccessGuard::owned(page->bytes.subspan(start, end - start))};
      PageRef held = page == &below ? std::move(below) : root;
      return std::optional<AccessGuard>{AccessGuard::over_page(std::move(held), start, end - start)};
    }
    if (*type != BRANCH) return std::unexpected(unknown_page_type(page->number, *type));
    auto branch = BranchAccessor::open(page->bytes, page->number, types.key_width);
    if (!branch) return std::unexpected(branch.error());
    // The root is read on every get and stays in the caches; the pages
    // below it were preloaded.
    PageNumber child = branch->child_for_key(key, types.compare, PRELOAD_BYTES).second;
    if (auto read = store.get_page_into(child, below); !read) {
      return std::unexpected(read.error());
    }
    page = &below;
    prefetch_page(below.bytes);
  }
}

Result<std::optional<std::pair<AccessGuard, AccessGuard>>> last_helper(PageStore& store,
                                                                       PageRef page,
                                                                       TreeTypes types,
                                                                       bool copy) {
  for (size_t depth = 0;; ++depth) {
    if (depth > MAX_TREE_DEPTH) return std::unexpected(too_deep(page.number));
    auto type = page_type(page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto leaf = LeafAccessor::open(page.bytes, page.number, types.key_width, types.value_width);
      if (!leaf) return std::unexpected(leaf.error());
      size_t last = leaf->num_pairs() - 1;
      return std::optional{std::pair{guard_over(page, leaf->key_range(last), copy),
                                     guard_over(page, leaf->value_range(last), copy)}};
    }
    if (*type != BRANCH) return std::unexpected(unknown_page_type(page.number, *type));
    auto branch = BranchAccessor::open(page.bytes, page.number, types.key_width);
    if (!branch) return std::unexpected(branch.error());
    auto child = store.get_page(branch->child_page(branch->num_keys()));
    if (!child) return std::unexpected(child.error());
    page = std::move(*child);
  }
}

}  // namespace

// -------------------------------------------------------------------- Btree

Result<Btree> Btree::make(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store,
                          TreeTypes types) {
  Btree tree;
  tree.root_ = root;
  tree.store_ = std::move(store);
  tree.types_ = types;
  if (root) {
    auto page = tree.store_->get_page(root->root);
    if (!page) return std::unexpected(page.error());
    tree.root_page_ = std::move(*page);
    // A root that does not open is left to each get to report.
    if (auto type = page_type(*tree.root_page_); type && *type == BRANCH) {
      auto branch = BranchAccessor::open(tree.root_page_->bytes, root->root, types.key_width);
      if (branch) tree.root_branch_ = *branch;
    }
  }
  return tree;
}

Result<std::optional<AccessGuard>> Btree::get(Bytes key) const {
  if (!root_page_) return std::optional<AccessGuard>{};
  return get_helper(*store_, *root_page_, key, types_, false, root_branch_ ? &*root_branch_ : nullptr);
}

Result<std::optional<std::pair<AccessGuard, AccessGuard>>> Btree::last() const {
  if (!root_page_) return std::optional<std::pair<AccessGuard, AccessGuard>>{};
  return last_helper(*store_, *root_page_, types_, false);
}

Result<BtreeRangeIter> Btree::range(const KeyRange& range) const {
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  return BtreeRangeIter::make(range, root, store_, types_, false);
}

Result<TreeShape> Btree::shape() const {
  TreeShape shape;
  if (!root_) return shape;
  std::vector<PageNumber> level{root_->root}, next;
  while (!level.empty()) {
    if (shape.size() > MAX_TREE_DEPTH) return std::unexpected(too_deep(level.front()));
    TreeLevel& at = shape.emplace_back();
    next.clear();
    for (PageNumber number : level) {
      auto page = store_->get_page_walked(number);
      if (!page) return std::unexpected(page.error());
      auto type = page_type(*page);
      if (!type) return std::unexpected(type.error());
      at.pages += 1;
      at.page_bytes += page->bytes.size();
      if (*type == LEAF) {
        auto leaf = LeafAccessor::open(page->bytes, number, types_.key_width, types_.value_width);
        if (!leaf) return std::unexpected(leaf.error());
        at.used_bytes += leaf->total_length();
        at.entries += leaf->num_pairs();
        continue;
      }
      if (*type != BRANCH) return std::unexpected(unknown_page_type(number, *type));
      auto branch = BranchAccessor::open(page->bytes, number, types_.key_width);
      if (!branch) return std::unexpected(branch.error());
      at.used_bytes += branch->total_length();
      at.entries += branch->num_keys() + 1;
      for (size_t i = 0; i <= branch->num_keys(); ++i) next.push_back(branch->child_page(i));
    }
    std::swap(level, next);
  }
  return shape;
}

// ----------------------------------------------------------------- BtreeMut

BtreeMut::BtreeMut(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store,
                   std::shared_ptr<FreedPages> freed, std::shared_ptr<WriteFailure> failure,
                   TreeTypes types)
    : root_(root),
      store_(std::move(store)),
      freed_(std::move(freed)),
      failure_(std::move(failure)),
      types_(types) {}

BtreeMut::BtreeMut(BtreeMut&& other) noexcept
    : hint_(std::move(other.hint_)),
      first_hint_(std::exchange(other.first_hint_, std::nullopt)),
      root_(other.root_),
      store_(std::move(other.store_)),
      freed_(std::move(other.freed_)),
      failure_(std::move(other.failure_)),
      types_(other.types_) {}

BtreeMut& BtreeMut::operator=(BtreeMut&& other) noexcept {
  if (this == &other) return *this;
  hint_ = std::move(other.hint_);
  first_hint_ = std::exchange(other.first_hint_, std::nullopt);
  root_ = other.root_;
  store_ = std::move(other.store_);
  freed_ = std::move(other.freed_);
  failure_ = std::move(other.failure_);
  types_ = other.types_;
  return *this;
}

Result<void> BtreeMut::check_not_failed() const {
  if (auto error = failure_->error()) return std::unexpected(*error);
  return {};
}

std::optional<BtreeHeader> BtreeMut::get_root() const {
  (void)settle();
  return root_;
}

Result<std::optional<AccessGuard>> BtreeMut::get(Bytes key) const {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  if (!root_) return std::optional<AccessGuard>{};
  auto page = store_->get_page(root_->root);
  if (!page) return std::unexpected(page.error());
  return get_helper(*store_, *page, key, types_, true);
}

Result<std::optional<std::pair<AccessGuard, AccessGuard>>> BtreeMut::last() const {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  if (!root_) return std::optional<std::pair<AccessGuard, AccessGuard>>{};
  auto page = store_->get_page(root_->root);
  if (!page) return std::unexpected(page.error());
  return last_helper(*store_, std::move(*page), types_, true);
}

Result<BtreeRangeIter> BtreeMut::range(const KeyRange& range) const {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  return BtreeRangeIter::make(range, root, store_, types_, true);
}

bool BtreeMut::hint_covers(Bytes key) const {
  if (!hint_) return false;
  const LeafHint& leaf = hint_->leaf;
  if (leaf.lower && types_.compare(key, *leaf.lower) <= 0) return false;
  if (leaf.upper && types_.compare(key, *leaf.upper) > 0) return false;
  return true;
}

bool BtreeMut::hint_current() const {
  return root_ && root_->root == hint_->root && root_->length == hint_->length &&
         root_->checksum == UNCOMPUTED_CHECKSUM;
}

bool BtreeMut::hint_usable() const { return hint_current() && store_->uncommitted(hint_->leaf.leaf); }

Result<InsertOutcome> BtreeMut::insert_outcome(Bytes key, Bytes value) {
  if (auto ok = check_not_failed(); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(freed_->mutex);
  if (auto settled = settle_locked(); !settled) return std::unexpected(settled.error());
  return insert_locked(key, value);
}

Result<InsertOutcome> BtreeMut::insert_locked(Bytes key, Bytes value, bool run_goes_on) {
  MutateHelper helper(root_, *store_, freed_->pages, types_, true);
  const bool covered = hint_covers(key);
  const bool ascending = (covered && types_.compare(key, hint_->last_key) > 0) || run_goes_on;
  if (covered && hint_usable()) {
    auto direct = note(helper.insert_into_leaf(hint_->leaf, key, value, ascending));
    if (!direct) {
      hint_.reset();
      return std::unexpected(direct.error());
    }
    if (*direct) {
      hint_->length = root_->length;
      hint_->last_key.assign(key.begin(), key.end());
      return std::move(**direct);
    }
  }
  helper.set_sequential(ascending);
  auto outcome = note(helper.insert(key, value));
  hint_.reset();
  if (!outcome) return outcome;
  if (auto leaf = helper.take_hint()) {
    hint_ = InsertHint{std::move(*leaf), root_->root, root_->length, ByteVec(key.begin(), key.end())};
  }
  return outcome;
}

Result<void> BtreeMut::insert_run(std::span<const KeyValue> pairs) {
  if (auto ok = check_not_failed(); !ok) return ok;
  std::lock_guard lock(freed_->mutex);
  if (auto settled = settle_locked(); !settled) return settled;
  for (size_t at = 0; at < pairs.size();) {
    if (hint_ && hint_current()) {
      MutateHelper helper(root_, *store_, freed_->pages, types_, true);
      // A run past the hinted leaf goes on in the leaf beside it, copied
      // once with its share of the run when it is committed.
      auto moved = note(helper.move_hint_beside(hint_->leaf, pairs[at].key));
      if (!moved) {
        hint_.reset();
        return std::unexpected(moved.error());
      }
      auto taken = note(helper.insert_run_into_leaf(hint_->leaf, pairs.subspan(at)));
      if (!taken) {
        hint_.reset();
        return std::unexpected(taken.error());
      }
      if (*taken > 0) {
        at += *taken;
        hint_->length = root_->length;
        hint_->last_key.assign(pairs[at - 1].key.begin(), pairs[at - 1].key.end());
        continue;
      }
    }
    const bool goes_on = at + 1 < pairs.size() && types_.compare(pairs[at + 1].key, pairs[at].key) > 0;
    auto outcome = insert_locked(pairs[at].key, pairs[at].value, goes_on);
    if (!outcome) return std::unexpected(outcome.error());
    ++at;
  }
  return {};
}

Result<std::optional<AccessGuard>> BtreeMut::insert(Bytes key, Bytes value) {
  auto outcome = insert_outcome(key, value);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->old_value);
}

Result<MutableValueGuard> BtreeMut::insert_reserve(Bytes key, uint32_t length) {
  ByteVec zeros(length, 0);
  auto outcome = insert_outcome(key, zeros);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->inserted);
}

Result<void> BtreeMut::insert_inplace(Bytes key, Bytes value) {
  hint_.reset();
  if (auto ok = check_not_failed(); !ok) return ok;
  if (auto settled = settle(); !settled) return settled;
  std::vector<PageNumber> fake_freed_pages;
  MutateHelper helper(root_, *store_, fake_freed_pages, types_, true);
  auto done = note(helper.insert_inplace(key, value));
  if (done) check_invariant(fake_freed_pages.empty(), "fake_freed_pages.is_empty()");
  return done;
}

Result<std::optional<AccessGuard>> BtreeMut::remove(Bytes key) {
  hint_.reset();
  if (auto ok = check_not_failed(); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(freed_->mutex);
  if (auto settled = settle_locked(); !settled) return std::unexpected(settled.error());
  MutateHelper helper(root_, *store_, freed_->pages, types_, true);
  return note(helper.remove(key));
}

Result<std::optional<std::pair<AccessGuard, AccessGuard>>> BtreeMut::pop_first() {
  hint_.reset();
  // A pair of the leaf the last pop held open, not its last one: taken
  // where it is. No page changes hands, so the freed list's lock is not
  // needed.
  if (!failure_->failed() && first_hint_current() && first_hint_->view &&
      first_hint_->taken + 1 < first_hint_->view->num_pairs()) {
    return take_held_pair();
  }
  if (auto ok = check_not_failed(); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(freed_->mutex);
  if (first_hint_current()) {
    auto popped = note(pop_from_first_leaf());
    if (!popped) {
      first_hint_.reset();
      return popped;
    }
    if (*popped) return popped;
  }
  if (auto settled = settle_locked(); !settled) return std::unexpected(settled.error());
  MutateHelper helper(root_, *store_, freed_->pages, types_, true);
  auto removed = note(helper.remove_first());
  if (removed && *removed && root_) {
    if (auto leaf = helper.first_leaf()) {
      first_hint_ = FirstLeafHint{*leaf, root_->root, root_->length, helper.first_parent(), 0, PageRef{}, std::nullopt};
    }
  }
  return removed;
}

bool BtreeMut::first_hint_current() const {
  return first_hint_ && root_ && root_->root == first_hint_->root && root_->length == first_hint_->length &&
         root_->length > 0 && root_->checksum == UNCOMPUTED_CHECKSUM;
}

BtreeMut::Popped BtreeMut::held_pair() const {
  const FirstLeafHint& hint = *first_hint_;
  auto [key_start, key_end] = hint.view->key_range(hint.taken);
  auto [value_start, value_end] = hint.view->value_range(hint.taken);
  return Popped(std::in_place, std::in_place, AccessGuard::over_page(hint.held, key_start, key_end - key_start),
                AccessGuard::over_page(hint.held, value_start, value_end - value_start));
}

BtreeMut::Popped BtreeMut::take_held_pair() {
  FirstLeafHint& hint = *first_hint_;
  --root_->length;
  hint.length = root_->length;
  // The pair is made before `taken` passes it, in the caller's result
  // (the one object returned).
  Popped entry = held_pair();
  ++hint.taken;
  return entry;
}

BtreeMut::Popped BtreeMut::pop_from_first_leaf() {
  using Entry = std::optional<std::pair<AccessGuard, AccessGuard>>;
  FirstLeafHint& hint = *first_hint_;
  const bool own = store_->uncommitted(hint.leaf);
  if (!own && !(hint.parent && store_->uncommitted(*hint.parent))) return Entry{};
  if (!hint.view) {
    // Each leaf is read once by a drain: a committed one as a private copy
    // from the file, as a walk in key order reads it, not through the
    // mapping (a fault per page, and in a virtual machine a trap to the
    // host on its first touch).
    auto page = own ? store_->get_page(hint.leaf) : store_->get_page_walked(hint.leaf);
    if (!page) return std::unexpected(page.error());
    // The pairs popped from this leaf share one private copy of it: a copy
    // per leaf instead of two allocations per pair. Nothing writes the copy,
    // so a pair stays as it was popped for as long as its holder keeps it,
    // whatever becomes of the page (freed and reused when drained, or after
    // the commit). A page read that nothing else holds is such a copy
    // already.
    if (page->owner.use_count() != 1) {
      auto copy = page_store::make_page_buffer_from(page->bytes);
      Bytes bytes(copy->data(), copy->size());
      page->owner = std::move(copy);
      page->bytes = bytes;
    }
    auto leaf = LeafAccessor::open(page->bytes, hint.leaf, types_.key_width, types_.value_width);
    if (!leaf) return std::unexpected(leaf.error());
    if (leaf->num_pairs() <= hint.taken) return Entry{};
    hint.held = std::move(*page);
    hint.view = *leaf;
  }
  Popped entry = held_pair();
  if (hint.taken + 1 < hint.view->num_pairs()) {
    ++hint.taken;
  } else {
    // The last pair: the leaf leaves the tree.
    auto advanced = advance_first_leaf();
    if (!advanced) return std::unexpected(advanced.error());
    if (!*advanced) return Entry{};
  }
  --root_->length;
  hint.length = root_->length;
  return entry;
}

Result<bool> BtreeMut::advance_first_leaf() {
  FirstLeafHint& hint = *first_hint_;
  if (!hint.parent || hint.parent->page_order != 0 || !store_->uncommitted(*hint.parent)) return false;
  const PageNumber parent_number = *hint.parent;
  auto parent = store_->get_page_mut(parent_number);
  if (!parent) return std::unexpected(parent.error());
  auto branch = BranchAccessor::open(parent->bytes, parent_number, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  const size_t m = branch->num_keys();
  if (m < 2 || branch->child_page(0) != hint.leaf) return false;
  const PageNumber next = branch->child_page(1);
  // The parent loses its first child where it is; the next leaf takes the
  // first slot as it is, with its checksum, and is read in place by the
  // pops that follow.
  BranchMutator(parent->bytes).remove_first_child(types_.key_width);
  *parent = PageMut{};
  hint.view.reset();
  hint.held = PageRef{};
  MutateHelper helper(root_, *store_, freed_->pages, types_, true);
  if (auto released = helper.conditional_free(hint.leaf); !released) return std::unexpected(released.error());
  hint.leaf = next;
  hint.taken = 0;
  return true;
}

Result<void> BtreeMut::settle() const {
  if (!first_hint_) return {};
  std::lock_guard lock(freed_->mutex);
  return settle_locked();
}

Result<void> BtreeMut::settle_locked() const {
  if (!first_hint_) return {};
  FirstLeafHint hint = std::move(*first_hint_);
  first_hint_.reset();
  if (hint.taken == 0) return {};
  hint.view.reset();
  hint.held = PageRef{};
  const PageNumber number = hint.leaf;
  if (store_->uncommitted(number)) {
    auto page = note(store_->get_page_mut(number));
    if (!page) return std::unexpected(page.error());
    auto leaf = note(LeafAccessor::open(page->bytes, number, types_.key_width, types_.value_width));
    if (!leaf) return std::unexpected(leaf.error());
    LeafMutator(page->bytes, number, types_.key_width, types_.value_width).remove_front(hint.taken);
    return {};
  }
  // A committed leaf: what is left of it goes to a copy of this
  // transaction, which takes its place as its parent's first child.
  check_invariant(hint.parent.has_value() && store_->uncommitted(*hint.parent),
                  "a committed first leaf has a parent of this transaction");
  auto copied = [&]() -> Result<void> {
    auto source = store_->get_page(number);
    if (!source) return std::unexpected(source.error());
    auto view = LeafAccessor::open(source->bytes, number, types_.key_width, types_.value_width);
    if (!view) return std::unexpected(view.error());
    const size_t n = view->num_pairs();
    check_invariant(hint.taken < n, "a popped leaf keeps a pair");
    LeafBuilder builder(*store_, n - hint.taken, types_.key_width, types_.value_width);
    for (size_t i = hint.taken; i < n; ++i) builder.push(view->key(i), view->value(i));
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    const PageNumber copy = built->number;
    *built = PageMut{};
    *source = PageRef{};
    auto parent = store_->get_page_mut(*hint.parent);
    if (!parent) return std::unexpected(parent.error());
    auto branch = BranchAccessor::open(parent->bytes, *hint.parent, types_.key_width);
    if (!branch) return std::unexpected(branch.error());
    check_invariant(branch->child_page(0) == number, "the first leaf is its parent's first child");
    BranchMutator(parent->bytes).write_child_page(0, copy, UNCOMPUTED_CHECKSUM);
    *parent = PageMut{};
    return {};
  };
  Result<void> done = copied();
  // Committed: freed when this transaction commits. (Here, not in the
  // lambda: the analysis does not see that the lambda runs under the lock
  // this function requires.)
  if (done) freed_->pages.push_back(number);
  return note(std::move(done));
}

Result<BtreeExtractIf> BtreeMut::extract_from_if(const KeyRange& range,
                                                 BtreeExtractIf::Predicate pred) {
  hint_.reset();
  if (auto ok = check_not_failed(); !ok) return std::unexpected(ok.error());
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  auto iter = BtreeRangeIter::make(range, root, store_, types_, false);
  if (!iter) return std::unexpected(iter.error());
  return BtreeExtractIf(std::move(*iter), root_, store_, freed_, failure_, types_,
                        std::move(pred));
}

Result<bool> BtreeMut::verify_checksum() const {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  return RawBtree{root_, types_.key_width, types_.value_width, store_}.verify_checksum();
}

Result<std::optional<BtreeHeader>> BtreeMut::finalize_dirty_checksums() {
  hint_.reset();
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  UntypedBtreeMut tree{root_, types_.key_width, types_.value_width, store_};
  auto root = tree.finalize_dirty_checksums();
  if (!root) return root;
  root_ = *root;
  return root;
}

// ------------------------------------------------------------ raw handles

Result<bool> RawBtree::verify_checksum() const {
  if (!root) return true;
  return verify_checksum_helper(root->root, root->checksum);
}

Result<bool> RawBtree::verify_checksum_helper(PageNumber number, Checksum expected,
                                              size_t depth) const {
  if (depth > MAX_TREE_DEPTH) return false;
  auto page = store->get_page(number);
  if (!page) return verification_failure(page.error());
  if (page->bytes.empty()) return false;
  uint8_t type = page->bytes[0];
  if (type == LEAF) {
    auto sum = leaf_checksum(page->bytes, number, key_width, value_width);
    return sum && *sum == expected;
  }
  if (type != BRANCH) return false;
  auto sum = branch_checksum(page->bytes, number, key_width);
  if (!sum || *sum != expected) return false;
  auto branch = BranchAccessor::open(page->bytes, number, key_width);
  if (!branch) return false;
  for (size_t i = 0; i <= branch->num_keys(); ++i) {
    auto ok = verify_checksum_helper(branch->child_page(i), branch->child_checksum(i), depth + 1);
    if (!ok || !*ok) return ok;
  }
  return true;
}

Result<void> UntypedBtree::visit_all_pages(const Visitor& visitor) const {
  if (!root) return {};
  std::vector<PageNumber> path{root->root};
  return visit_pages_helper(path, visitor);
}

Result<void> UntypedBtree::visit_pages_helper(std::vector<PageNumber>& path,
                                              const Visitor& visitor) const {
  if (path.size() > MAX_TREE_DEPTH) return std::unexpected(too_deep(path.back()));
  if (auto visited = visitor(path); !visited) return visited;
  auto page = store->get_page(path.back());
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) return {};
  if (*type != BRANCH) return std::unexpected(unknown_page_type(page->number, *type));
  auto branch = BranchAccessor::open(page->bytes, page->number, key_width);
  if (!branch) return std::unexpected(branch.error());
  for (size_t i = 0; i <= branch->num_keys(); ++i) {
    path.push_back(branch->child_page(i));
    auto visited = visit_pages_helper(path, visitor);
    path.pop_back();
    if (!visited) return visited;
  }
  return {};
}

Result<std::optional<BtreeHeader>> UntypedBtreeMut::finalize_dirty_checksums() {
  if (root && store->uncommitted(root->root)) {
    auto sum = finalize_dirty_checksums_helper(root->root);
    if (!sum) return std::unexpected(sum.error());
    root->checksum = *sum;
  }
  return root;
}

Result<Checksum> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber number) {
  check_invariant(store->uncommitted(number), "self.mem.uncommitted(page_number)");
  // Read first: a leaf, and a branch whose children are all finished, are
  // only hashed; only a branch with changed children is opened for writing.
  auto page = store->get_page(number);
  if (!page) return std::unexpected(page.error());
  if (page->bytes.size() < 4) return std::unexpected(unknown_page_type(number, 0));
  uint8_t type = page->bytes[0];
  if (type == LEAF) return leaf_checksum(page->bytes, number, key_width, value_width);
  if (type != BRANCH) return std::unexpected(unknown_page_type(number, type));
  auto branch = BranchAccessor::open(page->bytes, number, key_width);
  if (!branch) return std::unexpected(branch.error());
  struct Dirty { size_t index; PageNumber child; Checksum checksum; };
  std::vector<Dirty> dirty;
  // The changed children are found first and their loads started together:
  // a commit's pages are mostly out of the processor's caches, and one
  // child at a time would wait for each in turn.
  std::vector<std::pair<size_t, PageNumber>> changed;
  for (size_t i = 0; i <= branch->num_keys(); ++i) {
    PageNumber child = branch->child_page(i);
    if (store->uncommitted(child)) changed.emplace_back(i, child);
  }
  std::vector<PageNumber> numbers;
  numbers.reserve(changed.size());
  for (auto [i, child] : changed) numbers.push_back(child);
  store->prefetch_uncommitted(numbers);
  for (auto [i, child] : changed) {
    auto sum = finalize_dirty_checksums_helper(child);
    if (!sum) return std::unexpected(sum.error());
    if (branch->child_checksum(i) != *sum) dirty.push_back({i, child, *sum});
  }
  if (dirty.empty()) return branch_checksum(page->bytes, number, key_width);
  *page = PageRef{};  // the read handle goes before the page is opened for writing
  auto writable = store->get_page_mut(number);
  if (!writable) return std::unexpected(writable.error());
  BranchMutator mutator(writable->bytes);
  for (const Dirty& d : dirty) mutator.write_child_page(d.index, d.child, d.checksum);
  return branch_checksum(writable->bytes, number, key_width);
}

Result<void> UntypedBtreeMut::dirty_leaf_visitor(const LeafVisitor& visitor) {
  if (!root || !store->uncommitted(root->root)) return {};
  return dirty_leaf_visitor_helper(root->root, visitor);
}

Result<void> UntypedBtreeMut::dirty_leaf_visitor_helper(PageNumber number,
                                                        const LeafVisitor& visitor) {
  check_invariant(store->uncommitted(number), "self.mem.uncommitted(page_number)");
  auto page = store->get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  if (page->bytes.size() < 4) return std::unexpected(unknown_page_type(number, 0));
  uint8_t type = page->bytes[0];
  if (type == LEAF) return visitor(*page);
  if (type != BRANCH) return std::unexpected(unknown_page_type(number, type));
  auto branch = BranchAccessor::open(page->bytes, number, key_width);
  if (!branch) return std::unexpected(branch.error());
  std::vector<PageNumber> children;
  for (size_t i = 0; i <= branch->num_keys(); ++i) children.push_back(branch->child_page(i));
  *page = PageMut{};
  for (PageNumber child : children) {
    if (!store->uncommitted(child)) continue;
    if (auto visited = dirty_leaf_visitor_helper(child, visitor); !visited) return visited;
  }
  return {};
}

}  // namespace vorn::tree_store
