// Whether this build runs under a sanitizer, for tests whose bounds or tools do not hold there
// (GCC's and clang's ways of saying so).
#ifndef QOVA_TESTING_SANITIZERS_H_
#define QOVA_TESTING_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define QOVA_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOVA_TESTING_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QOVA_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOVA_TESTING_TSAN 1
#endif
#endif

namespace qova::testing {

#ifdef QOVA_TESTING_ASAN
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#ifdef QOVA_TESTING_TSAN
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// AddressSanitizer or ThreadSanitizer.
inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

}  // namespace qova::testing

#endif  // QOVA_TESTING_SANITIZERS_H_
