// Sorted runs: keys written straight into the leaf an ascending run goes to.

#include "vorn/tree_store/btree_mutator_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::tree_store {

Result<std::optional<PageMut>> MutateHelper::editable_parent(const LeafHint& hint) {
  using None = std::optional<PageMut>;
  if (!hint.parent || hint.parent->page_order != 0 || !store_.uncommitted(*hint.parent)) return None{};
  auto parent = store_.get_page_mut(*hint.parent);
  if (!parent) return std::unexpected(parent.error());
  const Bytes parent_bytes(parent->bytes.data(), parent->bytes.size());
  if (parent_bytes.empty() || parent_bytes[0] != BRANCH) return None{};
  auto branch = BranchAccessor::open(parent_bytes, *hint.parent, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  // A leaf of this transaction stands there uncomputed; a committed one
  // with the checksum it was committed with, which the copy replaces.
  if (hint.index > branch->num_keys() || branch->child_page(hint.index) != hint.leaf ||
      (store_.uncommitted(hint.leaf) && branch->child_checksum(hint.index) != UNCOMPUTED_CHECKSUM)) {
    return None{};
  }
  return None{std::move(*parent)};
}

size_t MutateHelper::room_for_children(const PageMut& parent, std::span<const size_t> separator_sizes) const {
  const Bytes parent_bytes(parent.bytes.data(), parent.bytes.size());
  auto branch = BranchAccessor::open(parent_bytes, parent.number, types_.key_width);
  if (!branch) fail_invariant("an editable parent is a well-formed branch");
  const size_t m = branch->num_keys();
  const uint64_t room = std::min<uint64_t>(parent_bytes.size(), store_.page_size());
  uint64_t used = branch->total_length();
  size_t taken = 0;
  for (size_t size : separator_sizes) {
    const size_t keys = m + taken;
    const uint64_t grown = branch_size(keys + 1, 0, types_.key_width) - branch_size(keys, 0, types_.key_width) + size;
    if (keys + 1 > 0xFFFF || used + grown > room) break;
    used += grown;
    ++taken;
  }
  return taken;
}

Result<std::optional<std::pair<PageMut, size_t>>> MutateHelper::parent_with_room(
    const LeafHint& hint, std::span<const size_t> separator_sizes) {
  using None = std::optional<std::pair<PageMut, size_t>>;
  auto parent = editable_parent(hint);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return None{};
  const size_t taken = room_for_children(**parent, separator_sizes);
  if (taken == 0) return None{};
  return None{std::pair{std::move(**parent), taken}};
}

Result<bool> MutateHelper::move_hint_beside(LeafHint& hint, Bytes key) {
  if (!hint.upper || types_.compare(key, *hint.upper) <= 0) return false;
  if (!hint.parent || hint.parent->page_order != 0 || !store_.uncommitted(*hint.parent)) return false;
  // The parent is of this transaction: it is read where it is written.
  auto parent = store_.get_page_mut(*hint.parent);
  if (!parent) return std::unexpected(parent.error());
  const Bytes parent_bytes(parent->bytes.data(), parent->bytes.size());
  if (parent_bytes.empty() || parent_bytes[0] != BRANCH) return false;
  auto branch = BranchAccessor::open(parent_bytes, *hint.parent, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  const size_t m = branch->num_keys();
  if (hint.index > m || branch->child_page(hint.index) != hint.leaf) return false;
  // The key is past the hint's lower bound, so within the parent's range
  // when it is at most the parent's upper bound: child i holds it.
  if (hint.parent_upper && types_.compare(key, *hint.parent_upper) > 0) return false;
  auto [i, child] = branch->child_for_key(key, types_.compare);
  if (i <= hint.index) return false;
  hint.leaf = child;
  hint.lower = copy_of(branch->key(i - 1));
  hint.upper = i < m ? std::optional<ByteVec>(copy_of(branch->key(i))) : hint.parent_upper;
  hint.index = i;
  return true;
}

Result<std::optional<InsertOutcome>> MutateHelper::append_beside(LeafHint& hint, const LeafAccessor& leaf,
                                                                  Bytes key, Bytes value) {
  using None = std::optional<InsertOutcome>;
  // The run goes on past the new key, so any bound below it will do.
  const Bytes separator = separator_between(leaf.key(leaf.num_pairs() - 1), key, types_);
  const size_t separator_size = separator.size();
  auto parent = parent_with_room(hint, std::span(&separator_size, 1));
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return None{};

  LeafBuilder builder(store_, 1, types_.key_width, types_.value_width);
  builder.push(key, value);
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  MutableValueGuard inserted = locate_value(std::move(*built), 0, types_);
  ByteVec held = copy_of(separator);
  BranchMutator((*parent)->first.bytes)
      .insert_child(hint.index, hint.leaf, UNCOMPUTED_CHECKSUM, held, inserted.page.number, UNCOMPUTED_CHECKSUM,
                    types_.key_width);
  ++root_->length;
  hint.leaf = inserted.page.number;
  hint.lower = std::move(held);
  hint.index += 1;
  hinted_leaf_ = hint.leaf;
  None outcome(std::in_place);
  outcome->inserted = std::move(inserted);
  return outcome;
}

namespace {

// Whether a pair has the widths a tree of these types stores.
bool fits_widths(const KeyValue& pair, const TreeTypes& types) {
  return (!types.key_width || pair.key.size() == *types.key_width) &&
         (!types.value_width || pair.value.size() == *types.value_width);
}

// A leaf's pairs merged with the start of a run that goes to its range.
struct RunMerge {
  std::vector<std::pair<Bytes, Bytes>> pairs;  // in key order
  size_t taken = 0;                            // run pairs in it
  size_t fresh = 0;                            // of them new keys
  size_t last = 0;                             // where the last run pair is
  size_t leaf_end = 0;                         // just after the last of the leaf's pairs
  bool leaf_first = false;                     // the leaf's pairs all come first
  std::vector<std::pair<size_t, bool>> run;    // where each run pair is, and whether its key is new

  // Keeps pairs [0, end) and the run pairs among them; `end` is past
  // every pair of the leaf.
  void keep(size_t end) {
    pairs.resize(end);
    while (!run.empty() && run.back().first >= end) {
      if (run.back().second) --fresh;
      run.pop_back();
    }
    taken = run.size();
    last = run.empty() ? 0 : run.back().first;
  }
};

// Merges the run's pairs while they go up, stay in the hint's range and
// each fits a base page alone: with `one_page` as long as the leaf stays
// within `room`, else up to about `budget` bytes of them. A key the leaf
// holds gets the run's value.
void merge_run(const LeafAccessor& leaf, const LeafHint& hint, std::span<const KeyValue> run, const TreeTypes& types,
               uint64_t room, uint32_t page_size, bool one_page, uint64_t budget, RunMerge& out) {
  out.pairs.clear();
  out.run.clear();
  out.taken = out.fresh = out.last = 0;
  const KeyCompare compare = types.compare;
  const size_t n = leaf.num_pairs();
  const uint64_t per_pair = leaf_size(1, 0, 0, types.key_width, types.value_width) -
                            leaf_size(0, 0, 0, types.key_width, types.value_width);
  uint64_t used = leaf.total_length(), run_bytes = 0;
  size_t at = 0;
  const bool past_end = compare(run[0].key, leaf.key(n - 1)) > 0;
  out.leaf_first = past_end;
  for (; past_end && at < n; ++at) out.pairs.emplace_back(leaf.key(at), leaf.value(at));
  for (const KeyValue& pair : run) {
    if (!fits_widths(pair, types) ||
        leaf_size(1, pair.key.size(), pair.value.size(), types.key_width, types.value_width) > page_size) {
      break;
    }
    if (out.taken > 0 && (compare(pair.key, run[out.taken - 1].key) <= 0 ||
                          (hint.upper && compare(pair.key, *hint.upper) > 0))) {
      break;
    }
    size_t stop = at;
    bool found = false;
    for (; stop < n; ++stop) {
      auto order = compare(leaf.key(stop), pair.key);
      if (order >= 0) {
        found = order == 0;
        break;
      }
    }
    const uint64_t length = pair.key.size() + pair.value.size();
    const uint64_t next = found ? used - leaf.length_of_pairs(stop, stop + 1) + length : used + per_pair + length;
    if (one_page ? next > room || (!found && n + out.fresh + 1 > 0xFFFF) : run_bytes > budget) break;
    for (; at < stop; ++at) out.pairs.emplace_back(leaf.key(at), leaf.value(at));
    out.last = out.pairs.size();
    out.run.emplace_back(out.pairs.size(), !found);
    out.pairs.emplace_back(pair.key, pair.value);
    if (found) {
      ++at;
    } else {
      ++out.fresh;
    }
    used = next;
    run_bytes += length;
    ++out.taken;
  }
  for (; at < n; ++at) out.pairs.emplace_back(leaf.key(at), leaf.value(at));
  out.leaf_end = past_end ? n : out.pairs.size();
}

// Writes pairs [begin, end) as a leaf into `page`; returns its used length.
size_t write_leaf(std::span<uint8_t> page, const std::vector<std::pair<Bytes, Bytes>>& pairs, size_t begin,
                  size_t end, const TreeTypes& types) {
  uint64_t key_bytes = 0, value_bytes = 0;
  for (size_t i = begin; i < end; ++i) key_bytes += pairs[i].first.size(), value_bytes += pairs[i].second.size();
  const uint64_t used = leaf_size(end - begin, key_bytes, value_bytes, types.key_width, types.value_width);
  check_invariant(used <= page.size(), "required space fits the page");
  RawLeafBuilder writer(page, types.key_width, types.value_width, end - begin, key_bytes);
  for (size_t i = begin; i < end; ++i) writer.append(pairs[i].first, pairs[i].second);
  writer.finish();
  return used;
}

}  // namespace

Result<size_t> MutateHelper::insert_run_into_leaf(LeafHint& hint, std::span<const KeyValue> pairs) {
  const PageNumber number = hint.leaf;
  check_invariant(modify_uncommitted_ && root_, "a hinted insertion edits a tree of this transaction");
  // Larger pages take new pairs in place only at their end: those go the
  // single way.
  if (pairs.empty() || number.page_order != 0) return 0;
  const KeyCompare compare = types_.compare;
  if ((hint.lower && compare(pairs[0].key, *hint.lower) <= 0) ||
      (hint.upper && compare(pairs[0].key, *hint.upper) > 0)) {
    return 0;
  }
  // A leaf of this transaction is read where it is written and rewritten
  // there. A committed leaf is copied with the run merged in: its parent,
  // of this transaction, takes the copy in its slot.
  const bool committed = !store_.uncommitted(number);
  std::optional<PageMut> parent;
  std::optional<PageMut> writable;
  std::optional<PageRef> readable;
  Checksum committed_checksum = UNCOMPUTED_CHECKSUM;
  if (committed) {
    auto found = editable_parent(hint);
    if (!found) return std::unexpected(found.error());
    if (!*found) return 0;
    parent = std::move(**found);
    auto branch = BranchAccessor::open(Bytes(parent->bytes.data(), parent->bytes.size()), parent->number,
                                       types_.key_width);
    if (!branch) return std::unexpected(branch.error());
    committed_checksum = branch->child_checksum(hint.index);
    auto page = store_.get_page(number);
    if (!page) return std::unexpected(page.error());
    readable = std::move(*page);
  } else {
    auto page = store_.get_page_mut(number);
    if (!page) return std::unexpected(page.error());
    writable = std::move(*page);
  }
  const Bytes bytes = committed ? readable->bytes : Bytes(writable->bytes.data(), writable->bytes.size());
  if (bytes.empty() || bytes[0] != LEAF) return 0;
  auto leaf = LeafAccessor::open(bytes, number, types_.key_width, types_.value_width);
  if (!leaf) return std::unexpected(leaf.error());
  const size_t n = leaf->num_pairs();
  if (n == 0) return 0;
  const uint32_t page_size = store_.page_size();
  const uint64_t room = committed ? page_size : std::min<uint64_t>(bytes.size(), page_size);

  // The run's pairs for this leaf's range, up to a few pages of them, cut
  // into full leaves: the first in the leaf's slot, the others beside it
  // when the parent takes them; else only what fits one leaf.
  thread_local RunMerge merge;
  thread_local std::vector<size_t> ends;  // where each leaf's pairs end
  auto cut = [&] {
    ends.clear();
    size_t count = 0;
    uint64_t key_bytes = 0, value_bytes = 0;
    for (size_t i = 0; i < merge.pairs.size(); ++i) {
      const auto& [key, value] = merge.pairs[i];
      if (count > 0 && (count + 1 > 0xFFFF || leaf_size(count + 1, key_bytes + key.size(), value_bytes + value.size(),
                                                        types_.key_width, types_.value_width) > room)) {
        ends.push_back(i);
        count = 0, key_bytes = 0, value_bytes = 0;
      }
      ++count, key_bytes += key.size(), value_bytes += value.size();
    }
    ends.push_back(merge.pairs.size());
  };
  // The bound kept between the leaf that ends before pair `end` and the
  // next: the run's hint takes its bounds from the parent's keys, so a
  // short one serves as well as a stored key.
  auto separator_at = [&](size_t end) {
    return separator_between(merge.pairs[end - 1].first, merge.pairs[end].first, types_);
  };
  merge_run(*leaf, hint, pairs, types_, room, page_size, false, 4 * uint64_t{page_size}, merge);
  cut();
  if (merge.taken > 0 && ends.size() > 1) {
    thread_local std::vector<size_t> separator_sizes;
    separator_sizes.clear();
    for (size_t j = 0; j + 1 < ends.size(); ++j) separator_sizes.push_back(separator_at(ends[j]).size());
    if (!parent) {
      auto found = editable_parent(hint);
      if (!found) return std::unexpected(found.error());
      if (*found) parent = std::move(**found);
    }
    const size_t room_for = parent ? room_for_children(*parent, separator_sizes) : 0;
    // A parent with room for fewer new leaves takes the first ones when
    // they hold every pair of the leaf (the run goes on past its end).
    const size_t leaves = room_for > 0 ? room_for + 1 : 0;
    if (leaves > 0 && leaves < ends.size() && ends[leaves - 1] >= merge.leaf_end) {
      ends.resize(leaves);
      merge.keep(ends.back());
    }
    if (leaves != ends.size()) {
      if (!committed) parent.reset();
      merge_run(*leaf, hint, pairs, types_, room, page_size, true, 0, merge);
      cut();
      check_invariant(ends.size() == 1, "a run merged into one leaf fits it");
    }
  }
  if (merge.taken == 0) return 0;

  // The new leaves first, while the old one is intact; the separators are
  // copied before it is rewritten.
  auto write_new = [&](size_t begin, size_t end) -> Result<PageNumber> {
    uint64_t key_bytes = 0, value_bytes = 0;
    for (size_t i = begin; i < end; ++i) {
      key_bytes += merge.pairs[i].first.size(), value_bytes += merge.pairs[i].second.size();
    }
    auto page = store_.allocate(leaf_size(end - begin, key_bytes, value_bytes, types_.key_width, types_.value_width));
    if (!page) return std::unexpected(page.error());
    write_leaf(page->bytes, merge.pairs, begin, end, types_);
    return page->number;
  };
  std::vector<PageNumber> leaves{number};
  std::vector<ByteVec> separators;
  for (size_t j = 1; j < ends.size(); ++j) {
    separators.push_back(copy_of(separator_at(ends[j - 1])));
    auto written = write_new(ends[j - 1], ends[j]);
    if (!written) return std::unexpected(written.error());
    leaves.push_back(*written);
  }
  // The first leaf is rewritten unless it keeps exactly its pairs: a
  // committed one as a new page, which takes its slot.
  Checksum first_checksum = UNCOMPUTED_CHECKSUM;
  if (merge.leaf_first && ends[0] == n) {
    first_checksum = committed_checksum;
  } else if (committed) {
    auto written = write_new(0, ends[0]);
    if (!written) return std::unexpected(written.error());
    leaves[0] = *written;
    BranchMutator(parent->bytes).write_child_page(hint.index, leaves[0], UNCOMPUTED_CHECKSUM);
  } else {
    thread_local ByteVec scratch;
    if (scratch.size() < room) scratch.resize(room);
    const size_t old_used = leaf->total_length();
    const size_t used = write_leaf(std::span<uint8_t>(scratch.data(), room), merge.pairs, 0, ends[0], types_);
    std::memcpy(writable->bytes.data(), scratch.data(), used);
    if (used < old_used) std::memset(writable->bytes.data() + used, 0, old_used - used);
  }
  for (size_t j = 0; j < separators.size(); ++j) {
    BranchMutator(parent->bytes)
        .insert_child(hint.index + j, leaves[j], j == 0 ? first_checksum : UNCOMPUTED_CHECKSUM, separators[j],
                      leaves[j + 1], UNCOMPUTED_CHECKSUM, types_.key_width);
  }
  root_->length += merge.fresh;
  if (leaves[0] != number) {
    readable.reset();
    if (auto released = conditional_free(number); !released) return std::unexpected(released.error());
  }
  // The hint goes to the leaf of the last pair written, where the run
  // most likely goes on.
  size_t j = 0;
  while (ends[j] <= merge.last) ++j;
  if (j > 0) hint.lower = separators[j - 1];
  if (j < separators.size()) hint.upper = separators[j];
  hint.leaf = leaves[j];
  hint.index += j;
  hinted_leaf_ = hint.leaf;
  return merge.taken;
}

Result<std::optional<InsertOutcome>> MutateHelper::insert_into_leaf(LeafHint& hint, Bytes key, Bytes value,
                                                                    bool ascending) {
  const PageNumber number = hint.leaf;
  check_invariant(modify_uncommitted_ && root_, "a hinted insertion edits a tree of this transaction");
  // The leaf is of this transaction: it is read where it is written.
  auto writable = store_.get_page_mut(number);
  if (!writable) return std::unexpected(writable.error());
  const Bytes bytes(writable->bytes.data(), writable->bytes.size());
  if (bytes.empty() || bytes[0] != LEAF) return std::optional<InsertOutcome>{};
  auto leaf = LeafAccessor::open(bytes, number, types_.key_width, types_.value_width);
  if (!leaf) return std::unexpected(leaf.error());
  auto [k, found] = leaf->position(key, types_.compare);
  const size_t n = leaf->num_pairs();
  // The cases insert_leaf does not edit in place go the whole way down.
  if (n == 1 && !found && leaf->total_length() >= store_.page_size()) return std::optional<InsertOutcome>{};
  if (!LeafMutator::sufficient_insert_inplace_space(*leaf, number, bytes.size(), k, found, key, value)) {
    // An ascending run that filled its leaf goes on in a new leaf beside
    // it, as insert_leaf splits it, when the parent takes the new child
    // where it is.
    if (ascending && !found && k == n && hint.parent && number.page_order == 0 &&
        leaf_size(1, key.size(), value.size(), types_.key_width, types_.value_width) <= store_.page_size()) {
      return append_beside(hint, *leaf, key, value);
    }
    return std::optional<InsertOutcome>{};
  }
  std::optional<AccessGuard> old_value;
  if (found) old_value = AccessGuard::owned(leaf->value(k));
  std::optional<LeafMutator::InsertAt> place;
  if (!found) place = LeafMutator::insert_at(*leaf, k);
  LeafMutator mutator(writable->bytes, number, types_.key_width, types_.value_width);
  size_t at = place ? mutator.insert_new(k, key, value, *place) : mutator.insert(k, found, key, value);
  if (!found) ++root_->length;
  hinted_leaf_ = number;
  return std::optional<InsertOutcome>{
      InsertOutcome{std::move(old_value), MutableValueGuard{std::move(*writable), at, value.size()}}};
}

}  // namespace vorn::tree_store
