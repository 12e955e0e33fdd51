// Destinations that know their own id: a callable taking (destination_id,
// const T&) is called with the id that adding it returned, and may remove
// itself by it. Also the order of ids, which lets them key ordered
// containers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router_types.hpp"

namespace {

// What the destinations of a test saw: (id value, element), with 0 for a
// destination that takes no id.
using calls = std::vector<std::pair<std::uint64_t, int>>;

calls* function_log = nullptr;
bool log_and_stop_at_two(lumo::destination_id self, const int& element) {
  function_log->emplace_back(self.value(), element);
  return element == 2;
}

template <typename Router>
class own_ids : public testing::Test {};
TYPED_TEST_SUITE(own_ids, lumo_test::every_router_type, lumo_test::router_names);

// Each row adds one kind of callable between another own-id destination
// (more urgent, never stopping) and one that takes no id (less urgent): each
// must see its own id on every call, and its result must stop the element
// or not as it says.
TYPED_TEST(own_ids, each_call_gets_the_id_that_adding_returned_and_its_result_counts) {
  using Router = TypeParam;
  struct row {
    const char* kind;
    lumo::destination_id (*add)(Router&, calls&);
    bool stops_two;
  };
  const row rows[] = {
      {"lambda returning bool",
       [](Router& r, calls& log) {
         return r.add_destination(
             [&log](lumo::destination_id self, const int& e) {
               log.emplace_back(self.value(), e);
               return e == 2;
             },
             2);
       },
       true},
      {"lambda returning void falls through",
       [](Router& r, calls& log) {
         return r.add_destination([&log](lumo::destination_id self, int e) { log.emplace_back(self.value(), e); }, 2);
       },
       false},
      {"callable taking the id by const reference and returning const bool&",
       [](Router& r, calls& log) {
         struct stop_flag {
           calls* log;
           bool stop = false;
           const bool& operator()(const lumo::destination_id& self, const int& e) {
             log->emplace_back(self.value(), e);
             stop = e == 2;
             return stop;
           }
         };
         return r.add_destination(stop_flag{&log}, 2);
       },
       true},
      {"function pointer",
       [](Router& r, calls& log) {
         function_log = &log;
         bool (*f)(lumo::destination_id, const int&) = &log_and_stop_at_two;
         return r.add_destination(f, 2);
       },
       true},
      {"std::function returning void",
       [](Router& r, calls& log) {
         return r.add_destination(
             std::function<void(lumo::destination_id, const int&)>(
                 [&log](lumo::destination_id self, const int& e) { log.emplace_back(self.value(), e); }),
             2);
       },
       false},
      {"move-only mutable lambda",
       [](Router& r, calls& log) {
         auto stop_at = std::make_unique<int>(2);
         return r.add_destination(
             [&log, stop_at = std::move(stop_at)](lumo::destination_id self, const int& e) mutable {
               log.emplace_back(self.value(), e);
               return e == *stop_at;
             },
             2);
       },
       true},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.kind);
    calls log;
    Router r;
    const lumo::destination_id first =
        r.add_destination([&log](lumo::destination_id self, const int& e) { log.emplace_back(self.value(), e); }, 3);
    const lumo::destination_id id = rw.add(r, log);
    r.add_destination([&log](const int& e) { log.emplace_back(0, e); }, 1);
    ASSERT_TRUE(id);
    ASSERT_NE(id, first);
    calls expected;
    for (const int e : {1, 2, 3}) {
      const bool stopped = rw.stops_two && e == 2;
      EXPECT_EQ(r.distribute(e), stopped) << "element " << e;
      expected.emplace_back(first.value(), e);
      expected.emplace_back(id.value(), e);
      if (!stopped) {
        expected.emplace_back(0, e);
      }
    }
    EXPECT_EQ(log, expected);
  }
}

// Counts the destructions of the callable that holds it, and whether one
// came while that callable was being called.
struct lifetime {
  int destroyed = 0;
  bool calling = false;
  bool destroyed_while_called = false;
};

struct lifetime_token {
  explicit lifetime_token(lifetime* l) : l(l) {}
  lifetime_token(lifetime_token&& other) noexcept : l(std::exchange(other.l, nullptr)) {}
  lifetime_token(const lifetime_token&) = delete;
  lifetime_token& operator=(const lifetime_token&) = delete;
  lifetime_token& operator=(lifetime_token&&) = delete;
  ~lifetime_token() {
    if (l != nullptr) {
      ++l->destroyed;
      l->destroyed_while_called = l->destroyed_while_called || l->calling;
    }
  }
  lifetime* l;
};

TYPED_TEST(own_ids, a_one_shot_removes_itself_by_its_id_and_is_destroyed_once_its_call_has_returned) {
  TypeParam r;
  lifetime life;
  std::vector<int> seen;
  std::vector<bool> removals;
  const lumo::destination_id id = r.add_destination(
      [&r, &seen, &removals, token = lifetime_token(&life)](lumo::destination_id self, const int& e) {
        token.l->calling = true;
        seen.push_back(e);
        removals.push_back(r.remove_destination(self));
        token.l->calling = false;
        return true;
      },
      1);
  r.set_default([&seen](const int& e) { seen.push_back(100 + e); });
  EXPECT_TRUE(r.distribute(1));
  EXPECT_EQ(life.destroyed, 1);
  EXPECT_FALSE(life.destroyed_while_called);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.distribute(2));
  EXPECT_FALSE(r.remove_destination(id));
  EXPECT_EQ(seen, (std::vector<int>{1, 102}));
  EXPECT_EQ(removals, std::vector<bool>{true});
}

// One of a destination's overloads takes the id; routers keep calling the
// other, as they did before they could pass one.
TYPED_TEST(own_ids, a_callable_that_can_be_called_both_ways_is_given_the_element_alone) {
  struct both_ways {
    std::vector<std::string>* log;
    bool operator()(const int&) const {
      log->emplace_back("element");
      return false;
    }
    bool operator()(lumo::destination_id, const int&) const {
      log->emplace_back("id and element");
      return true;
    }
  };
  std::vector<std::string> log;
  TypeParam r;
  r.add_destination(both_ways{&log}, 1);
  r.set_default(both_ways{&log});
  EXPECT_FALSE(r.distribute(0));
  EXPECT_EQ(log, (std::vector<std::string>{"element", "element"}));
}

template <typename Router>
class own_ids_in_copies : public testing::Test {};
TYPED_TEST_SUITE(own_ids_in_copies, lumo_test::router_types, lumo_test::router_names);

// A copy shares the destination, and so its id: the destination removes
// itself from whichever router it is told to, and the other keeps it.
TYPED_TEST(own_ids_in_copies, a_copy_calls_it_with_the_same_id_and_answers_to_it) {
  TypeParam original;
  TypeParam* remove_from = nullptr;
  std::vector<std::uint64_t> seen;
  const lumo::destination_id id = original.add_destination(
      [&remove_from, &seen](lumo::destination_id self, const int&) {
        seen.push_back(self.value());
        EXPECT_TRUE(remove_from->remove_destination(self));
      },
      1);
  TypeParam copy(original);
  remove_from = &copy;
  copy.distribute(0);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(original.size(), 1u);
  remove_from = &original;
  original.distribute(0);
  EXPECT_TRUE(original.empty());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{id.value(), id.value()}));
}

// Every pair of a null id and ids added in order, compared every way: the
// order must be the order of the values and agree with ==.
TEST(destination_id_order, compares_by_value_and_agrees_with_equality) {
  lumo::router<int> r;
  lumo::concurrent_router<int> shared;
  // One thread's adds, to routers of different kinds, in this order.
  const lumo::destination_id a = r.add_destination([](const int&) {}, 1);
  const lumo::destination_id b = shared.add_destination([](const int&) {}, 9);
  const lumo::destination_id c = r.add_destination([](const int&) {}, 0);
  const lumo::destination_id ids[] = {lumo::destination_id(), a, b, c};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      SCOPED_TRACE(testing::Message() << "ids " << i << " and " << j);
      const lumo::destination_id x = ids[i];
      const lumo::destination_id y = ids[j];
      EXPECT_EQ(x < y, i < j);
      EXPECT_EQ(x <= y, i <= j);
      EXPECT_EQ(x > y, i > j);
      EXPECT_EQ(x >= y, i >= j);
      EXPECT_EQ(x == y, !(x < y) && !(y < x));
    }
  }
}

// Two threads take turns adding, each handing over once its adds have
// returned, so every add happens after the one before it: the ids must
// grow across the threads and router kinds as they do on one thread. Runs
// longer than a thread draws ids for at once, and runs of one, both.
TEST(destination_id_order, adds_made_by_turns_on_two_threads_get_increasing_ids) {
  struct runs {
    int first;   // adds per turn of the first thread
    int second;  // and of the second
  };
  for (const runs turns : {runs{1, 1}, runs{70, 1}, runs{1, 70}, runs{130, 3}}) {
    SCOPED_TRACE(testing::Message() << "turns of " << turns.first << " and " << turns.second);
    lumo::router<int> r;
    lumo::ordered_router<int> ordered;
    lumo::concurrent_router<int> shared;
    std::mutex m;
    std::condition_variable handed_over;
    int turn = 0;
    std::vector<lumo::destination_id> ids;
    auto take_turns = [&](int me, int run) {
      for (int round = 0; round < 10; ++round) {
        std::unique_lock<std::mutex> lock(m);
        handed_over.wait(lock, [&] { return turn == me; });
        for (int i = 0; i < run; ++i) {
          auto ignore = [](const int&) {};
          switch (ids.size() % 3) {
            case 0:
              ids.push_back(r.add_destination(ignore, 0));
              break;
            case 1:
              ids.push_back(ordered.add_destination(ignore, 0));
              break;
            default:
              ids.push_back(shared.add_destination(ignore, 0));
              break;
          }
        }
        turn = 1 - me;
        handed_over.notify_all();
      }
    };
    std::thread second(take_turns, 1, turns.second);
    take_turns(0, turns.first);
    second.join();
    ASSERT_EQ(ids.size(), 10u * static_cast<std::size_t>(turns.first + turns.second));
    for (std::size_t i = 1; i < ids.size(); ++i) {
      ASSERT_LT(ids[i - 1], ids[i]) << "add " << i;
    }
  }
}

TEST(destination_id_order, keys_ordered_containers) {
  lumo::ordered_router<int> r;
  std::vector<lumo::destination_id> added;
  added.reserve(5);
  for (int i = 0; i < 5; ++i) {
    added.push_back(r.add_destination([](const int&) {}, static_cast<unsigned int>(i % 2)));
  }
  const std::set<lumo::destination_id> set{added[3], added[0], added[4], added[0], added[1], added[2]};
  EXPECT_EQ(std::vector<lumo::destination_id>(set.begin(), set.end()), added);
  std::map<lumo::destination_id, int> removed_at;
  for (int i = 4; i >= 0; i -= 2) {
    removed_at[added[static_cast<std::size_t>(i)]] = i;
    EXPECT_TRUE(r.remove_destination(added[static_cast<std::size_t>(i)]));
  }
  EXPECT_EQ(removed_at.size(), 3u);
  EXPECT_EQ(removed_at.begin()->first, added[0]);
  EXPECT_EQ(removed_at.at(added[2]), 2);
  EXPECT_EQ(removed_at.count(added[1]), 0u);
}

}  // namespace
