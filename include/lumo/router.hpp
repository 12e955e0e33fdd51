// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// Including this header is enough to use lumo::router and everything it
// takes; <lumo/ordered_router.hpp> adds the fully ordered router.

#ifndef LUMO_ROUTER_HPP
#define LUMO_ROUTER_HPP

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/basic_router.hpp"
#include "lumo/detail/slot_heap.hpp"
#include "lumo/version.hpp"

namespace lumo {

// router<T> offers each element it is given to its destinations one after
// another, most urgent first. A destination that returns true stops the
// element; one that returns false lets it fall through to the next. An
// element that no destination stops goes to the default destination, if one
// is set.
//
// Example:
//
//   lumo::router<std::string> r;
//   auto shout = r.add_destination([](const std::string& s) { return s == "stop"; }, lumo::urgent_priority);
//   r.set_default([](const std::string& s) { std::cout << "logged: " << s << '\n'; });
//   r.distribute("go");     // logged: go; returns false
//   r.distribute("stop");   // stopped; returns true
//   r.remove_destination(shout);
//
// Destinations: classes derived from destination<T>, std::unique_ptr to one,
// and any callable taking `const T&` and returning bool or void; see
// add_destination(). remove_destination(id) takes one out; block(id) switches
// it off in its place until unblock(id). A lumo::subscription
// (<lumo/subscription.hpp>) owns one and removes it when it goes.
//
// Ownership: the router keeps its own heap copy of every destination (or
// adopts the object a std::unique_ptr owns) and owns it through a
// reference-counted `destination_handle`. Copies of a router share those
// destination copies; each copy is destroyed exactly once, when the last
// router (or handle) sharing it goes. Callers keep ownership of whatever a
// destination points at and must keep it alive while elements are routed.
//
// Visiting order: destinations are kept in a binary max-heap on priority and
// are visited in the heap's storage order, not in a fully sorted order: the
// heap that push-heap and the heap erase leave (see remove_destination).
// The first destination visited always has the largest priority;
// destinations added in non-increasing order of priority (ties included)
// are visited in the order they were added. Adding priorities 0, 3, 2 visits
// them as 3, 0, 2. When the full order matters, use ordered_router<T>.
//
// Complexity: `add_destination` makes one copy (or move) of the destination,
// allocates one count and sifts up in O(log n), amortised over the growth of
// the slot array and of the id index; `remove_destination` finds the
// destination in O(1) expected and takes it out in O(log n). A change made
// while a routing iterates the slot array copies it once, O(n), and the
// changes after it in the same routing cost as usual. `distribute` makes one
// virtual call per destination visited and allocates nothing.
//
// Memory: the copy of a callable and each count are small blocks that, when
// freed on a thread that has added destinations, wait in that thread's
// cache for its next adds (at most 128 blocks or 8 KiB per size, freed when
// the thread exits; none with LUMO_NO_BLOCK_CACHE defined or under
// AddressSanitizer).
//
// Exception safety: adding and setting the default give the strong
// guarantee; removing and clearing never throw. Copying a router gives the
// strong guarantee; moving and swapping never throw. The library throws only
// allocation failures, what destinations throw, and std::invalid_argument
// for destinations it refuses.
//
// Changes while routing: a destination may add, remove (itself included),
// set or remove the default, clear, route a nested element through, and
// copy the router that is calling it; the rules are on distribute(). It must
// not move from, assign to, swap or destroy that router.
//
// Destructors: a destination's destructor may call any member of the router
// that held it, except destroying, moving, assigning or swapping it.
// Whichever call destroys it (remove_destination, clear, a replacing
// set_default, remove_default, or the end of the routing during which it
// was removed: the outermost one that iterates the slots it was removed
// from, so a destination added and removed within a nested routing goes
// when that routing ends), it runs once the router is whole, as that call left
// it, and its changes take effect as if made right after that call
// returned. While the router itself is being destroyed, destructors must not
// call it.
//
// Threading: none. A router, its handles and its destinations must be used
// from one thread at a time; reference counts are plain integers. Different
// routers may be used from different threads.
template <typename T>
class router : public detail::basic_router<T, detail::slot_heap<T>> {
 public:
  using detail::basic_router<T, detail::slot_heap<T>>::basic_router;
};

}  // namespace lumo

#endif  // LUMO_ROUTER_HPP
