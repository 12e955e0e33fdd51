// A sandbox may start refusing the membarrier system call after
// concurrent_router began to rely on it (a seccomp filter installed once a
// program has started up). Routings that end without a fence must not then
// leave removed destinations waiting for the router's end. In a program of
// its own: the filter stays for the life of the process.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <thread>

#include "counted_sink.hpp"
#include "lumo/concurrent_router.hpp"

namespace {

// Makes every later membarrier call fail with `error`; false where the
// kernel offers no seccomp filters.
bool refuse_membarrier(int error) {
#if defined(SYS_membarrier)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)error;
  return false;
#endif
}

TEST(concurrent_router_fence, removals_still_destroy_what_no_routing_reaches_once_the_fence_is_refused) {
  std::atomic<int> destroyed{0};
  lumo::concurrent_router<int> bus;
  bus.distribute(0);  // the first routing, which asks for the fence
  if (!refuse_membarrier(EPERM)) {
    GTEST_SKIP() << "no seccomp filters here";
  }
  constexpr int removals = 100000;
  {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        bus.distribute(1);
      }
    });
    for (int i = 0; i < removals; ++i) {
      EXPECT_TRUE(bus.remove_destination(bus.add_destination(lumo_test::counted_sink(destroyed), 1)));
    }
    stop = true;
    reader.join();
  }
  EXPECT_EQ(destroyed.load(), removals);
}

}  // namespace
