// Whether this test binary runs under a sanitizer: tests that lower the
// process's file-handle, memory or address-space limits skip there, as the
// sanitizer's own descriptors and shadow memory do not fit under them.
#pragma once

namespace vd_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vd_test
