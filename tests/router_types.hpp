// The router types, for typed tests, and their names in test names.

#ifndef LUMO_TESTS_ROUTER_TYPES_HPP
#define LUMO_TESTS_ROUTER_TYPES_HPP

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "narrow_ordered_router.hpp"

namespace lumo_test {

// The single-threaded routers, which can be copied, moved and swapped.
using router_types = testing::Types<lumo::router<int>, lumo::ordered_router<int>, narrow_ordered_router<int>>;

// Every router kind, for what all of them must do alike.
using every_router_type = testing::Types<lumo::router<int>, lumo::ordered_router<int>, narrow_ordered_router<int>,
                                         lumo::concurrent_router<int>>;

struct router_names {
  template <typename Router>
  static std::string GetName(int) {  // NOLINT(readability-identifier-naming): the name gtest calls
    if constexpr (std::is_same_v<Router, lumo::router<int>>) {
      return "router";
    } else if constexpr (std::is_same_v<Router, lumo::ordered_router<int>>) {
      return "ordered_router";
    } else if constexpr (std::is_same_v<Router, narrow_ordered_router<int>>) {
      return "narrow_ordered_router";
    } else {
      return "concurrent_router";
    }
  }
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_ROUTER_TYPES_HPP
