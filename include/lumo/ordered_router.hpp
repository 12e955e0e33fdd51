// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// This header declares ordered_router<T>, a router that visits its
// destinations in full priority order.

#ifndef LUMO_ORDERED_ROUTER_HPP
#define LUMO_ORDERED_ROUTER_HPP

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/basic_router.hpp"
#include "lumo/detail/slot_tree.hpp"
#include "lumo/version.hpp"

namespace lumo {

// ordered_router<T> has the interface and the guarantees of router<T>
// (adding destinations, callables and std::unique_ptr included, removal,
// blocking, subscriptions, the default, the three forms of distribute, copying, moving, changes made
// while routing, destructors that call the router) but visits its destinations in non-increasing priority, and
// destinations of equal priority in the order they were added, whatever the
// order of adding and removing.
//
// Example:
//
//   lumo::ordered_router<int> r;
//   r.add_destination([](int) { std::cout << "low\n"; }, lumo::low_priority);
//   r.add_destination([](int) { std::cout << "high\n"; }, lumo::high_priority);
//   r.add_destination([](int) { std::cout << "normal\n"; }, lumo::normal_priority);
//   r.distribute(1);  // high, normal, low
//
// Pick it over router<T> when destinations are added in any order and must
// be visited most urgent first. Routing costs the same, one virtual call per
// destination visited.
//
// Complexity: destinations are kept in a B+-tree whose leaves hold up to 64
// of them in visiting order. Adding costs O(log n) to find its place, then
// a move of at most 63 slots, and a node allocated for each level that
// splits (amortised O(1)). Removing finds the destination in O(log n)
// expected, moves at most 63 slots, and merges or borrows on each level
// that falls below a quarter full; it allocates nothing, and the nodes it
// frees are kept for later adds until clear() or destruction. A change made
// while a routing iterates the slots copies them once, O(n), as in
// router<T>.
//
// Memory: each add allocates the destination's copy and nothing else while
// the router has room; a callable's copy comes from the thread's cache of
// freed blocks when it holds one, as in router<T>. Up to 64 destinations
// live in one leaf, which is scanned to find an id; a router of more leaves
// also keeps a hash index from ids, built when the first leaf splits (or by
// reserve() beyond 64), and kept until clear() or destruction. A
// destination gets a share count only when a copy of the router (or of its
// slots, made while routing) first shares it.
//
// Threading: none, as for router<T>.
template <typename T>
class ordered_router : public detail::basic_router<T, detail::slot_tree<T>> {
 public:
  using detail::basic_router<T, detail::slot_tree<T>>::basic_router;
};

}  // namespace lumo

#endif  // LUMO_ORDERED_ROUTER_HPP
