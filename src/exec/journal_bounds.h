// The most each file beside a journal can hold for the run it records, told
// before a byte of it is read (kit::read_kept_file_at): a file past its
// bound is damage, refused as such, quickly and in little memory, however
// large it is (a hole of gigabytes appended to a journal or its receipt
// log is refused as soon as its size is seen).
//
// - The seal holds a signature line and the binding of the run: a fixed
//   bound, far above the folders a run makes. It records the receipt log's
//   size each time it is written.
// - The journal is the text its seal records: since seals record the
//   journal's size (and the one before it, for a fold a crash cut short),
//   the journal may be that size, or one byte more (an editor's final line
//   feed). A seal of an earlier build records no size: a fixed bound.
// - The state log holds one command's batches of changed entries (every
//   command folds it when it opens the journal and when it ends): a bound
//   per entry of the run (the plan's actions, as the seal records them, or
//   the journal's entries) for the few times each changes, and a floor.
// - The receipt log holds what it held when the seal was last written
//   (other runs' receipts, at a journal name used again) and a few receipts
//   per entry (an execute's pending and outcome receipts, a rollback's, a
//   purge's), each as long as its op id and plan id make it, and what one
//   append adds that the journal may not record yet; its tail, the bytes
//   after its last whole line, is at most what one append writes
//   (kLargestReceiptAppend): what an interrupted append leaves.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "exec/journal.h"

namespace exec::executor {

// The seal names every folder the run made (a quarantine of a large disk
// makes one for each folder its files came from, about 90 bytes each): room
// for some three million.
inline constexpr std::uint64_t kSealLimit = std::uint64_t{256} << 20;
// A journal whose seal records no size (sealed by an earlier build, or read
// without a seal by a caller that checks none).
inline constexpr std::uint64_t kUnsizedJournalLimit = std::uint64_t{4} << 30;
// A journal without a seal: only the "[]" a run cut short left is one of
// this user's runs, but as much is read as says what else it is.
inline constexpr std::uint64_t kUnsealedJournalLimit = std::uint64_t{64} << 20;

// The journal as its seal knows it: the sizes of its text and of the one
// before it (0 when the seal records none).
std::uint64_t journal_limit(std::uint64_t journal_bytes, std::uint64_t prior_bytes);

// The state log of a run of `entries` entries.
std::uint64_t state_log_limit(std::uint64_t entries);

// The receipt log of a journal with these entries, whose seal recorded the
// log at `sealed_bytes` (JournalBinding::receipts_bytes): what it held then,
// and what the commands since may have appended.
std::uint64_t receipt_log_limit(std::span<const JournalEntry> entries, std::uint64_t sealed_bytes);
// The same where no journal vouches for what the log may hold (a new run's
// log found at its name, a log verified alone).
inline constexpr std::uint64_t kUnboundReceiptLogLimit = std::uint64_t{4} << 30;

// The most receipt lines one append writes before it flushes, and the most
// bytes: an append longer than that is written as several, each flushed.
inline constexpr std::size_t kLargestReceiptAppend = std::size_t{1} << 20;
// What an interrupted append can leave after the last whole line: one
// append, and the longest line that began it.
inline constexpr std::uint64_t kTornTailLimit = std::uint64_t{2} << 20;

}  // namespace exec::executor
