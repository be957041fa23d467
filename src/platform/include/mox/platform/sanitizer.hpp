#pragma once

// Which sanitizer this build runs under, for the few places that must take a
// path the sanitizer can follow.
namespace mox::platform::sanitizer {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThread = true;
#elif defined(__has_feature)
inline constexpr bool kThread = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThread = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddress = true;
#elif defined(__has_feature)
inline constexpr bool kAddress = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddress = false;
#endif

}  // namespace mox::platform::sanitizer
