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

}  // namespace
