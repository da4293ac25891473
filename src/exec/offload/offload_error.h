// The error of every tier-offload operation: a kind with a fixed display
// text and the values that fill it. Plain value; reentrant functions.
#pragma once

#include <cstdint>
#include <string>

namespace exec::offload {

enum class OffloadErrorKind {
  DestinationUnreachable,  // "destination unreachable: {}"
  InsufficientSpace,       // "insufficient space: need {} bytes, have {}"
  SourceMissing,           // "source missing: {}"
  HashMismatch,            // "hash mismatch on entry {}: source and dest differ" (the entry's source path)
  EvictBlocked,            // "evict blocked: {} entr(y/ies) not verified", then ":" and the text when
                           // there is one (a "\n  not verified: {source} ({why})" line per entry)
  EvictRefused,            // "evict refused: nothing was evicted; {}" (the entries refused, each named on a
                           // "\n  refused: {source}: {why}" line, and what to do next)
  MissingApproval,         // "missing approval for {}"
  ApprovalInvalid,         // "approval invalid: {}"
  PartialFailure,          // "partial failure: {}"
  RollbackImpossible,      // "rollback impossible: entry {} already evicted"
  Config,                  // "config error: {}"
  Io,                      // "io error: {}"
  SacredPath,              // "sacred path refused: {}"
  Held,                    // "held folder refused: {}" (a destination in a folder the program holds files in)
  Journal,                 // "journal refused: {}" (in use, unsealed, edited, another plan's)
};

struct OffloadError {
  OffloadErrorKind kind = OffloadErrorKind::Io;
  std::string text;          // the text placeholder (path, entry id, reason); EvictBlocked: the entries' lines
  std::uint64_t count = 0;   // EvictBlocked's count; InsufficientSpace's need
  std::uint64_t count2 = 0;  // InsufficientSpace's have
  // What to do next, when the phase knows: shown after the text as "; next:
  // {next}" (a mismatch offload-verify found).
  std::string next;

  std::string display() const;
};

OffloadError offload_error(OffloadErrorKind kind, std::string text);

}  // namespace exec::offload
