/*
 * Builds the error value the offload phases return and renders it for the operator, choosing the
 * sentence by kind and adding the next step when a phase has set one.
 */
#include "exec/offload/offload_error.h"

#include <fmt/format.h>

namespace exec::offload {

// Sets the kind and text alone. The counts stay 0 and `next` stays empty, so a caller reporting
// InsufficientSpace or EvictBlocked must fill the counts on the returned value.
OffloadError offload_error(OffloadErrorKind kind, std::string text) {
  OffloadError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string OffloadError::display() const {
  if (!next.empty()) {
    // The copy loses its `next` before display runs on it, so the call goes one level deep and
    // lands in the switch. Without the clear it would recurse without end.
    OffloadError bare = *this;
    bare.next.clear();
    return fmt::format("{}; next: {}", bare.display(), next);
  }
  using K = OffloadErrorKind;
  switch (kind) {
    case K::DestinationUnreachable: return fmt::format("destination unreachable: {}", text);
    // The text is not shown for this kind; with count 500 and count2 200 it reads "need 500 bytes,
    // have 200".
    case K::InsufficientSpace: return fmt::format("insufficient space: need {} bytes, have {}", count, count2);
    case K::SourceMissing: return fmt::format("source missing: {}", text);
    case K::HashMismatch: return fmt::format("hash mismatch on entry {}: source and dest differ", text);
    case K::EvictBlocked:
      // No space follows the colon in the longer form because the entries' text starts with its
      // own line break.
      return text.empty() ? fmt::format("evict blocked: {} entr(y/ies) not verified", count)
                          : fmt::format("evict blocked: {} entr(y/ies) not verified:{}", count, text);
    case K::EvictRefused: return fmt::format("evict refused: nothing was evicted; {}", text);
    case K::MissingApproval: return fmt::format("missing approval for {}", text);
    case K::ApprovalInvalid: return fmt::format("approval invalid: {}", text);
    case K::PartialFailure: return fmt::format("partial failure: {}", text);
    case K::RollbackImpossible: return fmt::format("rollback impossible: entry {} already evicted", text);
    case K::Config: return fmt::format("config error: {}", text);
    case K::Io: return fmt::format("io error: {}", text);
    case K::SacredPath: return fmt::format("sacred path refused: {}", text);
    case K::Held: return fmt::format("held folder refused: {}", text);
    case K::Journal: return fmt::format("journal refused: {}", text);
  }
  return text;
}

}  // namespace exec::offload
