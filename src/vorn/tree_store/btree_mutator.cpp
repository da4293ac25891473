/*
 * Latches the first error a transaction's mutations report, and routes each released page either
 * straight back to the store or onto the caller's freed list.
 */
#include "vorn/tree_store/btree_mutator.h"

namespace vorn::tree_store {

void WriteFailure::record(const StorageError& error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = error;
  // Stored after error_, so a reader that sees the flag finds the error present.
  failed_.store(true, std::memory_order_release);
}

std::optional<StorageError> WriteFailure::error() const {
  if (!failed()) return std::nullopt;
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
    // The store already took this page back; listing it too would release it twice.
    if (*freed) return {};
  }
  freed_.push_back(page);
  return {};
}

}  // namespace vorn::tree_store
