// ThreadSanitizer builds only: tells the sanitizer about the locks that Debian's gRPC takes.
//
// gRPC, abseil and protobuf come as Debian's builds, without ThreadSanitizer. Every lock gRPC
// takes is an absl::Mutex (gpr_mu and grpc_core::Mutex wrap it), and abseil reports its locks to
// the sanitizer only when it is itself built with it. So the order that those locks give between
// gRPC's threads and ours is invisible, and each object handed over under one (a reactor's
// state, a message, a call's bookkeeping) looks raced.
//
// Linked into every executable of such a build, the definitions below take the place of
// abseil's exported Mutex and CondVar entry points for the whole process (gRPC's libraries call
// them through the dynamic linker), call abseil's own, and report each acquire and release to
// the sanitizer. They add no order that the lock does not give; what gRPC hands over through
// its lock-free paths stays unseen (tsan.supp covers those, each by gRPC's own frame).
//
// The names are abseil's as Debian 12 builds it (inline namespace "debian3").
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// absl::Duration and absl::Time, passed by value: a 64-bit and a 32-bit field.
struct Duration {
  std::int64_t hi;
  std::uint32_t lo;
};

template <typename F>
F Next(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "tsan_absl_sync: abseil has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

#define QOVA_ABSL(name) "_ZN4absl7debian3" name

extern "C" {

void _ZN4absl7debian35Mutex4LockEv(void* mu) {
  static const auto lock = Next<void (*)(void*)>(QOVA_ABSL("5Mutex4LockEv"));
  lock(mu);
  __tsan_acquire(mu);
}

void _ZN4absl7debian35Mutex10ReaderLockEv(void* mu) {
  static const auto lock = Next<void (*)(void*)>(QOVA_ABSL("5Mutex10ReaderLockEv"));
  lock(mu);
  __tsan_acquire(mu);
}

bool _ZN4absl7debian35Mutex7TryLockEv(void* mu) {
  static const auto try_lock = Next<bool (*)(void*)>(QOVA_ABSL("5Mutex7TryLockEv"));
  const bool locked = try_lock(mu);
  if (locked) __tsan_acquire(mu);
  return locked;
}

bool _ZN4absl7debian35Mutex13ReaderTryLockEv(void* mu) {
  static const auto try_lock = Next<bool (*)(void*)>(QOVA_ABSL("5Mutex13ReaderTryLockEv"));
  const bool locked = try_lock(mu);
  if (locked) __tsan_acquire(mu);
  return locked;
}

void _ZN4absl7debian35Mutex6UnlockEv(void* mu) {
  static const auto unlock = Next<void (*)(void*)>(QOVA_ABSL("5Mutex6UnlockEv"));
  __tsan_release(mu);
  unlock(mu);
}

void _ZN4absl7debian35Mutex12ReaderUnlockEv(void* mu) {
  static const auto unlock = Next<void (*)(void*)>(QOVA_ABSL("5Mutex12ReaderUnlockEv"));
  __tsan_release(mu);
  unlock(mu);
}

// ReleasableMutexLock holds its Mutex* first.
void _ZN4absl7debian319ReleasableMutexLock7ReleaseEv(void** lock) {
  static const auto release = Next<void (*)(void**)>(QOVA_ABSL("19ReleasableMutexLock7ReleaseEv"));
  __tsan_release(*lock);
  release(lock);
}

// A wait lets the mutex go and takes it again.
void _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE(void* cv, void* mu) {
  static const auto wait = Next<void (*)(void*, void*)>(QOVA_ABSL("7CondVar4WaitEPNS0_5MutexE"));
  __tsan_release(mu);
  wait(cv, mu);
  __tsan_acquire(mu);
}

bool _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE(void* cv, void* mu,
                                                                          Duration timeout) {
  static const auto wait = Next<bool (*)(void*, void*, Duration)>(
      QOVA_ABSL("7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE"));
  __tsan_release(mu);
  const bool timed_out = wait(cv, mu, timeout);
  __tsan_acquire(mu);
  return timed_out;
}

bool _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE(void* cv, void* mu,
                                                                       Duration deadline) {
  static const auto wait = Next<bool (*)(void*, void*, Duration)>(
      QOVA_ABSL("7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE"));
  __tsan_release(mu);
  const bool timed_out = wait(cv, mu, deadline);
  __tsan_acquire(mu);
  return timed_out;
}

}  // extern "C"
