// Subscriptions, on every router kind: a subscription removes its
// destination when it goes, follows it when the router moves, and does
// nothing once the destination or the router is gone.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "lumo/subscription.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::probe;
using lumo_test::route;
using lumo_test::tally;
using ids = std::vector<int>;

static_assert(std::is_nothrow_default_constructible_v<lumo::subscription>, "holds nothing");
static_assert(std::is_nothrow_move_constructible_v<lumo::subscription>, "moves");
static_assert(std::is_nothrow_move_assignable_v<lumo::subscription>, "moves");
static_assert(!std::is_copy_constructible_v<lumo::subscription>, "move-only");
static_assert(!std::is_copy_assignable_v<lumo::subscription>, "move-only");
static_assert(!std::is_convertible_v<lumo::subscription, bool>, "explicit operator bool");

template <typename Router>
class subscription : public testing::Test {
 protected:
  tally t;
  Router r;
};

TYPED_TEST_SUITE(subscription, lumo_test::every_router_type, lumo_test::router_names);

TYPED_TEST(subscription, an_empty_subscription_holds_nothing_and_does_nothing) {
  this->r.add_destination(probe(this->t, 1), 1);
  lumo::subscription s;
  EXPECT_FALSE(s);
  EXPECT_EQ(s.id(), lumo::destination_id());
  s.reset();
  EXPECT_EQ(s.release(), lumo::destination_id());
  const lumo::subscription of_null(this->r, lumo::destination_id());
  EXPECT_FALSE(of_null);
  lumo::subscription moved_from = lumo::subscribe(this->r, probe(this->t, 2), 2);
  const lumo::subscription taken(std::move(moved_from));
  EXPECT_FALSE(moved_from);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
  moved_from.reset();
  EXPECT_EQ(route(this->r, this->t, 0), (ids{2, 1}));
}

// Each way a subscription lets go: only destroying and resetting remove the
// destination, and they remove it at once.
TYPED_TEST(subscription, destroying_or_resetting_removes_the_destination_and_releasing_keeps_it) {
  enum class end { destroyed, reset, released, moved_and_destroyed, assigned_over };
  struct row {
    const char* name;
    end how;
    bool removed;
  };
  const row rows[] = {
      {"destroyed", end::destroyed, true},
      {"reset", end::reset, true},
      {"released", end::released, false},
      {"moved into another, which is destroyed", end::moved_and_destroyed, true},
      {"assigned over", end::assigned_over, true},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    tally t;
    t.destructions.reserve(8);
    TypeParam r;
    r.add_destination(probe(t, 0), 1);
    const lumo::destination_id id = r.add_destination(probe(t, 1), 2);
    auto s = std::make_unique<lumo::subscription>(r, id);
    EXPECT_TRUE(*s);
    EXPECT_EQ(s->id(), id);
    lumo::subscription other = lumo::subscribe(r, probe(t, 2), 0);
    const lumo::destination_id other_id = other.id();
    t.destructions.clear();
    switch (rw.how) {
      case end::destroyed:
        s.reset();
        break;
      case end::reset:
        s->reset();
        EXPECT_FALSE(*s);
        break;
      case end::released:
        EXPECT_EQ(s->release(), id);
        EXPECT_FALSE(*s);
        s.reset();
        break;
      case end::moved_and_destroyed: {
        lumo::subscription taken(std::move(*s));
        EXPECT_EQ(taken.id(), id);
        EXPECT_EQ(route(r, t, 0), (ids{1, 0, 2})) << "the move removed it";
        s.reset();
        EXPECT_EQ(route(r, t, 0), (ids{1, 0, 2})) << "the moved-from one removed it";
        break;
      }
      case end::assigned_over:
        *s = std::move(other);
        EXPECT_EQ(s->id(), other_id);
        EXPECT_FALSE(other);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
        break;
    }
    EXPECT_EQ(r.contains(id), !rw.removed);
    EXPECT_EQ(r.size(), rw.removed ? 2u : 3u);
    EXPECT_EQ(t.destructions, rw.removed ? ids{1} : ids{});
    EXPECT_TRUE(r.contains(other_id)) << "another subscription's destination went too";
  }
}

TYPED_TEST(subscription, self_move_assignment_keeps_the_destination) {
  lumo::subscription s = lumo::subscribe(this->r, probe(this->t, 1), 1);
  lumo::subscription& same = s;
  s = std::move(same);
  EXPECT_TRUE(s);
  EXPECT_EQ(route(this->r, this->t, 0), ids{1});
}

TYPED_TEST(subscription, subscribe_adds_as_add_destination_does) {
  std::vector<lumo::subscription> subs;
  subs.push_back(lumo::subscribe(this->r, probe(this->t, 1), 3));
  subs.push_back(lumo::subscribe(this->r, std::make_unique<probe>(this->t, 2), 2));
  subs.push_back(lumo::subscribe(
      this->r, [this](const int&) { this->t.visits.push_back(3); }, 1));
  EXPECT_EQ(route(this->r, this->t, 0), (ids{1, 2, 3}));
  subs.erase(subs.begin() + 1);
  EXPECT_EQ(route(this->r, this->t, 0), (ids{1, 3}));
  subs.clear();
  EXPECT_TRUE(this->r.empty());
}

// When adding throws, subscribe adds nothing, and what it made for the
// subscription is freed with the router.
TYPED_TEST(subscription, subscribe_leaves_the_router_unchanged_when_adding_throws) {
  this->r.add_destination(probe(this->t, 1), 1);
  const probe p(this->t, 2);
  this->t.copies_before_throw = 0;
  EXPECT_THROW(static_cast<void>(lumo::subscribe(this->r, p, 2)), lumo_test::copy_failure);
  EXPECT_THROW(static_cast<void>(lumo::subscribe(this->r, std::unique_ptr<probe>(), 2)), std::invalid_argument);
  this->t.copies_before_throw = -1;
  EXPECT_EQ(this->r.size(), 1u);
  EXPECT_EQ(route(this->r, this->t, 0), ids{1});
  EXPECT_EQ(this->t.live, 2);
}

// A destination resets or destroys its own subscription while it is being
// called: the rest of the element skips it, and it is destroyed once it has
// returned.
TYPED_TEST(subscription, a_destination_may_end_its_own_subscription_while_it_is_called) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "reset");
    tally t;
    t.destructions.reserve(8);
    TypeParam r;
    std::optional<lumo::subscription> self;
    bool destroyed_while_called = true;
    struct ender final : lumo::destination<int> {
      ender(tally& t, std::optional<lumo::subscription>& s, bool destroy, bool& destroyed)
          : tracked(t, 1), sub(&s), destroy_it(destroy), destroyed_while_called(&destroyed) {}
      bool distribute(const int& e) override {
        tracked.distribute(e);
        const std::size_t before = tally_of->destructions.size();
        if (destroy_it) {
          sub->reset();
        } else {
          (*sub)->reset();
        }
        *destroyed_while_called = tally_of->destructions.size() != before;
        return false;
      }
      probe tracked;
      tally* tally_of = nullptr;
      std::optional<lumo::subscription>* sub;
      bool destroy_it;
      bool* destroyed_while_called;
    };
    ender made(t, self, destroy, destroyed_while_called);
    made.tally_of = &t;
    self.emplace(lumo::subscribe(r, std::move(made), 2));
    r.add_destination(probe(t, 2), 1);
    r.set_default(probe(t, 3));
    t.destructions.clear();
    EXPECT_EQ(route(r, t, 0), (ids{1, 2, 3}));
    EXPECT_FALSE(destroyed_while_called);
    EXPECT_EQ(t.destructions, ids{1});
    EXPECT_EQ(route(r, t, 0), (ids{2, 3}));
  }
}

// A destination that owns its own subscription: removing it destroys the
// subscription inside its own reset(), and destroying the router destroys
// it while the router goes, when it must remove nothing.
TYPED_TEST(subscription, a_destination_may_own_its_own_subscription) {
  struct owner final : lumo::destination<int> {
    explicit owner(tally& t) : tracked(t, 1) {}
    owner(const owner&) = delete;
    owner& operator=(const owner&) = delete;
    bool distribute(const int& e) override {
      tracked.distribute(e);
      if (e == 1) {
        sub.reset();  // removes this very destination
      }
      return false;
    }
    probe tracked;
    lumo::subscription sub;
  };
  for (const bool while_routing : {false, true}) {
    SCOPED_TRACE(while_routing ? "reset while routing" : "reset from outside");
    tally t;
    t.destructions.reserve(8);
    TypeParam r;
    auto made = std::make_unique<owner>(t);
    owner* o = made.get();
    o->sub = lumo::subscription(r, r.add_destination(std::move(made), 1));
    r.add_destination(probe(t, 2), 0);
    t.destructions.clear();
    if (while_routing) {
      EXPECT_EQ(route(r, t, 1), (ids{1, 2}));
    } else {
      o->sub.reset();
    }
    EXPECT_EQ(t.destructions, ids{1});
    EXPECT_EQ(route(r, t, 0), ids{2});
  }
  tally t;
  {
    TypeParam r;
    auto made = std::make_unique<owner>(t);
    owner* o = made.get();
    o->sub = lumo::subscription(r, r.add_destination(std::move(made), 1));
    r.add_destination(probe(t, 2), 0);
  }
  EXPECT_EQ(t.live, 0);
}

TYPED_TEST(subscription, once_the_router_is_destroyed_it_does_nothing) {
  struct row {
    const char* name;
    void (*end)(lumo::subscription&);
  };
  const row rows[] = {
      {"destroyed", [](lumo::subscription& s) { const lumo::subscription gone(std::move(s)); }},
      {"reset", [](lumo::subscription& s) { s.reset(); }},
      {"released", [](lumo::subscription& s) { EXPECT_TRUE(s.release()); }},
      {"assigned over", [](lumo::subscription& s) { s = lumo::subscription(); }},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    tally t;
    lumo::subscription s;
    lumo::subscription other;
    {
      TypeParam r;
      s = lumo::subscribe(r, probe(t, 1), 1);
      other = lumo::subscribe(r, probe(t, 2), 1);
    }
    EXPECT_EQ(t.live, 0);
    EXPECT_TRUE(s) << "it still names the destination";
    rw.end(s);
    EXPECT_FALSE(s);
  }
}

// Ids are never reused: once clear() (or a removal by id) took the
// destination, the subscription removes nothing else, not even what was
// added afterwards.
TYPED_TEST(subscription, once_its_destination_is_gone_it_removes_nothing_else) {
  for (const bool by_clear : {false, true}) {
    SCOPED_TRACE(by_clear ? "cleared" : "removed by id");
    tally t;
    TypeParam r;
    lumo::subscription s = lumo::subscribe(r, probe(t, 1), 1);
    if (by_clear) {
      r.clear();
    } else {
      EXPECT_TRUE(r.remove_destination(s.id()));
    }
    r.add_destination(probe(t, 2), 1);
    const lumo::subscription later = lumo::subscribe(r, probe(t, 3), 1);
    s.reset();
    EXPECT_EQ(route(r, t, 0), (ids{2, 3}));
  }
}

// A subscription made on a blocked destination removes it as any other.
TYPED_TEST(subscription, removes_a_blocked_destination) {
  lumo::subscription s = lumo::subscribe(this->r, probe(this->t, 1), 1);
  EXPECT_TRUE(this->r.block(s.id()));
  const lumo::destination_id id = s.id();
  s.reset();
  EXPECT_FALSE(this->r.contains(id));
  EXPECT_EQ(this->t.live, 0);
}

template <typename Router>
class subscription_moves : public subscription<Router> {};

TYPED_TEST_SUITE(subscription_moves, lumo_test::router_types, lumo_test::router_names);

// Subscriptions follow their destinations into the router they move to;
// those of a router whose destinations a move assignment released remove
// nothing, and the moved-from router takes new subscriptions as a new one.
TYPED_TEST(subscription_moves, subscriptions_follow_their_destinations_when_routers_move) {
  using router = TypeParam;
  enum class move { construct, assign_to_empty, assign_to_subscribed, swap_member, swap_free, self_assign, self_swap };
  struct row {
    const char* name;
    move how;
  };
  const row rows[] = {
      {"move construction", move::construct},
      {"move assignment to a router without subscriptions", move::assign_to_empty},
      {"move assignment to a router with subscriptions", move::assign_to_subscribed},
      {"swap", move::swap_member},
      {"swap, found by lookup", move::swap_free},
      {"self move assignment", move::self_assign},
      {"self swap", move::self_swap},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    tally t;
    t.destructions.reserve(16);
    auto a = std::make_unique<router>();
    auto b = std::make_unique<router>();
    a->add_destination(probe(t, 0), 0);
    lumo::subscription on_a = lumo::subscribe(*a, probe(t, 1), 1);
    lumo::subscription on_b;
    if (rw.how == move::assign_to_subscribed || rw.how == move::swap_member || rw.how == move::swap_free) {
      on_b = lumo::subscribe(*b, probe(t, 2), 2);
    }
    router* holder = a.get();  // where probe 1 is afterwards
    router* other = b.get();   // where probe 2 is afterwards, if it still is
    switch (rw.how) {
      case move::construct:
        b = std::make_unique<router>(std::move(*a));
        holder = b.get();
        break;
      case move::assign_to_empty:
      case move::assign_to_subscribed:
        *b = std::move(*a);
        holder = b.get();
        other = nullptr;
        break;
      case move::swap_member:
        a->swap(*b);
        std::swap(holder, other);
        break;
      case move::swap_free:
        swap(*a, *b);
        std::swap(holder, other);
        break;
      case move::self_assign: {
        router& same = *a;
        *a = std::move(same);
        break;
      }
      case move::self_swap:
        a->swap(*a);
        break;
    }
    EXPECT_EQ(route(*holder, t, 0), (ids{1, 0}));
    t.destructions.clear();
    if (on_b) {
      on_b.reset();
      EXPECT_EQ(t.destructions, other != nullptr ? ids{2} : ids{}) << "the released destination's subscription";
      if (other != nullptr) {
        EXPECT_EQ(other->size(), 0u);
      }
    }
    on_a.reset();
    EXPECT_EQ(t.destructions.back(), 1);
    EXPECT_EQ(route(*holder, t, 0), ids{0});
    // The router moved from, or the other one, takes subscriptions anew.
    router& spare = holder == a.get() ? *b : *a;
    lumo::subscription fresh = lumo::subscribe(spare, probe(t, 3), 1);
    const lumo::destination_id fresh_id = fresh.id();
    EXPECT_TRUE(spare.contains(fresh_id));
    fresh.reset();
    EXPECT_FALSE(spare.contains(fresh_id));
    EXPECT_EQ(t.destructions.back(), 3);
  }
}

// A copy of the router is not a subscription's charge, and copying over a
// router leaves its subscriptions with it.
TYPED_TEST(subscription_moves, a_copy_is_not_the_subscriptions_charge) {
  using router = TypeParam;
  lumo::subscription s = lumo::subscribe(this->r, probe(this->t, 1), 1);
  router copy(this->r);
  s.reset();
  EXPECT_EQ(route(copy, this->t, 0), ids{1});
  EXPECT_EQ(route(this->r, this->t, 0), ids{});

  // The copied-over router keeps its subscriptions, and one may remove a
  // destination it got back from a copy that shared it.
  lumo::subscription again(copy, copy.add_destination(probe(this->t, 2), 2));
  router other(copy);
  other.add_destination(probe(this->t, 3), 0);
  copy = other;
  EXPECT_EQ(route(copy, this->t, 0), (ids{2, 1, 3}));
  again.reset();
  EXPECT_EQ(route(copy, this->t, 0), (ids{1, 3}));
  EXPECT_EQ(route(other, this->t, 0), (ids{2, 1, 3}));
}

}  // namespace
