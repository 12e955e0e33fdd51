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

#ifndef LUMO_DETAIL_PROCESS_FENCE_HPP
#define LUMO_DETAIL_PROCESS_FENCE_HPP

#include <atomic>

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
  // process pass a full fence. Does nothing unless available() was true on
  // some thread. Several microseconds: call it only when a light side may
  // be in the way.
  static void heavy() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(LUMO_DETAIL_HAS_PROCESS_FENCE)
    // Refused for good means the kernel or a sandbox refuses it, for every
    // copy of this code in the process alike: then no thread uses the light
    // side.
    if (state().load(std::memory_order_acquire) == refused) {
      return;
    }
    const int saved = errno;
    // Refused now only when the process is not registered: no copy of this
    // code (another shared object holds one) has registered it, or the
    // parent of a fork did and this child is not. Register and ask again.
    if (command(expedited) != 0 && errno == EPERM) {
      if (enroll()) {
        command(expedited);
      } else {
        state().store(refused, std::memory_order_release);
      }
    }
    errno = saved;
#endif
  }

 private:
#if defined(LUMO_DETAIL_HAS_PROCESS_FENCE)
  enum : int { unknown = 0, registered = 1, refused = 2 };
  // The kernel's command numbers, spelled out so that no kernel header is
  // needed.
  static constexpr int expedited = 1 << 3;
  static constexpr int register_expedited = 1 << 4;

  static std::atomic<int>& state() noexcept {
    static std::atomic<int> s{unknown};
    return s;
  }
  static long command(int cmd) noexcept { return syscall(SYS_membarrier, cmd, 0U, 0); }
  static bool enroll() noexcept { return command(register_expedited) == 0; }
#endif
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_PROCESS_FENCE_HPP
