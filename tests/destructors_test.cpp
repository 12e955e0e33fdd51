// A destination's destructor may call the router that held it: whichever
// call destroys it, the destructor finds the router whole, as that call left
// it, and its own changes stay. Every router kind, every call that destroys
// a destination, and each kind of change a destructor makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "router_types.hpp"

namespace {

using ids = std::vector<int>;

// Ids that the destinations below log when offered an element.
constexpr int companion_id = 1;
constexpr int bystander_id = 2;
constexpr int subject_id = 3;
constexpr int added_id = 5;
constexpr int remover_id = 9;
constexpr int default_id = 99;
constexpr int new_default_id = 98;
constexpr int destroyed = -1;  // logged by the subject's destructor

// A destination that logs its id and lets every element fall through.
auto logging(std::vector<int>& log, int id) {
  return [&log, id](const int&) { log.push_back(id); };
}

// The destination whose destructor calls the router.
class subject final : public lumo::destination<int> {
 public:
  subject(std::vector<int>& log, std::function<void()> on_destroy) : log_(&log), on_destroy_(std::move(on_destroy)) {}
  subject(const subject&) = delete;
  subject& operator=(const subject&) = delete;
  ~subject() override {
    log_->push_back(destroyed);
    on_destroy_();
  }
  bool distribute(const int&) override {
    log_->push_back(subject_id);
    return false;
  }

 private:
  std::vector<int>* log_;
  std::function<void()> on_destroy_;
};

enum class destroying_call { remove_destination, clear, set_default, remove_default, end_of_routing };
enum class change { remove_other, add, clear, route };

std::string name_of(destroying_call c) {
  switch (c) {
    case destroying_call::remove_destination:
      return "remove_destination";
    case destroying_call::clear:
      return "clear";
    case destroying_call::set_default:
      return "set_default";
    case destroying_call::remove_default:
      return "remove_default";
    case destroying_call::end_of_routing:
      return "end of the routing that removed it";
  }
  return "?";
}

std::string name_of(change c) {
  switch (c) {
    case change::remove_other:
      return "removes another";
    case change::add:
      return "adds";
    case change::clear:
      return "clears";
    case change::route:
      return "routes";
  }
  return "?";
}

// Whether the subject is the default rather than a destination.
bool subject_is_default(destroying_call c) {
  return c == destroying_call::set_default || c == destroying_call::remove_default;
}

// What an element routed through the router meets, as a sorted list of ids
// (the default's included), right after the destroying call returned.
ids after_call(destroying_call c) {
  switch (c) {
    case destroying_call::remove_destination:
      return {companion_id, bystander_id, default_id};
    case destroying_call::clear:
      return {};
    case destroying_call::set_default:
      return {companion_id, bystander_id, new_default_id};
    case destroying_call::remove_default:
      return {companion_id, bystander_id};
    case destroying_call::end_of_routing:
      return {companion_id, bystander_id, remover_id, default_id};
  }
  return {};
}

// The same after the destructor's change.
ids after_change(destroying_call c, change ch) {
  ids expected = after_call(c);
  switch (ch) {
    case change::remove_other:
      expected.erase(std::remove(expected.begin(), expected.end(), companion_id), expected.end());
      break;
    case change::add:
      expected.push_back(added_id);
      break;
    case change::clear:
      expected.clear();
      break;
    case change::route:
      break;
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

template <typename Router>
ids met_by_an_element(Router& r, std::vector<int>& log) {
  log.clear();
  r.distribute(0);
  ids met = log;
  std::sort(met.begin(), met.end());
  log.clear();
  return met;
}

template <typename Router>
class destructors : public testing::Test {};

TYPED_TEST_SUITE(destructors, lumo_test::every_router_type, lumo_test::router_names);

TYPED_TEST(destructors, a_destructor_finds_the_router_as_the_call_left_it_and_its_change_stays) {
  const destroying_call calls[] = {destroying_call::remove_destination, destroying_call::clear,
                                   destroying_call::set_default, destroying_call::remove_default,
                                   destroying_call::end_of_routing};
  const change changes[] = {change::remove_other, change::add, change::clear, change::route};
  for (const destroying_call call : calls) {
    for (const change ch : changes) {
      SCOPED_TRACE(name_of(call) + ", then the destructor " + name_of(ch));
      std::vector<int> log;
      ids seen_by_destructor;
      int destructions = 0;
      TypeParam r;
      lumo::destination_id companion;
      auto on_destroy = [&] {
        ++destructions;
        switch (ch) {
          case change::remove_other:
            EXPECT_EQ(r.remove_destination(companion), call != destroying_call::clear);
            break;
          case change::add:
            r.add_destination(logging(log, added_id), lumo::normal_priority);
            break;
          case change::clear:
            r.clear();
            break;
          case change::route: {
            std::vector<int> inner;
            std::swap(inner, log);
            seen_by_destructor = met_by_an_element(r, log);
            std::swap(inner, log);
            break;
          }
        }
      };
      // The subject is neither the first nor the last destination added, so
      // that taking it out moves others around it.
      companion = r.add_destination(logging(log, companion_id), lumo::normal_priority);
      auto made = std::make_unique<subject>(log, on_destroy);
      lumo::destination_id subject_handle;
      if (subject_is_default(call)) {
        r.set_default(std::move(made));
      } else {
        subject_handle = r.add_destination(std::move(made), lumo::high_priority);
        r.set_default(logging(log, default_id));
      }
      r.add_destination(logging(log, bystander_id), lumo::low_priority);
      if (call == destroying_call::end_of_routing) {
        r.add_destination(
            [&r, &log, subject_handle](const int& e) {
              log.push_back(remover_id);
              if (e == 7) {
                EXPECT_TRUE(r.remove_destination(subject_handle));
              }
            },
            lumo::urgent_priority);
      }
      log.clear();

      switch (call) {
        case destroying_call::remove_destination:
          EXPECT_TRUE(r.remove_destination(subject_handle));
          break;
        case destroying_call::clear:
          r.clear();
          break;
        case destroying_call::set_default:
          r.set_default(logging(log, new_default_id));
          break;
        case destroying_call::remove_default:
          EXPECT_TRUE(r.remove_default());
          break;
        case destroying_call::end_of_routing:
          r.distribute(7);
          // Destroyed once the element had reached the default, not while
          // it was routed, and not offered the element after its removal.
          ASSERT_FALSE(log.empty());
          EXPECT_EQ(log.back(), destroyed);
          log.pop_back();
          std::sort(log.begin(), log.end());
          EXPECT_EQ(log, (ids{companion_id, bystander_id, remover_id, default_id}));
          break;
      }
      EXPECT_EQ(destructions, 1);
      if (ch == change::route) {
        ids expected = after_call(call);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen_by_destructor, expected);
      }
      const ids expected = after_change(call, ch);
      EXPECT_EQ(met_by_an_element(r, log), expected);
      EXPECT_EQ(r.size(), static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), [](int id) {
                  return id != default_id && id != new_default_id;
                })));
    }
  }
}

}  // namespace

// clear() destroys the default first, then the destinations in visiting
// order: at once, or when the routing that cleared ends.
TYPED_TEST(destructors, clear_destroys_the_default_first_then_in_visiting_order) {
  for (const bool while_routing : {false, true}) {
    SCOPED_TRACE(while_routing ? "cleared while routing" : "cleared outside a routing");
    std::string order;
    struct named final : lumo::destination<int> {
      named(std::string& log, char c) : log_(&log), c_(c) {}
      named(const named&) = delete;
      named& operator=(const named&) = delete;
      ~named() override { *log_ += c_; }
      bool distribute(const int&) override { return false; }
      std::string* log_;
      char c_;
    };
    TypeParam r;
    // Added first and most urgent, so that every kind visits a, b, c.
    r.add_destination([&r](const int& e) { e == 1 ? r.clear() : void(); }, 9);
    r.set_default(std::make_unique<named>(order, 'D'));
    r.add_destination(std::make_unique<named>(order, 'a'), 3);
    r.add_destination(std::make_unique<named>(order, 'b'), 2);
    r.add_destination(std::make_unique<named>(order, 'c'), 1);
    if (while_routing) {
      r.distribute(1);
    } else {
      r.clear();
    }
    EXPECT_EQ(order, "Dabc");
  }
}

// Whether a routing holds the slot array is decided by what it reads, not
// by where an empty array's storage is: a destination added and removed
// inside a routing that started with none is destroyed by its removal,
// whatever room the array had.
template <typename Router>
class slot_array_destructors : public testing::Test {};
TYPED_TEST_SUITE(slot_array_destructors, lumo_test::router_types, lumo_test::router_names);

TYPED_TEST(slot_array_destructors,
           a_destination_added_and_removed_in_a_routing_that_read_no_slot_goes_with_its_removal) {
  for (const bool with_room : {false, true}) {
    SCOPED_TRACE(with_room ? "with room reserved" : "without room");
    std::vector<int> log;
    TypeParam r;
    if (with_room) {
      r.reserve(4);
    }
    r.set_default([&r, &log](const int&) {
      const lumo::destination_id id = r.add_destination(std::make_unique<subject>(log, [] {}), lumo::normal_priority);
      log.push_back(0);
      r.remove_destination(id);
      log.push_back(1);
    });
    r.distribute(0);
    EXPECT_EQ(log, (ids{0, destroyed, 1}));
  }
}
