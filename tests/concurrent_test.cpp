// concurrent_router: the behaviour it shares with ordered_router, on one
// thread, and what it promises to many: removed destinations are destroyed
// once no routing can reach them and never while called, and nothing piles
// up. The randomised stress test is in concurrent_stress_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flags.hpp"
#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/subscription.hpp"
#include "probe.hpp"

namespace {

using lumo_test::probe;
using lumo_test::route;
using lumo_test::tally;
using ids = std::vector<int>;
using router = lumo::concurrent_router<int>;

TEST(concurrent_router, visits_in_priority_order_ties_in_order_of_adding_and_after_removal) {
  struct row {
    std::vector<unsigned int> priorities;
    int removed;  // index of the destination removed afterwards, or -1
    ids visited;
  };
  const row rows[] = {
      {{1, 2, 3}, -1, {2, 1, 0}},
      {{2, 2, 3, 2, 3}, -1, {2, 4, 0, 1, 3}},
      {{0, UINT_MAX, 0, UINT_MAX - 1}, -1, {1, 3, 0, 2}},
      {{2, 2, 3, 2, 3}, 2, {4, 0, 1, 3}},
      {{1, 2, 3}, 0, {2, 1}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::PrintToString(rw.priorities));
    tally t;
    router r;
    std::vector<lumo::destination_id> added;
    for (std::size_t i = 0; i < rw.priorities.size(); ++i) {
      added.push_back(r.add_destination(probe(t, static_cast<int>(i)), rw.priorities[i]));
    }
    if (rw.removed >= 0) {
      EXPECT_TRUE(r.remove_destination(added[static_cast<std::size_t>(rw.removed)]));
      EXPECT_FALSE(r.remove_destination(added[static_cast<std::size_t>(rw.removed)]));
    }
    EXPECT_EQ(route(r, t, 0), rw.visited);
    EXPECT_EQ(r.size(), rw.visited.size());
  }
}

// Routers large enough that their destinations span many leaves and
// levels, split as they grow and merge as they shrink: after any sequence
// of adds and removals, some made from inside a routing, the visits match
// ordered_router's, element by element.
TEST(concurrent_router, large_routers_visit_as_ordered_router_does_while_they_grow_and_shrink) {
  struct row {
    int adds;
    unsigned int priorities;
    unsigned int remove_one_in;  // after an add, a removal with this odds
  };
  const row rows[] = {
      {300, 1, 3},      // one priority: order of adding alone
      {1500, 4, 2},     // a few priorities, growing slowly
      {3000, 1000, 4},  // nearly every destination its own priority
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::Message() << rw.adds << " adds, " << rw.priorities << " priorities");
    std::mt19937 rng(static_cast<std::mt19937::result_type>(rw.adds));
    std::vector<int> seen_concurrent;
    std::vector<int> seen_ordered;
    router c;
    lumo::ordered_router<int> o;
    struct added {
      int tag;
      lumo::destination_id in_c, in_o;
    };
    std::vector<added> live;
    // The destination that each router's remover takes out of it while
    // routing, by index in `live`; -1 for none.
    int victim = -1;
    c.add_destination(
        [&](const int&) {
          if (victim >= 0) {
            EXPECT_TRUE(c.remove_destination(live[static_cast<std::size_t>(victim)].in_c));
          }
          return false;
        },
        UINT_MAX);
    o.add_destination(
        [&](const int&) {
          if (victim >= 0) {
            EXPECT_TRUE(o.remove_destination(live[static_cast<std::size_t>(victim)].in_o));
          }
          return false;
        },
        UINT_MAX);
    auto compare = [&](int element) {
      seen_concurrent.clear();
      seen_ordered.clear();
      c.distribute(element);
      o.distribute(element);
      ASSERT_EQ(seen_concurrent, seen_ordered);
    };
    auto remove_at = [&](std::size_t at, bool from_inside) {
      if (from_inside) {
        victim = static_cast<int>(at);
        compare(1);
        victim = -1;
      } else {
        EXPECT_TRUE(c.remove_destination(live[at].in_c));
        EXPECT_TRUE(o.remove_destination(live[at].in_o));
      }
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    };
    for (int tag = 0; tag < rw.adds; ++tag) {
      const unsigned int p = static_cast<unsigned int>(rng() % rw.priorities);
      live.push_back({tag,
                      c.add_destination([&seen_concurrent, tag](const int&) { seen_concurrent.push_back(tag); }, p),
                      o.add_destination([&seen_ordered, tag](const int&) { seen_ordered.push_back(tag); }, p)});
      if (rng() % rw.remove_one_in == 0) {
        remove_at(rng() % live.size(), rng() % 2 == 0);
      }
      if (tag % 97 == 0) {
        compare(0);
      }
    }
    compare(0);
    while (!live.empty()) {
      remove_at(rng() % live.size(), live.size() % 5 == 0);
      if (live.size() % 89 == 0) {
        compare(0);
      }
    }
    EXPECT_EQ(c.size(), 1u);
    compare(0);
  }
}

TEST(concurrent_router, routes_values_iterators_and_ranges_and_reports_stops) {
  std::vector<int> seen;
  router r;
  r.add_destination(
      [&seen](const int& e) {
        seen.push_back(e);
        return e == 2;
      },
      1);
  r.set_default([&seen](const int& e) { seen.push_back(100 + e); });
  const std::vector<int> elements{1, 2};
  EXPECT_FALSE(r.distribute(1));
  EXPECT_TRUE(r.distribute(elements.begin() + 1));
  r.distribute(elements.begin(), elements.end());
  EXPECT_EQ(seen, (ids{1, 101, 2, 1, 101, 2}));
  EXPECT_TRUE(r.has_default());
  EXPECT_TRUE(r.remove_default());
  EXPECT_FALSE(r.remove_default());
  EXPECT_FALSE(r.has_default());
}

TEST(concurrent_router, takes_every_kind_of_destination_and_refuses_what_would_slice) {
  tally t;
  router r;
  r.add_destination(probe(t, 0), 3);
  const probe kept(t, 1);
  r.add_destination(kept, 2);
  r.add_destination(std::make_unique<probe>(t, 2), 1);
  r.add_destination([&t](int) { t.visits.push_back(3); }, 0);
  EXPECT_THROW(r.add_destination(std::unique_ptr<probe>(), 0), std::invalid_argument);
  EXPECT_EQ(route(r, t, 0), (ids{0, 1, 2, 3}));
  EXPECT_EQ(t.copies, 1);
}

TEST(concurrent_router, changes_while_routing_follow_the_rules_on_the_same_thread) {
  tally t;
  router r;
  lumo::destination_id later;
  lumo::destination_id self;
  self = r.add_destination(
      [&](const int& e) {
        t.visits.push_back(10);
        if (e == 1) {
          r.add_destination(probe(t, 4), 0);         // waits for the next element
          EXPECT_TRUE(r.remove_destination(later));  // gone for the rest of this one
          r.set_default(probe(t, 6));                // the old default and this get nothing now
          EXPECT_FALSE(r.distribute(2));             // nested: sees the new state
          EXPECT_TRUE(r.remove_destination(self));
        }
        return false;
      },
      3);
  later = r.add_destination(probe(t, 2), 1);
  r.set_default(probe(t, 5));
  EXPECT_EQ(route(r, t, 1), (ids{10, 10, 4, 6}));
  EXPECT_EQ(route(r, t, 3), (ids{4, 6}));
  r.clear();
  EXPECT_EQ(t.live, 0);
}

TEST(concurrent_router, removal_and_clear_leave_nothing_alive_when_no_routing_is_under_way) {
  tally t;
  router r;
  const lumo::destination_id a = r.add_destination(probe(t, 0), 1);
  r.add_destination(probe(t, 1), 1);
  r.set_default(probe(t, 2));
  route(r, t, 0);
  EXPECT_EQ(t.live, 3);
  r.remove_destination(a);
  EXPECT_EQ(t.live, 2);
  r.set_default(probe(t, 3));
  EXPECT_EQ(t.live, 2);
  r.clear();
  EXPECT_EQ(t.live, 0);
}

// An exception from a destination ends the routing as a return would: the
// thread stops holding lists back, so what is removed next goes at once,
// and the next routing starts afresh.
TEST(concurrent_router, an_exception_from_a_destination_leaves_nothing_held) {
  tally t;
  router r;
  const lumo::destination_id thrower = r.add_destination(probe(t, 0, lumo_test::raise), 2);
  const lumo::destination_id nested = r.add_destination(
      [&r](const int& e) {
        if (e == 1) {
          r.distribute(2);  // the thrower throws from the nested routing
        }
        return false;
      },
      3);
  EXPECT_THROW(r.distribute(1), lumo_test::distribute_failure);
  EXPECT_THROW(r.distribute(3), lumo_test::distribute_failure);
  r.remove_destination(nested);
  EXPECT_EQ(t.live, 1);
  r.remove_destination(thrower);
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(route(r, t, 4), ids{});
}

TEST(concurrent_router, destroying_the_router_destroys_every_destination_once) {
  tally t;
  {
    router r;
    for (int i = 0; i < 5; ++i) {
      r.add_destination(probe(t, i), static_cast<unsigned int>(i));
    }
    r.set_default(probe(t, 9));
    std::thread([&] { route(r, t, 0); }).join();
    t.destructions.clear();
  }
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(t.destructions.size(), 6u);
}

// What the copies of one callable below have seen.
struct held_log {
  int live = 0;
  int calls = 0;
  int misaligned = 0;  // calls whose object was not aligned as its type asks
  lumo::destination_id seen_id;
  bool copies_throw = false;
};

// A callable of a given alignment and size that counts its live copies.
template <std::size_t Align, std::size_t Bytes>
struct alignas(Align) held_callable {
  explicit held_callable(held_log* l) : log(l) { ++log->live; }
  held_callable(const held_callable& o) : log(o.log) {
    if (log->copies_throw) {
      throw std::runtime_error("copy");
    }
    ++log->live;
  }
  held_callable& operator=(const held_callable&) = delete;
  ~held_callable() { --log->live; }
  bool operator()(const int&) const {
    note();
    return false;
  }
  void note() const {
    ++log->calls;
    if (reinterpret_cast<std::uintptr_t>(this) % Align != 0) {
      ++log->misaligned;
    }
  }
  held_log* log;
  unsigned char bulk[Bytes] = {};
};

// The same, called with its own id.
template <std::size_t Align, std::size_t Bytes>
struct held_callable_with_id : held_callable<Align, Bytes> {
  using held_callable<Align, Bytes>::held_callable;
  bool operator()(lumo::destination_id self, const int&) const {
    this->note();
    this->log->seen_id = self;
    return false;
  }
};

// Adds a copy of an F, routes through it, removes it, and checks that the
// router's copy was called where its alignment says, exactly once per
// element, and destroyed exactly once; and that a copy that throws leaves
// the router as it was.
template <typename F, bool with_id>
void check_held_callable() {
  held_log log;
  {
    router r;
    const F original(&log);
    log.copies_throw = true;
    EXPECT_THROW(r.add_destination(original, 1), std::runtime_error);
    EXPECT_EQ(log.live, 1);
    EXPECT_TRUE(r.empty());
    log.copies_throw = false;
    const lumo::destination_id id = r.add_destination(original, 1);
    const lumo::destination_id kept = r.add_destination(original, 0);
    EXPECT_EQ(log.live, 3);
    r.distribute(0);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.misaligned, 0);
    if (with_id) {
      EXPECT_EQ(log.seen_id, kept);
    }
    EXPECT_TRUE(r.remove_destination(id));
    EXPECT_EQ(log.live, 2);
    r.distribute(0);
    EXPECT_EQ(log.calls, 3);
  }
  EXPECT_EQ(log.live, 0);
}

// The router keeps a callable in its own block for it, unless the callable
// asks for more than the ordinary alignment.
TEST(concurrent_router, callables_of_every_size_and_alignment_are_called_in_place_and_destroyed_once) {
  struct row {
    const char* kind;
    void (*check)();
  };
  constexpr std::size_t over = 2 * alignof(std::max_align_t);
  const row rows[] = {
      {"small", check_held_callable<held_callable<alignof(void*), 1>, false>},
      {"large", check_held_callable<held_callable<alignof(void*), 300>, false>},
      {"over-aligned", check_held_callable<held_callable<over, 1>, false>},
      {"taking its id", check_held_callable<held_callable_with_id<alignof(void*), 1>, true>},
      {"over-aligned, taking its id", check_held_callable<held_callable_with_id<over, 1>, true>},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.kind);
    rw.check();
  }
}

// What the threads of the test below tell each other.
struct handshake : lumo_test::flags {
  bool ready = false;   // the reader has done what its row does first
  bool added = false;   // the blocking destination is in the router
  bool inside = false;  // the reader is inside it
  bool release = false;
  std::atomic<int> alive{0};
};

// A destination that blocks in its call until released.
template <typename T>
struct blocking_of : lumo::destination<T> {
  explicit blocking_of(handshake& s) : s(&s) { ++s.alive; }
  blocking_of(const blocking_of& o) : lumo::destination<T>(o), s(o.s) { ++s->alive; }
  blocking_of& operator=(const blocking_of&) = delete;
  ~blocking_of() override { --s->alive; }
  bool distribute(const T&) override {
    s->set(s->inside);
    s->wait_for(s->release);
    EXPECT_EQ(s->alive.load(), 1) << "destroyed while being called";
    return false;
  }
  handshake* s;
};
using blocking = blocking_of<int>;

// Routes an element through `*target`, if set, as its thread ends: the
// thread_local destructors of a thread may route too.
struct routing_at_thread_exit {
  std::optional<router>* target = nullptr;
  routing_at_thread_exit() = default;
  routing_at_thread_exit(const routing_at_thread_exit&) = delete;
  routing_at_thread_exit& operator=(const routing_at_thread_exit&) = delete;
  ~routing_at_thread_exit() {
    if (target != nullptr) {
      (*target)->distribute(0);
    }
  }
};
thread_local routing_at_thread_exit at_thread_exit;

// A destination that another thread removes while it is being called stays
// alive until that call returns, and is destroyed as that routing ends.
// The reading thread finds its announcement slot for each router it routes
// through; each row gives it a different history before the blocked call,
// so that a slot found for the wrong router shows as a destination
// destroyed while it is called.
TEST(concurrent_router, a_destination_removed_while_another_thread_calls_it_lives_until_the_call_returns) {
  using slot = std::optional<router>;
  struct row {
    const char* history;
    void (*before)(slot& r, router& other);  // on the reading thread
    void (*call)(slot& r, router& other);    // reaches the blocking destination
  };
  const auto direct = [](slot& r, router&) { r->distribute(0); };
  const row rows[] = {
      {"first routing of the thread", [](slot&, router&) {}, direct},
      {"last routed through another router", [](slot&, router& other) { other.distribute(0); }, direct},
      {"routed through a router since destroyed at the same address",
       [](slot& r, router&) {
         r->distribute(0);
         r.reset();
         r.emplace();
       },
       direct},
      {"called from inside another router's destination",
       [](slot& r, router& other) { other.add_destination([&r](const int& e) { return r->distribute(e); }, 1); },
       [](slot&, router& other) { other.distribute(0); }},
      // Thread-local objects are destroyed in the reverse order of their
      // making: setting the target before the thread's first routing leaves
      // the routing at exit to a thread whose own record of its routers is
      // gone already.
      {"called from a thread_local destructor after the thread's other ones",
       [](slot& r, router&) {
         at_thread_exit.target = &r;
         r->distribute(0);
       },
       [](slot&, router&) {}},
      {"called from a thread_local destructor in a thread that never routed before",
       [](slot& r, router&) { at_thread_exit.target = &r; }, [](slot&, router&) {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.history);
    handshake s;
    router other;
    slot r;
    r.emplace();
    std::thread reader([&] {
      c.before(r, other);
      s.set(s.ready);
      s.wait_for(s.added);
      c.call(r, other);
    });
    s.wait_for(s.ready);
    const lumo::destination_id id = r->add_destination(blocking(s), 1);
    s.set(s.added);
    s.wait_for(s.inside);
    EXPECT_TRUE(r->remove_destination(id));
    EXPECT_EQ(s.alive.load(), 1);
    s.set(s.release);
    reader.join();
    EXPECT_EQ(s.alive.load(), 0) << "the reading thread's routing did not destroy it as it ended";
  }
}

// Lets elements through a destination one at a time, as the test says.
struct gate_state {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;  // elements that reached the gate
  int passed = 0;   // elements let through
  void wait_entered(int n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void pass_one() {
    {
      const std::lock_guard<std::mutex> lock(m);
      ++passed;
    }
    cv.notify_all();
  }
};

struct gate : lumo::destination<int> {
  explicit gate(gate_state& g) : g(&g) {}
  bool distribute(const int&) override {
    std::unique_lock<std::mutex> lock(g->m);
    const int mine = ++g->entered;
    g->cv.notify_all();
    g->cv.wait(lock, [&] { return g->passed >= mine; });
    return false;
  }
  gate_state* g;
};

// Counts its live copies, from any thread.
struct counted : lumo::destination<int> {
  explicit counted(std::atomic<int>& n) : n(&n) { ++n; }
  counted(const counted& o) : lumo::destination<int>(o), n(o.n) { ++*n; }
  counted& operator=(const counted&) = delete;
  ~counted() override { --*n; }
  bool distribute(const int&) override { return false; }
  std::atomic<int>* n;
};

// A routing that stays inside a destination holds back only what it could
// reach: destinations added after it started go as soon as they are
// removed, however many come and go meanwhile, whatever the change just
// before it started.
TEST(concurrent_router, a_blocked_routing_holds_back_only_the_destinations_it_could_reach) {
  struct row {
    const char* last_change;
    void (*make)(router&, std::atomic<int>& others);
  };
  const row rows[] = {
      {"an add", [](router& r, std::atomic<int>& others) { r.add_destination(counted(others), 0); }},
      {"a removal that leaves its slot in place",
       [](router& r, std::atomic<int>& others) {
         r.add_destination(counted(others), 0);
         r.remove_destination(r.add_destination(counted(others), 0));
       }},
      {"a block", [](router& r, std::atomic<int>& others) { r.block(r.add_destination(counted(others), 0)); }},
      {"an unblock",
       [](router& r, std::atomic<int>& others) {
         const lumo::destination_id id = r.add_destination(counted(others), 0);
         r.block(id);
         r.unblock(id);
       }},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.last_change);
    gate_state g;
    std::atomic<int> reachable{0};
    std::atomic<int> later{0};
    std::atomic<int> others{0};
    router r;
    r.add_destination(gate(g), 2);
    const lumo::destination_id old = r.add_destination(counted(reachable), 1);
    c.make(r, others);
    std::thread reader([&] { r.distribute(0); });
    g.wait_entered(1);
    for (int i = 0; i < 100; ++i) {
      const lumo::destination_id id = r.add_destination(counted(later), 1);
      EXPECT_TRUE(r.remove_destination(id));
      EXPECT_EQ(later.load(), 0) << "added after the blocked routing started, yet held back";
    }
    EXPECT_TRUE(r.remove_destination(old));
    EXPECT_EQ(reachable.load(), 1);
    g.pass_one();
    reader.join();
    EXPECT_EQ(reachable.load(), 0);
  }
}

// Stays inside for a few turns of the scheduler, and counts whether it is
// destroyed while any thread is still inside it.
struct lingering : lumo::destination<int> {
  lingering(std::atomic<int>& live, std::atomic<int>& destroyed_while_called)
      : live(&live), destroyed_while_called(&destroyed_while_called) {
    ++live;
  }
  lingering(const lingering&) = delete;
  lingering& operator=(const lingering&) = delete;
  ~lingering() override {
    if (calls.load() != 0) {
      ++*destroyed_while_called;
    }
    --*live;
  }
  bool distribute(const int&) override {
    ++calls;
    ++calls_made;
    for (int i = 0; i < 3; ++i) {
      std::this_thread::yield();
    }
    --calls;
    return false;
  }
  std::atomic<int>* live;
  std::atomic<int>* destroyed_while_called;
  std::atomic<int> calls{0};
  // Calls begun, by every routing thread, into every such destination.
  static inline std::atomic<long> calls_made{0};
};

// A routing may read the version that an add is publishing before the epoch
// moves on; it then holds what that add added until it ends, even when the
// next change takes it away. Routing threads run without pause while one
// thread adds destinations that linger in their calls and at once takes
// each away again.
TEST(concurrent_router, a_routing_that_read_the_version_being_published_holds_what_it_added) {
  struct row {
    const char* taken_by;
    void (*take)(router&, lumo::destination_id);
  };
  const row rows[] = {
      {"its removal", [](router& r, lumo::destination_id id) { EXPECT_TRUE(r.remove_destination(id)); }},
      {"a clear", [](router& r, lumo::destination_id) { r.clear(); }},
  };
  // Each routing has a few nanoseconds in which it can read the version
  // being published: the changes go on until the routings have made many
  // calls, which they can only while the changes are under way.
  constexpr long calls_wanted = 5000;
  constexpr int most_changes = 2000000;
  constexpr int readers = 3;
  for (const row& c : rows) {
    SCOPED_TRACE(c.taken_by);
    std::atomic<int> live{0};
    std::atomic<int> destroyed_while_called{0};
    lingering::calls_made = 0;
    {
      router r;
      std::atomic<bool> done{false};
      std::atomic<int> started{0};
      std::vector<std::thread> threads;
      threads.reserve(readers);
      for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
          ++started;
          while (!done.load()) {
            r.distribute(0);
          }
        });
      }
      while (started.load() < readers) {
        std::this_thread::yield();
      }
      for (int i = 0;
           i < most_changes && lingering::calls_made.load() < calls_wanted && destroyed_while_called.load() == 0; ++i) {
        c.take(r, r.add_destination(std::make_unique<lingering>(live, destroyed_while_called), 0));
      }
      done = true;
      for (std::thread& t : threads) {
        t.join();
      }
    }
    EXPECT_EQ(destroyed_while_called.load(), 0) << "destroyed while a routing that could reach it was inside it";
    EXPECT_EQ(live.load(), 0);
  }
}

// Each element of distribute(first, last) is a routing of its own: once an
// element's routing has ended, what only it could reach is destroyed, before
// the range is done.
TEST(concurrent_router, each_element_of_a_range_lets_go_of_what_it_reached_as_it_ends) {
  gate_state g;
  std::atomic<int> alive{0};
  router r;
  r.add_destination(gate(g), 2);
  const lumo::destination_id id = r.add_destination(counted(alive), 1);
  const std::vector<int> elements{0, 1, 2};
  std::thread reader([&] { r.distribute(elements.begin(), elements.end()); });
  g.wait_entered(1);
  EXPECT_TRUE(r.remove_destination(id));
  EXPECT_EQ(alive.load(), 1) << "the first element may still reach it";
  g.pass_one();
  g.wait_entered(2);
  EXPECT_EQ(alive.load(), 0) << "the first element's routing ended, yet the range holds it back";
  g.pass_one();
  g.wait_entered(3);
  g.pass_one();
  reader.join();
}

// The same, for a thread that last routed through a router of another
// element type. The two types are this test's alone, so that as many routers
// of each have been made when it makes one of each: a thread that told
// routers apart by a count kept for each type would take one for the other.
TEST(concurrent_router, a_destination_removed_while_another_thread_calls_it_lives_after_routing_of_another_type) {
  struct sound {
    int loudness;
  };
  struct light {
    int brightness;
  };
  handshake s;
  lumo::concurrent_router<sound> heard;
  lumo::concurrent_router<light> seen;
  const lumo::destination_id id = seen.add_destination(blocking_of<light>(s), 1);
  std::thread reader([&] {
    heard.distribute(sound{1});
    seen.distribute(light{1});
  });
  s.wait_for(s.inside);
  EXPECT_TRUE(seen.remove_destination(id));
  EXPECT_EQ(s.alive.load(), 1);
  s.set(s.release);
  reader.join();
  seen.distribute(light{0});
  EXPECT_EQ(s.alive.load(), 0);
}

// Once block() has returned, routings that start afterwards on any thread
// skip the destination, whether the tree it is in is still read by a
// routing stalled on another thread or a change has copied it since; once
// unblock() has returned, they reach it again.
TEST(concurrent_router, routings_that_start_after_block_returned_skip_it_on_every_thread) {
  struct row {
    const char* name;
    bool add_before_block;
  };
  const row rows[] = {{"blocked, then a change copies its leaf", false}, {"blocked after a change", true}};
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    gate_state g;
    gate stall(g);
    std::atomic<int> reached{0};
    router r;
    r.add_destination(
        [&stall](const int& e) {
          if (e == 1) {
            stall.distribute(e);
          }
        },
        3);
    const lumo::destination_id x = r.add_destination([&reached](const int&) { ++reached; }, 2);
    std::thread stalled([&r] { r.distribute(1); });
    g.wait_entered(1);
    auto route_elsewhere = [&r] { std::thread([&r] { r.distribute(0); }).join(); };
    if (rw.add_before_block) {
      r.add_destination([](const int&) {}, 1);
      EXPECT_TRUE(r.block(x));
    } else {
      EXPECT_TRUE(r.block(x));
      r.add_destination([](const int&) {}, 1);
    }
    route_elsewhere();
    r.distribute(0);
    EXPECT_EQ(reached.load(), 0);
    EXPECT_TRUE(r.unblock(x));
    route_elsewhere();
    EXPECT_EQ(reached.load(), 1);
    g.pass_one();
    stalled.join();
    EXPECT_LE(reached.load(), 2) << "the stalled routing may or may not have reached it";
  }
}

// Threads that make a router's first subscriptions at once agree on one
// anchor, and subscriptions may go on threads other than the ones that made
// them, while others route.
TEST(concurrent_router_subscriptions, threads_subscribe_at_once_and_unsubscribe_anywhere) {
  constexpr int threads = 3;
  constexpr int each = 40;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> calls{0};
    std::atomic<int> ready{0};
    router r;
    std::vector<std::vector<lumo::subscription>> made(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < threads) {
          std::this_thread::yield();
        }
        for (int k = 0; k < each; ++k) {
          made[static_cast<std::size_t>(i)].push_back(lumo::subscribe(
              r, [&calls](const int&) { ++calls; }, static_cast<unsigned int>(k % 3)));
        }
      });
    }
    for (std::thread& w : workers) {
      w.join();
    }
    workers.clear();
    EXPECT_EQ(r.size(), static_cast<std::size_t>(threads * each));
    r.distribute(0);
    EXPECT_EQ(calls.load(), threads * each);
    std::thread routing([&r] {
      for (int k = 0; k < 50; ++k) {
        r.distribute(0);
      }
    });
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&made, i] { made[static_cast<std::size_t>((i + 1) % threads)].clear(); });
    }
    for (std::thread& w : workers) {
      w.join();
    }
    routing.join();
    EXPECT_TRUE(r.empty());
  }
}

}  // namespace
