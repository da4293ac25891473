/*
 * Builds store errors as a kind plus a raw payload; the fixed wording is added only when message()
 * is called, so callers can branch on the kind without parsing text. A timed-out wait goes through
 * busy_error, which measures it and passes the displayable path and the milliseconds to
 * StoreError::busy.
 */
#include "graph/store_error.h"

#include <fmt/format.h>

#include <limits>

#include "kit/text.h"

namespace graph {

StoreError StoreError::engine(std::string text) { return {Kind::Engine, std::move(text), 0}; }

StoreError StoreError::serialization(std::string text) {
  return {Kind::Serialization, std::move(text), 0};
}

StoreError StoreError::not_found(std::string text) { return {Kind::NotFound, std::move(text), 0}; }

StoreError StoreError::cancelled() { return {Kind::Cancelled, {}, 0}; }

StoreError StoreError::busy(std::string path, std::uint64_t waited_ms) {
  return {Kind::Busy, std::move(path), waited_ms};
}

StoreError StoreError::lock_file(std::string text) { return {Kind::LockFile, std::move(text), 0}; }

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Engine: return "vorn: " + text;
    case Kind::Serialization: return "serialization: " + text;
    case Kind::NotFound: return "not found: " + text;
    case Kind::Cancelled: return "cancelled";
    case Kind::Busy:
      return fmt::format(
          "graph database busy: another Dorrik process holds exclusive access to {}; queued wait "
          "timed out after {}ms",
          text, waited_ms);
    case Kind::LockFile: return "lock file: " + text;
  }
  // Reached only if kind holds no listed enumerator; a kind added without a case would show its
  // bare payload.
  return text;
}

bool is_lock_conflict(std::string_view text) {
  // Both phrases below must stay in lower case, since they are searched for in the lowered copy.
  std::string lower = kit::ascii_lower(text);
  return lower.find("already open") != std::string::npos ||
         lower.find("cannot acquire lock") != std::string::npos;
}

std::string display_path(const std::filesystem::path& path) {
  return kit::utf8_lossy(path.native());
}

namespace store {

StoreError busy_error(const std::filesystem::path& path,
                      std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast truncates toward zero: 1999.9 ms gives 1999, and a wait under one millisecond gives
  // 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The steady clock cannot go back; a negative span only comes from a
  // start in the future and counts as no wait.
  std::uint64_t waited = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return StoreError::busy(display_path(path), waited);
}

}  // namespace store

}  // namespace graph
