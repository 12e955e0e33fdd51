// Destination ids, removal, clearing, and the order that remains: for
// router<T> the heap that adding and the heap erase leave; for
// ordered_router<T> full priority order.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::probe;
using lumo_test::route;
using lumo_test::tally;
using ids = std::vector<int>;
using entries = std::vector<std::pair<unsigned int, int>>;

template <typename Router>
class removal : public testing::Test {};

TYPED_TEST_SUITE(removal, lumo_test::router_types, lumo_test::router_names);

// Ids from both routers go into one set, so each insert succeeding shows ids differ across routers
// as well as within one; removing the default id fails and leaves all five destinations.
TYPED_TEST(removal, ids_are_distinct_hashable_and_a_default_id_names_nothing) {
  tally t;
  TypeParam r;
  TypeParam other;
  const lumo::destination_id none;
  EXPECT_FALSE(none);
  std::unordered_set<lumo::destination_id> seen;
  for (int i = 0; i < 5; ++i) {
    const lumo::destination_id id = r.add_destination(probe(t, i), 1);
    EXPECT_TRUE(id);
    EXPECT_NE(id, none);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(seen.insert(other.add_destination(probe(t, i), 1)).second);
  }
  EXPECT_FALSE(r.remove_destination(none));
  EXPECT_EQ(r.size(), 5u);
}

TYPED_TEST(removal, removes_once_and_never_by_a_stale_or_foreign_id) {
  tally t;
  TypeParam r;
  TypeParam unrelated;
  const lumo::destination_id first = r.add_destination(probe(t, 0), 1);
  const lumo::destination_id foreign = unrelated.add_destination(probe(t, 9), 1);
  EXPECT_TRUE(r.remove_destination(first));
  EXPECT_FALSE(r.remove_destination(first));
  // An id handed out by another router is refused here and leaves that router's destination in
  // place.
  EXPECT_FALSE(r.remove_destination(foreign));
  EXPECT_EQ(unrelated.size(), 1u);
  // The removed destination's memory is free again; whatever is added next,
  // possibly at the same address, answers only to its own id.
  const lumo::destination_id second = r.add_destination(probe(t, 1), 1);
  EXPECT_NE(second, first);
  EXPECT_FALSE(r.remove_destination(first));
  // Only probe 1 is visited, so the stale `first` neither matched nor removed the new destination.
  EXPECT_EQ(route(r, t, 0), ids{1});
}

TYPED_TEST(removal, removed_destination_is_destroyed_when_its_last_share_goes) {
  tally t;
  TypeParam r;
  const lumo::destination_id id = r.add_destination(probe(t, 0), 1);
  r.add_destination(probe(t, 1), 1);
  // The copy shares its destinations with `r`, so a destination lives until both routers drop it.
  TypeParam copy(r);
  // The temporary probes passed to add_destination are already logged as destroyed; clearing the
  // log leaves only what removal causes.
  t.destructions.clear();
  EXPECT_TRUE(r.remove_destination(id));
  EXPECT_TRUE(t.destructions.empty()) << "the copy still shares it";
  EXPECT_EQ(route(copy, t, 0), (ids{0, 1}));
  EXPECT_EQ(route(r, t, 0), ids{1});
  EXPECT_TRUE(copy.remove_destination(id));
  EXPECT_EQ(t.destructions, ids{0});
}

TYPED_TEST(removal, copies_answer_to_shared_ids_independently) {
  tally t;
  TypeParam original;
  const lumo::destination_id shared = original.add_destination(probe(t, 0), 1);
  TypeParam copy(original);
  const lumo::destination_id own = copy.add_destination(probe(t, 1), 1);
  // `own` exists only in the copy, and removing `shared` from the copy leaves the original's
  // routing unchanged.
  EXPECT_FALSE(original.remove_destination(own));
  EXPECT_TRUE(copy.remove_destination(shared));
  EXPECT_EQ(route(original, t, 0), ids{0});
  EXPECT_EQ(route(copy, t, 0), ids{1});
}

TYPED_TEST(removal, remove_default_and_clear_report_and_release) {
  tally t;
  TypeParam r;
  EXPECT_FALSE(r.remove_default());
  r.add_destination(probe(t, 0), 1);
  r.add_destination(probe(t, 1), 2);
  r.set_default(probe(t, 100));
  // Cleared so that only the default's destruction, id 100, is expected next.
  t.destructions.clear();
  EXPECT_TRUE(r.remove_default());
  EXPECT_EQ(t.destructions, ids{100});
  EXPECT_FALSE(r.has_default());
  EXPECT_FALSE(r.remove_default());
  r.set_default(probe(t, 101));
  r.clear();
  // No probe is left alive, so clear destroyed both destinations and the new default 101.
  EXPECT_EQ(t.live, 0);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.has_default());
  EXPECT_TRUE(route(r, t, 0).empty());
  // After clear the router takes and routes destinations again.
  r.add_destination(probe(t, 2), 0);
  EXPECT_EQ(route(r, t, 0), ids{2});
}

// For every position in each sequence: remove that destination, then two
// more in turn, then add two, comparing the order after each change.
TYPED_TEST(removal, the_order_after_each_removal_and_addition_follows_the_model) {
  // The sequences include ties, rising runs, and priorities at UINT_MAX and 1u << 31.
  const std::vector<std::vector<unsigned int>> sequences = {
      {0, 3, 2},
      {1, 2, 3, 4},
      {3, 3, 2, 2},
      {4, 1, 3, 2, 4},
      {0, 1, 2, 3, 4, 5, 6},
      {2, 0, 2, 1, 3, 1, 0, 3, 2, 2},
      {UINT_MAX, 0, 1u << 31, UINT_MAX, 7},
      {9, 5, 5, 1, 2, 3, 4},
      {5, 1, 4, 0, 0, 3},
  };
  for (const auto& priorities : sequences) {
    for (std::size_t gone = 0; gone < priorities.size(); ++gone) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(priorities) << " without #" << gone);
      tally t;
      TypeParam r;
      lumo_test::order_model<TypeParam> model;
      std::vector<lumo::destination_id> added;
      for (std::size_t i = 0; i < priorities.size(); ++i) {
        // Each probe's id is its index of adding, which is the id the model records, so the two
        // orders compare directly.
        added.push_back(r.add_destination(probe(t, static_cast<int>(i)), priorities[i]));
        model.add(priorities[i], static_cast<int>(i));
      }
      // The chosen one, then the oldest and the newest of those left.
      std::vector<std::size_t> removals = {gone};
      // With gone == 0 the oldest is already removed, and the newest is skipped when it was the
      // chosen one; for {0, 3, 2} with gone 1 the removals are 1, 0, 2, emptying the router.
      if (gone != 0) {
        removals.push_back(0);
      }
      if (gone != priorities.size() - 1 && priorities.size() > 2) {
        removals.push_back(priorities.size() - 1);
      }
      for (const std::size_t k : removals) {
        // ASSERT, since the model and the later checks assume each removal took place.
        ASSERT_TRUE(r.remove_destination(added[k]));
        model.remove(static_cast<int>(k));
        // Probes built without stop_on never stop, so the element 0 reaches every destination and
        // the visit log is the full stored order.
        EXPECT_EQ(route(r, t, 0), model.order());
        EXPECT_EQ(r.size(), model.size());
      }
      r.add_destination(probe(t, 50), 2);
      r.add_destination(probe(t, 51), 5);
      model.add(2, 50);
      model.add(5, 51);
      EXPECT_EQ(route(r, t, 0), model.order());
    }
  }
}

// The heap erase by hand: the last slot moves up past a parent of lower
// priority, or down to the greater child, the left one on a tie.
TEST(router, removal_moves_the_last_destination_up_or_down_to_its_place) {
  struct row {
    const char* what;
    std::vector<unsigned int> priorities;  // added in this order, stored as a heap in this order
    int removed;
    ids visited;
  };
  // For "last moves up", adding {5, 1, 4, 0, 0, 3} stores ids 0, 1, 2, 3, 4, 5; removing id 3 puts
  // id 5 (priority 3) there, and it passes its parent id 1 (priority 1), giving 0, 5, 2, 1, 4. For
  // the tie row, id 6 (priority 4) lands at the root and swaps with the left child id 1, as both
  // children have priority 5.
  const row rows[] = {
      {"last moves up", {5, 1, 4, 0, 0, 3}, 3, {0, 5, 2, 1, 4}},
      {"last moves down to the left child on a tie", {9, 5, 5, 1, 2, 3, 4}, 0, {1, 6, 2, 3, 4, 5}},
      {"last moves down to the greater child", {9, 4, 5, 1, 2, 3, 0}, 0, {2, 1, 5, 3, 4, 6}},
      {"the last one itself", {3, 2, 1}, 2, {0, 1}},
      {"the only one", {3}, 0, {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    tally t;
    lumo::router<int> r;
    std::vector<lumo::destination_id> added;
    for (std::size_t i = 0; i < c.priorities.size(); ++i) {
      added.push_back(r.add_destination(probe(t, static_cast<int>(i)), c.priorities[i]));
    }
    ASSERT_TRUE(r.remove_destination(added[static_cast<std::size_t>(c.removed)]));
    EXPECT_EQ(route(r, t, 0), c.visited);
  }
}

TEST(ordered_router, visits_in_priority_order_and_ties_in_order_of_adding) {
  struct row {
    std::vector<unsigned int> priorities;
    ids visited;
  };
  const row rows[] = {
      {{1, 2, 3}, {2, 1, 0}},
      {{0, 3, 2}, {1, 2, 0}},
      {{2, 2, 3, 2, 3}, {2, 4, 0, 1, 3}},
      {{0, UINT_MAX, 0, UINT_MAX - 1}, {1, 3, 0, 2}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::PrintToString(rw.priorities));
    tally t;
    lumo::ordered_router<int> r;
    for (std::size_t i = 0; i < rw.priorities.size(); ++i) {
      r.add_destination(probe(t, static_cast<int>(i)), rw.priorities[i]);
    }
    EXPECT_EQ(route(r, t, 0), rw.visited);
  }
}

}  // namespace
