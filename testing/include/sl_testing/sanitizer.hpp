#pragma once
// Whether the tests run under AddressSanitizer, and how a contained child
// that crashed reads there: the sanitizer reports the fault itself and the
// child exits with status 1 instead of dying by the signal.

#include <string>

namespace sl_testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

/// How the failure line of a child that crashed inside its library ends:
/// "(signal N)", or "(exit status 1)" under AddressSanitizer.
inline std::string crash_ending(int signal) {
  return kAddressSanitizer ? "(exit status 1)" : "(signal " + std::to_string(signal) + ")";
}

}  // namespace sl_testing
