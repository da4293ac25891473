// Letting go of large values on a thread of their own, so that a caller
// does not wait while they are destroyed.
//
// Thread rules: the values are moved to the new thread and destroyed there;
// the handle may be copied and dropped on any thread, and its last copy
// waits for that thread.
#pragma once

#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

namespace kit {

// Destroys `parts` on a thread of its own; the returned handle, when its
// last copy goes, waits for that thread. Without a thread to be had they
// are destroyed here, before this returns (and the handle is null).
template <typename... Parts>
std::shared_ptr<void> release_in_background(Parts&&... parts) {
  struct Releaser {
    std::thread thread;
    ~Releaser() {
      if (thread.joinable()) thread.join();
    }
  };
  auto releaser = std::make_shared<Releaser>();
  try {
    releaser->thread = std::thread([... held = std::move(parts)]() mutable {
      [[maybe_unused]] auto gone = std::make_tuple(std::move(held)...);
    });
  } catch (const std::exception&) {  // no thread, or no memory to start one
    return nullptr;
  }
  return releaser;
}

}  // namespace kit
