// Where concurrent_router runs a destination's destructor: only inside the
// call that removed that very destination, or as a routing that could still
// reach it ends; never inside add_destination, never inside the removal of
// another destination, and never while the router holds a lock of its own.
// A destructor that takes the application's lock, or calls the router, must
// therefore never deadlock. A watchdog turns a hang into a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "counted_sink.hpp"
#include "lumo/concurrent_router.hpp"

namespace {

using router = lumo::concurrent_router<int>;

// Aborts the test program, naming the test, unless destroyed in time.
class watchdog {
 public:
  explicit watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(120))
      : thread_([this, what, limit] {
          std::unique_lock<std::mutex> lock(m_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s hangs\n", what);
            std::abort();
          }
        }) {}
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;
  ~watchdog() {
    {
      const std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Routes through `r` until stopped.
class routing_thread {
 public:
  explicit routing_thread(router& r)
      : thread_([this, &r] {
          while (!stop_.load(std::memory_order_relaxed)) {
            r.distribute(0);
          }
        }) {}
  routing_thread(const routing_thread&) = delete;
  routing_thread& operator=(const routing_thread&) = delete;
  ~routing_thread() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::mutex app_lock;  // the application's, which the sinks below take as they go

// A destination whose destructor takes the application's lock.
struct locking_sink {
  bool owner = true;
  locking_sink() = default;
  locking_sink(locking_sink&& o) noexcept { o.owner = false; }
  locking_sink(const locking_sink&) = delete;
  locking_sink& operator=(const locking_sink&) = delete;
  locking_sink& operator=(locking_sink&&) = delete;
  void operator()(const int&) const {}
  ~locking_sink() {
    if (owner) {
      const std::lock_guard<std::mutex> lock(app_lock);
    }
  }
};

constexpr int rounds = 40000;

TEST(concurrent_router_destructors, adding_under_the_lock_that_destructors_take_never_deadlocks) {
  const watchdog guard("adding under the application's lock");
  router bus;
  const routing_thread reader(bus);
  for (int i = 0; i < rounds; ++i) {
    lumo::destination_id id;
    {
      const std::lock_guard<std::mutex> lock(app_lock);
      id = bus.add_destination(locking_sink{}, 1);
    }
    EXPECT_TRUE(bus.remove_destination(id));
  }
}

TEST(concurrent_router_destructors, a_routing_thread_that_destroys_never_deadlocks_with_an_adding_thread) {
  const watchdog guard("routing, adding under the application's lock, and removing on three threads");
  router bus;
  std::mutex queue_lock;
  std::condition_variable queued;
  std::condition_variable drained;
  std::deque<lumo::destination_id> added;
  bool done = false;
  // Long routings, so that the routing thread is often the last that could
  // reach a removed sink, and destroys it.
  bus.add_destination([](const int&) { std::this_thread::yield(); }, 0);
  const routing_thread reader(bus);
  std::thread remover([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(queue_lock);
      queued.wait(lock, [&] { return done || !added.empty(); });
      if (added.empty()) {
        return;
      }
      const lumo::destination_id id = added.front();
      added.pop_front();
      lock.unlock();
      drained.notify_one();
      EXPECT_TRUE(bus.remove_destination(id));
    }
  });
  for (int i = 0; i < rounds; ++i) {
    lumo::destination_id id;
    {
      const std::lock_guard<std::mutex> lock(app_lock);
      id = bus.add_destination(locking_sink{}, 1);
    }
    {
      // A short queue keeps the router small, so that the rounds are quick.
      std::unique_lock<std::mutex> lock(queue_lock);
      drained.wait(lock, [&] { return added.size() < 8; });
      added.push_back(id);
    }
    queued.notify_one();
  }
  {
    const std::lock_guard<std::mutex> lock(queue_lock);
    done = true;
  }
  queued.notify_one();
  remover.join();
}

// What the calling thread is doing to the router, for destructors to check.
struct call_in_progress {
  enum kind_type { none, adding, removing } kind = none;
  int serial = -1;  // of the destination being removed
};
thread_local call_in_progress current_call;

struct scoped_call {
  explicit scoped_call(call_in_progress::kind_type k, int serial = -1) { current_call = {k, serial}; }
  scoped_call(const scoped_call&) = delete;
  scoped_call& operator=(const scoped_call&) = delete;
  ~scoped_call() { current_call = {}; }
};

struct destructor_log {
  std::atomic<int> inside_add{0};
  std::atomic<int> inside_other_removal{0};
  std::atomic<int> destroyed{0};
};

// A destination that checks where it is destroyed, and (when `reenter`)
// adds and removes another through the router from its destructor, which
// would deadlock on a lock the router held.
struct checking_sink {
  destructor_log* log;
  router* r;
  int serial;
  bool reenter;
  bool owner = true;
  checking_sink(destructor_log& l, router& rr, int s, bool re) : log(&l), r(&rr), serial(s), reenter(re) {}
  checking_sink(checking_sink&& o) noexcept : log(o.log), r(o.r), serial(o.serial), reenter(o.reenter) {
    o.owner = false;
  }
  checking_sink(const checking_sink&) = delete;
  checking_sink& operator=(const checking_sink&) = delete;
  checking_sink& operator=(checking_sink&&) = delete;
  bool operator()(const int&) const { return false; }
  ~checking_sink() {
    if (!owner) {
      return;
    }
    if (current_call.kind == call_in_progress::adding) {
      ++log->inside_add;
    }
    if (current_call.kind == call_in_progress::removing && current_call.serial != serial) {
      ++log->inside_other_removal;
    }
    ++log->destroyed;
    if (reenter) {
      const call_in_progress outer = current_call;
      lumo::destination_id id;
      {
        const scoped_call adding(call_in_progress::adding);
        id = r->add_destination(checking_sink(*log, *r, -1, false), 0);
      }
      {
        const scoped_call removing(call_in_progress::removing, -1);
        EXPECT_TRUE(r->remove_destination(id));
      }
      current_call = outer;
    }
  }
};

TEST(concurrent_router_destructors, run_only_in_their_own_removal_or_as_a_routing_ends_and_may_call_the_router) {
  const watchdog guard("destructors that call the router");
  destructor_log log;
  router bus;
  {
    const routing_thread reader_a(bus);
    const routing_thread reader_b(bus);
    constexpr int destinations = 5000;
    for (int serial = 0; serial < destinations; ++serial) {
      lumo::destination_id id;
      {
        const scoped_call adding(call_in_progress::adding);
        id = bus.add_destination(checking_sink(log, bus, serial, serial % 4 == 0), 1);
      }
      const scoped_call removing(call_in_progress::removing, serial);
      EXPECT_TRUE(bus.remove_destination(id));
    }
  }
  EXPECT_EQ(log.inside_add.load(), 0);
  EXPECT_EQ(log.inside_other_removal.load(), 0);
  // Each destination, and one more added by every fourth destructor, all
  // before the router goes: the routings that could reach them have ended.
  EXPECT_EQ(log.destroyed.load(), 5000 + 1250);
}

// A destination removed while routings run is destroyed by its removal or by
// the last routing that could reach it: once those routings have ended,
// none is left waiting for the router's own end. A removal that looks at a
// routing just as it withdraws must not leave the destination to a routing
// that has already looked for it.
TEST(concurrent_router_destructors, none_waits_once_the_routings_that_could_reach_it_have_ended) {
  const watchdog guard("removals beside ending routings");
  std::atomic<int> destroyed{0};
  router bus;
  constexpr int removals = 100000;
  {
    const routing_thread reader(bus);
    for (int i = 0; i < removals; ++i) {
      EXPECT_TRUE(bus.remove_destination(bus.add_destination(lumo_test::counted_sink(destroyed), 1)));
    }
  }
  EXPECT_EQ(destroyed.load(), removals);
}

}  // namespace
