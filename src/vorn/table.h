// Tables: the typed face of one B-tree, with text keys and byte-string
// values. Table is the writable handle inside a write transaction;
// ReadOnlyTable reads one snapshot inside a read transaction; Range walks
// entries in ascending key order.
//
// A Table must be released (destroyed) before its transaction commits: its
// release hands the table's new root to the transaction. Keys and values
// come back as AccessGuards; guard.value() is the stored bytes, and
// vorn::as_text(guard.value()) views a key as text.
//
// Threads: a Table belongs to the write transaction's thread. Read-only
// tables and ranges only read immutable pages; each is used by one thread
// at a time, and they keep their snapshot alive while they exist.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/error.h"
#include "vorn/transaction_tracker.h"
#include "vorn/tree_store/btree.h"
#include "vorn/tree_store/table_tree.h"

namespace vorn {

using tree_store::AccessGuard;
using tree_store::KeyValue;
using tree_store::KeyRange;
using Entry = std::pair<AccessGuard, AccessGuard>;

struct WriteTransactionState;

// Largest stored key or value, and key plus value, that insert accepts.
inline constexpr uint64_t MAX_VALUE_LENGTH = 3221225472;       // 3 GiB
inline constexpr uint64_t MAX_PAIR_LENGTH = 4026531840;        // 3.75 GiB

class Range {
 public:
  Range(tree_store::BtreeRangeIter iter, std::shared_ptr<const void> keep_alive)
      : iter_(std::move(iter)), keep_alive_(std::move(keep_alive)) {}

  // None at the end; a read error ends the walk.
  std::optional<Result<Entry>> next();
  // The number of entries next() would still yield, or the read error it
  // would end with; the walk is finished afterwards.
  Result<uint64_t> count_rest() { return iter_.count_rest(); }

 private:
  tree_store::BtreeRangeIter iter_;
  std::shared_ptr<const void> keep_alive_;
};

class Table {
 public:
  Table(std::string name, std::optional<tree_store::BtreeHeader> root,
        const tree_store::NamespaceParts& parts, std::shared_ptr<WriteTransactionState> transaction);
  ~Table();
  Table(Table&& other) noexcept = default;
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;

  const std::string& name() const { return name_; }

  // The previous value of the key, or none when the key was new. A key or
  // value over 3 GiB, or a pair over 3.75 GiB, is refused unchanged with
  // ValueTooLarge.
  Result<std::optional<AccessGuard>> insert(std::string_view key, Bytes value);
  // Inserts the pairs as insert would, one after another, without handing
  // back the replaced values; pairs in ascending key order are written a
  // leaf at a time. Every pair's size is checked first: one over the
  // limits refuses the whole run unchanged.
  Result<void> insert_run(std::span<const KeyValue> pairs);
  Result<std::optional<AccessGuard>> get(std::string_view key) const;
  Result<Range> range(const KeyRange& range = KeyRange::all()) const;
  // Every entry in ascending key order.
  Result<Range> iter() const { return range(KeyRange::all()); }
  // Removes and returns the entry with the smallest key; none when empty.
  Result<std::optional<Entry>> pop_first();
  // Number of entries, counted by walking them; a read error is returned.
  Result<uint64_t> len() const;

 private:
  std::string name_;
  tree_store::BtreeMut tree_;
  std::shared_ptr<WriteTransactionState> transaction_;
};

class ReadOnlyTable {
 public:
  static Result<ReadOnlyTable> make(std::string name, std::optional<tree_store::BtreeHeader> root,
                                    std::shared_ptr<tree_store::PageStore> store,
                                    std::shared_ptr<TransactionGuard> guard);

  const std::string& name() const { return name_; }
  Result<std::optional<AccessGuard>> get(std::string_view key) const;
  Result<Range> range(const KeyRange& range = KeyRange::all()) const;
  // Every entry in ascending key order.
  Result<Range> iter() const { return range(KeyRange::all()); }
  Result<uint64_t> len() const;
  // The tree's levels, pages and fill, read page by page (a benchmark's look).
  Result<tree_store::TreeShape> shape() const { return tree_.shape(); }

 private:
  ReadOnlyTable(std::string name, tree_store::Btree tree, std::shared_ptr<TransactionGuard> guard)
      : name_(std::move(name)), tree_(std::move(tree)), guard_(std::move(guard)) {}

  std::string name_;
  tree_store::Btree tree_;
  std::shared_ptr<TransactionGuard> guard_;
};

// Refuses a pair that breaks the size limits (ValueTooLarge with the
// failing length); tested before anything is locked or written.
Result<void> check_insert_size(uint64_t key_length, uint64_t value_length);

}  // namespace vorn
