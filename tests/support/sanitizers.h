// What a sanitizer build changes for a test: the program under test is built
// with the same sanitizer as the test.
#pragma once

namespace meshtest {

// Under AddressSanitizer or ThreadSanitizer a process's resident memory holds
// the sanitizer's shadow (and quarantine), so it is no figure of the
// program's own: bounds on it are checked in the plain build alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memoryIsMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool memoryIsMeasured = false;
#else
inline constexpr bool memoryIsMeasured = true;
#endif
#else
inline constexpr bool memoryIsMeasured = true;
#endif

}  // namespace meshtest
