// Whether this test binary was built with AddressSanitizer, for the few
// checks of memory that its allocator and shadow memory change: it keeps
// what a process frees for its own reuse rather than handing it back, and
// its shadow memory does not fit an address-space limit.
#pragma once

namespace tarnwick::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tarnwick::testing
