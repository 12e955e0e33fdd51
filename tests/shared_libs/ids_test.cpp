// Ids issued by the test program and by two shared libraries built with
// hidden visibility, each with its own copy of lumo's code, name one
// destination only, whoever made the router and whoever removes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "party.hpp"

namespace {

using lumo_test::operations_of;
using lumo_test::parties;
using lumo_test::party;

template <typename R>
class shared_libs : public ::testing::Test {};
using router_kinds = ::testing::Types<lumo::router<int>, lumo::ordered_router<int>, lumo::concurrent_router<int>>;
struct router_kind_names {
  template <typename R>
  static std::string GetName(int) {  // NOLINT(readability-identifier-naming): the name gtest calls
    if constexpr (std::is_same_v<R, lumo::router<int>>) {
      return "router";
    } else if constexpr (std::is_same_v<R, lumo::ordered_router<int>>) {
      return "ordered_router";
    } else {
      return "concurrent_router";
    }
  }
};
TYPED_TEST_SUITE(shared_libs, router_kinds, router_kind_names);

// Each party adds one destination to a router made by each party in turn,
// so that parties that start in step issue ids in step: had each a sequence
// of its own, each router's three ids would be equal. CTest runs each case
// in a process of its own, where they start in step.
TYPED_TEST(shared_libs, ids_from_every_party_are_distinct_and_remove_only_their_own_destination) {
  using R = TypeParam;
  std::set<std::uint64_t> every_id;
  for (const party* maker : parties()) {
    SCOPED_TRACE(std::string("router made by ") + maker->name);
    const std::unique_ptr<R> r = operations_of<R>(*maker).make();
    std::vector<int> seen;
    std::array<lumo::destination_id, 3> ids;
    for (std::size_t p = 0; p < parties().size(); ++p) {
      ids[p] = operations_of<R>(*parties()[p]).add(*r, static_cast<int>(p), &seen);
      every_id.insert(ids[p].value());
    }
    // Each party's destination goes in turn, removed by the next party.
    for (std::size_t p = 0; p < parties().size(); ++p) {
      SCOPED_TRACE(std::string("removing the destination of ") + parties()[p]->name);
      const auto& remover = operations_of<R>(*parties()[(p + 1) % parties().size()]);
      EXPECT_TRUE(remover.remove(*r, ids[p]));
      EXPECT_FALSE(remover.remove(*r, ids[p]));
      seen.clear();
      operations_of<R>(*maker).distribute(*r, 0);
      std::vector<int> expected;
      for (std::size_t left = p + 1; left < parties().size(); ++left) {
        expected.push_back(static_cast<int>(left));
      }
      // router<T>'s heap erase may reorder equal priorities.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, expected);
    }
  }
  EXPECT_EQ(every_id.size(), 3 * parties().size());
}

// Each party draws ids through a copy of lumo's code of its own, and so
// through a block of ids of its own on the same thread. Adds made one after
// another, through parties in the order of each row, must still get
// increasing ids, and an ordered_router, which sorts equal priorities by id,
// must visit them in the order they were added.
TYPED_TEST(shared_libs, ids_grow_in_the_order_of_adding_whichever_party_adds) {
  using R = TypeParam;
  struct row {
    const char* name;
    std::vector<std::size_t> adders;  // the party of each add, in order
  };
  auto run_of = [](std::size_t party, std::size_t n) { return std::vector<std::size_t>(n, party); };
  auto joined = [](const std::vector<std::vector<std::size_t>>& runs) {
    std::vector<std::size_t> all;
    for (const auto& run : runs) {
      all.insert(all.end(), run.begin(), run.end());
    }
    return all;
  };
  const row rows[] = {
      {"each party in turn", {0, 1, 2, 0, 1, 2, 2, 1, 0}},
      {"the libraries by turns", {1, 2, 1, 2, 1, 2}},
      {"a run longer than a block, then the others", joined({run_of(1, 70), {2, 0}, run_of(1, 3)})},
      {"a run in each party, back and forth", joined({run_of(2, 5), run_of(0, 5), run_of(2, 5), run_of(1, 65)})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::unique_ptr<R> router = operations_of<R>(*parties()[0]).make();
    std::vector<int> seen;
    std::vector<lumo::destination_id> ids;
    for (std::size_t i = 0; i < r.adders.size(); ++i) {
      ids.push_back(operations_of<R>(*parties()[r.adders[i]]).add(*router, static_cast<int>(i), &seen));
    }
    for (std::size_t i = 1; i < ids.size(); ++i) {
      ASSERT_LT(ids[i - 1], ids[i]) << "add " << i << ", by " << parties()[r.adders[i]]->name;
    }
    if constexpr (std::is_same_v<R, lumo::ordered_router<int>>) {
      operations_of<R>(*parties()[0]).distribute(*router, 0);
      std::vector<int> added(r.adders.size());
      for (std::size_t i = 0; i < added.size(); ++i) {
        added[i] = static_cast<int>(i);
      }
      EXPECT_EQ(seen, added);
    }
  }
}

}  // namespace
