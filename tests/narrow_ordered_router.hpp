// ordered_router's storage with nodes of 8 entries instead of 64, so that a
// few dozen destinations split and merge leaves and inner nodes, and the
// model test and the fuzzer reach every shape of the tree.

#ifndef LUMO_TESTS_NARROW_ORDERED_ROUTER_HPP
#define LUMO_TESTS_NARROW_ORDERED_ROUTER_HPP

#include "lumo/detail/basic_router.hpp"
#include "lumo/detail/slot_tree.hpp"

namespace lumo_test {

template <typename T>
class narrow_ordered_router : public lumo::detail::basic_router<T, lumo::detail::slot_tree<T, 8>> {
 public:
  using lumo::detail::basic_router<T, lumo::detail::slot_tree<T, 8>>::basic_router;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_NARROW_ORDERED_ROUTER_HPP
