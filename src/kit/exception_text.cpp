/*
 * Words an exception by its dynamic type, falling back to its own what().
 */
#include "kit/exception_text.h"

#include <new>
#include <system_error>

#include <fmt/format.h>

namespace kit {

std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "ran out of memory";
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    // std::thread throws this code when it cannot start a thread.
    if (system->code() == std::errc::resource_unavailable_try_again) {
      return fmt::format("ran out of threads or memory: {}", system->what());
    }
  }
  return e.what();
}

}  // namespace kit
