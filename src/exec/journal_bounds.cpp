#include "exec/journal_bounds.h"

#include <algorithm>

namespace exec::executor {
namespace {

// Each entry's changes in one command: a batch that begins it, one that
// ends it, and a few more where a step is recorded before it is made (a
// purge's "about to purge", a rollback's aside), with room to spare; each
// whole, with its paths (every path at most PATH_MAX) and the folders its
// batch makes.
constexpr std::uint64_t kStateBytesPerEntry = std::uint64_t{256} << 10;
constexpr std::uint64_t kStateFloor = std::uint64_t{1} << 20;
// A receipt's fields but its op id and plan id, and its signature.
constexpr std::uint64_t kReceiptBody = 1024;
constexpr std::uint64_t kReceiptsPerEntry = 8;

}  // namespace

std::uint64_t journal_limit(std::uint64_t journal_bytes, std::uint64_t prior_bytes) {
  if (journal_bytes == 0 && prior_bytes == 0) return kUnsizedJournalLimit;
  return std::max(journal_bytes, prior_bytes) + 1;
}

std::uint64_t state_log_limit(std::uint64_t entries) { return kStateFloor + entries * kStateBytesPerEntry; }

std::uint64_t receipt_log_limit(std::span<const JournalEntry> entries, std::uint64_t sealed_bytes) {
  std::uint64_t limit = sealed_bytes + kLargestReceiptAppend + kTornTailLimit;
  for (const JournalEntry& e : entries) {
    limit += kReceiptsPerEntry * (kReceiptBody + e.op_id.size() + e.plan_id.size() + e.content_hash.value_or("").size());
  }
  return limit;
}

}  // namespace exec::executor
