// Blocking, on every router kind: a blocked destination keeps its id, its
// place and its count in size(), is offered nothing from the moment block()
// returns (the rest of the element in flight included), and comes back
// exactly where it was, ties included.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::probe;
using lumo_test::route;
using lumo_test::tally;
using ids = std::vector<int>;

template <typename Router>
class blocking : public testing::Test {
 protected:
  // Adds probe `tag` (its index in `added`) with `priority`.
  void add(unsigned int priority) {
    const int tag = static_cast<int>(added.size());
    added.push_back(r.add_destination(probe(t, tag), priority));
    model.add(priority, tag);
  }
  lumo::destination_id id(int tag) const { return added[static_cast<std::size_t>(tag)]; }

  // The model's order without the blocked tags.
  ids expected(const std::vector<bool>& is_blocked) const {
    ids order;
    for (const int tag : model.order()) {
      if (!is_blocked[static_cast<std::size_t>(tag)]) {
        order.push_back(tag);
      }
    }
    return order;
  }

  tally t;
  Router r;
  std::vector<lumo::destination_id> added;
  lumo_test::order_model<Router> model;
};

TYPED_TEST_SUITE(blocking, lumo_test::every_router_type, lumo_test::router_names);

TYPED_TEST(blocking, the_members_never_throw) {
  TypeParam& r = this->r;
  static_assert(noexcept(r.block(lumo::destination_id())), "block");
  static_assert(noexcept(r.unblock(lumo::destination_id())), "unblock");
  static_assert(noexcept(std::as_const(r).blocked(lumo::destination_id())), "blocked");
  static_assert(noexcept(std::as_const(r).contains(lumo::destination_id())), "contains");
}

// Destinations are blocked, others are added and removed around them (which
// moves them in router<T>'s heap, and copies and splits the leaves that hold
// them in concurrent_router<T>'s tree), and then they are unblocked: while
// blocked they are skipped and still counted, and afterwards the order is
// what it would have been without blocking.
TYPED_TEST(blocking, a_blocked_destination_is_skipped_and_comes_back_where_it_was) {
  struct row {
    std::string name;
    std::vector<unsigned int> priorities;  // added first, tags 0, 1, ...
    std::vector<int> blocked;              // tags blocked next
    std::vector<unsigned int> then_added;  // added while they are blocked
    std::vector<int> then_removed;         // tags removed while they are blocked
  };
  std::vector<row> rows{
      {"one of three", {1, 2, 3}, {1}, {}, {}},
      {"ties", {2, 2, 2, 2}, {1, 2}, {}, {}},
      {"the first visited, in heap order", {0, 3, 2}, {1}, {}, {}},
      {"the last, then ties added after it", {3, 1, 2, 1, 0}, {4}, {0, 0, 3}, {}},
      {"moved by removals and additions", {3, 1, 2, 1, 0, 2}, {2, 3}, {2, 2, 1}, {0, 1}},
      {"every one", {5, 4, 4}, {0, 1, 2}, {4}, {}},
  };
  // Enough for the thread-safe router's tree to have levels, split and merge.
  row many{"hundreds, through splits and merges", {}, {}, {}, {}};
  for (int i = 0; i < 300; ++i) {
    many.priorities.push_back(static_cast<unsigned int>(i % 5));
    if (i % 7 == 3) {
      many.blocked.push_back(i);
    }
    if (i % 3 == 0 && i % 7 != 3) {
      many.then_removed.push_back(i);
    }
  }
  for (int i = 0; i < 200; ++i) {
    many.then_added.push_back(static_cast<unsigned int>(i % 6));
  }
  rows.push_back(many);

  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    this->r.clear();
    this->added.clear();
    this->model = {};
    for (const unsigned int p : rw.priorities) {
      this->add(p);
    }
    std::vector<bool> is_blocked(rw.priorities.size() + rw.then_added.size());
    for (const int tag : rw.blocked) {
      EXPECT_TRUE(this->r.block(this->id(tag)));
      is_blocked[static_cast<std::size_t>(tag)] = true;
    }
    EXPECT_EQ(route(this->r, this->t, 0), this->expected(is_blocked));
    for (const unsigned int p : rw.then_added) {
      this->add(p);
    }
    for (const int tag : rw.then_removed) {
      EXPECT_TRUE(this->r.remove_destination(this->id(tag)));
      this->model.remove(tag);
    }
    EXPECT_EQ(route(this->r, this->t, 0), this->expected(is_blocked));
    EXPECT_EQ(this->r.size(), this->model.size()) << "blocked destinations still count";
    for (const int tag : rw.blocked) {
      EXPECT_TRUE(this->r.blocked(this->id(tag)));
      EXPECT_TRUE(this->r.contains(this->id(tag)));
    }
    for (const int tag : rw.blocked) {
      EXPECT_TRUE(this->r.unblock(this->id(tag)));
      EXPECT_FALSE(this->r.blocked(this->id(tag)));
      is_blocked[static_cast<std::size_t>(tag)] = false;
    }
    EXPECT_EQ(route(this->r, this->t, 0), this->model.order());
  }
}

// What block, unblock, blocked and contains answer for each kind of id, and
// that blocking is not counted.
TYPED_TEST(blocking, block_and_unblock_say_whether_the_id_names_a_destination_here) {
  TypeParam other;
  this->add(1);
  this->add(2);
  const lumo::destination_id removed = this->id(1);
  EXPECT_TRUE(this->r.remove_destination(removed));
  struct row {
    const char* name;
    lumo::destination_id id;
    bool here;
  };
  const row rows[] = {
      {"a destination of this router", this->id(0), true},
      {"a null id", lumo::destination_id(), false},
      {"a removed destination", removed, false},
      {"another router's destination", other.add_destination(probe(this->t, 9), 1), false},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    EXPECT_EQ(this->r.contains(rw.id), rw.here);
    EXPECT_FALSE(this->r.blocked(rw.id));
    EXPECT_EQ(this->r.unblock(rw.id), rw.here) << "unblocking what is not blocked";
    EXPECT_EQ(this->r.block(rw.id), rw.here);
    EXPECT_EQ(this->r.block(rw.id), rw.here) << "blocking again";
    EXPECT_EQ(this->r.blocked(rw.id), rw.here);
    EXPECT_EQ(this->r.contains(rw.id), rw.here);
    EXPECT_EQ(this->r.unblock(rw.id), rw.here);
    EXPECT_FALSE(this->r.blocked(rw.id)) << "one unblock undoes every block";
  }
  EXPECT_EQ(route(other, this->t, 0), ids{9}) << "another router's destination was blocked";
  EXPECT_EQ(route(this->r, this->t, 0), ids{0});
}

// A destination blocks or unblocks another while an element is routed: the
// rest of that element follows at once, even when an earlier change made
// from inside has handed the routing a slot array or a tree of its own.
TYPED_TEST(blocking, blocking_takes_effect_on_the_element_being_routed) {
  using router = TypeParam;
  // The actor, at the top, acts on element 1; probes 1, 2 and 3 follow it,
  // then the default 4; `tags` are the probes' ids, by tag.
  struct row {
    const char* name;
    std::function<void(router&, const std::vector<lumo::destination_id>& tags)> before;  // before element 1
    std::function<void(router&, const std::vector<lumo::destination_id>& tags, tally&)> act;
    ids first;  // element 1
    ids next;   // the element after
  };
  auto block = [](int tag) {
    return [tag](router& r, const std::vector<lumo::destination_id>& tags, tally&) {
      EXPECT_TRUE(r.block(tags[static_cast<std::size_t>(tag)]));
    };
  };
  auto nothing = [](router&, const std::vector<lumo::destination_id>&) {};
  auto block_3 = [](router& r, const std::vector<lumo::destination_id>& tags) { EXPECT_TRUE(r.block(tags[3])); };
  const row rows[] = {
      {"blocks a later one", nothing, block(2), {1, 3, 4}, {1, 3, 4}},
      {"blocks one and routes a nested element",
       nothing,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally& t) {
         EXPECT_TRUE(r.block(tags[1]));
         r.distribute(0);
         t.visits.push_back(-1);
       },
       {2, 3, 4, -1, 2, 3, 4},
       {2, 3, 4}},
      {"adds one first, so that the routing keeps the old slots",
       nothing,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally& t) {
         r.add_destination(probe(t, 5), 0);
         EXPECT_TRUE(r.block(tags[2]));
       },
       {1, 3, 4},
       {1, 3, 5, 4}},
      {"removes one first, so that the routing keeps the old slots",
       nothing,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally&) {
         EXPECT_TRUE(r.remove_destination(tags[1]));
         EXPECT_TRUE(r.block(tags[3]));
       },
       {2, 4},
       {2, 4}},
      {"unblocks a later one",
       block_3,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally&) { EXPECT_TRUE(r.unblock(tags[3])); },
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"adds one, then unblocks a later one",
       block_3,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally& t) {
         r.add_destination(probe(t, 5), 0);
         EXPECT_TRUE(r.unblock(tags[3]));
       },
       {1, 2, 3, 4},
       {1, 2, 3, 5, 4}},
      {"blocks one inside a nested routing",
       nothing,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally& t) {
         const lumo::destination_id blocker = r.add_destination(
             [&r, &tags](const int& e) {
               if (e == 7) {
                 EXPECT_TRUE(r.block(tags[2]));
               }
             },
             0);
         r.distribute(7);
         r.remove_destination(blocker);
         t.visits.push_back(-1);
       },
       {1, 2, 3, 4, -1, 1, 3, 4},
       {1, 3, 4}},
      {"blocks and unblocks the same one",
       nothing,
       [](router& r, const std::vector<lumo::destination_id>& tags, tally&) {
         EXPECT_TRUE(r.block(tags[1]));
         EXPECT_TRUE(r.unblock(tags[1]));
       },
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    tally t;
    t.visits.reserve(64);
    router r;
    std::vector<lumo::destination_id> tags(4);
    const row* current = &rw;
    tags[0] = r.add_destination(
        [&r, &tags, &t, current](const int& e) {
          if (e == 1) {
            current->act(r, tags, t);
          }
        },
        lumo::urgent_priority);
    for (int tag = 1; tag <= 3; ++tag) {
      tags[static_cast<std::size_t>(tag)] = r.add_destination(probe(t, tag), static_cast<unsigned int>(4 - tag));
    }
    r.set_default(probe(t, 4));
    rw.before(r, tags);
    EXPECT_EQ(route(r, t, 1), rw.first);
    EXPECT_EQ(route(r, t, 2), rw.next);
  }
}

// A destination may block itself: the element in flight has already reached
// it, the next one does not.
TYPED_TEST(blocking, a_destination_may_block_itself) {
  lumo::destination_id self;
  self = this->r.add_destination(
      [this, &self](const int&) {
        this->t.visits.push_back(-1);
        EXPECT_TRUE(this->r.block(self));
      },
      2);
  this->r.add_destination(probe(this->t, 1), 1);
  EXPECT_EQ(route(this->r, this->t, 0), (ids{-1, 1}));
  EXPECT_EQ(route(this->r, this->t, 0), (ids{1}));
  EXPECT_TRUE(this->r.unblock(self));
  EXPECT_EQ(route(this->r, this->t, 0), (ids{-1, 1}));
}

// A blocked destination is removed, cleared and destroyed as any other, and
// its id is stale afterwards.
TYPED_TEST(blocking, a_blocked_destination_is_removed_and_destroyed_as_any_other) {
  struct row {
    const char* name;
    bool by_clear;
    bool from_inside;
  };
  const row rows[] = {
      {"remove_destination", false, false},
      {"remove_destination while routing", false, true},
      {"clear", true, false},
      {"clear while routing", true, true},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    tally t;
    t.destructions.reserve(8);
    {
      TypeParam r;
      const lumo::destination_id gone = r.add_destination(probe(t, 1), 1);
      EXPECT_TRUE(r.block(gone));
      t.destructions.clear();
      auto remove = [&r, &rw, gone] {
        if (rw.by_clear) {
          r.clear();
        } else {
          EXPECT_TRUE(r.remove_destination(gone));
        }
      };
      if (rw.from_inside) {
        const lumo::destination_id remover = r.add_destination([&remove](const int&) { remove(); }, 2);
        route(r, t, 0);
        r.remove_destination(remover);
      } else {
        remove();
      }
      EXPECT_EQ(t.destructions, ids{1});
      EXPECT_TRUE(r.empty());
      EXPECT_FALSE(r.contains(gone));
      EXPECT_FALSE(r.blocked(gone));
      EXPECT_FALSE(r.unblock(gone));
      EXPECT_EQ(route(r, t, 0), ids{});
      r.add_destination(probe(t, 2), 1);
      EXPECT_EQ(route(r, t, 0), ids{2});
    }
    EXPECT_EQ(t.live, 0);
  }
}

template <typename Router>
class blocking_copies : public blocking<Router> {};

TYPED_TEST_SUITE(blocking_copies, lumo_test::router_types, lumo_test::router_names);

// A copy, a moved-to router and a swapped one keep the blocked state they
// were given; copies block on their own from then on.
TYPED_TEST(blocking_copies, copies_and_moves_keep_the_blocked_state) {
  this->add(3);
  this->add(2);
  this->add(1);
  EXPECT_TRUE(this->r.block(this->id(1)));

  TypeParam copy(this->r);
  EXPECT_TRUE(copy.blocked(this->id(1)));
  EXPECT_EQ(route(copy, this->t, 0), (ids{0, 2}));
  EXPECT_TRUE(copy.unblock(this->id(1)));
  EXPECT_TRUE(copy.block(this->id(2)));
  EXPECT_EQ(route(copy, this->t, 0), (ids{0, 1}));
  EXPECT_EQ(route(this->r, this->t, 0), (ids{0, 2})) << "the copy's changes reached the original";

  TypeParam assigned;
  assigned = this->r;
  EXPECT_EQ(route(assigned, this->t, 0), (ids{0, 2}));
  TypeParam moved(std::move(assigned));
  EXPECT_EQ(route(moved, this->t, 0), (ids{0, 2}));
  swap(moved, copy);
  EXPECT_EQ(route(copy, this->t, 0), (ids{0, 2}));
  EXPECT_EQ(route(moved, this->t, 0), (ids{0, 1}));
  EXPECT_TRUE(copy.unblock(this->id(1)));
  EXPECT_EQ(route(copy, this->t, 0), (ids{0, 1, 2}));
}

// A copy made while routing, after a block from inside, keeps the block.
TYPED_TEST(blocking_copies, a_copy_made_while_routing_keeps_what_was_blocked_from_inside) {
  std::vector<int> seen_by_copy;
  this->r.add_destination(
      [this, &seen_by_copy](const int& e) {
        if (e == 1) {
          EXPECT_TRUE(this->r.block(this->id(1)));
          TypeParam copy(this->r);
          seen_by_copy = route(copy, this->t, 2);
          this->t.visits.clear();
        }
      },
      lumo::urgent_priority);
  this->add(2);
  this->add(1);
  this->r.distribute(1);
  EXPECT_EQ(seen_by_copy, ids{0});
}

}  // namespace
