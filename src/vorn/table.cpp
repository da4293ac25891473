/*
 * Gives one B-tree the face of a table: text keys and byte-string values go in, and guards over
 * page bytes come back. Pair sizes are checked before an insertion reaches the tree. Both kinds of
 * table hand their ranges a share of the transaction state or read guard, so a range still holds
 * it once the table object is gone. A writable table hands its tree back to the transaction when
 * destroyed.
 */
#include "vorn/table.h"

#include "vorn/transactions.h"

namespace vorn {

using tree_store::PageRef;

Result<void> check_insert_size(uint64_t key_length, uint64_t value_length) {
  if (value_length > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(value_length));
  if (key_length > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(key_length));
  // Both lengths are capped by now, so the sum is at most 6 GiB and cannot wrap in 64 bits. A 3
  // GiB key with a 1 GiB value passes the single tests, but 4294967296 exceeds 4026531840, and the
  // error carries that sum.
  if (key_length + value_length > MAX_PAIR_LENGTH) {
    return std::unexpected(StorageError::value_too_large(key_length + value_length));
  }
  return {};
}

// ---- Range ----------------------------------------------------------------

std::optional<Result<Entry>> Range::next() {
  auto item = iter_.next();
  if (!item) return std::nullopt;
  if (!*item) return Result<Entry>(std::unexpected(item->error()));
  // The page's holder goes to the value's guard as it is: one share of it
  // fewer taken and dropped per entry.
  tree_store::EntryGuard& e = **item;
  // Must precede the value's guard: this line copies the page's holder, and the next one moves it
  // out of the entry.
  AccessGuard key = AccessGuard::over_page(PageRef{{}, e.owner, e.key}, 0, e.key.size());
  AccessGuard value = AccessGuard::over_page(PageRef{{}, std::move(e.owner), e.value}, 0, e.value.size());
  return Result<Entry>(Entry{std::move(key), std::move(value)});
}

// ---- Table ----------------------------------------------------------------

Table::Table(std::string name, std::optional<tree_store::BtreeHeader> root,
             const tree_store::NamespaceParts& parts, std::shared_ptr<WriteTransactionState> transaction)
    : name_(std::move(name)),
      tree_(parts.tree(root, tree_store::TreeTypes::of(kStrType, kBytesType.as_value()))),
      transaction_(std::move(transaction)) {}

// The defaulted move leaves transaction_ null in the source, so a table passed along by moves is
// closed once, by its final holder.
Table::~Table() {
  if (!transaction_) return;  // moved from
  close_table(*transaction_, name_, tree_);
}

Result<std::optional<AccessGuard>> Table::insert(std::string_view key, Bytes value) {
  if (auto ok = check_insert_size(key.size(), value.size()); !ok) return std::unexpected(ok.error());
  return tree_.insert(as_bytes(key), value);
}

Result<void> Table::insert_run(std::span<const KeyValue> pairs) {
  // A separate pass, so that an oversized last pair is not found after earlier ones are written.
  for (const KeyValue& pair : pairs) {
    if (auto ok = check_insert_size(pair.key.size(), pair.value.size()); !ok) return ok;
  }
  return tree_.insert_run(pairs);
}

Result<std::optional<AccessGuard>> Table::get(std::string_view key) const {
  return tree_.get(as_bytes(key));
}

Result<Range> Table::range(const KeyRange& range) const {
  auto iter = tree_.range(range);
  if (!iter) return std::unexpected(iter.error());
  return Range(std::move(*iter), transaction_);
}

Result<std::optional<Entry>> Table::pop_first() { return tree_.pop_first(); }

// The root's entry count, kept by every insertion and removal.
Result<uint64_t> Table::len() const { return tree_.length(); }

// ---- ReadOnlyTable --------------------------------------------------------

Result<ReadOnlyTable> ReadOnlyTable::make(std::string name, std::optional<tree_store::BtreeHeader> root,
                                          std::shared_ptr<tree_store::PageStore> store,
                                          std::shared_ptr<TransactionGuard> guard) {
  auto tree = tree_store::Btree::make(root, std::move(store),
                                      tree_store::TreeTypes::of(kStrType, kBytesType.as_value()));
  if (!tree) return std::unexpected(tree.error());
  return ReadOnlyTable(std::move(name), std::move(*tree), std::move(guard));
}

Result<std::optional<AccessGuard>> ReadOnlyTable::get(std::string_view key) const {
  return tree_.get(as_bytes(key));
}

Result<Range> ReadOnlyTable::range(const KeyRange& range) const {
  auto iter = tree_.range(range);
  if (!iter) return std::unexpected(iter.error());
  return Range(std::move(*iter), guard_);
}

Result<uint64_t> ReadOnlyTable::len() const {
  // The count comes from the root header; a tree with no root has zero entries.
  auto root = tree_.root();
  return root ? root->length : 0;
}

}  // namespace vorn
