// StoreError: the one error type of every graph store operation, with its
// fixed display texts. Errors of the database engine are carried as their
// own display text. Plain values; any thread may use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace graph {

struct StoreError {
  enum class Kind { Engine, Serialization, NotFound, Cancelled, Busy, LockFile };

  Kind kind = Kind::Engine;
  // Engine, Serialization, NotFound, LockFile: the payload text.
  // Busy: the database path in display form.
  std::string text;
  std::uint64_t waited_ms = 0;  // Busy

  static StoreError engine(std::string text);
  static StoreError serialization(std::string text);
  static StoreError not_found(std::string text);
  static StoreError cancelled();
  static StoreError busy(std::string path, std::uint64_t waited_ms);
  static StoreError lock_file(std::string text);

  // "vorn: {}", "serialization: {}", "not found: {}", "cancelled",
  // "graph database busy: another Dorrik process holds exclusive access to
  // {}; queued wait timed out after {}ms" or "lock file: {}".
  std::string message() const;

  bool operator==(const StoreError&) const = default;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// Any database engine error as Engine, carrying the engine's own text.
template <typename EngineError>
std::unexpected<StoreError> engine_failure(const EngineError& error) {
  return std::unexpected(StoreError::engine(error.text()));
}

// Whether an error text speaks of a lock conflict: it contains "already
// open" or "cannot acquire lock" in any letter case.
bool is_lock_conflict(std::string_view text);

// A path as people read it: its bytes, with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

namespace store {

// Busy for `path`, with the whole milliseconds elapsed since `start`
// (saturating at the largest 64-bit value).
StoreError busy_error(const std::filesystem::path& path,
                      std::chrono::steady_clock::time_point start);

}  // namespace store

}  // namespace graph
