#include "vorn/tree_store/btree_mutator.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::tree_store {

namespace {

StorageError unknown_page_type(const PageNumber& page, uint8_t type) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Unknown page type " +
                                 std::to_string(type));
}

ByteVec copy_of(Bytes bytes) { return ByteVec(bytes.begin(), bytes.end()); }

// Counts one level of a recursive descent for as long as it lasts.
class Level {
 public:
  explicit Level(size_t& depth) : depth_(depth) { ++depth_; }
  ~Level() { --depth_; }
  bool too_deep() const { return depth_ > MAX_TREE_DEPTH; }

 private:
  size_t& depth_;
};

}  // namespace

void WriteFailure::record(const StorageError& error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = error;
}

std::optional<StorageError> WriteFailure::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

MutateHelper::MutateHelper(std::optional<BtreeHeader>& root, PageStore& store,
                           std::vector<PageNumber>& freed, TreeTypes types,
                           bool modify_uncommitted)
    : root_(root),
      store_(store),
      freed_(freed),
      types_(types),
      modify_uncommitted_(modify_uncommitted) {}

Result<void> MutateHelper::conditional_free(PageNumber page) {
  if (modify_uncommitted_) {
    auto freed = store_.free_if_uncommitted(page);
    if (!freed) return std::unexpected(freed.error());
    if (*freed) return {};
  }
  freed_.push_back(page);
  return {};
}

// Where pair `index` of a page just written keeps its value.
static MutableValueGuard locate_value(PageMut page, size_t index, TreeTypes types) {
  auto leaf = LeafAccessor::open(page.bytes, page.number, types.key_width, types.value_width);
  if (!leaf) fail_invariant("a leaf just written is well-formed");
  auto [start, end] = leaf->value_range(index);
  return MutableValueGuard{std::move(page), start, end - start};
}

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
      result.additional_sibling = Sibling{copy_of(last_left), right->number, UNCOMPUTED_CHECKSUM};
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
    auto split = builder.build_split();
    if (!split) return std::unexpected(split.error());
    result.new_root = split->left.number;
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
  const Bytes separator = leaf.key(leaf.num_pairs() - 1);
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
  merge_run(*leaf, hint, pairs, types_, room, page_size, false, 4 * uint64_t{page_size}, merge);
  cut();
  if (merge.taken > 0 && ends.size() > 1) {
    thread_local std::vector<size_t> separator_sizes;
    separator_sizes.clear();
    for (size_t j = 0; j + 1 < ends.size(); ++j) separator_sizes.push_back(merge.pairs[ends[j] - 1].first.size());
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
    separators.push_back(copy_of(merge.pairs[ends[j - 1] - 1].first));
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
    const size_t d = (builder.num_children() - 1) / 2;  // the key that goes up
    auto split = builder.build_split();
    if (!split) return std::unexpected(split.error());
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

// ----------------------------------------------------------------- deletion

Result<std::optional<AccessGuard>> MutateHelper::remove(Bytes key) {
  if (!root_) return std::optional<AccessGuard>{};
  auto page = store_.get_page(root_->root);
  if (!page) return std::unexpected(page.error());
  auto deletion = delete_helper(std::move(*page), root_->checksum, key);
  if (!deletion) return std::unexpected(deletion.error());
  uint64_t count = root_->length;
  if (deletion->removed) {
    if (count == 0) return std::unexpected(StorageError::corrupted("B-tree entry count is zero"));
    --count;
  }
  DeletionResult& result = deletion->result;
  if (auto* sub = std::get_if<Subtree>(&result)) {
    root_ = BtreeHeader{sub->page, sub->checksum, count};
  } else if (auto* partial = std::get_if<PartialBranch>(&result)) {
    root_ = BtreeHeader{partial->page, partial->checksum, count};
  } else if (auto* lone = std::get_if<DeletedBranch>(&result)) {
    root_ = BtreeHeader{lone->page, lone->checksum, count};
  } else if (std::holds_alternative<DeletedLeaf>(result)) {
    root_.reset();
  } else {
    // An underfull root leaf has no sibling: it is rewritten alone.
    auto& partial_leaf = std::get<PartialLeaf>(result);
    auto leaf = LeafAccessor::open(partial_leaf.bytes, partial_leaf.number, types_.key_width,
                                   types_.value_width);
    if (!leaf) return std::unexpected(leaf.error());
    LeafBuilder builder(store_, leaf->num_pairs() - 1, types_.key_width, types_.value_width);
    builder.push_all_except(*leaf, partial_leaf.deleted);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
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
  if (!root_) return Entry{};
  first_ = true;
  first_leaf_.reset();
  auto removed = remove(Bytes{});
  first_ = false;
  if (!removed) return std::unexpected(removed.error());
  if (!*removed || !first_key_) {
    return std::unexpected(StorageError::corrupted("first entry not found when removing it"));
  }
  return Entry{std::pair{std::move(*first_key_), std::move(**removed)}};
}

Result<MutateHelper::Deletion> MutateHelper::delete_helper(PageRef page, Checksum checksum,
                                                           Bytes key) {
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
  if (!found) return Deletion{Subtree{number, checksum}, std::nullopt};
  if (first_) first_key_ = AccessGuard::owned(leaf->key(0));

  size_t n = leaf->num_pairs();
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
    page = PageRef{};
    auto writable = store_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    LeafMutator(writable->bytes, number, types_.key_width, types_.value_width).remove(i);
    if (first_) first_leaf_ = number;
    return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(removed)};
  }

  DeletionResult result = DeletedLeaf{};
  if (n != 1 && remaining >= page_size / 3) {
    LeafBuilder builder(store_, n - 1, types_.key_width, types_.value_width);
    builder.push_all_except(*leaf, i);
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result = Subtree{built->number, UNCOMPUTED_CHECKSUM};
    if (first_) first_leaf_ = built->number;
  } else if (n != 1) {
    Bytes used = page.bytes.first(leaf->total_length());
    result = PartialLeaf{ByteVec(used.begin(), used.end()), number, i};
  }
  page = PageRef{};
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
      if (after < m) outer.push_key(branch.key(after));
    } else {
      outer.push_child(branch.child_page(j), branch.child_checksum(j));
      if (j < m) outer.push_key(branch.key(j));
    }
  }
}

}  // namespace

Result<MutateHelper::Deletion> MutateHelper::delete_branch(PageRef page, Checksum checksum,
                                                           Bytes key) {
  auto branch = BranchAccessor::open(page.bytes, page.number, types_.key_width);
  if (!branch) return std::unexpected(branch.error());
  const PageNumber number = page.number;
  size_t m = branch->num_keys();
  auto [i, child] = first_ ? std::pair{size_t(0), branch->child_page(0)} : branch->child_for_key(key, types_.compare);
  auto child_page = store_.get_page(child);
  if (!child_page) return std::unexpected(child_page.error());
  auto r = delete_helper(std::move(*child_page), branch->child_checksum(i), key);
  if (!r) return std::unexpected(r.error());
  if (!r->removed) return Deletion{Subtree{number, checksum}, std::nullopt};

  if (auto* sub = std::get_if<Subtree>(&r->result)) {
    if (modify_uncommitted_ && store_.uncommitted(number)) {
      // A child edited where it was (the usual case for a run of removals
      // in one transaction) leaves this branch as it is.
      if (branch->child_page(i) == sub->page && branch->child_checksum(i) == sub->checksum &&
          sub->checksum == UNCOMPUTED_CHECKSUM) {
        return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
      }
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
    own_copy.assign(page.bytes.begin(), page.bytes.end());
    auto copied = BranchAccessor::open(Bytes(own_copy), number, types_.key_width);
    if (!copied) return std::unexpected(copied.error());
    branch = std::move(copied);
    page = PageRef{};
  }
  BranchBuilder outer(store_, m + 1, types_.key_width);
  size_t s = i > 0 ? i - 1 : 1;
  std::vector<PageNumber> released;
  ByteVec held_separator;
  Result<void> filled;
  if (std::holds_alternative<DeletedLeaf>(r->result)) {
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
    if (used < store_.page_size() / 3) {
      return Deletion{PartialBranch{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
    }
    return Deletion{Subtree{number, UNCOMPUTED_CHECKSUM}, std::move(r->removed)};
  }
  auto result = finalize_branch_builder(outer);
  if (!result) return std::unexpected(result.error());
  page = PageRef{};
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
  auto sibling_page = store_.get_page(branch.child_page(s));
  if (!sibling_page) return std::unexpected(sibling_page.error());
  auto sibling = LeafAccessor::open(sibling_page->bytes, sibling_page->number, types_.key_width,
                                    types_.value_width);
  if (!sibling) return std::unexpected(sibling.error());

  // A sibling whose single pair fills a base page is not merged: the
  // underfull leaf is rewritten alone in its slot.
  if (sibling->num_pairs() == 1 && sibling->total_length() >= store_.page_size()) {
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
  released.push_back(sibling_page->number);
  return {};
}

Result<void> MutateHelper::merge_branch(const BranchAccessor& branch, size_t i, size_t s,
                                        std::optional<PageNumber> partial, PageNumber child,
                                        Checksum child_checksum, BranchBuilder& outer,
                                        std::vector<PageNumber>& released,
                                        ByteVec& held_separator) {
  auto sibling_page = store_.get_page(branch.child_page(s));
  if (!sibling_page) return std::unexpected(sibling_page.error());
  auto sibling = BranchAccessor::open(sibling_page->bytes, sibling_page->number, types_.key_width);
  if (!sibling) return std::unexpected(sibling.error());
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
  if (partial) released.push_back(*partial);
  return {};
}

Result<MutateHelper::DeletionResult> MutateHelper::finalize_branch_builder(
    BranchBuilder& builder) {
  if (builder.num_children() == 1) {
    auto [page, checksum] = builder.child(0);
    return DeletedBranch{page, checksum};
  }
  size_t used = builder.size();
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  if (used < store_.page_size() / 3) return PartialBranch{built->number, UNCOMPUTED_CHECKSUM};
  return Subtree{built->number, UNCOMPUTED_CHECKSUM};
}

}  // namespace vorn::tree_store
