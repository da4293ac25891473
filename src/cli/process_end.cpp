/*
 * Keeps a finished command's leftover work alive and raises a flag that lets the process end
 * without teardown, except in builds where a sanitizer is detected.
 */
#include "cli/process_end.h"

namespace cli {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool g_end_without_teardown = false;

}  // namespace

void leave_to_process_end(std::shared_ptr<void> work) {
  static auto* kept = new std::shared_ptr<void>();  // never destroyed
  *kept = std::move(work);
  g_end_without_teardown = true;
}

bool may_end_without_teardown() { return g_end_without_teardown && !kSanitized; }

}  // namespace cli
