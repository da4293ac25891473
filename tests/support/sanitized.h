// Whether this test binary runs under a sanitizer: tests that lower the
// process's memory, address-space or process limits skip there, as the
// sanitizer's shadow memory and leak check do not fit under them. (A low
// limit on file handles fits: the build leaves out UBSan's vptr check,
// which needs a descriptor to look at an object.)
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
