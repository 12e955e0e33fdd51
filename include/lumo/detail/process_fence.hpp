// SPDX-License-Identifier: MIT
// An asymmetric fence: a cheap side for the frequent path and an expensive
// one, which orders memory on every thread of the process, for the rare one.
//
// Invariants:
//   - A thread may rely on the light side only once `available()` has
//     returned true on it. From then on, the process stays registered for
//     the heavy side: registration is never undone, and after a fork the
//     heavy side registers the child again before it orders anything.
//   - `heavy()` returns only once every thread of the process has passed a
//     full fence since `heavy()` was called: a store that such a thread made
//     before that point is visible, and its loads after that point see what
//     the caller stored before it called `heavy()`.
//   - Where the platform has no such fence (not Linux, no membarrier, a
//     sandbox that refuses it, or under ThreadSanitizer, which cannot see
//     it), `available()` is false and `heavy()` does nothing: callers then
//     fence both sides with seq_cst.
//   - Should the call fail after it was granted, `heavy()` says so and the
//     caller makes the light side's users fence fully from then on.

#ifndef LUMO_DETAIL_PROCESS_FENCE_HPP
#define LUMO_DETAIL_PROCESS_FENCE_HPP

#include <atomic>

#include "lumo/destination_id.hpp"  // LUMO_DETAIL_ONE_PER_PROCESS

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_DETAIL_NO_PROCESS_FENCE 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMO_DETAIL_NO_PROCESS_FENCE 1
#endif

#if defined(__linux__) && !defined(LUMO_DETAIL_NO_PROCESS_FENCE) && defined(__has_include)
#if __has_include(<sys/syscall.h>) && __has_include(<unistd.h>)
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#if defined(SYS_membarrier)
#define LUMO_DETAIL_HAS_PROCESS_FENCE 1
#endif
#endif
#endif

namespace lumo::detail {

class process_fence {
 public:
  // Whether the light side suffices on this process: registers it for the
  // heavy side the first time. A system call the first time; a load after.
  static bool available() noexcept {
#if defined(LUMO_DETAIL_HAS_PROCESS_FENCE)
    int s = state().load(std::memory_order_acquire);
    if (s == unknown) {
      const int saved = errno;
      s = enroll() ? registered : refused;
      errno = saved;
      state().store(s, std::memory_order_release);
    }
    return s == registered;
#else
    return false;
#endif
  }

  // The light side: orders nothing at run time, only keeps the compiler from
  // moving memory accesses across it.
  static void light() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

  // The heavy side: a system call that makes every running thread of the
  // process pass a full fence. Several microseconds: call it only when a
  // light side may be in the way. Returns false when it could not order
  // anything although a light side may be in use: the kernel or a sandbox
  // began to refuse the call after it had granted it. From then on
  // available() is false, and callers must make the threads that use the
  // light side stop.
  static bool heavy() noexcept {
#if defined(LUMO_DETAIL_HAS_PROCESS_FENCE)
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Refused from the start means refused for every copy of this code in
    // the process alike: then no thread uses the light side. Revoked means
    // that threads may still use it, until their callers stop them.
    const int s = state().load(std::memory_order_acquire);
    if (s != registered && s != unknown) {
      return s == refused;
    }
    const int saved = errno;
    bool ordered = command(expedited) == 0;
    // Refused as unregistered: no copy of this code (another shared object
    // may hold one) has registered the process, or the parent of a fork did
    // and this child is not. Register and ask again.
    if (!ordered && errno == EPERM && enroll()) {
      ordered = command(expedited) == 0;
    }
    errno = saved;
    if (ordered) {
      return true;
    }
    // Whether this copy granted the light side or not, another copy may
    // have.
    state().store(revoked, std::memory_order_release);
    return false;
#else
    return true;
#endif
  }

 private:
#if defined(LUMO_DETAIL_HAS_PROCESS_FENCE)
  enum : int { unknown = 0, registered = 1, refused = 2, revoked = 3 };
  // The kernel's command numbers, spelled out so that no kernel header is
  // needed.
  static constexpr int expedited = 1 << 3;
  static constexpr int register_expedited = 1 << 4;

  // One per process, like the registration it records: a copy of this
  // code in a shared library that hides its symbols must not find it
  // refused while another copy's threads use the light side.
  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<int> state_{unknown};
  static std::atomic<int>& state() noexcept { return state_; }
  static long command(int cmd) noexcept { return syscall(SYS_membarrier, cmd, 0U, 0); }
  static bool enroll() noexcept { return command(register_expedited) == 0; }
#endif
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_PROCESS_FENCE_HPP
