// Deletion: one key, or the first entry, with underfull nodes merged.

#include "vorn/tree_store/btree_mutator_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::tree_store {

// ----------------------------------------------------------------- deletion

Result<std::optional<AccessGuard>> MutateHelper::remove(Bytes key) {
  // The recursion reports what the root's subtree became, and the branches below turn each outcome
  // into a new root header. An absent key comes back as a Subtree with the old page and checksum
  // and nothing removed, so the header keeps its values.
  if (!root_) return std::optional<AccessGuard>{};
  auto page = store_.get_page(root_->root);
  if (!page) return std::unexpected(page.error());
  auto deletion = delete_helper(std::move(*page), root_->checksum, key);
  if (!deletion) return std::unexpected(deletion.error());
  uint64_t count = root_->length;
  // The count drops only when an entry was taken out. A zero count at that point means that header
  // and pages disagree, and subtracting would wrap around.
  if (deletion->removed) {
    if (count == 0) return std::unexpected(StorageError::corrupted("B-tree entry count is zero"));
    --count;
  }
  DeletionResult& result = deletion->result;
  if (auto* sub = std::get_if<Subtree>(&result)) {
    root_ = BtreeHeader{sub->page, sub->checksum, count};
  } else if (auto* partial = std::get_if<PartialBranch>(&result)) {
    // An underfull root branch has no sibling to merge with, so it is accepted as it is.
    root_ = BtreeHeader{partial->page, partial->checksum, count};
  } else if (auto* lone = std::get_if<DeletedBranch>(&result)) {
    // The root branch was left with one child, which becomes the root itself: the tree loses a
    // level.
    root_ = BtreeHeader{lone->page, lone->checksum, count};
  } else if (std::holds_alternative<DeletedLeaf>(result)) {
    root_.reset();
  } else {
    // An underfull root leaf has no sibling: it is rewritten alone.
    auto& partial_leaf = std::get<PartialLeaf>(result);
    auto leaf = LeafAccessor::open(partial_leaf.bytes, partial_leaf.number, types_.key_width,
                                   types_.value_width);
    if (!leaf) return std::unexpected(leaf.error());
    // A PartialLeaf still contains the deleted pair and comes only from leaves of two or more
    // pairs, so the capacity here is at least one.
    LeafBuilder builder(store_, leaf->num_pairs() - 1, types_.key_width, types_.value_width);
    builder.push_all_except(*leaf, partial_leaf.deleted);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    // This leaf is the whole tree, so its pairs can be checked against the header's count exactly.
    if (builder.num_pairs() != count) {
      return std::unexpected(StorageError::corrupted(
          "B-tree entry count " + std::to_string(count) + " differs from the root leaf's " +
          std::to_string(builder.num_pairs()) + " pairs"));
    }
    root_ = BtreeHeader{built->number, UNCOMPUTED_CHECKSUM, count};
  }
  return std::move(deletion->removed);
}

Result<std::optional<std::pair<AccessGuard, AccessGuard>>> MutateHelper::remove_first() {
  using Entry = std::optional<std::pair<AccessGuard, AccessGuard>>;
  // Runs the ordinary removal with first_ set, which makes delete_branch take child 0 and
  // delete_leaf take pair 0 without comparing keys. On the way back up, first_leaf_ and
  // first_parent_ are set to where that leaf and its parent now are, so both are cleared
  // beforehand.
  if (!root_) return Entry{};
  first_ = true;
  first_leaf_.reset();
  first_parent_.reset();
  auto removed = remove(Bytes{});
  // Cleared before the result is looked at, so that an error return does not leave a later
  // remove(key) deleting the first entry instead.
  first_ = false;
  if (!removed) return std::unexpected(removed.error());
  // A tree with a root has at least one entry, so finding none is reported as damage and not as an
  // empty result.
  if (!*removed || !first_key_) {
    return std::unexpected(StorageError::corrupted("first entry not found when removing it"));
  }
  return Entry{std::pair{std::move(*first_key_), std::move(**removed)}};
}

Result<MutateHelper::Deletion> MutateHelper::delete_helper(PageRef page, Checksum checksum,
                                                           Bytes key) {
  // delete_branch calls back into this function for its child, so one call is active per level and
  // the depth check stops a cycle of damaged pages from recursing without end.
  Level level(depth_);
  if (level.too_deep()) return std::unexpected(too_deep(page.number));
  auto type = page_type(page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) return delete_leaf(std::move(page), checksum, key);
  if (*type == BRANCH) return delete_branch(std::move(page), checksum, key);
  return std::unexpected(unknown_page_type(page.number, *type));
}

Result<MutateHelper::Deletion> MutateHelper::delete_leaf(PageRef page, Checksum checksum,
                                                         Bytes key) {
  auto leaf = LeafAccessor::open(page.bytes, page.number, types_.key_width, types_.value_width);
  if (!leaf) return std::unexpected(leaf.error());
  auto [i, found] = first_ ? std::pair{size_t(0), leaf->num_pairs() > 0} : leaf->position(key, types_.compare);
  const PageNumber number = page.number;
  // Page and checksum go back unchanged with no removed value, which tells each branch above to
  // return itself without writing anything.
  if (!found) return Deletion{Subtree{number, checksum}, std::nullopt};
  // Copied now, because the page is edited or let go further down. The value is copied out below
  // for the same reason.
  if (first_) first_key_ = AccessGuard::owned(leaf->key(0));

  size_t n = leaf->num_pairs();
  // Size of the leaf without pair i: header and offsets for n - 1 pairs plus the remaining
  // content. With variable widths and three pairs of 30 bytes, that is 4 + 2 * 8 = 20 bytes of
  // header and offsets and 90 - 30 = 60 of content, so 80.
  uint64_t remaining = leaf_size(n - 1, 0, 0, types_.key_width, types_.value_width) +
                       leaf->length_of_pairs(0, n) - leaf->length_of_pairs(i, i + 1);
  bool in_place = modify_uncommitted_ && store_.uncommitted(number);
  uint32_t page_size = store_.page_size();
  AccessGuard removed = AccessGuard::owned(leaf->value(i));

  // A leaf of this transaction is edited where it is while it stays at
  // least a third full; below that it is merged with a sibling. Rebuilding
  // it on a fresh page instead cost a page copy and allocation per removal
  // (a drain from the front of a large table removes every pair this way).
  // The first leaf drained by pop_first stays where it is until its last
  // pair goes: the pairs a merge would move into it are the next ones the
  // drain removes, so merging them in would copy each of them once more.
  uint64_t keep_in_place = number.page_order == 0 ? page_size / 3 : page_size / 2;
  if (in_place && n != 1 && (first_ || remaining >= keep_in_place)) {
    // `leaf` looks into this page's bytes and must not be used from here on; the mutator reads the
    // page through its own handle.
    page = PageRef{};
    auto writable = store_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    LeafMutator(writable->bytes, number, types_.key_width, types_.value_width).remove(i);
    if (first_) first_leaf_ = number;
    return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(removed)};
  }

  // This default stands when the leaf's only pair goes: there is nothing left to write, and the
  // parent drops the slot.
  DeletionResult result = DeletedLeaf{};
  // Still full enough to stand alone, but not to be edited where it is: the remaining pairs move
  // to a fresh page.
  if (n != 1 && remaining >= page_size / 3) {
    LeafBuilder builder(store_, n - 1, types_.key_width, types_.value_width);
    builder.push_all_except(*leaf, i);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result = Subtree{built->number, UNCOMPUTED_CHECKSUM};
    if (first_) first_leaf_ = built->number;
  } else if (n != 1) {
    // The parent merges these bytes after this page has been released, so they are copied. The
    // deleted pair is still among them, and its index travels along so that the merge can skip it.
    Bytes used = page.bytes.first(leaf->total_length());
    result = PartialLeaf{ByteVec(used.begin(), used.end()), number, i};
  }
  page = PageRef{};
  // A page that this transaction may modify goes straight back to the allocator; any other is only
  // noted in freed_.
  if (in_place) {
    if (auto done = store_.free(number); !done) return std::unexpected(done.error());
  } else {
    freed_.push_back(number);
  }
  return Deletion{std::move(result), std::move(removed)};
}

namespace {

// The node that two merged siblings became: one page, or two halves when the
// content did not fit one page (their separator is kept by the caller).
struct Merged {
  PageNumber left;
  std::optional<PageNumber> right;
};

// `separator` is written only when the content is split. It is the caller's buffer because the
// parent's builder merely borrows key bytes and needs them after this function has returned.
Result<Merged> build_merged(LeafBuilder& builder, ByteVec& separator) {
  if (!builder.should_split()) {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    return Merged{built->number, std::nullopt};
  }
  auto split = builder.build_split();
  if (!split) return std::unexpected(split.error());
  separator = std::move(split->separator);
  return Merged{split->left.number, split->right.number};
}

// As for leaves, except that the middle key is stored in neither half, so the copy in `separator`
// is the only one the parent can take it from.
Result<Merged> build_merged(BranchBuilder& builder, ByteVec& separator) {
  if (!builder.should_split()) {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    return Merged{built->number, std::nullopt};
  }
  auto split = builder.build_split();
  if (!split) return std::unexpected(split.error());
  separator = std::move(split->middle);
  return Merged{split->left.number, split->right.number};
}

// Fills the rebuilt branch's slots: every child but i, with the merged node
// in slot s. The key between i and s disappears; key max(i, s) follows the
// merged node.
void fill_slots(const BranchAccessor& branch, size_t i, size_t s, BranchBuilder& outer,
                const Merged& merged, Bytes separator) {
  // With children c0 to c3, keys k0 to k2, i = 1 and s = 0, the result is merged, k1, c2, k2, c3:
  // k0 separated the two merged nodes and is gone. With i = 0 and s = 1 it is the same, as the
  // merged node goes in when j reaches s.
  size_t m = branch.num_keys();
  for (size_t j = 0; j <= m; ++j) {
    if (j == i) continue;
    if (j == s) {
      outer.push_child(merged.left, UNCOMPUTED_CHECKSUM);
      if (merged.right) {
        outer.push_key(separator);
        outer.push_child(*merged.right, UNCOMPUTED_CHECKSUM);
      }
      size_t after = std::max(i, s);
      // When the merged node is the last child, max(i, s) equals m and no key follows it.
      if (after < m) outer.push_key(branch.key(after));
    } else {
      outer.push_child(branch.child_page(j), branch.child_checksum(j));
      if (j < m) outer.push_key(branch.key(j));
    }
  }
}

}  // namespace

Result<PageRef> MutateHelper::read_for_removal(PageNumber page) {
  return first_ ? store_.get_page_walked(page) : store_.get_page(page);
}

Result<MutateHelper::Deletion> MutateHelper::delete_branch(PageRef page, Checksum checksum,
                                                           Bytes key) {
  auto branch = BranchAccessor::open(page.bytes, page.number, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  const PageNumber number = page.number;
  size_t m = branch->num_keys();
  auto [i, child] = first_ ? std::pair{size_t(0), branch->child_page(0)} : branch->child_for_key(key, types_.compare);
  auto child_page = read_for_removal(child);
  if (!child_page) return std::unexpected(child_page.error());
  auto r = delete_helper(std::move(*child_page), branch->child_checksum(i), key);
  if (!r) return std::unexpected(r.error());
  if (!r->removed) return Deletion{Subtree{number, checksum}, std::nullopt};

  if (auto* sub = std::get_if<Subtree>(&r->result)) {
    // True only in the branch directly above the first leaf: higher branches get a branch's page
    // number back, which differs from the leaf's.
    const bool parent_of_first = first_ && first_leaf_ && sub->page == *first_leaf_;
    if (modify_uncommitted_ && store_.uncommitted(number)) {
      if (parent_of_first) first_parent_ = number;
      // A child edited where it was (the usual case for a run of removals
      // in one transaction) leaves this branch as it is.
      if (branch->child_page(i) == sub->page && branch->child_checksum(i) == sub->checksum &&
          sub->checksum == UNCOMPUTED_CHECKSUM) {
        return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
      }
      // Page numbers and checksums have fixed widths, so replacing one child leaves the branch's
      // size alone and no underfull check is needed.
      page = PageRef{};
      auto writable = store_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      BranchMutator(writable->bytes).write_child_page(i, sub->page, sub->checksum);
      return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
    }
    BranchBuilder builder(store_, m + 1, types_.key_width);
    builder.push_all(*branch);
    builder.replace_child(i, sub->page, sub->checksum);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    PageNumber fresh = built->number;
    if (parent_of_first) first_parent_ = fresh;
    // The builder borrowed its keys from this page, so the page is let go only after build() has
    // copied them.
    page = PageRef{};
    if (auto released = conditional_free(number); !released) {
      return std::unexpected(released.error());
    }
    return Deletion{Subtree{fresh, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
  }

  // A branch of this transaction may take its new content where it is (see
  // below). The keys pushed must not point into the page then: they are
  // taken from a copy of its bytes, and the page itself is let go.
  const bool may_edit = modify_uncommitted_ && number.page_order == 0 && store_.uncommitted(number);
  ByteVec own_copy;
  if (may_edit) {
    // From here `branch` views the copy, so the keys pushed into `outer` stay intact while the
    // page is overwritten.
    own_copy.assign(page.bytes.begin(), page.bytes.end());
    auto copied = BranchAccessor::open(Bytes(own_copy), number, types_.key_width);
    if (!copied) return std::unexpected(copied.error());
    branch = std::move(copied);
    page = PageRef{};
  }
  BranchBuilder outer(store_, m + 1, types_.key_width);
  // The left neighbour is the merge partner, except for child 0, which has only a right one: i = 3
  // gives s = 2, i = 0 gives s = 1.
  size_t s = i > 0 ? i - 1 : 1;
  // Pages whose content has moved elsewhere. They are freed only once this branch's new content is
  // written.
  std::vector<PageNumber> released;
  // Must outlive `outer`, which may hold a borrowed view of it until the branch is written.
  ByteVec held_separator;
  Result<void> filled;
  if (std::holds_alternative<DeletedLeaf>(r->result)) {
    // Child i goes together with the key after it, or the key before it when it is the last child.
    // With keys k0 and k1, removing c1 leaves c0, k0, c2, which is still in order because
    // everything under c2 is greater than k1.
    size_t dropped = i == m ? m - 1 : i;
    for (size_t j = 0; j <= m; ++j) {
      if (j != i) outer.push_child(branch->child_page(j), branch->child_checksum(j));
    }
    for (size_t j = 0; j < m; ++j) {
      if (j != dropped) outer.push_key(branch->key(j));
    }
  } else if (auto* partial = std::get_if<PartialLeaf>(&r->result)) {
    filled = merge_leaf(*branch, i, s, *partial, outer, released, held_separator);
  } else if (auto* partial_branch = std::get_if<PartialBranch>(&r->result)) {
    filled = merge_branch(*branch, i, s, partial_branch->page, partial_branch->page,
                          partial_branch->checksum, outer, released, held_separator);
  } else {
    auto& lone = std::get<DeletedBranch>(r->result);
    // A lone child has no branch page around it any more, so no partial page is passed: the child
    // itself joins the sibling branch.
    filled = merge_branch(*branch, i, s, std::nullopt, lone.page, lone.checksum, outer, released,
                          held_separator);
  }
  if (!filled) return std::unexpected(filled.error());
  // A branch of this transaction takes its new content where it is: a
  // drain from the front of a table merges a leaf under the same parent
  // again and again, and a fresh parent for each cost a page allocation.
  if (may_edit && outer.num_children() > 1 && outer.size() <= store_.page_size()) {
    {
      auto writable = store_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      outer.build_into(writable->bytes);
    }
    uint64_t used = outer.size();
    page = PageRef{};
    for (PageNumber gone : released) {
      if (auto done = conditional_free(gone); !done) return std::unexpected(done.error());
    }
    // The page keeps its number and is still in use, so it is not in `released`; if a parent
    // merges it away, merge_branch releases it.
    if (used < store_.page_size() / 3) {
      return Deletion{PartialBranch{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
    }
    return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
  }
  auto result = finalize_branch_builder(outer);
  if (!result) return std::unexpected(result.error());
  page = PageRef{};
  // The content now lives on another page, or in the lone child handed up, so this branch's own
  // page goes too.
  released.push_back(number);
  for (PageNumber gone : released) {
    if (auto done = conditional_free(gone); !done) return std::unexpected(done.error());
  }
  return Deletion{std::move(*result), std::move(r->removed)};
}

Result<void> MutateHelper::merge_leaf(const BranchAccessor& branch, size_t i, size_t s,
                                      PartialLeaf& partial, BranchBuilder& outer,
                                      std::vector<PageNumber>& released, ByteVec& held_separator) {
  auto part = LeafAccessor::open(partial.bytes, partial.number, types_.key_width,
                                 types_.value_width);
  if (!part) return std::unexpected(part.error());
  auto sibling_page = read_for_removal(branch.child_page(s));
  if (!sibling_page) return std::unexpected(sibling_page.error());
  auto sibling = LeafAccessor::open(sibling_page->bytes, sibling_page->number, types_.key_width,
                                    types_.value_width);
  if (!sibling) return std::unexpected(sibling.error());

  // A sibling whose single pair fills a base page is not merged: the
  // underfull leaf is rewritten alone in its slot.
  if (sibling->num_pairs() == 1 && sibling->total_length() >= store_.page_size()) {
    // The sibling keeps its page and is not released. All children and keys of the parent stay,
    // and only slot i gets a new page number.
    LeafBuilder builder(store_, part->num_pairs() - 1, types_.key_width, types_.value_width);
    builder.push_all_except(*part, partial.deleted);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    outer.push_all(branch);
    outer.replace_child(i, built->number, UNCOMPUTED_CHECKSUM);
    return {};
  }

  LeafBuilder builder(store_, part->num_pairs() - 1 + sibling->num_pairs(), types_.key_width,
                      types_.value_width);
  // Pairs must be pushed in key order, so the node with the lower slot goes first.
  if (i < s) {
    builder.push_all_except(*part, partial.deleted);
    builder.push_all_except(*sibling, std::nullopt);
  } else {
    builder.push_all_except(*sibling, std::nullopt);
    builder.push_all_except(*part, partial.deleted);
  }
  auto merged = build_merged(builder, held_separator);
  if (!merged) return std::unexpected(merged.error());
  fill_slots(branch, i, s, outer, *merged, held_separator);
  // Only the sibling is listed: delete_leaf has already released the underfull leaf's page.
  released.push_back(sibling_page->number);
  return {};
}

Result<void> MutateHelper::merge_branch(const BranchAccessor& branch, size_t i, size_t s,
                                        std::optional<PageNumber> partial, PageNumber child,
                                        Checksum child_checksum, BranchBuilder& outer,
                                        std::vector<PageNumber>& released,
                                        ByteVec& held_separator) {
  auto sibling_page = read_for_removal(branch.child_page(s));
  if (!sibling_page) return std::unexpected(sibling_page.error());
  auto sibling = BranchAccessor::open(sibling_page->bytes, sibling_page->number, types_.key_width);
  if (!sibling) return std::unexpected(sibling.error());
  // Declared out here so that the page's bytes outlive the block below: `part` and the builder's
  // borrowed keys point into them until the merge is written.
  std::optional<PageRef> partial_page;
  std::optional<BranchAccessor> part;
  if (partial) {
    auto read = store_.get_page(*partial);
    if (!read) return std::unexpected(read.error());
    partial_page = std::move(*read);
    auto view = BranchAccessor::open(partial_page->bytes, partial_page->number, types_.key_width);
    if (!view) return std::unexpected(view.error());
    part = *view;
  }
  // The parent's key between the two nodes comes down into the merged one, since joining two lists
  // of children needs one more key than both had. A lone child and a sibling with 2 keys give 1 +
  // 3 = 4 children and 2 + 1 = 3 keys, and the capacity is 2 + 2 + 0 = 4.
  Bytes separator = branch.key(std::min(i, s));
  size_t capacity = sibling->num_keys() + 2 + (part ? part->num_keys() : 0);
  BranchBuilder builder(store_, capacity, types_.key_width);
  auto push_mine = [&] {
    if (part) {
      builder.push_all(*part);
    } else {
      builder.push_child(child, child_checksum);
    }
  };
  if (i < s) {
    push_mine();
    builder.push_key(separator);
    builder.push_all(*sibling);
  } else {
    builder.push_all(*sibling);
    builder.push_key(separator);
    push_mine();
  }
  auto merged = build_merged(builder, held_separator);
  if (!merged) return std::unexpected(merged.error());
  fill_slots(branch, i, s, outer, *merged, held_separator);
  released.push_back(sibling_page->number);
  // A lone child is not released, as it lives on under the merged branch.
  if (partial) released.push_back(*partial);
  return {};
}

Result<MutateHelper::DeletionResult> MutateHelper::finalize_branch_builder(
    BranchBuilder& builder) {
  // A branch needs two children, so nothing is written here and the only child is passed up for
  // the level above to place.
  if (builder.num_children() == 1) {
    auto [page, checksum] = builder.child(0);
    return DeletedBranch{page, checksum};
  }
  size_t used = builder.size();
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  // The underfull branch is already written at this point. A parent reads it back to merge it and
  // then releases it, while at the root it simply stays. With 4096-byte pages, 1364 used bytes
  // count as underfull and 1365 do not.
  if (used < store_.page_size() / 3) return PartialBranch{built->number, UNCOMPUTED_CHECKSUM};
  return Subtree{built->number, UNCOMPUTED_CHECKSUM};
}

}  // namespace vorn::tree_store
