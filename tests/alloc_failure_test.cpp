// Fails every allocation of an operation in turn and checks that the router
// is left exactly as it was and that nothing leaks. Replaces the global
// allocation functions, so it lives in an executable of its own and stays
// out of the sanitizer build.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "lumo/concurrent_router.hpp"
#include "lumo/detail/block_cache.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "lumo/subscription.hpp"
#include "narrow_ordered_router.hpp"
#include "probe.hpp"

namespace {

struct allocation_counter {
  long outstanding = 0;   // allocations not yet freed
  std::size_t total = 0;  // successful allocations since start
  bool armed = false;     // counting allocations for the current operation
  std::size_t since_armed = 0;
  std::size_t fail_at = 0;            // 1-based ordinal of the allocation to fail; 0: none
  bool fail_later = false;            // every allocation after that one fails too
  std::size_t largest_alignment = 0;  // the largest alignment asked for while armed; 0 for the ordinary one
};

allocation_counter counter;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counter.armed && alignment > counter.largest_alignment) {
    counter.largest_alignment = alignment;
  }
  if (counter.armed && (++counter.since_armed == counter.fail_at ||
                        (counter.fail_later && counter.fail_at != 0 && counter.since_armed > counter.fail_at))) {
    return nullptr;
  }
  if (size == 0) {
    size = 1;
  }
  void* p = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  } else {
    p = std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
  }
  if (p != nullptr) {
    ++counter.outstanding;
    ++counter.total;
  }
  return p;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    --counter.outstanding;
    std::free(p);  // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
  }
}

// The counter is not atomic: tests arm it while one thread alone allocates.

// Allocations not yet freed, once the blocks the calling thread's cache
// holds are given back: they belong to no router.
long outstanding() {
  lumo::detail::block_cache::release_held();
  return counter.outstanding;
}

// Arms the counter for one operation: the `fail_at`-th allocation it makes
// fails (none when 0); later ones succeed again, or fail too when
// `fail_later`.
class armed {
 public:
  explicit armed(std::size_t fail_at, bool fail_later = false) {
    // Each operation starts from an empty cache, so that every allocation
    // it may make reaches the counter and can be failed.
    lumo::detail::block_cache::release_held();
    counter.since_armed = 0;
    counter.fail_at = fail_at;
    counter.fail_later = fail_later;
    counter.largest_alignment = 0;
    counter.armed = true;
  }
  armed(const armed&) = delete;
  armed& operator=(const armed&) = delete;
  ~armed() { counter.armed = false; }
  std::size_t allocations() const { return counter.since_armed; }
  std::size_t largest_alignment() const { return counter.largest_alignment; }
};

}  // namespace

// NOLINTBEGIN(misc-new-delete-overloads)
void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
// NOLINTEND(misc-new-delete-overloads)

namespace {

using lumo_test::probe;
using lumo_test::tally;
using router = lumo::router<int>;
using concurrent = lumo::concurrent_router<int>;

// The thread-safe router has no capacity to fill and cannot be copied.
template <typename Router>
constexpr bool is_concurrent = std::is_same_v<Router, concurrent>;

constexpr int default_id = 100;

// A router in a given starting state, with room in the tally's logs so that
// routing and destroying probes allocates nothing while armed.
struct start {
  const char* name;
  int destinations;
  enum { any, full, spare } room;
  bool with_default;
};

const start starts[] = {
    {"empty", 0, start::any, false},
    {"empty with default", 0, start::any, true},
    {"full", 3, start::full, false},
    {"full with default", 3, start::full, true},
    {"spare capacity", 3, start::spare, false},
    {"spare capacity with default", 5, start::spare, true},
    // One full leaf in each ordered tree: the next add is its first split.
    {"8, full", 8, start::full, false},
    {"64, full", 64, start::full, false},
    // Enough destinations for the thread-safe router's tree to have levels.
    {"many, with default", 300, start::any, true},
};

template <typename Router>
void build(Router& r, tally& t, const start& s) {
  t.visits.reserve(4096);
  t.destructions.reserve(4096);
  int id = 0;
  for (; id < s.destinations; ++id) {
    r.add_destination(probe(t, id), static_cast<unsigned int>(id % 3));
  }
  if constexpr (is_concurrent<Router>) {
    // no capacity
  } else if (s.room == start::full) {
    while (r.size() != r.capacity()) {
      r.add_destination(probe(t, id), static_cast<unsigned int>(id % 3));
      ++id;
    }
  } else if (s.room == start::spare) {
    r.reserve(r.size() + 4);
  }
  if (s.with_default) {
    r.set_default(probe(t, default_id));
  }
}

// What can be observed of a router from outside.
struct observed {
  std::vector<int> visits;
  std::size_t size;
  bool has_default;
  int live;
  bool operator==(const observed& o) const {
    return visits == o.visits && size == o.size && has_default == o.has_default && live == o.live;
  }
};

template <typename Router>
observed observe(Router& r, tally& t) {
  return {lumo_test::route(r, t, 0), r.size(), r.has_default(), t.live};
}

template <typename Router>
struct named_operation {
  const char* name;
  std::function<void(Router&, tally&)> run;
};

// Adds a probe through a std::unique_ptr; if that fails, the caller's
// pointer must still own it.
template <typename Router, typename Add>
void add_owned(Router& r, tally& t, Add add) {
  auto p = std::make_unique<probe>(t, 53);
  try {
    add(r, std::move(p));
  } catch (...) {
    EXPECT_NE(p, nullptr) << "the caller's pointer lost the object";
    throw;
  }
  EXPECT_EQ(p, nullptr);
}

// The changes that every router offers.
template <typename Router>
std::vector<named_operation<Router>> operations() {
  std::vector<named_operation<Router>> ops{
      {"add_destination",
       [](Router& r, tally& t) {
         const probe p(t, 50);
         r.add_destination(p, 7);
       }},
      {"set_default",
       [](Router& r, tally& t) {
         const probe p(t, 51);
         r.set_default(p);
       }},
      {"add_destination of a callable",
       [](Router& r, tally& t) { r.add_destination([&t](const int&) { return t.live < 0; }, 7); }},
      {"set_default of a callable", [](Router& r, tally& t) { r.set_default([&t](const int&) { ++t.copies; }); }},
      {"add_destination of a unique_ptr",
       [](Router& r, tally& t) {
         add_owned(r, t, [](Router& to, std::unique_ptr<probe>&& p) { to.add_destination(std::move(p), 7); });
       }},
      {"set_default of a unique_ptr",
       [](Router& r, tally& t) {
         add_owned(r, t, [](Router& to, std::unique_ptr<probe>&& p) { to.set_default(std::move(p)); });
       }},
      // The router's first subscription. (Removing what it added would
      // leave router<T>'s heap in another order.)
      {"subscribe",
       [](Router& r, tally& t) {
         const probe p(t, 54);
         lumo::subscribe(r, p, 7).release();
       }},
      {"subscribe with a unique_ptr",
       [](Router& r, tally& t) {
         add_owned(r, t,
                   [](Router& to, std::unique_ptr<probe>&& p) { lumo::subscribe(to, std::move(p), 7).release(); });
       }},
  };
  if constexpr (!is_concurrent<Router>) {
    ops.insert(ops.end(), {
                              // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
                              {"copy construction", [](Router& r, tally&) { const Router copy(r); }},
                              {"copy assignment",
                               [](Router& r, tally& t) {
                                 Router target;
                                 target.reserve(2);
                                 target.add_destination(probe(t, 60), 1);
                                 target.set_default(probe(t, 61));
                                 target = r;
                               }},
                          });
  }
  return ops;
}

// For N = 1, 2, ... fails the Nth allocation of each operation on each
// starting state until it completes without a failure. Every failed call
// must throw bad_alloc, leave the router as observed before, and leak
// nothing once the router is gone. Returns the number of failures injected.
template <typename Router>
std::size_t sweep() {
  std::size_t total_injected = 0;
  for (const start& s : starts) {
    for (const named_operation<Router>& op : operations<Router>()) {
      SCOPED_TRACE(std::string(op.name) + " on " + s.name);
      std::size_t injected = 0;
      std::size_t needed = 0;  // allocations of the call that completed
      bool completed = false;
      // A copy of "many" counts each of its 300 shares first.
      for (std::size_t n = 1; !completed && n < 1024; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        const long outstanding_before = outstanding();
        auto attempt = [&] {
          tally t;
          {
            Router r;
            build(r, t, s);
            const observed before = observe(r, t);
            bool threw = false;
            try {
              const armed guard(n);
              op.run(r, t);
              needed = guard.allocations();
            } catch (const std::bad_alloc&) {
              threw = true;
            }
            if (threw) {
              ++injected;
              // Failures are checked here; traces are per thread.
              EXPECT_EQ(observe(r, t), before) << op.name << " on " << s.name << ", failing allocation " << n;
            } else {
              completed = true;
            }
          }
          EXPECT_EQ(t.live, 0);
        };
        if constexpr (is_concurrent<Router>) {
          // Routing binds the thread to the router; a thread of its own
          // gives that memory back when it ends.
          std::thread(attempt).join();
        } else {
          attempt();
        }
        EXPECT_EQ(outstanding(), outstanding_before);
      }
      EXPECT_TRUE(completed);
      // Each allocation the call makes was failed once, in turn.
      EXPECT_EQ(injected, needed);
      total_injected += injected;
    }
  }
  return total_injected;
}

TEST(allocation_failure, every_failure_leaves_router_unchanged_and_leaks_nothing) {
  EXPECT_GT(sweep<router>(), 0u) << "no allocation failure was ever injected";
  EXPECT_GT(sweep<lumo::ordered_router<int>>(), 0u) << "no allocation failure was ever injected";
  EXPECT_GT(sweep<lumo_test::narrow_ordered_router<int>>(), 0u) << "no allocation failure was ever injected";
  EXPECT_GT(sweep<concurrent>(), 0u) << "no allocation failure was ever injected";
}

// Calls `attempt(n)` for n = 1, 2, ..., where the attempt fails its nth
// allocation (and, if it chooses, every later one) and returns whether it
// made that many, until one completes without meeting the failure. After
// each, nothing the attempt allocated may be left. Returns the n of the
// attempt that completed.
template <typename Attempt>
std::size_t fail_each_allocation(Attempt attempt) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    const long outstanding_before = outstanding();
    const bool threw = attempt(n);
    EXPECT_EQ(outstanding(), outstanding_before);
    if (!threw) {
      return n;
    }
  }
}

// A destination adds another while routing, with each allocation of the add
// failing in turn: the add throws, the routing goes on as if nothing had
// been tried, and the router keeps what it had.
TEST(allocation_failure, a_failed_add_while_routing_changes_nothing) {
  const std::size_t completed = fail_each_allocation([](std::size_t n) {
    bool threw = false;
    {
      tally t;
      t.visits.reserve(64);
      router r;
      r.add_destination(probe(t, 0), 1);
      r.add_destination(
          [&](const int& e) {
            if (e == 1) {
              try {
                const armed guard(n);
                r.add_destination(probe(t, 9), 3);
              } catch (const std::bad_alloc&) {
                threw = true;
              }
            }
            return false;
          },
          2);
      r.add_destination(probe(t, 1), 0);
      r.set_default(probe(t, default_id));
      EXPECT_EQ(lumo_test::route(r, t, 1), (std::vector<int>{0, 1, default_id}));
      EXPECT_EQ(r.size(), threw ? 3u : 4u);
      // Pushed onto the heap 0, the lambda, 1 at the top: 9, the lambda, 1, 0.
      EXPECT_EQ(lumo_test::route(r, t, 2),
                threw ? (std::vector<int>{0, 1, default_id}) : (std::vector<int>{9, 1, 0, default_id}));
    }
    return threw;
  });
  EXPECT_GT(completed, 2u) << "the add must have been made to fail at least twice";
}

// A destination removes a later one while routing with every allocation
// failing: removal cannot throw, so it marks the slot instead. The element in
// flight and a nested routing skip the removed destination, and once the
// routing is over the order is as if it had never been added.
TEST(allocation_failure, removal_while_routing_needs_no_memory) {
  tally t;
  t.visits.reserve(64);
  t.destructions.reserve(8);
  router r;
  lumo::destination_id gone = r.add_destination(probe(t, 0), 1);
  r.add_destination(probe(t, 1), 2);
  std::size_t attempts = 0;
  r.add_destination(
      [&](const int& e) {
        if (e == 1) {
          const armed guard(1, true);
          EXPECT_TRUE(r.remove_destination(gone));
          r.distribute(2);
          attempts = guard.allocations();
        }
        return false;
      },
      3);
  r.add_destination(probe(t, 2), 4);
  t.destructions.clear();
  const long outstanding_before = outstanding();
  // Stored as 2, the lambda, 1, 0; probe 0 goes while element 1 is routed.
  EXPECT_EQ(lumo_test::route(r, t, 1), (std::vector<int>{2, 2, 1, 1}));
  EXPECT_GT(attempts, 0u) << "the removal never needed memory, so the fallback was not tested";
  EXPECT_EQ(t.destructions, std::vector<int>{0});
  EXPECT_EQ(outstanding(), outstanding_before - 2);  // the probe and its count
  // Added 1, 2, 3, 4 less the first: stored as 2, 1, the lambda.
  EXPECT_EQ(lumo_test::route(r, t, 3), (std::vector<int>{2, 1}));
}

// A destination at the front removes every other one, last added first,
// while an element is routed, with every allocation failing from the nth on,
// for n = 1, 2, ...: the removals mark slots, or copy them and then find the
// rest in what the routing holds, with or without the index it would build.
// Every removal succeeds, the element in flight meets none of them, they are
// destroyed in visiting order once it is through, and the remover is left.
template <typename Router>
void check_removals_in_a_routing_without_memory(int count) {
  SCOPED_TRACE(testing::Message() << count << " destinations");
  const std::size_t completed = fail_each_allocation([count](std::size_t n) {
    bool failed = false;
    tally t;
    t.visits.reserve(4096);
    t.destructions.reserve(4096);
    {
      Router r;
      std::vector<lumo::destination_id> others;
      others.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        others.push_back(r.add_destination(probe(t, i), static_cast<unsigned int>(i % 3)));
      }
      r.add_destination(
          [&](const int& e) {
            if (e == 1) {
              const armed guard(n, true);
              for (std::size_t i = others.size(); i-- > 0;) {
                EXPECT_TRUE(r.remove_destination(others[i]));
              }
              failed = guard.allocations() >= n;
            }
            return false;
          },
          7);
      t.destructions.clear();
      EXPECT_EQ(lumo_test::route(r, t, 1), std::vector<int>{});
      // Visiting order: priority 2, then 1, then 0, each in the order of
      // adding; router<T> holds them in its heap's order instead.
      std::vector<int> expected(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
      }
      if constexpr (std::is_same_v<Router, router>) {
        std::vector<int> sorted = t.destructions;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected);
      } else {
        std::stable_sort(expected.begin(), expected.end(), [](int a, int b) { return a % 3 > b % 3; });
        EXPECT_EQ(t.destructions, expected);
      }
      EXPECT_EQ(r.size(), 1u);
    }
    EXPECT_EQ(t.live, 0);
    return failed;
  });
  EXPECT_GT(completed, 2u) << "the removals needed memory at most once, so the fallbacks were not all tested";
}

TEST(allocation_failure, removals_in_a_routing_that_holds_many_slots_need_no_memory) {
  for (const int count : {8, 40, 300}) {
    check_removals_in_a_routing_without_memory<router>(count);
    check_removals_in_a_routing_without_memory<lumo::ordered_router<int>>(count);
    check_removals_in_a_routing_without_memory<lumo_test::narrow_ordered_router<int>>(count);
  }
}

// Ids of the destinations in the sweep below.
constexpr int bystander_id = 1;
constexpr int victim_id = 2;
constexpr int remover_id = 3;
constexpr int subject_id = 4;
constexpr int first_added_id = 10;
constexpr int set_by_destructor_id = 11;
constexpr int second_added_id = 12;
constexpr int new_default_id = 101;
constexpr int no_default = 0;

// Elements the remover acts on; other elements only visit.
constexpr int removes_subject = 7;
constexpr int removes_victim = 8;

// Runs `change` and returns whether it went through; a destructor must
// catch what it throws.
template <typename Change>
bool made(Change change) {
  try {
    change();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// What the destructor below did.
struct destructor_outcome {
  int runs = 0;
  bool first_added = false;
  bool default_set = false;
  bool second_added = false;
  bool failure_met = false;  // it made the allocation chosen to fail
};

// A destination whose destructor, with allocations failing from the chosen
// one on, adds a destination, sets a new default, routes an element during
// which the remover removes the victim (a removal that needs memory while
// the router is busy, and does without), and adds one more.
template <typename Router>
class changes_when_destroyed final : public lumo::destination<int> {
 public:
  changes_when_destroyed(Router& r, tally& t, std::size_t fail_at, bool fail_later, destructor_outcome& outcome)
      : r_(&r), t_(&t), fail_at_(fail_at), fail_later_(fail_later), outcome_(&outcome) {}
  changes_when_destroyed(const changes_when_destroyed&) = delete;
  changes_when_destroyed& operator=(const changes_when_destroyed&) = delete;

  ~changes_when_destroyed() override {
    ++outcome_->runs;
    const armed guard(fail_at_, fail_later_);
    outcome_->first_added =
        made([this] { r_->add_destination(std::make_unique<probe>(*t_, first_added_id), lumo::high_priority); });
    outcome_->default_set = made([this] { r_->set_default(std::make_unique<probe>(*t_, set_by_destructor_id)); });
    r_->distribute(removes_victim);
    outcome_->second_added =
        made([this] { r_->add_destination(std::make_unique<probe>(*t_, second_added_id), lumo::low_priority); });
    outcome_->failure_met = guard.allocations() >= fail_at_;
  }

  bool distribute(const int&) override {
    t_->visits.push_back(subject_id);
    return false;
  }

 private:
  Router* r_;
  tally* t_;
  std::size_t fail_at_;
  bool fail_later_;
  destructor_outcome* outcome_;
};

enum class destroying_call { remove_destination, clear, set_default, remove_default, end_of_routing };

struct destroying_case {
  const char* name;
  destroying_call call;
  bool subject_is_default;
};

const destroying_case destroying_cases[] = {
    {"remove_destination", destroying_call::remove_destination, false},
    {"clear", destroying_call::clear, false},
    {"set_default", destroying_call::set_default, true},
    {"remove_default", destroying_call::remove_default, true},
    {"the end of the routing that removed it", destroying_call::end_of_routing, false},
};

// The ids an element meets in a router of type Router holding `added`
// ((priority, id) in the order of adding), then the default, if any.
// For each call that destroys a destination, fails each allocation that its
// destructor's changes make in turn (and, separately, every allocation from
// that one on): the changes that find memory stay, the others leave the
// router as it was, the removal goes through either way, every destination
// is destroyed once, and nothing leaks.
template <typename Router>
void check_destructor_changes_without_memory() {
  for (const destroying_case& c : destroying_cases) {
    for (const bool fail_later : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fail_later ? ", failing every allocation from the nth on" : ""));
      const std::size_t completed = fail_each_allocation([&](std::size_t n) {
        destructor_outcome outcome;
        tally t;
        t.visits.reserve(256);
        t.destructions.reserve(64);
        {
          Router r;
          lumo::destination_id subject;
          r.add_destination(std::make_unique<probe>(t, bystander_id), lumo::normal_priority);
          auto made_subject = std::make_unique<changes_when_destroyed<Router>>(r, t, n, fail_later, outcome);
          if (c.subject_is_default) {
            r.set_default(std::move(made_subject));
          } else {
            subject = r.add_destination(std::move(made_subject), lumo::high_priority);
            r.set_default(std::make_unique<probe>(t, default_id));
          }
          const lumo::destination_id victim =
              r.add_destination(std::make_unique<probe>(t, victim_id), lumo::low_priority);
          r.add_destination(
              [&t, &r, &victim, &subject](const int& e) {
                t.visits.push_back(remover_id);
                if (e == removes_victim) {
                  r.remove_destination(victim);
                } else if (e == removes_subject) {
                  r.remove_destination(subject);
                }
              },
              lumo::urgent_priority);

          // What the call leaves, before the destructor's changes.
          lumo_test::order_model<Router> model;
          model.add(lumo::normal_priority, bystander_id);
          if (!c.subject_is_default) {
            model.add(lumo::high_priority, subject_id);
          }
          model.add(lumo::low_priority, victim_id);
          model.add(lumo::urgent_priority, remover_id);
          int fallback = default_id;
          switch (c.call) {
            case destroying_call::remove_destination:
              EXPECT_TRUE(r.remove_destination(subject));
              model.remove(subject_id);
              break;
            case destroying_call::clear:
              r.clear();
              model = {};
              fallback = no_default;
              break;
            case destroying_call::set_default:
              r.set_default(std::make_unique<probe>(t, new_default_id));
              fallback = new_default_id;
              break;
            case destroying_call::remove_default:
              EXPECT_TRUE(r.remove_default());
              fallback = no_default;
              break;
            case destroying_call::end_of_routing:
              r.distribute(removes_subject);
              model.remove(subject_id);
              break;
          }
          EXPECT_EQ(outcome.runs, 1);

          // The destructor adds, then routes an element that removes the
          // victim, then adds again. The victim is gone once the call
          // returns, whatever memory there was: removed in the destructor's
          // routing, or cleared before.
          if (outcome.first_added) {
            model.add(lumo::high_priority, first_added_id);
          }
          model.remove(victim_id);
          EXPECT_EQ(std::count(t.destructions.begin(), t.destructions.end(), victim_id), 1);
          if (outcome.default_set) {
            fallback = set_by_destructor_id;
          }
          if (outcome.second_added) {
            model.add(lumo::low_priority, second_added_id);
          }
          EXPECT_EQ(r.size(), model.size());
          EXPECT_EQ(r.has_default(), fallback != no_default);
          std::vector<int> expected = model.order();
          if (fallback != no_default) {
            expected.push_back(fallback);
          }
          EXPECT_EQ(lumo_test::route(r, t, 0), expected);
        }
        EXPECT_EQ(t.live, 0);
        std::vector<int> destroyed = t.destructions;
        std::sort(destroyed.begin(), destroyed.end());
        EXPECT_EQ(std::adjacent_find(destroyed.begin(), destroyed.end()), destroyed.end())
            << "a destination was destroyed twice";
        return outcome.failure_met;
      });
      EXPECT_GT(completed, 3u) << "the destructor's changes must have met at least three failures";
    }
  }
}

TEST(allocation_failure, a_destructor_that_changes_the_router_without_memory_leaves_it_whole) {
  check_destructor_changes_without_memory<router>();
  check_destructor_changes_without_memory<lumo::ordered_router<int>>();
  check_destructor_changes_without_memory<lumo_test::narrow_ordered_router<int>>();
}

// With no memory for a new tree, the thread-safe router removes in place:
// the rest of the element in flight skips the removed destinations, which
// are destroyed as that routing ends; a destination no routing can reach is
// destroyed by its removal. Adding destroys nothing but its own argument.
// The router fills again what earlier changes retired, but not what changes
// retire while a routing is under way: of several removals inside one
// routing, the later ones find nothing at hand and need memory.
TEST(allocation_failure, concurrent_removal_needs_no_memory) {
  constexpr int removed = 8;
  tally t;
  t.visits.reserve(64);
  t.destructions.reserve(16);
  concurrent r;
  std::vector<lumo::destination_id> gone;
  std::vector<int> all_gone;
  for (int i = 0; i < removed; ++i) {
    gone.push_back(r.add_destination(probe(t, i), 1));
    all_gone.push_back(i);
  }
  std::size_t attempts = 0;
  r.add_destination(
      [&](const int& e) {
        if (e == 1) {
          const armed guard(1, true);
          for (const lumo::destination_id id : gone) {
            EXPECT_TRUE(r.remove_destination(id));
            EXPECT_FALSE(r.remove_destination(id));
          }
          attempts = guard.allocations();
        }
        return false;
      },
      2);
  r.set_default(probe(t, default_id));
  t.destructions.clear();
  EXPECT_EQ(lumo_test::route(r, t, 1), (std::vector<int>{default_id}));
  EXPECT_GT(attempts, 0u) << "the removals never needed memory, so the fallback was not tested";
  std::sort(t.destructions.begin(), t.destructions.end());
  EXPECT_EQ(t.destructions, all_gone);
  EXPECT_EQ(r.size(), 1u);
  t.destructions.clear();
  {
    const armed guard(1, true);
    EXPECT_TRUE(r.remove_default());
  }
  EXPECT_EQ(t.destructions, std::vector<int>{default_id});
  EXPECT_EQ(lumo_test::route(r, t, 3), (std::vector<int>{}));
  t.destructions.clear();
  r.add_destination(probe(t, 4), 0);               // the first change with memory again
  EXPECT_EQ(t.destructions, std::vector<int>{4});  // the argument
}

// The same in a router whose tree has levels: removals silence their
// destinations in place, and those that crowd a leaf with removed ones copy
// it without them; without memory they leave it crowded, from outside and
// from inside a routing, and the first change with memory again takes them
// out of the tree; the order of the rest never changes.
TEST(allocation_failure, concurrent_removal_from_a_large_router_needs_no_memory) {
  tally t;
  t.visits.reserve(4096);
  t.destructions.reserve(4096);
  concurrent r;
  std::vector<lumo::destination_id> ids;
  ids.reserve(400);
  for (int i = 0; i < 400; ++i) {
    ids.push_back(r.add_destination(probe(t, i), static_cast<unsigned int>(i % 7)));
  }
  std::vector<int> expected = lumo_test::route(r, t, 0);
  auto forget = [&expected](int id) { expected.erase(std::find(expected.begin(), expected.end(), id)); };
  // Removed from inside the routing: the later half of each priority's
  // run, enough to crowd the leaves that hold it. From outside: three in
  // four of the earlier half, enough to crowd the others.
  std::vector<int> inside;
  std::vector<int> outside;
  for (int i = 0; i < 400; ++i) {
    if (i >= 200) {
      inside.push_back(i);
    } else if (i % 4 != 0) {
      outside.push_back(i);
    }
  }
  std::size_t attempts_inside = 0;
  std::size_t attempts_outside = 0;
  const lumo::destination_id remover = r.add_destination(
      [&](const int& e) {
        if (e == 1) {
          const armed guard(1, true);
          for (const int i : inside) {
            EXPECT_TRUE(r.remove_destination(ids[static_cast<std::size_t>(i)]));
          }
          attempts_inside += guard.allocations();
        }
        return false;
      },
      lumo::urgent_priority + 10);
  {
    const armed guard(1, true);
    for (const int i : outside) {
      EXPECT_TRUE(r.remove_destination(ids[static_cast<std::size_t>(i)]));
      forget(i);
    }
    attempts_outside += guard.allocations();
  }
  EXPECT_EQ(lumo_test::route(r, t, 0), expected);
  for (const int i : inside) {
    forget(i);
  }
  EXPECT_EQ(lumo_test::route(r, t, 1), expected) << "the rest of the routing reached what it removed";
  EXPECT_GT(attempts_inside, 0u) << "the removals inside never needed memory, so the fallback was not tested";
  EXPECT_GT(attempts_outside, 0u) << "the removals outside never needed memory, so the fallback was not tested";
  EXPECT_EQ(t.live, 400 - static_cast<int>(outside.size() + inside.size()));
  EXPECT_EQ(r.size(), 400u - outside.size() - inside.size() + 1);
  EXPECT_TRUE(r.remove_destination(remover));  // with memory: takes the silenced ones out too
  EXPECT_EQ(lumo_test::route(r, t, 0), expected);
  for (std::size_t i = 0; i < 400; ++i) {
    r.remove_destination(ids[i]);
  }
  EXPECT_EQ(t.live, 0);
  EXPECT_TRUE(r.empty());
}

// An add into a leaf that holds removed destinations copies the leaf
// without them. Each of its allocations fails in turn; a failing one may be
// that of the change that first takes out what removals without memory
// left in the tree, and the add then goes on and leaves those out itself.
// Either the add throws having changed nothing, or the new destination is
// visited in its place among the rest; every destination is destroyed and
// the router leaves nothing behind. The removals without memory run inside
// a routing, so that they find nothing retired at hand (see above).
TEST(allocation_failure, an_add_into_a_leaf_with_removed_destinations_keeps_the_strong_guarantee) {
  struct row {
    const char* name;
    int destinations;          // destination i has priority i % 3
    std::vector<int> removed;  // with memory, too few to crowd their leaf
    std::vector<int> starved;  // then, with no memory, enough to crowd it
    unsigned int priority;     // of the add
  };
  // Every `step`th of [from, to), but the multiples of `keep` (when not 0).
  auto every = [](int from, int to, int step, int keep) {
    std::vector<int> run;
    for (int i = from; i < to; i += step) {
      if (keep == 0 || i % keep != 0) {
        run.push_back(i);
      }
    }
    return run;
  };
  // Enough removals in one leaf to crowd it again and again: the first
  // crowdings fill what changes retired before the routing, the later ones
  // need memory.
  const std::vector<int> most_of_40 = every(0, 40, 1, 5);
  const row rows[] = {
      {"one leaf, added among removed ones", 12, {1, 4}, {}, 1},
      {"one leaf crowded without memory, added before the removed ones", 40, {}, most_of_40, 1},
      {"one leaf crowded without memory, added after them", 40, {}, most_of_40, 0},
      {"a full leaf with removed ones, which used to split", 64, {5, 6}, {}, 2},
      {"many leaves, the last crowded without memory", 300, {}, every(240, 300, 3, 0), 0},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    const std::size_t completed = fail_each_allocation([&rw](std::size_t n) {
      bool threw = false;
      std::thread([&] {
        tally t;
        t.visits.reserve(512);
        {
          concurrent r;
          std::vector<lumo::destination_id> ids;
          ids.reserve(static_cast<std::size_t>(rw.destinations) + 2);  // no allocation of the test's while armed
          for (int i = 0; i < rw.destinations; ++i) {
            ids.push_back(r.add_destination(probe(t, i), static_cast<unsigned int>(i % 3)));
          }
          for (const int i : rw.removed) {
            EXPECT_TRUE(r.remove_destination(ids[static_cast<std::size_t>(i)]));
          }
          if (!rw.starved.empty()) {
            std::size_t attempts = 0;
            int removals = 0;
            ids.push_back(r.add_destination(
                [&](const int& e) {
                  if (e == 1) {
                    const armed guard(1, true);
                    for (const int i : rw.starved) {
                      removals += r.remove_destination(ids[static_cast<std::size_t>(i)]) ? 1 : 0;
                    }
                    attempts = guard.allocations();
                  }
                  return false;
                },
                lumo::urgent_priority + 10));
            lumo_test::route(r, t, 1);
            EXPECT_EQ(removals, static_cast<int>(rw.starved.size()));
            EXPECT_GT(attempts, 0u) << "the removals never needed memory";
          }
          const std::vector<int> before = lumo_test::route(r, t, 0);
          // Where the new one goes: after every other of its priority.
          std::vector<int> after = before;
          after.insert(std::find_if(after.begin(), after.end(),
                                    [&rw](int id) { return static_cast<unsigned int>(id % 3) < rw.priority; }),
                       1000);
          try {
            const armed guard(n);
            ids.push_back(r.add_destination(probe(t, 1000), rw.priority));
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          EXPECT_EQ(lumo_test::route(r, t, 0), threw ? before : after);
          // Removing the rest takes every change out of the tree again.
          for (const lumo::destination_id id : ids) {
            r.remove_destination(id);
          }
          EXPECT_EQ(lumo_test::route(r, t, 0), std::vector<int>{});
          EXPECT_EQ(t.live, 0);
        }
      }).join();
      return threw;
    });
    EXPECT_GT(completed, 2u) << "the add must have been made to fail at least twice";
  }
}

// A removal of the default first takes out of the tree what removals
// without memory left in it, which publishes versions of its own: the
// default's removal must then replace the version that is current, not the
// one it found before.
TEST(allocation_failure, removing_the_default_after_removals_without_memory_keeps_the_current_tree) {
  tally t;
  t.visits.reserve(512);
  t.destructions.reserve(512);
  const long outstanding_before = outstanding();
  {
    concurrent r;
    std::vector<lumo::destination_id> ids;
    ids.reserve(260);
    for (int i = 0; i < 200; ++i) {
      ids.push_back(r.add_destination(probe(t, i), 0));
    }
    r.set_default(probe(t, default_id));
    std::size_t attempts = 0;
    {
      const armed guard(1, true);
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(r.remove_destination(ids[static_cast<std::size_t>(i)]));
      }
      attempts = guard.allocations();
    }
    EXPECT_GT(attempts, 0u) << "the removals never needed memory";
    EXPECT_TRUE(r.remove_default());
    std::vector<int> expected;
    expected.reserve(260);
    for (int i = 20; i < 200; ++i) {
      expected.push_back(i);
    }
    EXPECT_EQ(lumo_test::route(r, t, 0), expected);
    // Later changes fill what the removal of the default replaced.
    for (int i = 200; i < 260; ++i) {
      ids.push_back(r.add_destination(probe(t, i), 0));
      expected.push_back(i);
    }
    EXPECT_EQ(lumo_test::route(r, t, 0), expected);
  }
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(outstanding(), outstanding_before);
}

// Removals that found no memory leave their nodes in the current tree, but
// still destroy their destinations; destroying the router then destroys the
// rest once and frees every tree. The removals run inside a routing, so that
// the later ones find nothing retired at hand (see above) and need memory.
TEST(allocation_failure, a_concurrent_router_destroyed_after_removals_without_memory_frees_everything) {
  constexpr int removed = 8;
  constexpr int kept = removed;
  tally t;
  t.visits.reserve(64);
  t.destructions.reserve(16);
  const long outstanding_before = outstanding();
  {
    concurrent r;
    std::vector<lumo::destination_id> gone;
    std::vector<int> all_gone;
    for (int i = 0; i < removed; ++i) {
      gone.push_back(r.add_destination(probe(t, i), 1));
      all_gone.push_back(i);
    }
    all_gone.push_back(default_id);
    r.add_destination(probe(t, kept), 1);
    std::size_t attempts = 0;
    r.add_destination(
        [&](const int&) {
          const armed guard(1, true);
          for (const lumo::destination_id id : gone) {
            EXPECT_TRUE(r.remove_destination(id));
          }
          EXPECT_TRUE(r.remove_default());
          attempts = guard.allocations();
          return false;
        },
        2);
    r.set_default(probe(t, default_id));
    t.destructions.clear();
    EXPECT_EQ(lumo_test::route(r, t, 0), std::vector<int>{kept});
    EXPECT_GT(attempts, 0u) << "the removals never needed memory, so the fallback was not tested";
    std::sort(t.destructions.begin(), t.destructions.end());
    EXPECT_EQ(t.destructions, all_gone);
    t.destructions.clear();
  }
  EXPECT_EQ(t.destructions, std::vector<int>{kept});
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(outstanding(), outstanding_before);
}

// The first routing of a thread through a router makes that thread's slot
// there. When that fails, the element is offered to nothing and the next
// routing works.
TEST(allocation_failure, a_failed_first_routing_on_a_thread_offers_nothing) {
  const std::size_t completed = fail_each_allocation([](std::size_t n) {
    bool threw = false;
    {
      tally t;
      t.visits.reserve(64);
      concurrent r;
      r.add_destination(probe(t, 0), 1);
      r.set_default(probe(t, default_id));
      std::thread([&] {
        try {
          const armed guard(n);
          r.distribute(1);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        EXPECT_EQ(t.visits, threw ? std::vector<int>{} : (std::vector<int>{0, default_id}));
        EXPECT_EQ(lumo_test::route(r, t, 2), (std::vector<int>{0, default_id}));
      }).join();
    }
    return threw;
  });
  EXPECT_GT(completed, 1u) << "the first routing never allocated";
}

// Making a router's first subscription allocates; when that fails, the
// destination stays where it is, and nothing leaks. The next one
// allocates nothing.
template <typename Router>
void check_subscription_without_memory() {
  const std::size_t completed = fail_each_allocation([](std::size_t n) {
    bool threw = false;
    auto attempt = [&threw, n] {
      tally t;
      t.visits.reserve(16);
      t.destructions.reserve(16);
      {
        Router r;
        r.add_destination(probe(t, 0), 2);
        const lumo::destination_id id = r.add_destination(probe(t, 1), 1);
        r.distribute(0);  // a thread's first routing through a thread-safe router binds it
        {
          lumo::subscription s;
          lumo::subscription again;
          try {
            const armed guard(n);
            s = lumo::subscription(r, id);
            again = lumo::subscription(r, id);
            EXPECT_EQ(guard.allocations(), 1u) << "only the first subscription allocates";
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          EXPECT_TRUE(r.contains(id));
          EXPECT_EQ(lumo_test::route(r, t, 0), (std::vector<int>{0, 1}));
        }
        EXPECT_EQ(r.contains(id), threw) << "the subscriptions removed it, or not";
      }
      EXPECT_EQ(t.live, 0);
    };
    if constexpr (is_concurrent<Router>) {
      std::thread(attempt).join();
    } else {
      attempt();
    }
    return threw;
  });
  EXPECT_EQ(completed, 2u) << "the first subscription must allocate exactly once";
}

TEST(allocation_failure, a_subscription_without_memory_leaves_the_destination_where_it_is) {
  check_subscription_without_memory<router>();
  check_subscription_without_memory<lumo::ordered_router<int>>();
  check_subscription_without_memory<lumo_test::narrow_ordered_router<int>>();
  check_subscription_without_memory<concurrent>();
}

TEST(allocation_failure, handle_deletes_destination_when_count_allocation_fails) {
  tally t;
  t.destructions.reserve(1);
  auto* d = new probe(t, 1);
  const long outstanding_before = outstanding();
  {
    const armed guard(1);
    EXPECT_THROW(router::destination_handle(d, 0), std::bad_alloc);
  }
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(outstanding(), outstanding_before - 1);
}

template <typename Router>
void check_distribute_allocates_nothing() {
  for (const start& s : starts) {
    SCOPED_TRACE(s.name);
    tally t;
    Router r;
    build(r, t, s);
    r.add_destination(probe(t, 70, 5), lumo::urgent_priority);
    r.add_destination([&t](const int& e) { return e == t.live; }, lumo::high_priority);
    r.distribute(-1);  // a thread's first routing through a thread-safe router binds it
    const armed guard(0);
    for (int element = 0; element < 10; ++element) {
      t.visits.clear();
      r.distribute(&element);
      r.distribute(element);
    }
    EXPECT_EQ(guard.allocations(), 0u);
  }
}

TEST(allocation, distribute_allocates_nothing) {
  check_distribute_allocates_nothing<router>();
  check_distribute_allocates_nothing<lumo::ordered_router<int>>();
  check_distribute_allocates_nothing<lumo_test::narrow_ordered_router<int>>();
  check_distribute_allocates_nothing<concurrent>();
}

// Making a thread-safe router allocates nothing, on the stack or with new,
// so that objects made by the thousand may each hold one. A thread's first
// routing through it allocates, but nothing over-aligned: on a fragmented
// heap an aligned allocation searches for a fitting block.
TEST(allocation, a_concurrent_router_allocates_nothing_when_made_and_nothing_over_aligned_when_first_routed) {
  static_assert(alignof(concurrent) <= alignof(std::max_align_t), "new of a router would be an aligned allocation");
  {
    const armed guard(0);
    const concurrent r;
    EXPECT_EQ(guard.allocations(), 0u);
  }
  std::unique_ptr<concurrent> r;
  {
    const armed guard(0);
    r = std::make_unique<concurrent>();
    EXPECT_EQ(guard.allocations(), 1u);
    EXPECT_EQ(guard.largest_alignment(), 0u);
  }
  tally t;
  t.visits.reserve(16);
  r->add_destination(probe(t, 0), 1);
  // Threads that start one after the other, so that each allocates what its
  // first routing needs while the others wait, whatever their numbers.
  std::size_t allocated = 0;
  for (int thread = 0; thread < 3; ++thread) {
    SCOPED_TRACE(thread);
    std::thread([&] {
      const armed guard(0);
      r->distribute(1);
      EXPECT_EQ(guard.largest_alignment(), 0u);
      allocated += guard.allocations();
    }).join();
  }
  EXPECT_GT(allocated, 0u) << "no first routing allocated, so none was checked";
  EXPECT_EQ(t.visits, (std::vector<int>{0, 0, 0}));
}

// capacity() counts what adding may reach without growing the storage, the
// index of ids included: from each state below, adding until size() equals
// it allocates each destination and its count, and nothing else.
template <typename Router>
void check_adds_up_to_capacity_allocate_only_destinations(const char* kind, std::size_t per_add) {
  SCOPED_TRACE(kind);
  struct row {
    const char* name;
    std::size_t reserved;
    std::size_t added;
  };
  const row table[] = {
      {"room reserved for 128", 128, 0},
      {"room reserved for 1000", 1000, 0},
      {"room reserved for 10, then 11 added", 10, 11},
      {"room reserved for 100, then 101 added", 100, 101},
      {"300 added", 0, 300},
  };
  for (const row& s : table) {
    SCOPED_TRACE(s.name);
    Router r;
    r.reserve(s.reserved);
    for (std::size_t i = 0; i < s.added; ++i) {
      r.add_destination([](const int&) {}, static_cast<unsigned int>(i % 3));
    }
    const std::size_t capacity = r.capacity();
    std::size_t added = 0;
    const armed guard(0);
    while (r.size() < capacity) {
      r.add_destination([](const int&) {}, static_cast<unsigned int>(added % 3));
      ++added;
    }
    EXPECT_EQ(guard.allocations(), per_add * added) << added << " added up to a capacity of " << capacity;
  }
}

// router<T>'s handle counts every share; ordered_router<T> counts them only
// once it is copied.
TEST(allocation, adds_up_to_capacity_allocate_only_each_destination_and_what_shares_it) {
  check_adds_up_to_capacity_allocate_only_destinations<router>("router", 2);
  check_adds_up_to_capacity_allocate_only_destinations<lumo::ordered_router<int>>("ordered_router", 1);
  check_adds_up_to_capacity_allocate_only_destinations<lumo_test::narrow_ordered_router<int>>("narrow_ordered_router",
                                                                                              1);
}

// A thread-safe router of a steady size allocates, per add of a callable,
// at most the one block that holds it, and with the thread's cache not even
// that: the tree nodes and versions that its changes replace are filled
// again, and the removed destinations left in a leaf go with its next copy,
// so that nothing piles up. At 63 and 64 destinations a change splits the
// one leaf in two or joins two back into one, and the spare that the next
// change needs must still be there.
TEST(allocation, a_concurrent_router_of_steady_size_refills_what_its_changes_replace) {
  struct steady_case {
    std::size_t size;
    bool remove_oldest;  // else the destination just added
  };
  const steady_case cases[] = {{20, true}, {20, false}, {63, true},  {63, false},
                               {64, true}, {64, false}, {200, true}, {200, false}};
  constexpr std::size_t warm_up = 200;
  constexpr std::size_t cycles = 1000;
  for (const steady_case& c : cases) {
    SCOPED_TRACE(
        testing::Message() << c.size
                           << (c.remove_oldest ? " destinations, oldest removed" : " destinations, newest removed"));
    concurrent r;
    int sum = 0;
    std::vector<lumo::destination_id> ids;
    ids.reserve(c.size + warm_up + cycles);
    auto add = [&r, &sum, &ids] {
      ids.push_back(r.add_destination([&sum](const int& e) { sum += e; }, static_cast<unsigned int>(ids.size() % 4)));
    };
    std::size_t oldest = 0;
    auto cycle = [&] {
      add();
      if (c.remove_oldest) {
        EXPECT_TRUE(r.remove_destination(ids[oldest++]));
      } else {
        EXPECT_TRUE(r.remove_destination(ids.back()));
        ids.pop_back();
      }
    };
    for (std::size_t i = 0; i < c.size; ++i) {
      add();
    }
    for (std::size_t i = 0; i < warm_up; ++i) {
      cycle();
    }
    const long outstanding_before = outstanding();
    {
      const armed guard(0);
      for (std::size_t i = 0; i < cycles; ++i) {
        cycle();
      }
#ifdef LUMO_NO_BLOCK_CACHE
      EXPECT_LE(guard.allocations(), cycles);
#else
      // The guard emptied the cache: the first add makes its blocks anew,
      // and later ones take those the removals freed. A tree node is made
      // only now and then, where a change splits or joins nodes that none
      // of the spares fits.
      EXPECT_LE(guard.allocations(), cycles / 100);
#endif
    }
    // What waits in the tree and among the spares comes and goes by a few
    // blocks; a pile-up would grow with the cycles.
    EXPECT_LT(outstanding(), outstanding_before + 10);
    EXPECT_EQ(r.size(), c.size);
  }
}

#ifndef LUMO_NO_BLOCK_CACHE
// The blocks a thread frees wait in its cache for the next adds on that
// thread, up to a bound, and go back to the allocator when it exits.
template <typename Router>
void check_block_cache(const char* kind) {
  SCOPED_TRACE(kind);
  constexpr std::size_t few = 32;
  constexpr std::size_t many = 2000;
  std::vector<lumo::destination_id> ids;
  ids.reserve(many);
  auto add_and_remove = [&ids](Router& r, std::size_t n) {
    ids.clear();
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(r.add_destination([](const int&) {}, static_cast<unsigned int>(i % 4)));
    }
    for (const lumo::destination_id id : ids) {
      EXPECT_TRUE(r.remove_destination(id));
    }
  };
  {
    SCOPED_TRACE("re-adding what was removed reuses its blocks");
    Router r;
    if constexpr (!std::is_same_v<Router, concurrent>) {
      r.reserve(few);
    }
    std::size_t first = counter.total;
    add_and_remove(r, few);
    first = counter.total - first;
    std::size_t second = counter.total;
    add_and_remove(r, few);
    second = counter.total - second;
    EXPECT_LE(second + few, first) << "some adds allocated their destination again";
    if constexpr (!std::is_same_v<Router, concurrent>) {
      EXPECT_EQ(second, 0u);  // a concurrent router's tree nodes come and go too
    }
  }
  {
    SCOPED_TRACE("the cache keeps a bounded number of blocks");
    const long before = outstanding();
    {
      Router r;
      add_and_remove(r, many);
    }
    const long held = counter.outstanding - before;
    EXPECT_GT(held, 0);
    // router<T> frees blocks of two sizes: destinations and counts.
    EXPECT_LE(static_cast<std::size_t>(held), 2 * lumo::detail::block_cache::held_blocks);
  }
  {
    SCOPED_TRACE("a thread that exits gives its blocks back");
    const long before = outstanding();
    std::thread([&add_and_remove] {
      Router r;
      add_and_remove(r, many);
    }).join();
    EXPECT_EQ(outstanding(), before);
  }
  // Adds and removals made while a thread exits, before or after its
  // cache's own exit hook, the first ones on that thread included.
  struct churn_at_exit {
    ~churn_at_exit() {
      Router r;
      for (std::size_t i = 0; i < few; ++i) {
        r.remove_destination(r.add_destination([](const int&) {}, 0));
      }
    }
  };
  struct exit_path {
    const char* name;
    void (*run)();
  };
  static const exit_path exit_paths[] = {
      {"a thread_local router that holds destinations",
       [] {
         static thread_local Router r;
         for (std::size_t i = 0; i < few; ++i) {
           r.add_destination([](const int&) {}, 0);
         }
       }},
      {"the thread's first adds, in a thread_local object's destructor",
       [] {
         static thread_local churn_at_exit c;
         static_cast<void>(c);
       }},
#ifdef LUMO_DETAIL_BLOCK_CACHE_POSIX
      {"the thread's first adds, in a thread-specific value's destructor",
       [] {
         static pthread_key_t key = [] {
           pthread_key_t k{};
           EXPECT_EQ(pthread_key_create(&k, [](void*) { churn_at_exit(); }), 0);
           return k;
         }();
         pthread_setspecific(key, &key);
       }},
#endif
  };
  for (const exit_path& path : exit_paths) {
    SCOPED_TRACE(path.name);
    const long before = outstanding();
    std::thread(path.run).join();
    EXPECT_EQ(outstanding(), before);
  }
}

TEST(allocation, a_thread_reuses_the_blocks_it_freed_up_to_a_bound_and_frees_them_when_it_exits) {
  check_block_cache<router>("router");
  check_block_cache<lumo::ordered_router<int>>("ordered_router");
  check_block_cache<concurrent>("concurrent_router");
}

#ifdef LUMO_DETAIL_BLOCK_CACHE_POSIX
// A worker that adds and removes destinations, then waits until it is told
// to finish, as a thread pool's workers do.
struct lingering_worker {
  static inline std::atomic<bool> start{false};
  static inline std::atomic<bool> added{false};
  static inline std::atomic<bool> finish{false};
  static inline std::thread thread;
  static void run() {
    while (!start) {
      std::this_thread::yield();
    }
    router r;
    for (int i = 0; i < 20; ++i) {
      r.remove_destination(r.add_destination([](const int&) {}, 0));
    }
    added = true;
    while (!finish) {
      std::this_thread::yield();
    }
  }
  static void join() {
    finish = true;
    thread.join();
  }
};

// A thread still running when the process begins to exit, joined by a
// handler that runs after the cache's own (a pool destroyed at exit), frees
// what it cached when it ends. A fresh process, so that its first add comes
// after the pool.
TEST(allocation_death, a_thread_that_ends_after_exit_began_frees_its_blocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);
        static long before = 0;
        before = counter.outstanding;
        // Registered first, so run last, once the worker is gone.
        std::atexit([] { std::_Exit(counter.outstanding == before ? 0 : 1); });
        lingering_worker::thread = std::thread(&lingering_worker::run);
        std::atexit(&lingering_worker::join);
        // The process's first add, on the worker, registers the cache's exit
        // handler now, so that it runs before the worker is joined.
        lingering_worker::start = true;
        while (!lingering_worker::added) {
          std::this_thread::yield();
        }
        {
          router r;
          r.remove_destination(r.add_destination([](const int&) {}, 0));
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}
#endif
#endif

TEST(allocation, counter_sees_allocations) {
  const armed guard(0);
  const std::vector<int> v(10);
  EXPECT_EQ(guard.allocations(), 1u);
}

}  // namespace
