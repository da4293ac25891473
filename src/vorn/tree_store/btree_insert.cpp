// Insertion: one key at a time, descending from the root.

#include "vorn/tree_store/btree_mutator_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::tree_store {

// ---------------------------------------------------------------- insertion

Result<InsertOutcome> MutateHelper::insert(Bytes key, Bytes value) {
  if (!root_) {
    LeafBuilder builder(store_, 1, types_.key_width, types_.value_width);
    builder.push(key, value);
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    MutableValueGuard inserted = locate_value(std::move(*page), 0, types_);
    root_ = BtreeHeader{inserted.page.number, UNCOMPUTED_CHECKSUM, 1};
    hinted_leaf_ = inserted.page.number;
    return InsertOutcome{std::nullopt, std::move(inserted)};
  }
  auto page = store_.get_page(root_->root);
  if (!page) return std::unexpected(page.error());
  auto result = insert_helper(std::move(*page), root_->checksum, key, value);
  if (!result) return std::unexpected(result.error());
  uint64_t count = root_->length + (result->old_value ? 0 : 1);
  if (result->additional_sibling) {
    auto& sibling = *result->additional_sibling;
    BranchBuilder builder(store_, 2, types_.key_width);
    builder.push_child(result->new_root, result->root_checksum);
    builder.push_key(sibling.separator);
    builder.push_child(sibling.page, sibling.checksum);
    auto branch = builder.build();
    if (!branch) return std::unexpected(branch.error());
    root_ = BtreeHeader{branch->number, UNCOMPUTED_CHECKSUM, count};
  } else {
    root_ = BtreeHeader{result->new_root, result->root_checksum, count};
  }
  return InsertOutcome{std::move(result->old_value), std::move(result->inserted)};
}

Result<MutateHelper::InsertionResult> MutateHelper::insert_helper(PageRef page, Checksum checksum,
                                                                  Bytes key, Bytes value) {
  Level level(depth_);
  if (level.too_deep()) return std::unexpected(too_deep(page.number));
  auto type = page_type(page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) {
    auto result = insert_leaf(std::move(page), checksum, key, value);
    if (result) note_leaf(*result, key);
    return result;
  }
  if (*type == BRANCH) return insert_branch(std::move(page), checksum, key, value);
  return std::unexpected(unknown_page_type(page.number, *type));
}

Result<MutateHelper::InsertionResult> MutateHelper::insert_leaf(PageRef page, Checksum checksum,
                                                                Bytes key, Bytes value) {
  auto leaf = LeafAccessor::open(page.bytes, page.number, types_.key_width, types_.value_width);
  if (!leaf) return std::unexpected(leaf.error());
  auto [k, found] = leaf->position(key, types_.compare);
  size_t n = leaf->num_pairs();
  const PageNumber number = page.number;

  // A leaf whose single pair fills a base page is never copied: the new pair
  // gets a leaf of its own beside it.
  if (n == 1 && !found && leaf->total_length() >= store_.page_size()) {
    LeafBuilder builder(store_, 1, types_.key_width, types_.value_width);
    builder.push(key, value);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    MutableValueGuard inserted = locate_value(std::move(*built), 0, types_);
    PageNumber fresh = inserted.page.number;
    if (k == 0) {
      return InsertionResult{fresh, UNCOMPUTED_CHECKSUM, Sibling{copy_of(key), number, checksum},
                             std::move(inserted), std::nullopt};
    }
    return InsertionResult{number, checksum,
                           Sibling{copy_of(leaf->key(0)), fresh, UNCOMPUTED_CHECKSUM},
                           std::move(inserted), std::nullopt};
  }

  std::optional<AccessGuard> old_value;
  if (found) old_value = AccessGuard::owned(leaf->value(k));

  if (modify_uncommitted_ && store_.uncommitted(number) &&
      LeafMutator::sufficient_insert_inplace_space(*leaf, number, page.bytes.size(), k, found,
                                                   key, value)) {
    auto inserted = insert_in_place(page, *leaf, k, found, key, value);
    if (!inserted) return std::unexpected(inserted.error());
    return InsertionResult{number, UNCOMPUTED_CHECKSUM, std::nullopt, std::move(*inserted),
                           std::move(old_value)};
  }

  LeafBuilder builder(store_, n + 1, types_.key_width, types_.value_width);
  for (size_t j = 0; j < n; ++j) {
    if (j == k) {
      builder.push(key, value);
      if (found) continue;
    }
    builder.push(leaf->key(j), leaf->value(j));
  }
  if (k == n) builder.push(key, value);

  InsertionResult result{number, UNCOMPUTED_CHECKSUM, std::nullopt, {}, std::move(old_value)};
  // A leaf of this transaction on one base page splits where it is: the
  // new right half gets a page, the left half stays. (Its pairs and page
  // come out as a split into two new pages makes them.)
  if (builder.should_split() && !found && modify_uncommitted_ && number.page_order == 0 &&
      store_.uncommitted(number)) {
    size_t d = builder.split_index();
    // In an ascending run the left part is not visited again: it keeps
    // every pair up to the new one (or up to it when the new one does not
    // fit), and the run goes on in the right part.
    if (sequential_ && k >= 1) {
      const uint64_t room = std::min<uint64_t>(page.bytes.size(), store_.page_size());
      if (k < n && builder.size_of(0, k + 1) <= room && builder.size_of(k + 1, n + 1) <= store_.page_size()) {
        d = k + 1;
      } else if (builder.size_of(k, n + 1) <= store_.page_size()) {
        d = k;
      }
    }
    // (A left half of the new pair alone is written as a new page.)
    bool left_keeps_a_pair = d >= 2 || k >= d;
    if (left_keeps_a_pair && builder.size_of(0, d) <= std::min<uint64_t>(page.bytes.size(), store_.page_size())) {
      auto right = builder.build_range(d, n + 1);
      if (!right) return std::unexpected(right.error());
      Bytes last_left = k < d ? (k == d - 1 ? key : leaf->key(d - 2)) : leaf->key(d - 1);
      // An ascending run goes on right of the key it just wrote: when that
      // key ends the left part, the leaf hint goes right only with the key
      // itself as the bound. Any other bound between the parts will do.
      Bytes separator = sequential_ && k + 1 == d ? last_left : separator_between(last_left, builder.key(d), types_);
      result.additional_sibling = Sibling{copy_of(separator), right->number, UNCOMPUTED_CHECKSUM};
      page = PageRef{};
      auto writable = store_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      LeafMutator left(writable->bytes, number, types_.key_width, types_.value_width);
      if (k < d) {
        left.truncate(d - 1);
        size_t at = left.insert(k, false, key, value);
        result.inserted = MutableValueGuard{std::move(*writable), at, value.size()};
      } else {
        left.truncate(d);
        result.inserted = locate_value(std::move(*right), k - d, types_);
      }
      return result;
    }
  }
  if (builder.should_split()) {
    size_t d = builder.split_index();
    // A run splits where it goes on here too (the leaf is copied whole),
    // unless that leaves the left part less than half full.
    if (sequential_ && !found && k >= d) {
      const uint64_t room = store_.page_size();
      if (k < n && builder.size_of(0, k + 1) <= room && builder.size_of(k + 1, n + 1) <= room) {
        d = k + 1;
      } else if (builder.size_of(0, k) <= room && builder.size_of(k, n + 1) <= room) {
        d = k;
      }
    }
    auto split = builder.build_split_at(d);
    if (!split) return std::unexpected(split.error());
    result.new_root = split->left.number;
    if (!sequential_ || k + 1 != d) {
      Bytes separator = separator_between(split->separator, builder.key(d), types_);
      if (separator.size() < split->separator.size()) split->separator = copy_of(separator);
    }
    result.additional_sibling = Sibling{std::move(split->separator), split->right.number,
                                        UNCOMPUTED_CHECKSUM};
    result.inserted = k < d ? locate_value(std::move(split->left), k, types_)
                            : locate_value(std::move(split->right), k - d, types_);
  } else {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result.new_root = built->number;
    result.inserted = locate_value(std::move(*built), k, types_);
  }
  page = PageRef{};
  if (auto released = conditional_free(number); !released) {
    return std::unexpected(released.error());
  }
  return result;
}

Result<MutableValueGuard> MutateHelper::insert_in_place(PageRef& page, const LeafAccessor& leaf, size_t k,
                                                        bool found, Bytes key, Bytes value) {
  const PageNumber number = page.number;
  std::optional<LeafMutator::InsertAt> place;
  if (!found) place = LeafMutator::insert_at(leaf, k);
  page = PageRef{};  // the read handle goes before the page is reopened for writing
  auto writable = store_.get_page_mut(number);
  if (!writable) return std::unexpected(writable.error());
  LeafMutator mutator(writable->bytes, number, types_.key_width, types_.value_width);
  size_t at = place ? mutator.insert_new(k, key, value, *place) : mutator.insert(k, found, key, value);
  return MutableValueGuard{std::move(*writable), at, value.size()};
}

void MutateHelper::note_leaf(const InsertionResult& result, Bytes key) {
  hinted_leaf_.reset();
  hinted_right_ = false;
  if (!result.additional_sibling) {
    if (result.root_checksum == UNCOMPUTED_CHECKSUM) hinted_leaf_ = result.new_root;
    return;
  }
  // The key's leaf split: the next key of an ascending run goes right of a
  // key that ended its leaf.
  const Sibling& sibling = *result.additional_sibling;
  const bool right = types_.compare(key, sibling.separator) >= 0 && sibling.checksum == UNCOMPUTED_CHECKSUM;
  if (right) {
    hinted_leaf_ = sibling.page;
    hinted_right_ = true;
    lower_ = sibling.separator;
  } else if (result.root_checksum == UNCOMPUTED_CHECKSUM && types_.compare(key, sibling.separator) <= 0) {
    hinted_leaf_ = result.new_root;
    upper_ = sibling.separator;
  }
}

std::optional<LeafHint> MutateHelper::take_hint() {
  if (!hinted_leaf_ || !root_) return std::nullopt;
  return LeafHint{*hinted_leaf_, std::move(lower_), std::move(upper_), parent_, parent_index_,
                  std::move(parent_upper_)};
}

Result<MutateHelper::InsertionResult> MutateHelper::insert_branch(PageRef page,
                                                                  Checksum checksum, Bytes key,
                                                                  Bytes value) {
  auto branch = BranchAccessor::open(page.bytes, page.number, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  const PageNumber number = page.number;
  size_t m = branch->num_keys();
  auto [i, child] = first_ ? std::pair{size_t(0), branch->child_page(0)} : branch->child_for_key(key, types_.compare);
  parent_ = number;  // the deepest branch of the descent is the leaf's parent
  parent_index_ = i;
  parent_upper_ = upper_;
  if (i > 0) lower_ = copy_of(branch->key(i - 1));
  if (i < m) upper_ = copy_of(branch->key(i));
  auto child_page = store_.get_page(child);
  if (!child_page) return std::unexpected(child_page.error());
  auto c = insert_helper(std::move(*child_page), branch->child_checksum(i), key, value);
  if (!c) return std::unexpected(c.error());
  // Whether the hinted leaf's parent stays this page, edited where it is.
  const bool parent_here = parent_ == number;
  if (parent_here) parent_.reset();

  if (!c->additional_sibling && modify_uncommitted_ && store_.uncommitted(number)) {
    // The usual case inside one transaction: the child was changed where it
    // is and already stands here uncomputed, so this page stays as it is.
    if (parent_here) parent_ = number;
    if (branch->child_page(i) == c->new_root && branch->child_checksum(i) == c->root_checksum &&
        c->root_checksum == UNCOMPUTED_CHECKSUM) {
      c->new_root = number;
      return std::move(*c);
    }
    page = PageRef{};
    auto writable = store_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    BranchMutator(writable->bytes).write_child_page(i, c->new_root, c->root_checksum);
    c->new_root = number;
    c->root_checksum = UNCOMPUTED_CHECKSUM;
    return std::move(*c);
  }

  // A child split in two: a branch of this transaction on one base page
  // that has room takes the new key and child where it is. (A rebuilt
  // branch of that size would need no split either.)
  if (c->additional_sibling && modify_uncommitted_ && number.page_order == 0 &&
      store_.uncommitted(number)) {
    const Sibling& sibling = *c->additional_sibling;
    uint64_t grown = branch_size(m + 1, 0, types_.key_width) - branch_size(m, 0, types_.key_width) +
                     sibling.separator.size();
    if (branch->total_length() + grown <= std::min<uint64_t>(page.bytes.size(), store_.page_size())) {
      page = PageRef{};
      auto writable = store_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      BranchMutator(writable->bytes)
          .insert_child(i, c->new_root, c->root_checksum, sibling.separator, sibling.page, sibling.checksum,
                        types_.key_width);
      if (parent_here) {
        parent_ = number;
        parent_index_ = i + (hinted_right_ ? 1 : 0);
      }
      c->additional_sibling.reset();
      c->new_root = number;
      c->root_checksum = UNCOMPUTED_CHECKSUM;
      return std::move(*c);
    }
  }

  // Any other branch whose child changed without splitting (the usual case
  // for a committed one): its copy is its used bytes with that child's slot
  // rewritten, which is what a rebuild writes, at the cost of one copy. (A
  // branch past one base page is rebuilt: the rebuild splits it.)
  if (!c->additional_sibling && branch->total_length() <= store_.page_size()) {
    const size_t used = branch->total_length();
    auto copy = store_.allocate(used);
    if (!copy) return std::unexpected(copy.error());
    std::memcpy(copy->bytes.data(), page.bytes.data(), used);
    BranchMutator(copy->bytes).write_child_page(i, c->new_root, c->root_checksum);
    InsertionResult result{copy->number, UNCOMPUTED_CHECKSUM, std::nullopt, std::move(c->inserted),
                           std::move(c->old_value)};
    if (parent_here) {
      parent_ = copy->number;
      parent_index_ = i;
    }
    *copy = PageMut{};
    page = PageRef{};
    if (auto released = conditional_free(number); !released) return std::unexpected(released.error());
    return result;
  }

  BranchBuilder builder(store_, m + 2, types_.key_width);
  for (size_t j = 0; j <= m; ++j) {
    if (j >= 1) builder.push_key(branch->key(j - 1));
    if (j == i) {
      builder.push_child(c->new_root, c->root_checksum);
      if (c->additional_sibling) {
        builder.push_key(c->additional_sibling->separator);
        builder.push_child(c->additional_sibling->page, c->additional_sibling->checksum);
      }
    } else {
      builder.push_child(branch->child_page(j), branch->child_checksum(j));
    }
  }
  InsertionResult result{number, UNCOMPUTED_CHECKSUM, std::nullopt, std::move(c->inserted),
                         std::move(c->old_value)};
  // The hinted leaf's slot among the rebuilt children, which the new page
  // (or the half of a split that holds it) keeps as its parent.
  const size_t hinted = i + (c->additional_sibling && hinted_right_ ? 1 : 0);
  if (builder.should_split()) {
    size_t d = (builder.num_children() - 1) / 2;  // the key that goes up
    // An ascending run goes on in the hinted child and does not come back
    // to the ones before it: they stay together, full, and the right part
    // starts with the hinted child (with the one before it when it is the
    // last, so that the right part keeps a key). A run that reaches a full
    // branch early (into the gaps of older keys) splits it in the middle:
    // a cut there would leave a nearly empty left part behind.
    if (sequential_ && hinted >= 2) {
      const size_t at = hinted + 1 < builder.num_children() ? hinted - 1 : hinted - 2;
      if (at >= d && builder.split_fits(at)) d = at;
    }
    auto split = builder.build_split_at(d);
    if (!split) return std::unexpected(split.error());
    // The level above splits where the run goes on too.
    hinted_right_ = hinted > d;
    result.new_root = split->left.number;
    result.additional_sibling =
        Sibling{std::move(split->middle), split->right.number, UNCOMPUTED_CHECKSUM};
    if (parent_here) {
      parent_ = hinted <= d ? result.new_root : result.additional_sibling->page;
      parent_index_ = hinted <= d ? hinted : hinted - d - 1;
      if (hinted <= d) parent_upper_ = result.additional_sibling->separator;
    }
  } else {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result.new_root = built->number;
    if (parent_here) {
      parent_ = result.new_root;
      parent_index_ = hinted;
    }
  }
  page = PageRef{};
  if (auto released = conditional_free(number); !released) {
    return std::unexpected(released.error());
  }
  return result;
}

Result<void> MutateHelper::insert_inplace(Bytes key, Bytes value) {
  check_invariant(modify_uncommitted_, "self.modify_uncommitted");
  if (!root_) panic("Key not found (tree is empty)");
  auto page = store_.get_page_mut(root_->root);
  if (!page) return std::unexpected(page.error());
  auto done = insert_inplace_helper(std::move(*page), key, value);
  if (!done) return done;
  root_->checksum = UNCOMPUTED_CHECKSUM;
  return {};
}

Result<void> MutateHelper::insert_inplace_helper(PageMut page, Bytes key, Bytes value) {
  Level level(depth_);
  if (level.too_deep()) return std::unexpected(too_deep(page.number));
  check_invariant(store_.uncommitted(page.number),
                  "self.mem.uncommitted(page.get_page_number())");
  if (page.bytes.size() < 4) return std::unexpected(unknown_page_type(page.number, 0));
  uint8_t type = page.bytes[0];
  if (type == LEAF) {
    auto leaf = LeafAccessor::open(page.bytes, page.number, types_.key_width, types_.value_width);
    if (!leaf) return std::unexpected(leaf.error());
    auto [k, found] = leaf->position(key, types_.compare);
    // The key was written before along this path; only a tree whose keys
    // are out of order (damaged) can hide it.
    if (!found) {
      return std::unexpected(StorageError::corrupted("Page " + page.number.text() +
                                                     " corrupted. Key of an in-place write not found"));
    }
    check_invariant(value.size() <= leaf->value(k).size(), "value.len() <= old_len");
    LeafMutator(page.bytes, page.number, types_.key_width, types_.value_width)
        .insert(k, true, key, value);
    return {};
  }
  if (type != BRANCH) return std::unexpected(unknown_page_type(page.number, type));
  auto branch = BranchAccessor::open(page.bytes, page.number, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  auto [i, child] = branch->child_for_key(key, types_.compare);
  auto child_page = store_.get_page_mut(child);
  if (!child_page) return std::unexpected(child_page.error());
  auto done = insert_inplace_helper(std::move(*child_page), key, value);
  if (!done) return done;
  BranchMutator(page.bytes).write_child_page(i, child, UNCOMPUTED_CHECKSUM);
  return {};
}

}  // namespace vorn::tree_store
