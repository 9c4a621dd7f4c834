// ThreadSanitizer builds: tells the sanitizer that a reactor's reaction (OnWriteDone, OnDone,
// ...) comes after the operation it completes (StartWrite, Finish, ...).
//
// gRPC guarantees that order, but hands an operation to its completion through lock-free paths
// of its own; Debian's gRPC is not built with the sanitizer, so it cannot see them, and the
// reactor's own members (the message being written, say) look raced between the thread that
// started the write and the one that reacts to it. These calls state the order gRPC gives, on
// the reactor's address; in other builds they are empty.
//
// Internal to the serving layer and the host side.
#ifndef QOVA_MODELCALL_REACTION_ORDER_H_
#define QOVA_MODELCALL_REACTION_ORDER_H_

#if defined(__SANITIZE_THREAD__)
#define QOVA_REACTION_ORDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOVA_REACTION_ORDER_TSAN 1
#endif
#endif

#ifdef QOVA_REACTION_ORDER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace qova::modelcall::internal {

// Just before an operation of `reactor` is started.
inline void BeforeOperation([[maybe_unused]] const void* reactor) {
#ifdef QOVA_REACTION_ORDER_TSAN
  __tsan_release(const_cast<void*>(reactor));
#endif
}

// First thing in each reaction of `reactor`.
inline void InReaction([[maybe_unused]] const void* reactor) {
#ifdef QOVA_REACTION_ORDER_TSAN
  __tsan_acquire(const_cast<void*>(reactor));
#endif
}

}  // namespace qova::modelcall::internal

#endif  // QOVA_MODELCALL_REACTION_ORDER_H_
