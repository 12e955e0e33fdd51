// Fails every allocation of an operation in turn and checks that the router
// is left exactly as it was and that nothing leaks. Replaces the global
// allocation functions, so it lives in an executable of its own and stays
// out of the sanitizer build.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "lumo/router.hpp"
#include "probe.hpp"

namespace {

struct allocation_counter {
  long outstanding = 0;   // allocations not yet freed
  std::size_t total = 0;  // successful allocations since start
  bool armed = false;     // counting allocations for the current operation
  std::size_t since_armed = 0;
  std::size_t fail_at = 0;  // 1-based ordinal of the allocation to fail; 0: none
};

allocation_counter counter;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counter.armed && ++counter.since_armed == counter.fail_at) {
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

// Arms the counter for one operation: the `fail_at`-th allocation it makes
// fails (none when 0); later ones succeed again.
class armed {
 public:
  explicit armed(std::size_t fail_at) {
    counter.since_armed = 0;
    counter.fail_at = fail_at;
    counter.armed = true;
  }
  armed(const armed&) = delete;
  armed& operator=(const armed&) = delete;
  ~armed() { counter.armed = false; }
  std::size_t allocations() const { return counter.since_armed; }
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
};

void build(router& r, tally& t, const start& s) {
  t.visits.reserve(1024);
  t.destructions.reserve(1024);
  int id = 0;
  for (; id < s.destinations; ++id) {
    r.add_destination(probe(t, id), static_cast<unsigned int>(id % 3));
  }
  if (s.room == start::full) {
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

observed observe(router& r, tally& t) { return {lumo_test::route(r, t, 0), r.size(), r.has_default(), t.live}; }

using operation = std::function<void(router&, tally&)>;

struct named_operation {
  const char* name;
  operation run;
};

const named_operation operations[] = {
    {"add_destination",
     [](router& r, tally& t) {
       const probe p(t, 50);
       r.add_destination(p, 7);
     }},
    {"set_default",
     [](router& r, tally& t) {
       const probe p(t, 51);
       r.set_default(p);
     }},
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
    {"copy construction", [](router& r, tally&) { const router copy(r); }},
    {"copy assignment",
     [](router& r, tally& t) {
       router target;
       target.reserve(2);
       target.add_destination(probe(t, 60), 1);
       target.set_default(probe(t, 61));
       target = r;
     }},
};

// For N = 1, 2, ... fails the Nth allocation of the operation until it
// completes without a failure. Every failed call must throw bad_alloc, leave
// the router as observed before, and leak nothing once the router is gone.
TEST(allocation_failure, every_failure_leaves_router_unchanged_and_leaks_nothing) {
  std::size_t total_injected = 0;
  for (const start& s : starts) {
    for (const named_operation& op : operations) {
      SCOPED_TRACE(std::string(op.name) + " on " + s.name);
      std::size_t injected = 0;
      std::size_t needed = 0;  // allocations of the call that completed
      bool completed = false;
      for (std::size_t n = 1; !completed && n < 64; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        const long outstanding_before = counter.outstanding;
        {
          tally t;
          router r;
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
            EXPECT_EQ(observe(r, t), before);
          } else {
            completed = true;
          }
          r = router();
          EXPECT_EQ(t.live, 0);
        }
        EXPECT_EQ(counter.outstanding, outstanding_before);
      }
      EXPECT_TRUE(completed);
      // Each allocation the call makes was failed once, in turn.
      EXPECT_EQ(injected, needed);
      total_injected += injected;
    }
  }
  EXPECT_GT(total_injected, 0u) << "no allocation failure was ever injected";
}

TEST(allocation_failure, handle_deletes_destination_when_count_allocation_fails) {
  tally t;
  t.destructions.reserve(1);
  auto* d = new probe(t, 1);
  const long outstanding_before = counter.outstanding;
  {
    const armed guard(1);
    EXPECT_THROW(router::destination_handle(d, 0), std::bad_alloc);
  }
  EXPECT_EQ(t.live, 0);
  EXPECT_EQ(counter.outstanding, outstanding_before - 1);
}

TEST(allocation, distribute_allocates_nothing) {
  for (const start& s : starts) {
    SCOPED_TRACE(s.name);
    tally t;
    router r;
    build(r, t, s);
    r.add_destination(probe(t, 70, 5), lumo::urgent_priority);
    const armed guard(0);
    for (int element = 0; element < 10; ++element) {
      t.visits.clear();
      r.distribute(&element);
    }
    EXPECT_EQ(guard.allocations(), 0u);
  }
}

TEST(allocation, counter_sees_allocations) {
  const armed guard(0);
  const std::vector<int> v(10);
  EXPECT_EQ(guard.allocations(), 1u);
}

}  // namespace
