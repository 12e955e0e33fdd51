// ordered_router's storage on its own, against a sorted list of keys: every
// insert and erase position, splits and merges on every level, marked
// slots, copies, the room reserve() promises and the order shares are
// released in. After each change the tree checks its own invariants.
//
// This program counts allocations by replacing the global operator new.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/slot_tree.hpp"

namespace {

std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Records its tag when routed to and when destroyed.
struct tagged final : lumo::destination<int> {
  tagged(int t, std::vector<int>* log) : tag(t), log(log) {}
  tagged(const tagged&) = delete;
  tagged& operator=(const tagged&) = delete;
  ~tagged() override { log->push_back(-tag); }
  bool distribute(const int&) override {
    log->push_back(tag);
    return false;
  }
  int tag;
  std::vector<int>* log;
};

using lumo::detail::slot;

// A key as the model keeps it: priority, then id.
struct entry {
  unsigned int priority;
  lumo::destination_id id;
  bool operator==(const entry& o) const { return priority == o.priority && id == o.id; }
};

bool goes_first(const entry& a, const entry& b) {
  return a.priority > b.priority || (a.priority == b.priority && a.id < b.id);
}

// A tree and the sorted list it must match.
template <std::uint32_t Most>
struct fixture {
  using tree = lumo::detail::slot_tree<int, Most>;

  std::vector<int> log;
  tree t;
  std::vector<entry> model;

  // Adds a destination of priority `p` and returns its id.
  lumo::destination_id add(unsigned int p) {
    slot<int> s = tree::fresh_slot(p, lumo::detail::id_source::next());
    t.reserve_insert(s);
    s.handle.dest = new tagged(static_cast<int>(s.id.value()), &log);
    s.target = s.handle.dest;
    const lumo::destination_id id = s.id;
    t.insert(std::move(s));
    const entry e{p, id};
    model.insert(std::upper_bound(model.begin(), model.end(), e, goes_first), e);
    return id;
  }

  // Inserts slots of priorities from `priority()` until the tree holds
  // `target`, and returns how many allocations the tree made meanwhile. The
  // destinations are made first: they are the caller's allocations, not the
  // tree's.
  template <typename Priority>
  std::size_t allocations_inserting_up_to(std::size_t target, Priority priority) {
    std::vector<slot<int>> made;
    made.reserve(target);
    while (t.size() + made.size() < target) {
      slot<int> s = tree::fresh_slot(priority(), lumo::detail::id_source::next());
      s.handle.dest = new tagged(0, &log);
      s.target = s.handle.dest;
      made.push_back(std::move(s));
    }
    const std::size_t before = allocations;
    for (slot<int>& s : made) {
      t.reserve_insert(s);
      t.insert(std::move(s));
    }
    return allocations - before;
  }

  // Takes out the model's `i`th entry; its destination goes with the share.
  void take(std::size_t i) {
    const auto at = t.find(model[i].id);
    ASSERT_NE(at, tree::npos);
    t.take(at);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Becomes a copy of `other`, sharing its destinations.
  void copy(const fixture& other) {
    tree copied(other.t);
    t.swap(copied);
    model = other.model;
  }

  // The ids in visiting order, in the tree and in the model.
  std::vector<lumo::destination_id> order() { return ids_of(t); }
  std::vector<lumo::destination_id> expected() const {
    std::vector<lumo::destination_id> ids;
    for (const entry& e : model) {
      ids.push_back(e.id);
    }
    return ids;
  }
  static std::vector<lumo::destination_id> ids_of(tree& from) {
    std::vector<lumo::destination_id> seen;
    from.each([&seen](lumo::destination<int>*&, lumo::destination_id id) { seen.push_back(id); });
    return seen;
  }

  // The invariants, the order, and that each id is found where it is.
  void check() {
    const char* why = t.broken();
    ASSERT_EQ(why, nullptr) << why;
    ASSERT_EQ(t.size(), model.size());
    ASSERT_EQ(order(), expected());
  }
};

template <typename Most>
class slot_tree : public testing::Test {};

template <std::uint32_t N>
using most = std::integral_constant<std::uint32_t, N>;
using widths = testing::Types<most<8>, most<64>>;
struct width_names {
  template <typename M>
  static std::string GetName(int) {  // NOLINT(readability-identifier-naming): the name gtest calls
    return "most_" + std::to_string(M::value);
  }
};
TYPED_TEST_SUITE(slot_tree, widths, width_names);

// Sizes that give one leaf, two, and a tree of three levels or more.
template <std::uint32_t Most>
std::vector<std::size_t> shapes() {
  const std::size_t m = Most;
  return {1, m, m + 1, 4 * m, m * m / 2 + 3};
}

TYPED_TEST(slot_tree, inserts_at_every_place_keep_the_order_and_the_shape) {
  constexpr std::uint32_t m = TypeParam::value;
  for (const std::size_t n : shapes<m>()) {
    SCOPED_TRACE(testing::Message() << n << " slots");
    // Even priorities, all different, so that an odd one can go anywhere.
    fixture<m> base;
    for (std::size_t i = 0; i < n; ++i) {
      base.add(static_cast<unsigned int>(2 * (i * 7919 % n) + 2));
    }
    base.check();
    for (std::size_t gap = 0; gap <= n; gap += std::max<std::size_t>(1, n / 97)) {
      SCOPED_TRACE(testing::Message() << "before slot " << gap);
      fixture<m> f;
      f.copy(base);
      const unsigned int p = gap == n ? 1 : f.model[gap].priority + 1;
      f.add(p);
      f.check();
    }
  }
}

TYPED_TEST(slot_tree, takes_at_every_place_keep_the_order_and_the_shape) {
  constexpr std::uint32_t m = TypeParam::value;
  for (const std::size_t n : shapes<m>()) {
    SCOPED_TRACE(testing::Message() << n << " slots");
    fixture<m> base;
    for (std::size_t i = 0; i < n; ++i) {
      base.add(static_cast<unsigned int>(i % 4));
    }
    for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 97)) {
      SCOPED_TRACE(testing::Message() << "slot " << i);
      fixture<m> f;
      f.copy(base);
      f.take(i);
      f.check();
    }
  }
}

TYPED_TEST(slot_tree, random_changes_grow_and_shrink_it_through_every_level) {
  constexpr std::uint32_t m = TypeParam::value;
  struct priorities {
    const char* name;
    unsigned int levels;  // 0: any unsigned value
  };
  const priorities table[] = {{"one level", 1}, {"four levels", 4}, {"any unsigned", 0}};
  for (const priorities& row : table) {
    SCOPED_TRACE(row.name);
    std::mt19937 rng(m + row.levels);
    auto priority = [&] { return static_cast<unsigned int>(row.levels == 0 ? rng() : rng() % row.levels); };
    fixture<m> f;
    const std::size_t peak = std::size_t{m} * m + std::size_t{5} * m;
    // Up to the peak, mostly adding; then down to nothing, mostly taking.
    for (int phase = 0; phase < 2; ++phase) {
      for (std::size_t step = 0; phase == 0 ? f.model.size() < peak : !f.model.empty(); ++step) {
        const bool adding = f.model.empty() || rng() % 4 < (phase == 0 ? 3u : 1u);
        if (adding) {
          f.add(priority());
        } else {
          f.take(rng() % f.model.size());
        }
        if (step % (m / 4) == 0) {
          f.check();
        }
      }
      f.check();
    }
  }
}

// In one leaf, which find() scans, and in a tree that finds through its
// index.
TYPED_TEST(slot_tree, marked_slots_are_routed_past_found_no_more_and_taken_out_later) {
  constexpr std::uint32_t m = TypeParam::value;
  for (const std::size_t n : {std::size_t{m / 2}, std::size_t{3} * m}) {
    SCOPED_TRACE(testing::Message() << n << " slots");
    fixture<m> f;
    for (std::size_t i = 0; i < n; ++i) {
      f.add(static_cast<unsigned int>(i % 3));
    }
    std::vector<lumo::destination_id> marked;
    for (std::size_t i = 0; i < f.model.size(); i += 5) {
      const auto at = f.t.find(f.model[i].id);
      f.t.mark(at);
      marked.push_back(f.model[i].id);
    }
    ASSERT_EQ(f.t.broken(), nullptr);
    f.log.clear();
    f.t.route(0);
    std::vector<int> expected;
    for (const entry& e : f.model) {
      if (std::find(marked.begin(), marked.end(), e.id) == marked.end()) {
        expected.push_back(static_cast<int>(e.id.value()));
      }
    }
    EXPECT_EQ(f.log, expected);
    for (const lumo::destination_id id : marked) {
      EXPECT_EQ(f.t.find(id), fixture<m>::tree::npos);
    }
    // Taken out in any order, wherever they are.
    for (std::size_t left = marked.size(); left != 0; --left) {
      const auto at = f.t.find_marked();
      ASSERT_NE(at, fixture<m>::tree::npos);
      const lumo::destination_id id = f.t.id_of(at);
      f.t.take(at);
      f.model.erase(std::find_if(f.model.begin(), f.model.end(), [id](const entry& e) { return e.id == id; }));
      f.check();
    }
    EXPECT_EQ(f.t.find_marked(), fixture<m>::tree::npos);
  }
}

TYPED_TEST(slot_tree, a_copy_holds_the_same_slots_in_a_tree_of_its_own) {
  constexpr std::uint32_t m = TypeParam::value;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{m}, std::size_t{m + 1},
                              std::size_t{m + m / 4 - 1}, std::size_t{m} * m + 1}) {
    SCOPED_TRACE(testing::Message() << n << " slots");
    fixture<m> f;
    for (std::size_t i = 0; i < n; ++i) {
      f.add(static_cast<unsigned int>(i % 5));
    }
    for (const std::size_t room : {std::size_t{0}, n + 1}) {
      {
        typename fixture<m>::tree copy(f.t, room);
        EXPECT_EQ(copy.broken(), nullptr);
        EXPECT_EQ(fixture<m>::ids_of(copy), f.expected());
        if (n < m && room > n) {
          EXPECT_GE(copy.capacity(), room);
        }
        // Shares: the copy routes to the same destinations.
        f.log.clear();
        copy.route(0);
        std::vector<int> tags;
        for (const lumo::destination_id id : f.expected()) {
          tags.push_back(static_cast<int>(id.value()));
        }
        EXPECT_EQ(f.log, tags);
        f.log.clear();
      }
      // Releasing the copy destroys nothing the original still holds.
      EXPECT_EQ(f.log, std::vector<int>{});
    }
    f.check();
  }
}

TYPED_TEST(slot_tree, inserts_up_to_what_reserve_made_room_for_allocate_nothing) {
  constexpr std::uint32_t m = TypeParam::value;
  struct row {
    std::size_t before;
    std::size_t reserved;
  };
  const std::size_t w = m;
  const row table[] = {{0, 3}, {2, w}, {w, 4 * w}, {0, w * w}, {w * w, 2 * w * w}};
  for (const row& r : table) {
    SCOPED_TRACE(testing::Message() << r.before << " slots, room for " << r.reserved);
    std::mt19937 rng(static_cast<unsigned int>(r.reserved));
    fixture<m> f;
    for (std::size_t i = 0; i < r.before; ++i) {
      f.add(static_cast<unsigned int>(rng() % 4));
    }
    f.t.reserve(r.reserved, false);
    ASSERT_GE(f.t.capacity(), r.reserved);
    EXPECT_EQ(f.allocations_inserting_up_to(r.reserved, [&rng] { return static_cast<unsigned int>(rng() % 4); }), 0u);
    EXPECT_EQ(f.t.broken(), nullptr);
  }
}

// Inserts up to capacity() allocate nothing, index included, whatever
// capacity() counts: right after reserve(n), at least `n`; after takes that
// leave every leaf a quarter full, what those leaves and the spare nodes
// hold for certain, which may be less, since room left in a leaf serves
// only the keys that fall in it.
TYPED_TEST(slot_tree, inserts_up_to_the_room_that_reserve_and_capacity_promise_allocate_nothing) {
  constexpr std::uint32_t m = TypeParam::value;
  struct row {
    const char* name;
    std::size_t reserved;
    bool thinned;  // filled to `reserved`, then every leaf taken down to a quarter
  };
  const row table[] = {
      {"two leaves' worth, filled to capacity()", 2 * m, false},
      {"sixteen leaves' worth, filled to capacity()", 16 * m, false},
      {"sixteen leaves' worth, thinned, refilled", 16 * m, true},
      {"two levels' worth, thinned, refilled", 2 * m * m, true},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    fixture<m> f;
    f.t.reserve(r.reserved, false);
    if (r.thinned) {
      // Added in order, the slots fill leaves to half before each split;
      // taking the second half of every half-leaf leaves a quarter in each,
      // too many to merge.
      while (f.model.size() < r.reserved) {
        f.add(0);
      }
      for (std::size_t i = f.model.size(); i-- != 0;) {
        if (i % (m / 2) >= m / 4) {
          f.take(i);
        }
      }
      f.check();
    }
    if (!r.thinned) {
      EXPECT_GE(f.t.capacity(), r.reserved);
    }
    const std::size_t target = f.t.capacity();
    EXPECT_EQ(f.allocations_inserting_up_to(target, [] { return 0u; }), 0u) << "up to " << target << " slots";
    EXPECT_EQ(f.t.broken(), nullptr);
  }
}

TYPED_TEST(slot_tree, releasing_it_destroys_the_first_slot_first) {
  constexpr std::uint32_t m = TypeParam::value;
  fixture<m> f;
  for (std::size_t i = 0; i < std::size_t{2} * m + 3; ++i) {
    f.add(static_cast<unsigned int>(i % 3));
  }
  f.log.clear();
  f.t.release_in_order();
  std::vector<int> expected;
  for (const entry& e : f.model) {
    expected.push_back(-static_cast<int>(e.id.value()));
  }
  EXPECT_EQ(f.log, expected);
  EXPECT_EQ(f.t.size(), 0u);
  EXPECT_EQ(f.t.first(), nullptr);
  EXPECT_EQ(f.t.broken(), nullptr);
}

}  // namespace
