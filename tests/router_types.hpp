// Both router types, for typed tests, and their names in test names.

#ifndef LUMO_TESTS_ROUTER_TYPES_HPP
#define LUMO_TESTS_ROUTER_TYPES_HPP

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"

namespace lumo_test {

using router_types = testing::Types<lumo::router<int>, lumo::ordered_router<int>>;

struct router_names {
  template <typename Router>
  static std::string GetName(int) {  // NOLINT(readability-identifier-naming): the name gtest calls
    return std::is_same_v<Router, lumo::router<int>> ? "router" : "ordered_router";
  }
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_ROUTER_TYPES_HPP
