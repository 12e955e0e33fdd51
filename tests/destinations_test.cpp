// What add_destination and set_default accept: derived destinations (copied
// or moved), std::unique_ptr (adopted), and callables of every kind; and
// what they refuse.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::probe;
using lumo_test::tally;

// A callable that counts its copies and moves, and records what it saw.
struct counted_callable {
  explicit counted_callable(std::vector<int>* seen) : seen(seen) {}
  // Each copy adds one to the source's copies and keeps its moves, so the counts build up along
  // any chain of copies and moves from the first object.
  counted_callable(const counted_callable& other) : seen(other.seen), copies(other.copies + 1), moves(other.moves) {}
  // Each move adds one to moves and keeps copies as they were.
  counted_callable(counted_callable&& other) noexcept
      : seen(other.seen), copies(other.copies), moves(other.moves + 1) {}
  // With both assignments deleted, the router's object can only come from copy or move
  // construction, so the two counts cover every way it was made.
  counted_callable& operator=(const counted_callable&) = delete;
  counted_callable& operator=(counted_callable&&) = delete;
  ~counted_callable() = default;

  // Records how many copies and moves led to the router's object.
  bool operator()(const int&) const {
    // Packs both counts into one number: one copy and no moves logs 10, while no copy and one move
    // logs 1.
    seen->push_back(copies * 10 + moves);
    // False lets the element go on to the destinations after this one and to the default.
    return false;
  }
  std::vector<int>* seen;
  int copies = 0;
  int moves = 0;
};

// A plain function cannot capture the log, so each row that adds log_and_stop_at_two points this
// at its own log first.
std::vector<int>* function_log = nullptr;
bool log_and_stop_at_two(const int& element) {
  function_log->push_back(element);
  // True only for 2, so 2 stops here and never reaches the default, while 1 and 3 go on to it.
  return element == 2;
}

// Each kind of callable is added with the same priority to a router whose
// default logs 100; routing 1, 2, 3 shows what each call saw and whether it
// stopped the element.
TEST(callable_destinations, every_kind_routes_and_stops_as_its_result_says) {
  struct row {
    const char* kind;
    // The captureless lambdas in the rows convert to this pointer, so each row carries its own way
    // of adding a destination.
    void (*add)(lumo::router<int>&, std::vector<int>&);
    std::vector<int> expected;
  };
  // Routing 1, 2, 3 where only 2 stops gives {1, 100, 2, 3, 100}; a destination returning void
  // never stops an element, so in that row every element also reaches the default.
  const row rows[] = {
      {"lambda returning bool",
       [](lumo::router<int>& r, std::vector<int>& log) {
         r.add_destination(
             [&log](const int& e) {
               log.push_back(e);
               return e == 2;
             },
             1);
       },
       {1, 100, 2, 3, 100}},
      {"lambda returning void falls through",
       [](lumo::router<int>& r, std::vector<int>& log) { r.add_destination([&log](int e) { log.push_back(e); }, 1); },
       {1, 100, 2, 100, 3, 100}},
      {"mutable lambda keeps its state in the router's copy",
       [](lumo::router<int>& r, std::vector<int>& log) {
         r.add_destination(
             [&log, calls = 0](const int&) mutable {
               // calls lives in the router's copy of the lambda, so it counts 1, 2, 3 across the
               // three elements, and the second call stops its element.
               log.push_back(++calls);
               return calls == 2;
             },
             1);
       },
       {1, 100, 2, 3, 100}},
      {"callable returning const bool&",
       [](lumo::router<int>& r, std::vector<int>& log) {
         struct stop_flag {
           std::vector<int>* log;
           bool stop = false;
           // Returns a reference to its own member; the row expects the same routing as a plain
           // bool result.
           const bool& operator()(const int& e) {
             log->push_back(e);
             stop = e == 2;
             return stop;
           }
         };
         r.add_destination(stop_flag{&log}, 1);
       },
       {1, 100, 2, 3, 100}},
      {"callable returning bool&&",
       [](lumo::router<int>& r, std::vector<int>& log) {
         struct stop_flag {
           std::vector<int>* log;
           bool stop = false;
           bool&& operator()(const int& e) {
             log->push_back(e);
             stop = e == 2;
             // The cast makes the member an xvalue so that it binds to the bool&& return type.
             return static_cast<bool&&>(stop);
           }
         };
         r.add_destination(stop_flag{&log}, 1);
       },
       {1, 100, 2, 3, 100}},
      {"std::function",
       [](lumo::router<int>& r, std::vector<int>& log) {
         function_log = &log;
         // The std::function takes int by value while the wrapped function takes const int&; the
         // wrapper adapts the call.
         r.add_destination(std::function<bool(int)>(log_and_stop_at_two), 1);
       },
       {1, 100, 2, 3, 100}},
      {"function",
       [](lumo::router<int>& r, std::vector<int>& log) {
         function_log = &log;
         // Passed by name as a function, not as a pointer or a wrapper.
         r.add_destination(log_and_stop_at_two, 1);
       },
       {1, 100, 2, 3, 100}},
      {"function pointer",
       [](lumo::router<int>& r, std::vector<int>& log) {
         function_log = &log;
         bool (*f)(const int&) = &log_and_stop_at_two;
         r.add_destination(f, 1);
       },
       {1, 100, 2, 3, 100}},
      {"move-only lambda",
       [](lumo::router<int>& r, std::vector<int>& log) {
         // Owning a unique_ptr makes the lambda move-only, so it can only be added as an rvalue.
         auto stop_at = std::make_unique<int>(2);
         r.add_destination(
             [&log, stop_at = std::move(stop_at)](const int& e) {
               log.push_back(e);
               return e == *stop_at;
             },
             1);
       },
       {1, 100, 2, 3, 100}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.kind);
    std::vector<int> log;
    lumo::router<int> r;
    // Each row gets a fresh router and log, and the same default that logs 100.
    rw.add(r, log);
    r.set_default([&log](const int&) { log.push_back(100); });
    const std::vector<int> elements{1, 2, 3};
    r.distribute(elements.begin(), elements.end());
    EXPECT_EQ(log, rw.expected);
  }
}

TEST(callable_destinations, lvalue_is_copied_once_and_rvalue_moved_once) {
  std::vector<int> seen;
  lumo::router<int> r;
  // A const lvalue can only be copied, never moved from.
  const counted_callable original(&seen);
  r.add_destination(original, 1);
  // The temporary reaches the router's default by one move, and the default logs second because
  // the destination returned false.
  r.set_default(counted_callable(&seen));
  r.distribute(0);
  EXPECT_EQ(seen, (std::vector<int>{10, 1}));  // one copy; then one move
}

TEST(callable_destinations, an_exception_from_the_callable_propagates_and_the_router_stays_usable) {
  lumo::router<int> r;
  int reached = 0;
  // Priority 2 is visited before priority 1, so the throw for element 1 leaves routing before
  // reached is counted.
  r.add_destination(
      [](const int& e) {
        if (e == 1) {
          throw std::runtime_error("no");
        }
        return false;
      },
      2);
  r.add_destination([&reached](const int&) { ++reached; }, 1);
  EXPECT_THROW(r.distribute(1), std::runtime_error);
  EXPECT_EQ(reached, 0);
  // Element 2 passes the first destination and reaches the second, so the throw left both
  // destinations in place.
  EXPECT_FALSE(r.distribute(2));
  EXPECT_EQ(reached, 1);
}

TEST(derived_destinations, rvalue_is_moved_not_copied) {
  tally t;
  lumo::router<int> r;
  // probe(t, 1) is a temporary, so the router takes it with one move and no copy.
  r.add_destination(probe(t, 1), 1);
  EXPECT_EQ(t.copies, 0);
  EXPECT_EQ(t.moves, 1);
}

struct move_only_destination final : lumo::destination<int> {
  // Holding hits through a unique_ptr makes the class move-only.
  explicit move_only_destination(int* hits) : hits(std::make_unique<int*>(hits)) {}
  bool distribute(const int&) override {
    ++**hits;
    return false;
  }
  std::unique_ptr<int*> hits;
};

TEST(derived_destinations, move_only_destination_is_accepted_as_an_rvalue) {
  int hits = 0;
  lumo::ordered_router<int> r;
  r.add_destination(move_only_destination(&hits), 1);
  r.set_default(move_only_destination(&hits));
  r.distribute(0);
  // Both the destination and the default return false for the element, so each counts once.
  EXPECT_EQ(hits, 2);
}

TEST(derived_destinations, a_throwing_move_leaves_the_router_unchanged) {
  tally t;
  lumo::router<int> r;
  r.add_destination(probe(t, 0), 1);
  r.set_default(probe(t, 100));
  // From here on every probe move throws, so both calls below fail with move_failure.
  t.moves_throw = true;
  EXPECT_THROW(r.add_destination(probe(t, 1), 2), lumo_test::move_failure);
  EXPECT_THROW(r.set_default(probe(t, 2)), lumo_test::move_failure);
  t.moves_throw = false;
  // Routing still visits only the probe tagged 0 and the default tagged 100, and t.live stays at
  // 2.
  EXPECT_EQ(lumo_test::route(r, t, 5), (std::vector<int>{0, 100}));
  EXPECT_EQ(t.live, 2);
}

// A concrete base class and one derived from it, as a user's filter
// hierarchy might have.
struct base_filter : lumo::destination<int> {
  explicit base_filter(std::vector<int>* log) : log(log) {}
  // Logs 0, where derived_filter logs 1, so the log shows which override ran.
  bool distribute(const int&) override {
    log->push_back(0);
    return false;
  }
  std::vector<int>* log;
};

struct derived_filter final : base_filter {
  using base_filter::base_filter;
  bool distribute(const int&) override {
    log->push_back(1);
    return false;
  }
};

struct abstract_filter : lumo::destination<int> {
  virtual int kind() const = 0;
};

struct concrete_filter final : abstract_filter {
  concrete_filter(tally& t, int* copies) : t(&t), copies(copies) {}
  // Counts every copy through the shared pointer, so the test can assert there were none.
  concrete_filter(const concrete_filter& other) : abstract_filter(other), t(other.t), copies(other.copies) {
    ++*copies;
  }
  concrete_filter& operator=(const concrete_filter&) = delete;
  // Logs kind() on destruction, so the test can count how many objects the router destroyed.
  ~concrete_filter() override { t->destructions.push_back(kind()); }
  int kind() const override { return 7; }
  bool distribute(const int&) override {
    t->visits.push_back(kind());
    return false;
  }
  tally* t;
  int* copies;
};

TEST(owned_destinations, unique_ptr_is_adopted_without_a_copy_even_through_an_abstract_base) {
  tally t;
  int copies = 0;
  std::vector<std::unique_ptr<abstract_filter>> filters;
  filters.push_back(std::make_unique<concrete_filter>(t, &copies));
  filters.push_back(std::make_unique<concrete_filter>(t, &copies));
  {
    lumo::router<int> r;
    for (auto& f : filters) {
      // Adopting takes ownership and leaves each source unique_ptr null.
      EXPECT_TRUE(r.add_destination(std::move(f), 1));
      EXPECT_EQ(f, nullptr);
    }
    // The unique_ptr<concrete_filter> is converted to unique_ptr<destination<int>> before
    // set_default takes it.
    r.set_default(std::unique_ptr<lumo::destination<int>>(std::make_unique<concrete_filter>(t, &copies)));
    EXPECT_EQ(lumo_test::route(r, t, 0), (std::vector<int>{7, 7, 7}));
  }
  // All three objects were used through their pointers and destroyed when r went out of scope,
  // with no copy along the way.
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(t.destructions.size(), 3u);
}

TEST(refused_destinations, are_refused_with_invalid_argument_and_leave_the_router_unchanged) {
  std::vector<int> log;
  const derived_filter derived(&log);
  // A derived_filter seen through its concrete base, whose static type differs from the object's;
  // each row expects the router to refuse it.
  const base_filter& through_base = derived;
  struct row {
    const char* what;
    void (*call)(lumo::router<int>&, const base_filter&);
  };
  const row rows[] = {
      {"add_destination through a reference to a concrete base",
       [](lumo::router<int>& r, const base_filter& f) { r.add_destination(f, 1); }},
      {"set_default through a reference to a concrete base",
       [](lumo::router<int>& r, const base_filter& f) { r.set_default(f); }},
      {"add_destination of a null unique_ptr",
       [](lumo::router<int>& r, const base_filter&) { r.add_destination(std::unique_ptr<base_filter>(), 1); }},
      {"set_default of a null unique_ptr",
       [](lumo::router<int>& r, const base_filter&) { r.set_default(std::unique_ptr<base_filter>()); }},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.what);
    lumo::router<int> r;
    // One base_filter is already added, so after a refusal the size of 1, the missing default and
    // the single 0 logged show that nothing changed.
    r.add_destination(base_filter(&log), 1);
    try {
      rw.call(r, through_base);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      // The refusal's message must mention std::unique_ptr.
      EXPECT_NE(std::string(e.what()).find("std::unique_ptr"), std::string::npos) << e.what();
    }
    EXPECT_EQ(r.size(), 1u);
    EXPECT_FALSE(r.has_default());
    log.clear();
    r.distribute(0);
    EXPECT_EQ(log, std::vector<int>{0});
  }
  // The same object passed as what it is, or through a unique_ptr, works.
  lumo::router<int> r;
  // Passed as its own final type, it is copied and added, and the unique_ptr below is adopted;
  // both log 1.
  r.add_destination(derived, 1);
  r.add_destination(std::make_unique<derived_filter>(&log), 1);
  log.clear();
  r.distribute(0);
  EXPECT_EQ(log, (std::vector<int>{1, 1}));
}

template <typename Router>
class empty_callables : public testing::Test {};
// Runs once for each type in lumo_test::every_router_type.
TYPED_TEST_SUITE(empty_callables, lumo_test::every_router_type, lumo_test::router_names);

// Each row passes a different signature and value category, since the check
// must not depend on either.
TYPED_TEST(empty_callables, are_refused_with_invalid_argument_and_leave_the_router_unchanged) {
  using Router = TypeParam;
  struct row {
    const char* what;
    const char* message;  // what the refusal must name
    void (*call)(Router&);
  };
  const row rows[] = {
      {"add_destination of a null function pointer", "null function pointer",
       [](Router& r) { r.add_destination(static_cast<bool (*)(const int&)>(nullptr), 2); }},
      {"set_default of a null function pointer", "null function pointer",
       [](Router& r) {
         // A noexcept pointer taking int by value, a different signature from the row above.
         void (*const f)(int) noexcept = nullptr;
         r.set_default(f);
       }},
      {"add_destination of an empty std::function", "empty std::function",
       [](Router& r) { r.add_destination(std::function<bool(const int&)>(), 2); }},
      {"set_default of an empty std::function", "empty std::function",
       [](Router& r) {
         const std::function<void(int)> f;
         r.set_default(f);
       }},
      {"add_destination of a null function pointer that takes its own id", "null function pointer",
       [](Router& r) { r.add_destination(static_cast<void (*)(lumo::destination_id, const int&)>(nullptr), 2); }},
      {"add_destination of an empty std::function that takes its own id", "empty std::function",
       [](Router& r) {
         const std::function<bool(lumo::destination_id, const int&)> f;
         r.add_destination(f, 2);
       }},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.what);
    tally t;
    Router r;
    // A destination and a default are in place before the refused call, so routing 0 afterwards
    // must still give 1, then 100.
    r.add_destination(probe(t, 1), 1);
    r.set_default(probe(t, 100));
    try {
      rw.call(r);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(rw.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.has_default());
    EXPECT_EQ(lumo_test::route(r, t, 0), (std::vector<int>{1, 100}));
  }
}

// A callable whose operator bool reports something of its own, not that it
// is empty.
struct muted_logger {
  std::vector<int>* log;
  explicit operator bool() const { return false; }
  bool operator()(const int& e) const {
    log->push_back(e);
    return false;
  }
};

TYPED_TEST(empty_callables, a_class_whose_operator_bool_is_false_is_still_added_and_called) {
  std::vector<int> log;
  TypeParam r;
  // Although muted_logger's operator bool returns false, both the destination and the default are
  // called, logging 5 twice.
  r.add_destination(muted_logger{&log}, 1);
  r.set_default(muted_logger{&log});
  r.distribute(5);
  EXPECT_EQ(log, (std::vector<int>{5, 5}));
}

}  // namespace
