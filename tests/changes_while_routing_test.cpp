// A destination may change the router that is routing it. The rules: an
// element goes to the destinations present when its routing starts, minus
// those removed since; what is added or set while it is routed waits for
// the next element (a nested one included); nothing is destroyed while it is
// being called; an exception keeps the changes made before it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::probe;
using lumo_test::tally;
using lines = std::vector<std::string>;

// Typed fixture: each destination it adds captures `this`, so all of them, at any nesting depth,
// append to the one shared `log` and act on the one router `r`.
template <typename Router>
class changes_while_routing : public testing::Test {
 protected:
  // A destination that logs "<name><element>" and then runs `action` for
  // the elements it acts on (all when `on` is negative).
  template <typename Action>
  lumo::destination_id add(const std::string& name, unsigned int priority, int on, Action action) {
    // In the expected logs a higher priority number is called first, and the default comes after
    // every destination.
    return r.add_destination(
        [this, name, on, action](const int& e) {
          log.push_back(name + std::to_string(e));
          if (on < 0 || e == on) {
            action(e);
          }
          // Never stops the element, so each destination present and the default all see it.
          return false;
        },
        priority);
  }
  lumo::destination_id add(const std::string& name, unsigned int priority) {
    // -2 is negative, so the no-op action runs for every element and only the log entry matters.
    return add(name, priority, -2, [](int) {});
  }
  void set_logging_default(const std::string& name) {
    r.set_default([this, name](const int& e) { log.push_back(name + std::to_string(e)); });
  }

  Router r;
  lines log;
};

// Runs each test once for each router type in lumo_test::router_types, named by
// lumo_test::router_names.
TYPED_TEST_SUITE(changes_while_routing, lumo_test::router_types, lumo_test::router_names);

TYPED_TEST(changes_while_routing, an_added_destination_waits_for_the_next_element_nested_ones_included) {
  this->add("a", 3, 1, [this](int) {
    this->add("b", 1);
    // No destination returns true, so the nested routing reports false.
    EXPECT_FALSE(this->r.distribute(2));
  });
  this->add("c", 2);
  this->set_logging_default("d");
  // Routing 1 logs a1. Then a adds b and routes 2 nested, where b already takes part: a2 c2 b2 d2.
  // Back in the outer routing, b is skipped, so c1 d1 follow. Routing 3 reaches all four.
  this->r.distribute(1);
  this->r.distribute(3);
  EXPECT_EQ(this->log, (lines{"a1", "a2", "c2", "b2", "d2", "c1", "d1", "a3", "c3", "b3", "d3"}));
}

TYPED_TEST(changes_while_routing, a_removed_destination_gets_nothing_more_not_even_the_element_in_flight) {
  lumo::destination_id later;
  // `later` is captured by reference and is assigned below, before anything is routed.
  this->add("a", 3, 1, [this, &later](int) { EXPECT_TRUE(this->r.remove_destination(later)); });
  this->add("b", 2);
  later = this->add("c", 1);
  this->set_logging_default("d");
  // During a1, a removes c, so the element in flight goes on to b and the default only: c1 never
  // appears.
  this->r.distribute(1);
  this->r.distribute(2);
  EXPECT_EQ(this->log, (lines{"a1", "b1", "d1", "a2", "b2", "d2"}));
}

TYPED_TEST(changes_while_routing, removal_from_a_nested_routing_reaches_the_outer_one) {
  lumo::destination_id last;
  this->add("a", 3, 1, [this](int) { this->r.distribute(2); });
  this->add("b", 2, 2, [this, &last](int) { this->r.remove_destination(last); });
  last = this->add("c", 1);
  // The nested routing of 2 removes c from inside b. Back in the outer routing of 1, b1 is logged
  // and c is skipped too. No default was set.
  this->r.distribute(1);
  EXPECT_EQ(this->log, (lines{"a1", "a2", "b2", "b1"}));
}

// Destroyed only after its own distribute has returned, which AddressSanitizer
// would also see.
struct removes_itself final : lumo::destination<int> {
  removes_itself(lumo::router<int>* r, lumo::destination_id* self, tally* t) : r(r), self(self), t(t) {}
  removes_itself(const removes_itself&) = default;
  removes_itself& operator=(const removes_itself&) = delete;
  // Records how many calls had finished when it dies. The temporary handed to add_destination dies
  // as well, with 0.
  ~removes_itself() override { t->destructions.push_back(calls); }
  bool distribute(const int&) override {
    EXPECT_TRUE(r->remove_destination(*self));
    ++calls;  // still alive
    t->visits.push_back(calls);
    return false;
  }
  lumo::router<int>* r;
  lumo::destination_id* self;
  tally* t;
  int calls = 0;
};

TEST(changes_while_routing_once, a_destination_removing_itself_is_destroyed_after_it_returns) {
  tally t;
  lumo::router<int> r;
  lumo::destination_id self;
  self = r.add_destination(removes_itself(&r, &self, &t), 1);
  // Forgets the destructions that adding caused, the temporary's among them.
  t.destructions.clear();
  r.distribute(0);
  EXPECT_EQ(t.visits, std::vector<int>{1});
  // One destruction, with calls at 1 and before `r` goes: the router released it once its own
  // distribute had returned.
  EXPECT_EQ(t.destructions, std::vector<int>{1});
  EXPECT_TRUE(r.empty());
}

TYPED_TEST(changes_while_routing, a_default_replaced_or_removed_while_routing_gets_the_element_neither_old_nor_new) {
  struct row {
    const char* change;
    void (*run)(TypeParam&, lines&);
    lines next;
  };
  const row rows[] = {
      {"set_default",
       [](TypeParam& r, lines& log) {
         r.set_default([&log](const int& e) { log.push_back("new" + std::to_string(e)); });
       },
       {"a2", "new2"}},
      {"remove_default", [](TypeParam& r, lines&) { EXPECT_TRUE(r.remove_default()); }, {"a2"}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.change);
    // Each row starts from an empty router and log. `rw` stays alive for the whole iteration that
    // uses it.
    this->r.clear();
    this->log.clear();
    this->add("a", 1, 1, [this, &rw](int) { rw.run(this->r, this->log); });
    this->set_logging_default("old");
    this->r.distribute(1);
    // Element 1 reaches neither the old default, replaced or removed during it, nor a new one.
    EXPECT_EQ(this->log, lines{"a1"});
    this->log.clear();
    this->r.distribute(2);
    EXPECT_EQ(this->log, rw.next);
  }
}

TYPED_TEST(changes_while_routing, a_default_replacing_itself_lives_until_its_call_returns) {
  tally t;
  int calls = 0;
  this->r.set_default([this, &t, &calls, keep = probe(t, 7)](const int&) {
    // Marks the capture as used. The capture ties probe 7's life to the old default.
    static_cast<void>(keep);
    this->r.set_default(probe(t, 8));
    ++calls;
    EXPECT_EQ(t.live, 2);  // the probes of the old default and of the new one
  });
  this->r.distribute(0);
  EXPECT_EQ(calls, 1);
  // Once the call has returned, the old default and its probe 7 are gone and only probe 8 remains.
  EXPECT_EQ(t.live, 1);
  this->r.clear();  // before `t` goes
}

TYPED_TEST(changes_while_routing, clearing_stops_the_element_and_releases_everything_after_routing) {
  tally t;
  this->add("a", 3, -1, [this, &t](int) {
    this->r.clear();
    EXPECT_GT(t.live, 0) << "nothing is destroyed while it may be called";
  });
  this->r.add_destination(probe(t, 1), 2);
  this->r.set_default(probe(t, 2));
  t.destructions.clear();
  EXPECT_FALSE(this->r.distribute(0));
  EXPECT_EQ(this->log, lines{"a0"});
  // The clear inside a stopped the element before probe 1 and the default.
  EXPECT_TRUE(t.visits.empty());
  // Everything was released once routing ended, though clear ran inside it.
  EXPECT_EQ(t.live, 0);
  EXPECT_TRUE(this->r.empty());
  EXPECT_FALSE(this->r.has_default());
}

TYPED_TEST(changes_while_routing, a_copy_made_while_routing_holds_what_is_present) {
  TypeParam copy;
  lumo::destination_id b;
  this->add("a", 3, 1, [this, &copy, &b](int) {
    this->r.remove_destination(b);
    this->add("n", 0);
    // The copy takes the router as it stands now: b gone, n present.
    copy = this->r;
  });
  b = this->add("b", 2);
  this->r.distribute(1);
  this->log.clear();
  // The copied destinations capture the same fixture, so they log here. a only logs, since it acts
  // on 1 only, and no default was ever set.
  copy.distribute(2);
  EXPECT_EQ(this->log, (lines{"a2", "n2"}));
}

TYPED_TEST(changes_while_routing, an_exception_keeps_the_changes_made_before_it) {
  lumo::destination_id b;
  this->add("a", 3, 1, [this, &b](int) {
    this->r.remove_destination(b);
    this->add("n", 0);
    throw std::runtime_error("after the changes");
  });
  b = this->add("b", 2);
  EXPECT_THROW(this->r.distribute(1), std::runtime_error);
  this->log.clear();
  this->r.distribute(2);
  EXPECT_EQ(this->log, (lines{"a2", "n2"}));
  // a and n.
  EXPECT_EQ(this->r.size(), 2u);
}

TYPED_TEST(changes_while_routing, distribute_says_whether_a_destination_stopped_the_element) {
  this->r.add_destination([](const int& e) { return e == 1; }, 1);
  EXPECT_TRUE(this->r.distribute(1));
  EXPECT_FALSE(this->r.distribute(2));
  this->r.set_default([](const int&) { return true; });
  EXPECT_FALSE(this->r.distribute(2)) << "the default's answer does not count";
  const int one = 1;
  // The pointer is taken as an iterator: the element it points to, 1, is stopped by the first
  // destination.
  EXPECT_TRUE(this->r.distribute(&one));
}

}  // namespace
