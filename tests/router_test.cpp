/*
 * Tests lumo::router<int> by adding probe destinations that log their ids in a shared tally,
 * routing one element and comparing the logged visits. The cases cover visiting order against a
 * heap model, stopping at the first destination that returns true, and the default as a
 * fall-through whose result is ignored. They also cover exceptions that leave the router usable,
 * and how many copies of a destination are made, shared across router copies and moves, and
 * destroyed. A compile-time check requires moves and removals to be noexcept, and a death test
 * checks that an impossible reserve throws bad_alloc and leaves the router unchanged.
 */
#include <gtest/gtest.h>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
// alarm() from unistd.h ends a hung child in the death test at the end of the file, which is
// compiled only where this macro is set.
#define LUMO_TEST_HAS_ALARM 1
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::always;
using lumo_test::never;
using lumo_test::probe;
using lumo_test::route;
using lumo_test::tally;
using ids = std::vector<int>;

// Kept apart from the small indices given to probes added as destinations, so a visit list shows
// whether the default was reached.
constexpr int default_id = 100;

TEST(router, visits_in_heap_storage_order) {
  // Empty, single, duplicate, ascending, descending, alternating and extreme unsigned values, so
  // the router must match the model's handling of ties and of the whole unsigned range.
  const std::vector<std::vector<unsigned int>> sequences = {
      {},
      {5},
      {0, 3, 2},
      {3, 3, 2, 2},
      {3, 3, 3, 3, 3, 3, 3},
      {0, 1, 2, 3, 4, 5, 6, 7, 8},
      {8, 7, 6, 5, 4, 3, 2, 1, 0},
      {1, 0, 1, 0, 1, 0, 1, 0},
      {2, 0, 2, 1, 3, 1, 0, 3, 2, 2},
      {0, UINT_MAX, UINT_MAX - 1, 1u << 31, UINT_MAX, 0},
  };
  for (const auto& priorities : sequences) {
    SCOPED_TRACE(testing::PrintToString(priorities));
    tally t;
    lumo::router<int> r;
    for (std::size_t i = 0; i < priorities.size(); ++i) {
      r.add_destination(probe(t, static_cast<int>(i)), priorities[i]);
    }
    ids expected;
    // Each model entry's second member is the destination's index, listed in the model's storage
    // order.
    for (const auto& entry : lumo_test::heap_model(priorities)) {
      expected.push_back(entry.second);
    }
    EXPECT_EQ(route(r, t, 0), expected);
  }
}

// Storage order, not sorted order: for {0, 3, 2}, the 3 added second moves above 0 to the root and
// 2 becomes the next child, so the visits are 1, 0, 2 even though 2 outranks 0.
TEST(router, documented_orders_hold) {
  struct row {
    std::vector<unsigned int> priorities;
    ids visited;
  };
  const row rows[] = {
      {{0, 3, 2}, {1, 0, 2}},
      {{3, 3, 2, 2}, {0, 1, 2, 3}},
      {{lumo::urgent_priority, lumo::high_priority, lumo::high_priority, lumo::low_priority}, {0, 1, 2, 3}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::PrintToString(rw.priorities));
    tally t;
    lumo::router<int> r;
    for (std::size_t i = 0; i < rw.priorities.size(); ++i) {
      r.add_destination(probe(t, static_cast<int>(i)), rw.priorities[i]);
    }
    EXPECT_EQ(route(r, t, 0), rw.visited);
  }
}

// Three fall-through destinations and a default; the element is stopped by
// whichever probe has it as its stop value.
class routing : public testing::Test {
 protected:
  // Urgent, high and normal priorities make the visiting order 0, 1, 2, and `never` keeps the
  // default from stopping anything.
  routing() {
    r.add_destination(probe(t, 0, 10), lumo::urgent_priority);
    r.add_destination(probe(t, 1, 11), lumo::high_priority);
    r.add_destination(probe(t, 2, 12), lumo::normal_priority);
    r.set_default(probe(t, default_id, never));
  }
  tally t;
  lumo::router<int> r;
};

TEST_F(routing, stops_at_first_true_and_falls_through_to_default) {
  struct row {
    int element;
    ids visited;
  };
  // For example, 11 passes probe 0, which stops only on 10, and stops at probe 1; 99 matches no
  // stop value and reaches the default.
  const row rows[] = {
      {10, {0}},
      {11, {0, 1}},
      {12, {0, 1, 2}},
      {99, {0, 1, 2, default_id}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.element);
    EXPECT_EQ(route(r, t, rw.element), rw.visited);
  }
}

TEST_F(routing, default_result_is_ignored) {
  // A default that returns true still changes nothing, and a second routing visits the same
  // destinations.
  r.set_default(probe(t, default_id, always));
  EXPECT_EQ(route(r, t, 99), (ids{0, 1, 2, default_id}));
  EXPECT_EQ(route(r, t, 99), (ids{0, 1, 2, default_id}));
}

TEST_F(routing, exception_from_a_destination_propagates_and_router_stays_usable) {
  // The thrower shares high priority with probe 1, so its place in the heap is not fixed; the
  // first failing path is recorded and then compared, not written out.
  r.add_destination(probe(t, 3, lumo_test::raise), lumo::high_priority);
  const ids before = [&] {
    t.visits.clear();
    int element = 99;
    EXPECT_THROW(r.distribute(&element), lumo_test::distribute_failure);
    return t.visits;
  }();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), 3);
  // The same path again, and an element stopped before the thrower.
  t.visits.clear();
  int element = 99;
  EXPECT_THROW(r.distribute(&element), lumo_test::distribute_failure);
  EXPECT_EQ(t.visits, before);
  EXPECT_EQ(route(r, t, 10), (ids{0}));
  // Counts the four added destinations; the default is not among them.
  EXPECT_EQ(r.size(), 4u);
}

TEST(router, with_nothing_ignores_every_element) {
  lumo::router<int> r;
  tally t;
  EXPECT_TRUE(route(r, t, 1).empty());
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.has_default());
}

TEST(router, with_only_a_default_gives_it_every_element) {
  tally t;
  lumo::router<int> r;
  r.set_default(probe(t, default_id));
  EXPECT_EQ(route(r, t, 1), ids{default_id});
  EXPECT_EQ(route(r, t, 2), ids{default_id});
}

TEST(router, set_default_replaces_and_frees_the_earlier_default) {
  tally first;
  tally second;
  lumo::router<int> r;
  r.set_default(probe(first, 1));
  r.set_default(probe(second, 2));
  EXPECT_EQ(first.live, 0);
  EXPECT_EQ(first.destroyed, 2);  // the caller's temporary and the router's copy
  EXPECT_EQ(route(r, second, 0), ids{2});
  EXPECT_TRUE(route(r, first, 0).empty());
}

TEST(router, add_destination_makes_exactly_one_copy) {
  tally t;
  lumo::router<int> r;
  const probe p(t, 1);
  r.add_destination(p, 1);
  r.set_default(p);
  // One copy for add_destination and one for set_default; live is p plus those two copies.
  EXPECT_EQ(t.copies, 2);
  EXPECT_EQ(t.live, 3);
}

TEST(router, destruction_releases_default_first_then_each_copy_once) {
  tally t;
  {
    lumo::router<int> r;
    for (int i = 0; i < 5; ++i) {
      // Priorities 0, 1, 2, 0, 1 repeat, so the destination copies may be released in any order
      // and are compared sorted.
      r.add_destination(probe(t, i), static_cast<unsigned int>(i % 3));
    }
    r.set_default(probe(t, default_id));
    // Drops the destructions of the temporaries passed in, so the log holds only what the router
    // releases when it goes out of scope.
    t.destructions.clear();
    EXPECT_EQ(t.live, 6);
  }
  EXPECT_EQ(t.live, 0);
  ASSERT_EQ(t.destructions.size(), 6u);
  EXPECT_EQ(t.destructions.front(), default_id);
  std::vector<int> rest(t.destructions.begin() + 1, t.destructions.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (ids{0, 1, 2, 3, 4}));
}

TEST(router, throwing_copy_leaves_router_unchanged) {
  tally t;
  lumo::router<int> r;
  r.add_destination(probe(t, 0), 1);
  r.add_destination(probe(t, 1), 3);
  r.set_default(probe(t, default_id));
  const ids before = route(r, t, 0);
  const probe thrower(t, 7);
  const int live = t.live;
  // At 0 the copy that each call below makes throws copy_failure; -1 lets copies succeed again
  // before routing.
  t.copies_before_throw = 0;
  EXPECT_THROW(r.add_destination(thrower, 9), lumo_test::copy_failure);
  EXPECT_THROW(r.set_default(thrower), lumo_test::copy_failure);
  t.copies_before_throw = -1;

  EXPECT_EQ(route(r, t, 0), before);
  EXPECT_EQ(t.live, live);
  EXPECT_EQ(r.size(), 2u);
}

class sharing : public testing::Test {
 protected:
  sharing() {
    original.add_destination(probe(t, 0), 1);
    original.add_destination(probe(t, 1), 2);
    original.set_default(probe(t, default_id));
    // Setup copies are forgotten, so each test counts only copies made after it.
    t.copies = 0;
  }
  // Probe 1 (priority 2) comes before probe 0 (priority 1), and then the default.
  ids all() const { return {1, 0, default_id}; }
  tally t;
  lumo::router<int> original;
};

TEST_F(sharing, copy_shares_destinations_without_copying_them) {
  {
    lumo::router<int> copy(original);
    EXPECT_EQ(t.copies, 0);
    EXPECT_EQ(route(copy, t, 0), all());
  }
  // Three: the two destination temporaries and the default's temporary from setup.
  EXPECT_EQ(t.destroyed, 3);  // only the callers' temporaries so far
  EXPECT_EQ(route(original, t, 0), all());
}

TEST_F(sharing, copy_assignment_releases_old_contents_and_shares_new) {
  tally other;
  lumo::router<int> target;
  target.add_destination(probe(other, 5), 0);
  target.set_default(probe(other, 6));
  target = original;
  EXPECT_EQ(other.live, 0);
  EXPECT_EQ(route(target, t, 0), all());
}

TEST_F(sharing, move_leaves_source_empty_and_usable) {
  lumo::router<int> moved(std::move(original));
  EXPECT_EQ(route(moved, t, 0), all());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is documented
  EXPECT_TRUE(route(original, t, 0).empty());
  EXPECT_TRUE(original.empty());
  EXPECT_FALSE(original.has_default());
  original.add_destination(probe(t, 9), 0);
  EXPECT_EQ(route(original, t, 0), ids{9});
}

TEST_F(sharing, move_assignment_releases_old_contents) {
  tally other;
  lumo::router<int> target;
  target.add_destination(probe(other, 5), 0);
  target = std::move(original);
  EXPECT_EQ(other.live, 0);
  EXPECT_EQ(route(target, t, 0), all());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is documented
  EXPECT_TRUE(route(original, t, 0).empty());
}

TEST_F(sharing, self_assignment_changes_nothing) {
  lumo::router<int>& same = original;
  original = same;
  EXPECT_EQ(route(original, t, 0), all());
  original = std::move(same);
  EXPECT_EQ(route(original, t, 0), all());
  // Still only the three setup temporaries, so neither form of self-assignment released a share.
  EXPECT_EQ(t.destroyed, 3);
}

// Containers move their elements only when the move cannot throw; removal
// is usable from destructors and cleanup code only when it cannot throw.
template <typename Router>
constexpr bool never_throws_where_promised() {
  // Used only inside noexcept(), which does not evaluate it, so the null pointer is never
  // dereferenced.
  Router* r = nullptr;
  return std::is_nothrow_move_constructible_v<Router> && std::is_nothrow_move_assignable_v<Router> &&
         std::is_nothrow_swappable_v<Router>&& noexcept(r->remove_destination(lumo::destination_id()))&& noexcept(
             r->remove_default())&& noexcept(r->clear());
}

TEST(router, moves_and_removes_without_throwing) {
  static_assert(never_throws_where_promised<lumo::router<int>>());
  static_assert(never_throws_where_promised<lumo::ordered_router<int>>());
}

TEST_F(sharing, every_copy_destroyed_once_across_copies_and_moves) {
  {
    lumo::router<int> a(original);
    lumo::router<int> b(std::move(a));
    lumo::router<int> c;
    c = b;
    a = std::move(c);
    swap(a, b);
    // Replacing original with an empty router drops its shares; a and b still hold the three
    // destinations.
    original = lumo::router<int>();
    EXPECT_EQ(t.live, 3);
  }
  EXPECT_EQ(t.live, 0);
  // Three setup temporaries plus the three shared copies, each destroyed once.
  EXPECT_EQ(t.destroyed, 6);
}

TEST(router, accepts_iterators_that_bind_to_const_element) {
  tally t;
  lumo::router<int> r;
  r.add_destination(probe(t, 0, 2), 0);
  r.set_default(probe(t, default_id));
  const std::vector<int> elements{1, 2, 3};
  for (auto it = elements.cbegin(); it != elements.cend(); ++it) {
    r.distribute(it);
  }
  // Probe 0 stops only on 2: element 1 falls through to the default, 2 stops at 0, and 3 falls
  // through again.
  EXPECT_EQ(t.visits, (ids{0, default_id, 0, 0, default_id}));
}

// An iterator whose *it makes a new value each time, as a transforming or
// generating iterator does. The value must live until routing ends.
struct counting_iterator {
  int n;
  // Builds a new string on each call: n = 2 gives "xx!" and n = 0 gives "!".
  std::string operator*() const { return std::string(static_cast<std::size_t>(n), 'x') + "!"; }
  counting_iterator& operator++() {
    ++n;
    return *this;
  }
  bool operator!=(const counting_iterator& o) const { return n != o.n; }
};

struct word : std::string {
  using std::string::string;
};

TEST(router, iterator_forms_route_values_made_by_the_iterator_and_derived_objects) {
  std::vector<std::string> seen;
  lumo::router<std::string> r;
  r.add_destination(
      [&seen](const std::string& s) {
        seen.push_back(s);
        return false;
      },
      1);
  r.distribute(counting_iterator{2});
  // The range form routes n = 0 and n = 1, excluding the end, giving "!" and "x!".
  r.distribute(counting_iterator{0}, counting_iterator{2});
  const std::vector<word> words{"derived"};
  // Dereferencing gives a word, a class derived from std::string, which is routed as a const
  // std::string.
  r.distribute(words.begin());
  r.distribute("value");
  EXPECT_EQ(seen, (std::vector<std::string>{"xx!", "!", "x!", "derived", "value"}));
}

#if defined(LUMO_TEST_HAS_ALARM) && GTEST_HAS_DEATH_TEST
template <typename Router>
class any_router : public testing::Test {};

TYPED_TEST_SUITE(any_router, lumo_test::router_types, lumo_test::router_names);

// Room for more destinations than memory can hold is refused as an
// allocation is, at once, and leaves the router as it was. It runs in a
// child process that an alarm ends if the request never returns.
TYPED_TEST(any_router, reserving_more_than_memory_can_hold_throws_bad_alloc) {
  // Exit code 0 only if reserve threw bad_alloc and size() is still 1; 1 means reserve returned, 2
  // means the size changed and 3 means another exception. std::_Exit ends the child without
  // running destructors or exit handlers.
  EXPECT_EXIT(
      {
        alarm(10);
        TypeParam r;
        r.add_destination([](int) {}, 1);
        int outcome = 1;  // returned
        try {
          r.reserve(SIZE_MAX);
        } catch (const std::bad_alloc&) {
          outcome = r.size() == 1 ? 0 : 2;
        } catch (...) {
          outcome = 3;
        }
        std::_Exit(outcome);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
